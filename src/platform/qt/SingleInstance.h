#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace platform::qt {

// One launcher per user and settings store. The first launcher listens on a local socket
// that only its user can reach; a later one connects, asks it to show its window and ends
// before it builds a window, reads a setting or starts a server.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        // This process listens now: it is the launcher of its user.
        First,
        // Another launcher answered and was asked to show its window; this one should end.
        AnotherRuns,
        // No socket could be made (an unsafe folder, say); this one runs on its own.
        Unavailable,
    };

    // socketPath: the socket's full path. Main thread only.
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The socket of this user and this settings store: named after the user id and a hash of
    // the settings file's path, in $XDG_RUNTIME_DIR, or else in a folder of the user's own
    // (mode 0700) under the temporary folder. Empty when no folder fit. Reads the application's
    // names, so call it after the QApplication has them. Touches no settings. Main thread only.
    static QString defaultSocketPath();

    // Asks a running launcher to show its window; listens when none answers. A socket file
    // that nobody answers on is a crashed launcher's and is replaced. Waits are bounded by a
    // few seconds. Main thread only.
    Claim claim();

    // Main thread only.
    QString socketPath() const { return m_socketPath; }

signals:
    // A later launcher asked this one to show its window. Main thread.
    void activationRequested();

private:
    bool askRunningToActivate() const;
    void serveConnection();

    QString m_socketPath;
    QLocalServer* m_server = nullptr;
};

} // namespace platform::qt
