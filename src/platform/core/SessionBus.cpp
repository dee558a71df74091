// The session bus asked with a plain socket: the first step of the D-Bus handshake, nothing more.
//
// NB: not libdbus. Its connect has no time limit, its "autolaunch:" starts the very bus daemon
// this must never start, and a call abandoned on a thread would leave its shared state (which
// Qt's D-Bus uses too) in the middle of something; a socket of our own can be left at any
// point.

#include "platform/core/SessionBus.h"

#include "platform/core/PercentDecoding.h"
#include "platform/core/SystemCalls.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = SessionBus::Answer;
using Finding = SessionBus::Finding;

// One entry of an address list: "transport:key=value,key=value", each value %-escaped.
struct BusAddress {
    std::string text;
    std::string transport;
    std::vector<std::pair<std::string, std::string>> keys;

    std::optional<std::string> value(std::string_view key) const
    {
        for (const auto& [name, value] : keys) {
            if (name == key)
                return value;
        }
        return std::nullopt;
    }
};

// The D-Bus address escape: every byte but these few as %XX.
std::string escape(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || std::strchr("-_/.\\*", c) != nullptr;
        if (plain && c != '\0') {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0xf]);
        }
    }
    return escaped;
}

std::vector<BusAddress> parseAddresses(std::string_view list)
{
    std::vector<BusAddress> addresses;
    while (!list.empty()) {
        const std::size_t end = list.find(';');
        const std::string_view entry = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        const std::size_t colon = entry.find(':');
        if (entry.empty() || colon == std::string_view::npos)
            continue;
        BusAddress address { std::string(entry), std::string(entry.substr(0, colon)), {} };
        std::string_view pairs = entry.substr(colon + 1);
        while (!pairs.empty()) {
            const std::size_t comma = pairs.find(',');
            const std::string_view pair = pairs.substr(0, comma);
            pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos)
                address.keys.emplace_back(std::string(pair.substr(0, equals)), encoding::percentDecode(pair.substr(equals + 1)));
        }
        addresses.push_back(std::move(address));
    }
    return addresses;
}

std::string silentFor(std::chrono::milliseconds timeout)
{
    return "did not answer within " + std::to_string(timeout.count()) + " ms";
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A descriptor that closes itself.
class Socket {
public:
    explicit Socket(int fd = -1)
        : m_fd(fd)
    {
    }
    Socket(Socket&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Socket& operator=(Socket&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// A socket of `family`, close-on-exec (another thread may start a child meanwhile, though
// none does yet) and non-blocking, so no call on it outlasts the deadline.
Socket openSocket(int family, int type, int protocol)
{
    Socket socket(::socket(family, type, protocol));
    if (socket.fd() >= 0) {
        ::fcntl(socket.fd(), F_SETFD, FD_CLOEXEC);
        ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
    }
    return socket;
}

// A connection, or why there is none.
struct Attempt {
    Socket socket;
    bool timedOut = false;
    std::string problem;
};

Attempt failed(std::string call, int error)
{
    return { Socket(), false, call + ": " + std::strerror(error) };
}

// Connects within the deadline.
Attempt connectBy(int family, int type, int protocol, const sockaddr* where, socklen_t length, Clock::time_point deadline)
{
    for (;;) {
        Socket socket = openSocket(family, type, protocol);
        if (socket.fd() < 0)
            return failed("socket", errno);
        if (sys::retryOnInterrupt([&] { return ::connect(socket.fd(), where, length); }) == 0)
            return { std::move(socket), false, {} };
        if (errno == EINPROGRESS) {
            // A TCP connection under way.
            pollfd ready { socket.fd(), POLLOUT, 0 };
            if (sys::retryOnInterrupt([&] { return ::poll(&ready, 1, remainingMs(deadline)); }) <= 0)
                return { Socket(), true, {} };
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                return failed("connect", error);
            return { std::move(socket), false, {} };
        }
        if (errno != EAGAIN)
            return failed("connect", errno);
        // A local socket whose backlog is full: a bus that takes no new connection (stopped,
        // or swamped). Again a moment later, while there is time.
        if (remainingMs(deadline) == 0)
            return { Socket(), true, {} };
        ::poll(nullptr, 0, 10);
    }
}

Attempt connectUnix(const BusAddress& address, Clock::time_point deadline)
{
    sockaddr_un where {};
    where.sun_family = AF_UNIX;
    const std::optional<std::string> path = address.value("path");
    const std::optional<std::string> abstract = address.value("abstract");
    const std::string& name = path ? *path : abstract ? *abstract : std::string();
    // An abstract name (Linux) starts with a zero byte; the address's length bounds it.
    const std::size_t offset = abstract && !path ? 1 : 0;
    if (name.empty() || offset + name.size() + 1 > sizeof where.sun_path)
        return { Socket(), false, name.empty() ? "no path to connect to" : "the path is too long for a socket" };
    std::memcpy(where.sun_path + offset, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (offset ? 0 : 1));
    return connectBy(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&where), length, deadline);
}

Attempt connectTcp(const BusAddress& address, Clock::time_point deadline)
{
    const std::string host = address.value("host").value_or("localhost");
    const std::string port = address.value("port").value_or("0");
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    const std::optional<std::string> family = address.value("family");
    hints.ai_family = family == "ipv4" ? AF_INET : family == "ipv6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* found = nullptr;
    // NB: a name may take the resolver a while; this thread may then be left behind.
    if (int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
        return { Socket(), false, std::string("getaddrinfo: ") + ::gai_strerror(error) };
    Attempt attempt { Socket(), false, "getaddrinfo: no address" };
    for (addrinfo* each = found; each && attempt.socket.fd() < 0 && !attempt.timedOut; each = each->ai_next)
        attempt = connectBy(each->ai_family, each->ai_socktype, each->ai_protocol, each->ai_addr, each->ai_addrlen, deadline);
    ::freeaddrinfo(found);
    return attempt;
}

bool sendAll(const Socket& socket, std::string_view bytes)
{
    return sys::writeAllWithoutSigpipe(socket.fd(), bytes.data(), bytes.size());
}

enum class Received { Enough, TimedOut, Closed };

// Reads until `enough` holds of what came, the other end closes, or the deadline passes.
template<typename Enough>
Received receiveUntil(const Socket& socket, std::string& received, Clock::time_point deadline, Enough enough)
{
    while (!enough(received)) {
        pollfd ready { socket.fd(), POLLIN, 0 };
        if (sys::retryOnInterrupt([&] { return ::poll(&ready, 1, remainingMs(deadline)); }) <= 0)
            return Received::TimedOut;
        char buffer[256];
        const ssize_t got = sys::retryOnInterrupt([&] { return ::read(socket.fd(), buffer, sizeof buffer); });
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return Received::Closed;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return Received::Enough;
}

Finding notAnswered(Received how, const std::string& address, std::chrono::milliseconds timeout)
{
    if (how == Received::Closed)
        return { Answer::Unreachable, address, "it closed the connection" };
    return { Answer::Silent, address, silentFor(timeout) };
}

// The handshake's first step as D-Bus has it: a zero byte and AUTH EXTERNAL with this user's
// id. Any reply at all means a bus that answers: the daemon reads logins in the loop that
// carries its messages. NB: no BEGIN and Hello: a second round trip before the window, and a
// name the bus would hand out and announce to every listener for a connection about to close.
Finding handshake(const Socket& socket, const std::string& address, Clock::time_point deadline, std::chrono::milliseconds timeout)
{
    std::string uid = std::to_string(::getuid());
    std::string hexUid;
    for (char digit : uid) {
        static const char kHex[] = "0123456789abcdef";
        hexUid.push_back(kHex[static_cast<unsigned char>(digit) >> 4]);
        hexUid.push_back(kHex[static_cast<unsigned char>(digit) & 0xf]);
    }
    if (!sendAll(socket, std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\n"))
        return { Answer::Unreachable, address, std::string("write: ") + std::strerror(errno) };
    std::string reply;
    auto line = [](const std::string& text) { return text.find("\r\n") != std::string::npos; };
    if (Received got = receiveUntil(socket, reply, deadline, line); got != Received::Enough)
        return notAnswered(got, address, timeout);
    // OK, REJECTED, ERROR: a bus that answers, whichever way this client may log in.
    return { Answer::Answers, address, {} };
}

Finding askNow(const std::string& list, Clock::time_point deadline, std::chrono::milliseconds timeout)
{
    const std::vector<BusAddress> addresses = parseAddresses(list);
    Finding none { Answer::Unusable, list, addresses.empty() ? "is not a D-Bus address" : "names no unix or tcp socket" };
    // As libdbus does: the first entry that can be connected to is the bus.
    for (const BusAddress& address : addresses) {
        Attempt attempt;
        if (address.transport == "unix") {
            attempt = connectUnix(address, deadline);
        } else if (address.transport == "tcp") {
            attempt = connectTcp(address, deadline);
        } else {
            // autolaunch: starts a bus; unixexec: a program; the rest are for a bus's own
            // listening side, or need more than this handshake (nonce-tcp).
            continue;
        }
        if (attempt.socket.fd() >= 0)
            return handshake(attempt.socket, address.text, deadline, timeout);
        if (attempt.timedOut)
            return { Answer::Silent, address.text, silentFor(timeout) };
        none = { Answer::Unreachable, address.text, attempt.problem };
    }
    return none;
}

std::string describe(const Finding& finding)
{
    switch (finding.answer) {
    case Answer::Answers:
        break;
    case Answer::None:
    case Answer::Unreachable:
        break;
    case Answer::Silent:
        return "the session bus at " + finding.address + " " + finding.problem;
    case Answer::Unusable:
        return "the session bus address " + finding.address + " " + finding.problem;
    }
    return {};
}

} // namespace

std::string SessionBus::desktopAddress()
{
    if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set && *set)
        return set;
    // Where a user session (systemd --user, dbus-broker) keeps its bus, and libdbus and GLib
    // look next. What they would do after that (autolaunch, dbus-launch) starts a bus.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::getuid())
        return {};
    return "unix:path=" + escape(path);
}

SessionBus::Finding SessionBus::ask(const std::string& address, std::chrono::milliseconds timeout)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<Finding> finding;
    };
    auto shared = std::make_shared<Shared>();
    const Clock::time_point deadline = Clock::now() + timeout;
    try {
        // Left behind if it takes longer (a resolver that hangs): it holds only `shared`.
        std::thread([shared, address, deadline, timeout] {
            Finding finding = askNow(address, deadline, timeout);
            std::lock_guard lock(shared->mutex);
            shared->finding = std::move(finding);
            shared->answered.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // No thread to be had (a tight process limit): Qt's D-Bus would need one as well.
        return { Answer::Silent, address, std::string("was not asked: no thread could be started (") + error.what() + ")" };
    }
    std::unique_lock lock(shared->mutex);
    // The probe keeps its own deadline; a moment more for it to say what it found.
    if (!shared->answered.wait_until(lock, deadline + std::chrono::milliseconds(100), [&] { return shared->finding.has_value(); }))
        return { Answer::Silent, address, silentFor(timeout) };
    return *shared->finding;
}

SessionBus::Finding SessionBus::useOnlyIfItAnswers(std::chrono::milliseconds timeout)
{
    const std::string address = desktopAddress();
    const Finding finding = address.empty() ? Finding { Answer::None, {}, {} } : ask(address, timeout);
    const char* current = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (finding.answer == Answer::Answers) {
        // Exactly the one that answered: no entry of a list before it that would start a bus,
        // and the runtime folder's bus named even for a library that would not look there.
        if (!current || finding.address != current)
            sys::setEnvironmentForThisProcessOnly("DBUS_SESSION_BUS_ADDRESS", finding.address);
        return finding;
    }
    sys::setEnvironmentForThisProcessOnly("DBUS_SESSION_BUS_ADDRESS", kNoBusAddress);
    // Nothing there is a desktop without a bus, which is no news; one that is there and does
    // not answer, or an address only a library's own ways reach, is.
    if (finding.answer == Answer::None || finding.answer == Answer::Unreachable)
        return finding;
    const std::string line = "pimlo-launcher: " + describe(finding)
        + "; running without it: no accessibility bus, no tray icon through it, no desktop notifications\n";
    sys::writeAllWithoutSigpipe(STDERR_FILENO, line.data(), line.size());
    return finding;
}

} // namespace platform
