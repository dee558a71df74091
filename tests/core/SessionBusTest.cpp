/*
 * Checks what SessionBus::ask reports for an address and how long it takes, and which address
 * desktopAddress picks from the environment. The fixture gives each test a temporary folder and
 * keeps the daemons and descriptors it opened, so that TearDown can end them even after a failed
 * assertion. The first test sets up live, stopped and silent listeners and runs a table of
 * addresses against them; the second starts no daemon and only rewrites two environment variables,
 * which it restores at the end.
 */
#include "platform/core/SessionBus.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace platform;
using Answer = SessionBus::Answer;

namespace {

// Bounds the wait in the rows that expect Silent, where nobody will ever reply.
constexpr std::chrono::milliseconds kTimeout { 300 };

// A listening socket that takes connections into its backlog and never reads them: the
// kernel completes each connect, nobody answers.
int silentUnixListener(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un where {};
    where.sun_family = AF_UNIX;
    // string::copy writes no terminator; the zeroed structure supplies it, which is why one byte
    // is held back. The path has to fit in the rest.
    path.copy(where.sun_path, sizeof where.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

// The port is left at 0 for bind, so the kernel picks a free one; getsockname reads it back and
// the caller gets it in host byte order. On failure the result is -1 and port is untouched.
int silentTcpListener(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 8) != 0)
        return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.sin_port);
    return fd;
}

class SessionBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array. The folder is made
        // before the skip below because TearDown runs for a skipped test too.
        char pattern[] = "/tmp/pimlo-bus-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/dbus-daemon is missing: install dbus";
    }
    void TearDown() override
    {
        // SIGKILL also ends a daemon that is still stopped by SIGSTOP, so the wait after it cannot
        // hang on one.
        for (pid_t daemon : m_daemons) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
        for (int fd : m_fds)
            ::close(fd);
        std::filesystem::remove_all(m_dir);
    }

    // A private bus daemon listening at `address`; waits until `socketPath` (if any) is there.
    pid_t startBus(const std::string& address, const std::string& socketPath)
    {
        // argv points into this string, so it has to live until the spawn has returned.
        std::string addressArgument = "--address=" + address;
        char* argv[] = { const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>("--session"),
            const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), addressArgument.data(), nullptr };
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
            return 0;
        // Recorded before the waiting starts, so TearDown collects the daemon even if it never
        // becomes ready.
        m_daemons.push_back(pid);
        // At most 1000 times 10 ms, about 10 seconds. An abstract name has no file to look for, so
        // its caller passes an empty path and goes straight to the Hello.
        for (int i = 0; i < 1000 && !socketPath.empty() && !std::filesystem::exists(socketPath); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Ready once it takes a Hello, however long a loaded machine makes that.
        for (int i = 0; i < 20 && SessionBus::ask(address, std::chrono::seconds(1)).answer != Answer::Answers; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pid;
    }

    std::string m_dir;
    std::vector<pid_t> m_daemons;
    std::vector<int> m_fds;
};

TEST_F(SessionBusTest, AnAnswerComesWithinTheTimeWhateverTheBusDoes)
{
    const std::string live = m_dir + "/live";
    ASSERT_NE(startBus("unix:path=" + live, live), 0);
    const std::string stopped = m_dir + "/stopped";
    const pid_t stoppedBus = startBus("unix:path=" + stopped, stopped);
    ASSERT_NE(stoppedBus, 0);
    // Shows that this bus did answer, so the Silent expected later comes from the stop alone. The
    // kernel still completes connects to a stopped process's listening socket, hence Silent and
    // not Unreachable.
    ASSERT_EQ(SessionBus::ask("unix:path=" + stopped, kTimeout).answer, Answer::Answers);
    ::kill(stoppedBus, SIGSTOP);
    const std::string silent = m_dir + "/silent";
    m_fds.push_back(silentUnixListener(silent));
    int tcpPort = 0;
    m_fds.push_back(silentTcpListener(tcpPort));
    // Abstract names: on Linux only, where a user session's bus may live.
    const std::string abstract = "pimlo-bus-test-" + std::to_string(::getpid());
    ASSERT_NE(startBus("unix:abstract=" + abstract, {}), 0);

    const struct {
        const char* name;
        std::string address;
        Answer answer;
        // The address the finding must name. For a list it is the single entry that answered:
        // "unix:path=D/none;unix:path=D/live" gives "unix:path=D/live". An escaped path comes back
        // as it was written, with %2f not decoded.
        std::string answeredAt;
    } rows[] = {
        { "a bus that answers", "unix:path=" + live, Answer::Answers, "unix:path=" + live },
        { "its path escaped", "unix:path=" + m_dir + "%2flive", Answer::Answers, "unix:path=" + m_dir + "%2flive" },
        { "on an abstract name", "unix:abstract=" + abstract, Answer::Answers, "unix:abstract=" + abstract },
        { "a list whose first entry has no socket", "unix:path=" + m_dir + "/none;unix:path=" + live, Answer::Answers,
            "unix:path=" + live },
        { "a list that would autolaunch first", "autolaunch:;unix:path=" + live, Answer::Answers, "unix:path=" + live },
        { "a stopped bus", "unix:path=" + stopped, Answer::Silent, "unix:path=" + stopped },
        { "a socket that never replies", "unix:path=" + silent, Answer::Silent, "unix:path=" + silent },
        { "a TCP socket that never replies", "tcp:host=127.0.0.1,port=" + std::to_string(tcpPort), Answer::Silent,
            "tcp:host=127.0.0.1,port=" + std::to_string(tcpPort) },
        { "no socket there", "unix:path=" + m_dir + "/none", Answer::Unreachable, "unix:path=" + m_dir + "/none" },
        { "autolaunch only", "autolaunch:", Answer::Unusable, "autolaunch:" },
        { "a program to run", "unixexec:path=/bin/true", Answer::Unusable, "unixexec:path=/bin/true" },
        { "not an address", "nonsense", Answer::Unusable, "nonsense" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto start = std::chrono::steady_clock::now();
        const SessionBus::Finding finding = SessionBus::ask(row.address, kTimeout);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(finding.answer, row.answer) << finding.problem;
        EXPECT_EQ(finding.address, row.answeredAt);
        // The limit holds for the whole call, lists included: 300 ms plus a second of margin, so
        // under 1300 ms.
        EXPECT_LT(took, kTimeout + std::chrono::seconds(1));
        // A problem text is present exactly when the bus did not answer.
        EXPECT_EQ(finding.problem.empty(), row.answer == Answer::Answers) << finding.problem;
    }
    ::kill(stoppedBus, SIGCONT);
}

TEST_F(SessionBusTest, TheDesktopsBusIsTheEnvironmentsOrTheRuntimeFoldersNeverAnAutolaunchedOne)
{
    const char* savedAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv and unsetenv may invalidate what getenv returned. The old pointers
    // serve afterwards only as a null test, which tells a variable that was unset from one that
    // was set empty.
    const std::string keptAddress = savedAddress ? savedAddress : "";
    const std::string keptRuntime = savedRuntime ? savedRuntime : "";

    // The blank in the name makes the expected address show the escaping: "with bus" becomes
    // "with%20bus".
    const std::string withBus = m_dir + "/with bus";
    const std::string withFile = m_dir + "/with file";
    std::filesystem::create_directories(withBus);
    std::filesystem::create_directories(withFile);
    m_fds.push_back(silentUnixListener(withBus + "/bus"));
    { std::ofstream(withFile + "/bus") << "not a socket"; }

    const struct {
        const char* name;
        // Null removes the variable, "" sets it to an empty value; both must lead to the runtime
        // folder. A set address is returned as it stands, although nothing listens at /somewhere.
        const char* address;
        std::string runtime;
        std::string expected;
    } rows[] = {
        { "the environment's", "unix:path=/somewhere", withBus, "unix:path=/somewhere" },
        { "the runtime folder's when none is set", nullptr, withBus, "unix:path=" + m_dir + "/with%20bus/bus" },
        { "the runtime folder's when it is set empty", "", withBus, "unix:path=" + m_dir + "/with%20bus/bus" },
        { "none: a file that is no socket", nullptr, withFile, "" },
        { "none: no runtime folder", nullptr, "", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.address)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", row.address, 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (row.runtime.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", row.runtime.c_str(), 1);
        // Not fatal, so a failing row still lets the loop reach the restoring code below.
        EXPECT_EQ(SessionBus::desktopAddress(), row.expected);
    }

    if (savedAddress)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keptAddress.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (savedRuntime)
        ::setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
