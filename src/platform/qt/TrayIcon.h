#pragma once

#include "platform/ServerStatus.h"
#include "platform/ViewController.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace platform::qt {

class ServerStatusObject;

// The launcher's icon in the desktop's system tray: the server's state in its icon and
// tooltip, and a menu for what a user wants without the window: Show Window, Open in Browser,
// Copy Address, Stop, Restart, Quit. It follows the window's ServerStatusObject. Its menu and
// actions are children of the window, so the window wires the actions named by their "action"
// property to the controller as it wires its own; those names are the controller's, from its
// table, by role. Quit triggers the window's Quit menu item, so it takes exactly that item's
// path.
class TrayIcon final : public QObject {
    Q_OBJECT

public:
    // Asks the desktop whether it has a system tray (a StatusNotifierItem host or an XEmbed
    // tray) without waiting for it: `answered` runs on the main thread once the desktop has
    // answered, however long that takes, and never once `context` is gone. Main thread only.
    static void askForSystemTray(QObject* context, std::function<void(bool available)> answered);
    // Runs `appeared` on the main thread each time a tray host may have come since the last
    // question: the StatusNotifierWatcher's name gained an owner on the session bus (a panel
    // that starts late, or restarts), or, on X11, an XEmbed tray owns its selection (looked at
    // every 2 s while `looking` answers true). Never once `context` is gone. Main thread only.
    static void watchForSystemTray(QObject* context, std::function<bool()> looking, std::function<void()> appeared);

    // A shown tray icon for the window, where askForSystemTray answered that there is a tray.
    // Its items send the actions that `controller` names for their roles; an item whose role
    // has no action is left out. Owned by the window. Main thread only.
    static TrayIcon* create(QWidget* window, QAction* quitAction, const ServerStatusObject* status,
                            const platform::ViewController* controller);

    // Main thread only.
    QSystemTrayIcon* systemTrayIcon() const { return m_icon; }
    // Main thread only.
    QMenu* menu() const { return m_menu; }

    // The application's icon with a badge for the state: none while no server runs or after a
    // clean end, a ring while one starts or stops, a green disc while it runs, a red disc with
    // a bar after it failed. Shape as well as colour, so the states differ for a colour-blind
    // eye and on a monochrome panel. Main thread only.
    static QIcon iconForState(const QIcon& appIcon, ServerState state);
    // The address while there is one, else the state in words. Any thread.
    static QString toolTipForState(ServerState state, const std::string& address);

protected:
    // The application's icon may come after the tray icon is made (it is looked up after the
    // window's first frame): then the tray shows it, badged for the state.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TrayIcon(QWidget* window, QAction* quitAction, const ServerStatusObject* status, const platform::ViewController* controller);
    // The icon, tooltip and the items' enabled state for the server's state and, while it
    // runs, its address.
    void setServerState(ServerState state, const std::string& address);
    void showWindow();
    void showIcon();

    QPointer<QWidget> m_window;
    QSystemTrayIcon* m_icon = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_openAddress = nullptr;
    QAction* m_copyAddress = nullptr;
    QAction* m_stop = nullptr;
    QAction* m_restart = nullptr;
    ServerState m_state = ServerState::NotRunning;
};

} // namespace platform::qt
