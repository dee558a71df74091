// The launcher's entry on the Qt desktop.

#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/UiBackend.h"
#include "platform/ViewController.h"
#include "platform/qt/LauncherApplication.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/QtUi.h"

#include <memory>

namespace platform {

int ApplicationMain(int argc, char* argv[], const InterfaceClasses& classes)
{
    // Before the QApplication starts threads of its own, which must inherit the signal mask.
    Application::sharedApplication().endOnTerminationSignals();
    qt::LauncherApplication application(argc, argv);
    qt::QtUi ui;
    // Before anything can post work, show an alert or ask to terminate.
    installUiBackend(ui.backend());

    std::shared_ptr<ApplicationDelegate> delegate;
    if (classes.makeApplicationDelegate)
        delegate = classes.makeApplicationDelegate();
    Application::sharedApplication().setDelegate(delegate);

    qt::QtLauncherWindow window(classes.makeViewController ? classes.makeViewController() : nullptr);
    window.show();

    if (delegate)
        delegate->applicationDidFinishLaunching(
            Notification { "NSApplicationDidFinishLaunchingNotification", &Application::sharedApplication() });
    return application.exec();
}

} // namespace platform
