#pragma once

#include "platform/ViewController.h"
#include "platform/backend/UiBackend.h"

#include <QPointer>

#include <map>
#include <memory>
#include <vector>

class QObject;

namespace Ui {
class LauncherWindow;
}

namespace platform::qt {

class LauncherMainWindow;
class QtView;
class QtWindow;
class ServerStatusObject;
class TrayIcon;

// The launcher window built from its layout (LauncherWindow.ui) and wired to its controller.
// In the layout, an object whose dynamic property "outlet" names a platform class (TextView,
// TextPane, TextField, PathCell, PathControl, MenuItem, StatusLine, ServerStatus) is connected
// to the controller's outlet of its objectName; a button, menu action or line edit whose
// dynamic property "action" names an action sends it when clicked, triggered or on Return.
// This object keeps every control adapter alive for the life of the window: the controller's
// outlets are mostly weak. The status bar's label is made in code and wired the same way, its
// text kept on the content's edge. Help > About, like the output view's commands, is the
// backend's own. The server's state is an object of its own, made in code too
// (ServerStatusObject, the outlet "serverStatus"), which the status line and the tray icon
// follow. Where the desktop has a system tray, the window has a tray icon (TrayIcon), made once
// the desktop says so, whose menu items send their actions as the window's do.
class QtLauncherWindow final : public InterfaceWindow {
public:
    // Builds the window, connects the controller's outlets and actions, gives it its view
    // and calls viewDidLoad. The window is not shown yet. Main thread only.
    explicit QtLauncherWindow(std::shared_ptr<ViewController> controller);
    // Closes nothing and asks nobody: the window is deleted. Main thread only.
    ~QtLauncherWindow() override;
    QtLauncherWindow(const QtLauncherWindow&) = delete;
    QtLauncherWindow& operator=(const QtLauncherWindow&) = delete;

    // Shows the window, then tells the controller that its view appeared. Main thread only.
    void show() override;
    // Asks show() for a start without the window (--hidden): where the desktop answers that
    // it has a tray, the window stays unshown (the tray's Show Window, a click on its icon or
    // a second start brings it); where it has none, or has not answered within a short
    // bound, the window shows minimised. The server starts as ever. Main thread only.
    void setStartsHidden(bool hidden) { m_startsHidden = hidden; }

    // Main thread only.
    LauncherMainWindow* widget() const;
    // The window's icon in the desktop's system tray; none where the desktop has no tray, nor
    // until it has answered. Main thread only.
    TrayIcon* trayIcon() const;
    // Whether the desktop has answered whether it has a tray: trayIcon() is then for good.
    // Main thread only.
    bool trayAnswered() const;
    // The server's state that the window's views follow. Main thread only.
    ServerStatusObject* serverStatus() const;
    // Main thread only.
    const std::shared_ptr<ViewController>& controller() const { return m_controller; }
    // Main thread only.
    std::shared_ptr<QtWindow> window() const { return m_window; }
    // Main thread only.
    std::shared_ptr<QtView> view() const { return m_view; }
    // The adapter that speaks for a widget or action of the window, as outlet or as sender;
    // none for an object without one. Main thread only.
    std::shared_ptr<Object> adapterFor(const QObject* object) const;

private:
    std::shared_ptr<Object> makeOutlet(QObject* object, const QString& platformClass);
    std::shared_ptr<Object> makeSender(QObject* object);
    void connectOutlets();
    // Wires the actions of `root`'s children.
    void connectActions(QObject* root);
    // Asks the desktop for a tray (once at a time) and makes the icon when it says there is one.
    void askForTray();
    void trayAnswer(bool available);
    // The window of a hidden start, once it is known whether a tray holds the launcher.
    void decideHiddenWindow(bool trayShown);
    // File > Start at Login: the check mark from the entry, a change to the entry.
    void connectStartAtLogin();
    void setStartAtLogin(bool on);

    std::shared_ptr<ViewController> m_controller;
    QPointer<LauncherMainWindow> m_widget;
    QPointer<ServerStatusObject> m_serverStatus;
    QPointer<TrayIcon> m_tray;
    bool m_trayAnswered = false;
    bool m_trayAsking = false;
    bool m_startsHidden = false;
    bool m_hiddenDecided = false;
    std::unique_ptr<Ui::LauncherWindow> m_ui;
    std::shared_ptr<QtWindow> m_window;
    std::shared_ptr<QtView> m_view;
    std::map<const QObject*, std::shared_ptr<Object>> m_adapters;
};

} // namespace platform::qt
