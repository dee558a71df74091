#include "platform/qt/SingleInstance.h"

#include "platform/Trace.h"
#include "platform/UserDefaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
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
    if (m_server)
        m_server->close();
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
    if (m_socketPath.isEmpty() || m_server)
        return m_server ? Claim::First : Claim::Unavailable;
    // Two launchers started at once take turns here, so only one of them listens. A lock
    // left by a crashed launcher names a process that is gone and counts as stale.
    QLockFile turn(m_socketPath + QStringLiteral(".lock"));
    turn.setStaleLockTime(0);
    const bool haveTurn = turn.tryLock(kWaitMilliseconds);
    if (askRunningToActivate())
        return Claim::AnotherRuns;
    if (!haveTurn) {
        const QString why = turn.error() == QLockFile::LockFailedError ? QStringLiteral("is held by another process")
            : turn.error() == QLockFile::PermissionError               ? QStringLiteral("cannot be made (no permission)")
                                                                       : QStringLiteral("cannot be made");
        traceUnavailable(QStringLiteral("the lock [%1.lock] %2, and no launcher answers").arg(m_socketPath, why));
        return Claim::Unavailable;
    }
    // Nobody answered: whatever socket file is there belongs to a launcher that ended.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        traceUnavailable(QStringLiteral("cannot listen on [%1] (%2)").arg(m_socketPath, m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return Claim::Unavailable;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serveConnection);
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
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kWaitMilliseconds))
        return false;
    const QString token = activationToken(qgetenv("XDG_ACTIVATION_TOKEN"));
    if (!token.isEmpty())
        socket.write(kTokenLinePrefix + token.toLatin1() + '\n');
    socket.write(kActivateRequest);
    socket.waitForBytesWritten(kWaitMilliseconds);
    // The reply only tells that the request was read; a launcher busy elsewhere still runs.
    socket.waitForReadyRead(kWaitMilliseconds);
    return true;
}

void SingleInstance::serveConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The token of this connection's request, once its line came.
        auto token = std::make_shared<QString>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, token] {
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine();
                if (line.startsWith(kTokenLinePrefix) && line.endsWith('\n')) {
                    *token = activationToken(line.mid(qsizetype(sizeof kTokenLinePrefix) - 1).chopped(1));
                } else if (line == kActivateRequest) {
                    socket->write(kActivateReply);
                    emit activationRequested(std::exchange(*token, QString()));
                }
            }
            // A line longer than any request is no request.
            if (socket->bytesAvailable() > kLongestLine)
                socket->abort();
        });
    }
}

} // namespace platform::qt
