/*
 * Connects the shared interface code to one platform's implementation. installUiBackend hands each
 * service to its setter, while startInterface builds the delegate, the controller and the window,
 * shows the window and returns it to the caller, who owns it.
 */
#include "platform/backend/UiBackend.h"

#include "platform/NotificationCenter.h"
#include "platform/core/InstalledBackend.h"

namespace platform {

std::unique_ptr<InterfaceWindow> startInterface(const InterfaceClasses& classes,
    const std::function<std::unique_ptr<InterfaceWindow>(std::shared_ptr<ViewController> controller)>& makeWindow)
{
    std::shared_ptr<ApplicationDelegate> delegate;
    if (classes.makeApplicationDelegate)
        delegate = classes.makeApplicationDelegate();
    // Set before the controller and the window are made, so that code run while they are built
    // already finds it; null without a factory.
    Application::sharedApplication().setDelegate(delegate);

    std::unique_ptr<InterfaceWindow> window = makeWindow(classes.makeViewController ? classes.makeViewController() : nullptr);
    window->show();
    // Told only after show(), so the window exists by then.
    if (delegate)
        delegate->applicationDidFinishLaunching(Notification { "NSApplicationDidFinishLaunchingNotification", &Application::sharedApplication() });
    return window;
}

void installUiBackend(const UiBackend& backend)
{
    setMainThreadExecutor(backend.mainThread);
    setAlertPresenter(backend.alerts);
    setApplicationEnd(backend.end);
    setPasteboardBackend(backend.pasteboard);
    setWorkspaceBackend(backend.workspace);
    setOpenPanelPresenter(backend.openPanels);
    setUserNotificationBackend(backend.notifications);
}

} // namespace platform
