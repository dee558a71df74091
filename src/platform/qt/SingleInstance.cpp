#include "platform/qt/SingleInstance.h"

#include "platform/Trace.h"
#include "platform/UserDefaults.h"
#include "platform/core/SystemCalls.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::qt {

namespace {

constexpr int kWaitMilliseconds = 2000;
constexpr char kActivateRequest[] = "raise\n";
constexpr char kActivateReply[] = "ok\n";
// A line of its own before the request: a launcher that knows no token still reads the request.
constexpr char kTokenLinePrefix[] = "activation-token ";
constexpr qsizetype kLongestToken = 512;
constexpr qsizetype kLongestLine = qsizetype(sizeof kTokenLinePrefix) - 1 + kLongestToken + 1;

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The socket's address, or nothing when the path does not fit in one.
std::optional<sockaddr_un> addressOf(const QString& path)
{
    const QByteArray bytes = native(path);
    sockaddr_un address {};
    if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path)
        return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return address;
}

// A close-on-exec stream socket, blocking or not; -1 with errno when none could be made. The
// flag is set after the socket is made, as every system has fcntl: a server started meanwhile
// closes every descriptor it did not ask for anyway.
int streamSocket(bool nonBlocking)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
    return fd;
}

// Waits until `fd` is ready for `events`, for what is left of `deadline`.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0)
            return false;
        pollfd watched { fd, events, 0 };
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// One connection a later launcher made: what it sent so far, and the token of its request.
struct Connection {
    explicit Connection(int descriptor)
        : fd(descriptor)
    {
    }
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    QByteArray pending;
    QString token;
};

// Why the folder is not one that only this user can enter, or nothing: a socket in a folder
// others can write to could be swapped for theirs. lstat, so a link planted at the path (by
// someone who got there first) is never followed.
std::optional<QString> notPrivate(const QString& path)
{
    struct stat info {};
    if (::lstat(native(path).constData(), &info) != 0)
        return QStringLiteral("cannot be looked at (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("is not a folder");
    if (info.st_uid != ::getuid())
        return QStringLiteral("belongs to user %1").arg(info.st_uid);
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("is open to others (mode %1)").arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
    return std::nullopt;
}

// The socket's name: one per user, settings store and machine. The host is in it because a home
// folder (and so the cache) may be shared by several machines, whose launchers cannot reach
// each other's sockets.
QString socketName()
{
    const QString identity = QString::fromStdString(UserDefaults::standardUserDefaultsFile()) + u'\n' + QSysInfo::machineHostName();
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("pimlo-launcher-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

// The folder, if only this user can enter it and a socket's path in it is short enough; else
// nothing, and "[path] why" goes to refusals.
std::optional<QString> fitOrRefuse(const QString& folder, QStringList& refusals)
{
    if (auto why = notPrivate(folder)) {
        refusals << QStringLiteral("[%1] %2").arg(folder, *why);
        return std::nullopt;
    }
    if (static_cast<std::size_t>(native(folder + u'/' + socketName()).size()) >= sizeof(sockaddr_un {}.sun_path)) {
        refusals << QStringLiteral("[%1] is too long a path for a socket").arg(folder);
        return std::nullopt;
    }
    return folder;
}

// In the user's cache folder, which nobody else can write to: no other user can take this place
// away, so two launchers of the user always agree on it.
std::optional<QString> cacheFolder(QStringList& refusals)
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) {
        refusals << QStringLiteral("[%1] is no cache folder").arg(cache);
        return std::nullopt;
    }
    ::mkdir(native(cache).constData(), 0700);
    // The user's own arrangement of links is followed up to here; whoever else may write in the
    // cache folder could swap the folder below for theirs (a group of the user's own is fine).
    struct stat info {};
    if (::stat(native(cache).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_uid != ::getuid() && info.st_uid != 0)
        || (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getgid())) {
        refusals << QStringLiteral("[%1] is not a folder that only its user may write in").arg(cache);
        return std::nullopt;
    }
    const QString folder = cache + QStringLiteral("/pimlo-launcher-socket");
    // mkdir does not follow a link planted at the path, and fails if anything is there.
    ::mkdir(native(folder).constData(), 0700);
    return fitOrRefuse(folder, refusals);
}

std::optional<QString> temporaryFolder(QStringList& refusals)
{
    const QString folder = QDir::tempPath() + QStringLiteral("/pimlo-launcher-%1").arg(::getuid());
    ::mkdir(native(folder).constData(), 0700);
    return fitOrRefuse(folder, refusals);
}

// $XDG_RUNTIME_DIR, the place made for this; else a folder in the user's cache; else one under
// the temporary folder, where anyone may have taken the name first.
QString privateFolder()
{
    QStringList refusals;
    std::optional<QString> folder;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        folder = fitOrRefuse(runtime, refusals);
    if (!folder)
        folder = cacheFolder(refusals);
    if (!folder)
        folder = temporaryFolder(refusals);
    if (!folder) {
        trace("SingleInstance: " + refusals.join(QStringLiteral("; ")).toStdString()
              + "; with no private folder for its socket, this launcher cannot find another one of its user, nor be found, and runs on its own");
        return {};
    }
    if (!refusals.isEmpty())
        trace("SingleInstance: " + refusals.join(QStringLiteral("; ")).toStdString() + "; the socket is in [" + folder->toStdString() + "]");
    return *folder;
}

// Two launchers' turns at the claim: an flock on a file beside the socket, which the system
// lets go of with its holder however that ends, so a crashed launcher's lock is never in the
// way. NB: not QLockFile, which syncs its file to the disk (milliseconds before the window,
// where the runtime folder is on a disk) to tell a stale lock that flock cannot leave.
class Turn {
public:
    enum class Failure { None, Held, NoPermission, Other };

    explicit Turn(QByteArray path)
        : m_path(std::move(path))
    {
    }
    ~Turn()
    {
        if (m_fd < 0)
            return;
        // Removed while held: one that opened it meanwhile finds it gone once it has its turn,
        // and makes it anew.
        ::unlink(m_path.constData());
        ::close(m_fd);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool take(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const int fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                m_failure = errno == EACCES || errno == EPERM ? Failure::NoPermission : Failure::Other;
                return false;
            }
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                    m_failure = errno == EWOULDBLOCK ? Failure::Held : Failure::Other;
                    ::close(fd);
                    return false;
                }
                ::poll(nullptr, 0, 5);
            }
            // The file held must still be the one at the path: the one before may have been
            // removed by its holder while this one waited for it.
            struct stat held {};
            struct stat there {};
            if (::fstat(fd, &held) == 0 && ::lstat(m_path.constData(), &there) == 0 && held.st_dev == there.st_dev
                && held.st_ino == there.st_ino) {
                m_fd = fd;
                return true;
            }
            ::close(fd);
        }
    }

    Failure failure() const { return m_failure; }

private:
    QByteArray m_path;
    int m_fd = -1;
    Failure m_failure = Failure::None;
};

// The launcher goes on without the guard: a later one will not find this one.
void traceUnavailable(const QString& why)
{
    trace("SingleInstance: " + why.toStdString() + "; this launcher runs on its own, and later ones will not find it");
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    release();
}

void SingleInstance::release()
{
    if (m_listenFd < 0)
        return;
    // NB: removed while this one still listens: until then a launcher that starts connects to
    // it instead of putting a socket of its own at the path, which would be removed with it.
    struct stat info {};
    const QByteArray path = native(m_socketPath);
    if (::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == m_socketDevice
        && info.st_ino == m_socketInode)
        ::unlink(path.constData());
    // Its notifier first: no notifier may watch a closed descriptor.
    delete m_listener;
    ::close(m_listenFd);
    m_listenFd = -1;
}

QString SingleInstance::defaultSocketPath()
{
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return {};
    return folder + u'/' + socketName();
}

SingleInstance::Claim SingleInstance::claim()
{
    if (m_socketPath.isEmpty() || m_listenFd >= 0)
        return m_listenFd >= 0 ? Claim::First : Claim::Unavailable;
    // Two launchers started at once take turns here, so only one of them listens.
    Turn turn(native(m_socketPath + QStringLiteral(".lock")));
    const bool haveTurn = turn.take(std::chrono::milliseconds(kWaitMilliseconds));
    if (askRunningToActivate())
        return Claim::AnotherRuns;
    if (!haveTurn) {
        const QString why = turn.failure() == Turn::Failure::Held ? QStringLiteral("is held by another process")
            : turn.failure() == Turn::Failure::NoPermission      ? QStringLiteral("cannot be made (no permission)")
                                                                  : QStringLiteral("cannot be made");
        traceUnavailable(QStringLiteral("the lock [%1.lock] %2, and no launcher answers").arg(m_socketPath, why));
        return Claim::Unavailable;
    }
    // Nobody answered: whatever socket file is there belongs to a launcher that ended.
    ::unlink(native(m_socketPath).constData());
    const std::optional<sockaddr_un> address = addressOf(m_socketPath);
    if (!address) {
        traceUnavailable(QStringLiteral("cannot listen on [%1] (the path is too long for a socket)").arg(m_socketPath));
        return Claim::Unavailable;
    }
    const int fd = streamSocket(true);
    // Only its user may reach it: Linux gives the file the socket's own mode at bind, and the
    // chmod after it covers the systems that do not (the folder is private in any case).
    const bool listening = fd >= 0 && ::fchmod(fd, 0600) == 0
        && ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0
        && ::chmod(address->sun_path, 0600) == 0 && ::listen(fd, 16) == 0;
    if (!listening) {
        traceUnavailable(QStringLiteral("cannot listen on [%1] (%2)").arg(m_socketPath, lastError()));
        if (fd >= 0)
            ::close(fd);
        return Claim::Unavailable;
    }
    struct stat made {};
    if (::lstat(address->sun_path, &made) == 0) {
        m_socketDevice = made.st_dev;
        m_socketInode = made.st_ino;
    }
    m_listenFd = fd;
    m_listener = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_listener, &QSocketNotifier::activated, this, &SingleInstance::serveConnection);
    return Claim::First;
}

QString SingleInstance::activationToken(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > kLongestToken)
        return {};
    for (char c : text) {
        if (c <= ' ' || c > '~')
            return {};
    }
    return QString::fromLatin1(text);
}

bool SingleInstance::askRunningToActivate() const
{
    const std::optional<sockaddr_un> address = addressOf(m_socketPath);
    if (!address)
        return false;
    const int fd = streamSocket(true);
    if (fd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
    // A local connect is made or refused at once; only a full queue of the listener's says
    // "try again", and then it is tried again until the wait is over.
    bool connected = false;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            connected = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline)
            break;
        ::poll(nullptr, 0, 10);
    }
    if (!connected) {
        ::close(fd);
        return false;
    }
    QByteArray request;
    const QString token = activationToken(qgetenv("XDG_ACTIVATION_TOKEN"));
    if (!token.isEmpty())
        request += kTokenLinePrefix + token.toLatin1() + '\n';
    request += kActivateRequest;
    // A few hundred bytes fit in a new connection's buffer: the write does not wait. The reply
    // only tells that the request was read; a launcher busy elsewhere still runs.
    if (sys::writeAllWithoutSigpipe(fd, request.constData(), static_cast<std::size_t>(request.size())))
        waitFor(fd, POLLIN, deadline);
    ::close(fd);
    return true;
}

void SingleInstance::serveConnection()
{
    for (;;) {
        const int fd = sys::retryOnInterrupt([&] { return ::accept(m_listenFd, nullptr, nullptr); });
        if (fd < 0)
            return; // none left (EAGAIN), or one that went away before it was taken
        // Blocking, whatever the listener's flag passes on: each read below follows a notice
        // that there is something to read, and a reply is a few bytes.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The notifier's handler holds the connection: deleting the notifier closes the socket.
        auto connection = std::make_shared<Connection>(fd);
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier, connection] {
            char buffer[1024];
            const ssize_t got = sys::retryOnInterrupt([&] { return ::read(connection->fd, buffer, sizeof buffer); });
            if (got > 0)
                connection->pending.append(buffer, got);
            qsizetype end;
            while ((end = connection->pending.indexOf('\n')) >= 0) {
                const QByteArray line = connection->pending.left(end + 1);
                connection->pending.remove(0, end + 1);
                if (line.startsWith(kTokenLinePrefix)) {
                    connection->token = activationToken(line.mid(qsizetype(sizeof kTokenLinePrefix) - 1).chopped(1));
                } else if (line == kActivateRequest) {
                    sys::writeAllWithoutSigpipe(connection->fd, kActivateReply, sizeof kActivateReply - 1);
                    emit activationRequested(std::exchange(connection->token, QString()));
                }
            }
            // The other launcher is done, or a line longer than any request is no request.
            if (got <= 0 || connection->pending.size() > kLongestLine) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        });
    }
}

} // namespace platform::qt
