// Who holds a port, from the process tables: a fake /proc for the cases a machine seldom shows
// at will (IPv6, a socket that does not listen, a holder nobody can see, a folder that cannot
// be read), then the real tables with a listener of this user's and one of another user's.

#include "platform/PortHolder.h"
#include "platform/testing/TestHooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::PortHolder;

namespace {

constexpr const char* kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A table row as the kernel writes it; the address is in the table's own hexadecimal form.
std::string row(const std::string& local, const char* state, int uid, unsigned long inode)
{
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid)
        + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// An address and port as /proc/net/tcp shows them on this machine: the address's bytes read as
// one word per four, in memory order.
std::string hexAddress(const std::vector<unsigned char>& bytes, int port)
{
    std::string text;
    char buffer[16];
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes.data() + at, 4);
        std::snprintf(buffer, sizeof buffer, "%08X", word);
        text += buffer;
    }
    std::snprintf(buffer, sizeof buffer, ":%04X", port);
    return text + buffer;
}

const std::vector<unsigned char> kLoopback4 = { 127, 0, 0, 1 };
const std::vector<unsigned char> kAny4 = { 0, 0, 0, 0 };
const std::vector<unsigned char> kOther4 = { 192, 168, 1, 5 };
const std::vector<unsigned char> kLoopback6 = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
const std::vector<unsigned char> kAny6(16, 0);

struct FakeProcess {
    int pid;
    const char* comm;
    std::vector<unsigned long> socketInodes;
    bool readable = true;
};

class FakeProcTree {
public:
    FakeProcTree()
    {
        char pattern[] = "/tmp/pimlo-proc-XXXXXX";
        m_root = ::mkdtemp(pattern);
        fs::create_directories(m_root + "/net");
        platform::testhooks::setProcessTableRoot(m_root);
    }
    ~FakeProcTree()
    {
        platform::testhooks::setProcessTableRoot({});
        std::error_code ignored;
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(m_root, ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_root, ignored);
    }

    void tables(const std::string& tcp, const std::string& tcp6)
    {
        std::ofstream(m_root + "/net/tcp") << kTitles << tcp;
        std::ofstream(m_root + "/net/tcp6") << kTitles << tcp6;
    }

    void process(const FakeProcess& p)
    {
        const std::string folder = m_root + "/" + std::to_string(p.pid);
        fs::create_directories(folder);
        std::ofstream(folder + "/comm") << p.comm << "\n";
        if (!p.readable) {
            // NB: root opens a folder whatever its mode; a file in the folder's place fails to
            // open as another user's folder does (EACCES), for every user.
            std::ofstream(folder + "/fd") << "";
            return;
        }
        fs::create_directories(folder + "/fd");
        fs::create_symlink("/dev/null", folder + "/fd/0");
        int fd = 3;
        for (unsigned long inode : p.socketInodes)
            fs::create_symlink("socket:[" + std::to_string(inode) + "]", folder + "/fd/" + std::to_string(fd++));
    }

private:
    std::string m_root;
};

} // namespace

TEST(PortHolderFromProcessTables, NamesTheProcessThatListens)
{
    struct Case {
        const char* name;
        std::string tcp;
        std::string tcp6;
        std::vector<FakeProcess> processes;
        PortHolder::Kind kind;
        int pid;
        const char* program;
        int uid;
    };
    const int port = 8000;
    const std::vector<Case> cases = {
        { "IPv4 loopback", row(hexAddress(kLoopback4, port), "0A", 1000, 4711), "",
          { { 10, "bash", { 12 } }, { 20, "python3", { 99, 4711 } } }, PortHolder::Kind::Process, 20, "python3", 1000 },
        { "IPv4 any address", row(hexAddress(kAny4, port), "0A", 1000, 4711), "",
          { { 20, "nginx", { 4711 } } }, PortHolder::Kind::Process, 20, "nginx", 1000 },
        { "IPv6 loopback", "", row(hexAddress(kLoopback6, port), "0A", 1001, 5150),
          { { 31, "node", { 5150 } } }, PortHolder::Kind::Process, 31, "node", 1001 },
        { "IPv6 any address", "", row(hexAddress(kAny6, port), "0A", 1001, 5150),
          { { 31, "java", { 5150 } } }, PortHolder::Kind::Process, 31, "java", 1001 },
        { "a connection on the port, not listening", row(hexAddress(kLoopback4, port), "01", 1000, 4711), "",
          { { 20, "curl", { 4711 } } }, PortHolder::Kind::Nobody, 0, "", -1 },
        { "listening on another address", row(hexAddress(kOther4, port), "0A", 1000, 4711), "",
          { { 20, "sshd", { 4711 } } }, PortHolder::Kind::Nobody, 0, "", -1 },
        { "listening on another port", row(hexAddress(kLoopback4, port + 1), "0A", 1000, 4711), "",
          { { 20, "sshd", { 4711 } } }, PortHolder::Kind::Nobody, 0, "", -1 },
        { "no process holds the socket", row(hexAddress(kLoopback4, port), "0A", 0, 4711), "",
          { { 20, "bash", { 12 } } }, PortHolder::Kind::Unreadable, 0, "", 0 },
        { "the holder's descriptors cannot be read", row(hexAddress(kLoopback4, port), "0A", 0, 4711), "",
          { { 20, "bash", { 12 } }, { 1, "systemd", { 4711 }, false } }, PortHolder::Kind::Unreadable, 0, "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcTree proc;
        proc.tables(c.tcp, c.tcp6);
        for (const FakeProcess& p : c.processes)
            proc.process(p);
        const PortHolder holder = PortHolder::find(port);
        EXPECT_EQ(holder.kind, c.kind);
        EXPECT_EQ(holder.processIdentifier, c.pid);
        EXPECT_EQ(holder.programName, c.program);
        EXPECT_EQ(holder.userIdentifier, c.uid);
    }
}

TEST(PortHolderFromProcessTables, TheNextFreePortIsTheFirstAboveThatNothingListensOn)
{
    FakeProcTree proc;
    proc.tables(row(hexAddress(kLoopback4, 8000), "0A", 0, 1) + row(hexAddress(kAny4, 8001), "0A", 0, 2)
                    + row(hexAddress(kLoopback4, 8003), "01", 0, 3),
                row(hexAddress(kLoopback6, 8002), "0A", 0, 4));
    // 8003 has a connection, nobody listens there.
    EXPECT_EQ(PortHolder::nextFreePort(8000), 8003);
    EXPECT_EQ(PortHolder::nextFreePort(7000), 7001);
    EXPECT_EQ(PortHolder::nextFreePort(65535), 0);
}

namespace {

// A process of this user's that listens on 127.0.0.1 until it is killed; its name is its own.
struct Listener {
    pid_t pid = -1;
    int port = 0;

    Listener()
    {
        int report[2];
        if (::pipe(report) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::prctl(PR_SET_NAME, "port-holder");
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            int bound = 0;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0
                && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                bound = ntohs(address.sin_port);
            (void)!::write(report[1], &bound, sizeof bound);
            ::close(report[1]);
            for (;;)
                ::pause();
        }
        ::close(report[1]);
        if (::read(report[0], &port, sizeof port) != sizeof port)
            port = 0;
        ::close(report[0]);
    }
    ~Listener()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

TEST(PortHolderOfThisMachine, AListenerOfThisUserIsNamedWithItsProcessId)
{
    const Listener listener;
    ASSERT_GT(listener.port, 0);
    const PortHolder holder = PortHolder::find(listener.port);
    EXPECT_EQ(holder.kind, PortHolder::Kind::Process);
    EXPECT_EQ(holder.processIdentifier, listener.pid);
    EXPECT_EQ(holder.programName, "port-holder");
    EXPECT_EQ(holder.userIdentifier, static_cast<std::int64_t>(::getuid()));
    EXPECT_NE(PortHolder::nextFreePort(listener.port), listener.port);
}

TEST(PortHolderOfThisMachine, AnotherUsersListenerIsTakenButCannotBeRead)
{
    // Another user's process, seen from ours: the listener runs as root, and the finder runs in
    // a child that has become nobody, whom root's descriptors are closed to. Without root no
    // other user's listener can be made; the fake tables above hold the case then.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener of another user";
    const Listener listener;
    ASSERT_GT(listener.port, 0);
    const pid_t finder = ::fork();
    if (finder == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        const PortHolder holder = PortHolder::find(listener.port);
        ::_exit(holder.kind == PortHolder::Kind::Unreadable && holder.userIdentifier == 0 ? 0
                : holder.kind == PortHolder::Kind::Process                               ? 11
                                                                                         : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(finder, &status, 0), finder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody, 11: the holder was read, 12: nobody was seen";
}
