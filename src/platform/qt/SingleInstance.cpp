#include "platform/qt/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace platform::qt {

namespace {

constexpr int kWaitMilliseconds = 2000;
constexpr char kActivateRequest[] = "raise\n";
constexpr char kActivateReply[] = "ok\n";

// A folder only this user can enter, or nothing: a socket in a folder others can write to
// could be swapped for theirs.
bool isPrivateFolder(const QString& path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

QString privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime;
    const QString folder = QDir::tempPath() + QStringLiteral("/pimlo-launcher-%1").arg(::getuid());
    // mkdir does not follow a link planted at the path, and fails if anything is there.
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return isPrivateFolder(folder) ? folder : QString();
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
    // Where QSettings keeps this application's INI file; another store is another launcher.
    const QString settingsFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/'
        + QCoreApplication::organizationName() + u'/' + QCoreApplication::applicationName() + QStringLiteral(".conf");
    const QByteArray digest = QCryptographicHash::hash(settingsFile.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return folder + QStringLiteral("/pimlo-launcher-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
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
    if (!haveTurn)
        return Claim::Unavailable;
    // Nobody answered: whatever socket file is there belongs to a launcher that ended.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        delete m_server;
        m_server = nullptr;
        return Claim::Unavailable;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serveConnection);
    return Claim::First;
}

bool SingleInstance::askRunningToActivate() const
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kWaitMilliseconds))
        return false;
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
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                if (socket->readLine() == kActivateRequest) {
                    socket->write(kActivateReply);
                    emit activationRequested();
                }
            }
            // A line longer than any request is no request.
            if (socket->bytesAvailable() > 64)
                socket->abort();
        });
    }
}

} // namespace platform::qt
