#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <sys/types.h>

namespace platform::qt {

// One launcher per user and settings store. The first launcher listens on a local socket
// that only its user can reach; a later one connects, asks it to show its window and ends
// before it builds a window, reads a setting or starts a server. On Wayland a program may take
// the focus only with a token from the desktop, which the desktop gives to the program it
// starts, the later launcher: that one hands its $XDG_ACTIVATION_TOKEN on with the request.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        // This process listens now: it is the launcher of its user.
        First,
        // Another launcher answered and was asked to show its window; this one should end.
        AnotherRuns,
        // No socket could be made (no private folder, say); this one runs on its own. Traced.
        Unavailable,
    };

    // socketPath: the socket's full path. Main thread only.
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The socket of this user, settings store (UserDefaults::standardUserDefaultsFile) and
    // machine, named after the user id and a hash of the store's file and the host name. It lies
    // in the first folder that only the user can enter (lstat: owner and mode, never a link):
    // $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME/pimlo-launcher-socket, else
    // $TMPDIR/pimlo-launcher-<uid>; the last two are made (0700) if need be. A trace line names
    // every place passed over and why; when none fits it says so and the path is empty. Reads
    // and writes no setting. Main thread only.
    static QString defaultSocketPath();

    // Asks a running launcher to show its window, with this process's $XDG_ACTIVATION_TOKEN
    // when it holds one that activationToken() accepts; listens when none answers. A socket file
    // that nobody answers on is a crashed launcher's and is replaced. Waits are bounded by a
    // few seconds. Unavailable is traced with its reason, apart from an empty path (which
    // defaultSocketPath has explained). Main thread only.
    Claim claim();

    // Main thread only.
    QString socketPath() const { return m_socketPath; }

    // At the launcher's end: stops listening and removes the socket file if it is still the
    // one this launcher made (not one another launcher put there after this one's was taken
    // away), so that no file is left behind and a later launcher starts at once. The
    // destructor does the same. Main thread only.
    void release();

    // `text` as an activation token to hand on, or empty: 1 to 512 printable ASCII characters
    // without spaces (what desktops make, and safe in an environment variable and a line).
    static QString activationToken(const QByteArray& text);

signals:
    // A later launcher asked this one to show its window; activationToken is the one it was
    // started with, or empty. Main thread.
    void activationRequested(const QString& activationToken);

private:
    bool askRunningToActivate() const;
    void serveConnection();

    QString m_socketPath;
    // The listening socket (a plain local socket: no network module for one file descriptor).
    int m_listenFd = -1;
    QPointer<QSocketNotifier> m_listener;
    // The socket file this launcher made, as lstat tells it apart from any other.
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
};

} // namespace platform::qt
