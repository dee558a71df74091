#pragma once

// What a UI backend implements and installs: the services behind the platform's API that need
// a display. For the backends (Qt, scripted) and the core's installation only; the behaviour
// never includes this folder.

#include "platform/Alert.h"
#include "platform/Application.h"
#include "platform/OpenPanel.h"
#include "platform/URL.h"
#include "platform/UserNotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where the main queue's work is run: the UI backend's event loop on the main thread.
class MainThreadExecutor {
public:
    virtual ~MainThreadExecutor() = default;
    // Runs fn on the main thread, first in first out. Any thread.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool isMainThread() const = 0;
};

// Shows alerts.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual ModalResponse runModal(const Alert& alert) = 0;
};

// How the process ends once termination is decided.
class ApplicationEnd {
public:
    virtual ~ApplicationEnd() = default;
    // Ends the process. The scripted backend only records it and returns.
    virtual void endProcess() = 0;
};

// The clipboard.
class PasteboardBackend {
public:
    virtual ~PasteboardBackend() = default;
    virtual void clear() = 0;
    virtual bool setPlainText(std::string_view text) = 0;
    virtual std::optional<std::string> plainText() const = 0;
};

// The opener of web addresses and files.
class WorkspaceBackend {
public:
    virtual ~WorkspaceBackend() = default;
    virtual bool openURL(const URL& url) = 0;
};

// The desktop's notification service and the window's attention hint.
class UserNotificationBackend {
public:
    virtual ~UserNotificationBackend() = default;
    virtual void deliverNotification(const UserNotification& notification) = 0;
    virtual void requestUserAttention() = 0;
};

// Shows choosers and calls OpenPanel::finish when one closes.
class OpenPanelPresenter {
public:
    virtual ~OpenPanelPresenter() = default;
    virtual void begin(std::shared_ptr<OpenPanel> panel) = 0;
};

// A window of the interface description as a backend makes it: making it has connected the
// controller's outlets and actions, given the controller its view and run viewDidLoad.
class InterfaceWindow {
public:
    virtual ~InterfaceWindow() = default;
    // Shows the window, then tells the controller its view appeared. Main thread only.
    virtual void show() = 0;
};

// The start of the interface, the same on every backend: the application delegate, the window
// with its controller (the backend's step), the window's showing, then
// applicationDidFinishLaunching. Returns the window, which lives as long as the caller keeps
// it. Main thread only.
std::unique_ptr<InterfaceWindow> startInterface(const InterfaceClasses& classes,
    const std::function<std::unique_ptr<InterfaceWindow>(std::shared_ptr<ViewController> controller)>& makeWindow);

// Everything a UI backend provides.
struct UiBackend {
    MainThreadExecutor* mainThread = nullptr;
    AlertPresenter* alerts = nullptr;
    ApplicationEnd* end = nullptr;
    PasteboardBackend* pasteboard = nullptr;
    WorkspaceBackend* workspace = nullptr;
    OpenPanelPresenter* openPanels = nullptr;
    UserNotificationBackend* notifications = nullptr;
};

// Installs a backend, or none ({}). Work posted to the main queue before the installation is
// handed to the new main thread, in order. Once at start, from the main thread.
void installUiBackend(const UiBackend& backend);

} // namespace platform
