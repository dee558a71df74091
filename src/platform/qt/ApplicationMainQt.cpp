// The launcher's entry on the Qt desktop.

#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"
#include "platform/Trace.h"
#include "platform/UserDefaults.h"
#include "platform/backend/UiBackend.h"
#include "platform/ViewController.h"
#include "platform/core/SessionBus.h"
#include "platform/qt/FirstPaint.h"
#include "platform/qt/LauncherApplication.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/QtUi.h"
#include "platform/qt/SingleInstance.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

namespace {
// What the process ends with when it ends through exit(): Qt's own exits give 1.
std::atomic<int> g_exitStatus = 1;

// How long the session bus has to answer at the start. A bus that answers at all does so in
// a few milliseconds, even on a busy desktop; this is paid in full only where none answers.
constexpr std::chrono::milliseconds kSessionBusAnswerTime { 500 };

// How long after the first frame the start-up's own work (the tray's answer, the window's
// icon decoded at every size, the bars filled) has surely ended.
constexpr std::chrono::milliseconds kStartUpWorkTime { 1000 };

// Gives the heap's free memory back to the system once the start-up's passing allocations
// are gone: about half a megabyte an idle launcher would otherwise keep resident.
void releaseStartUpMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}
}

int ApplicationMain(int argc, char* argv[], const InterfaceClasses& classes)
{
    // First thing: a termination signal from now on ends the launcher in order, even before
    // its loop runs.
    Application::sharedApplication().endOnTerminationSignals();
    // Before anything of Qt's can reach for the bus (the platform theme, the accessibility
    // bridge, the tray, the notifications): Qt waits for a bus that never answers for ever,
    // and without a bus libdbus would start one (dbus-launch) that outlives the launcher.
    SessionBus::useOnlyIfItAnswers(kSessionBusAnswerTime);
    qt::LauncherApplication application(argc, argv);
    // First of all: a second launcher of the same user must not build a window, read a
    // setting or start a server; it hands over to the one that runs.
    qt::SingleInstance instance(qt::SingleInstance::defaultSocketPath());
    if (instance.claim() == qt::SingleInstance::Claim::AnotherRuns) {
        trace("ApplicationMain: a launcher already runs; asked it to show its window");
        return 0;
    }
    // The process ends inside the termination (QtUi::endProcess), past every destructor: the
    // socket file goes when the end is decided, so none is left and a launcher started during
    // the servers' grace period starts at once instead of handing over to this one.
    const ObserverToken releaseAtEnd = NotificationCenter::defaultCenter().addObserverForName(
        "NSApplicationWillTerminateNotification", &Application::sharedApplication(),
        [&instance](const Notification&) { instance.release(); });
    qt::QtUi ui;
    // Before anything can post work, show an alert or ask to terminate.
    installUiBackend(ui.backend());

    // The start-up's settings writes (the port, the Pimlo folder) reach the file after the
    // first frame, in one save; every way the process ends saves them too.
    UserDefaults::standardUserDefaults()->holdWrites();
    const bool hidden = application.startsHidden();
    std::unique_ptr<InterfaceWindow> started = startInterface(classes, [hidden](std::shared_ptr<ViewController> controller) {
        auto window = std::make_unique<qt::QtLauncherWindow>(std::move(controller));
        window->setStartsHidden(hidden);
        return window;
    });
    auto& window = static_cast<qt::QtLauncherWindow&>(*started);
    qt::runAfterFirstFrame(window.widget(), [&application, widget = window.widget()] {
        UserDefaults::standardUserDefaults()->saveHeldWrites();
        application.firstFrameShown(widget);
        QTimer::singleShot(kStartUpWorkTime, &application, [] { releaseStartUpMemory(); });
    });
    // A notification's Show Window brings this window, and its other actions go to its
    // controller by name, as the tray's items do.
    ui.setNotificationTarget(window.widget(), window.controller());
    // A hidden start paints no frame to wait for, and its tray icon needs the picture.
    if (hidden)
        QTimer::singleShot(0, &application, [&application] { application.setLauncherIcon(); });
    else
        qt::runAfterFirstPaint(window.widget(), [&application] { application.setLauncherIcon(); });
    QObject::connect(&instance, &qt::SingleInstance::activationRequested, window.widget(),
                     [widget = window.widget()](const QString& activationToken) {
        // On Wayland the compositor moves the focus only for a token from the desktop; Qt's plugin
        // takes the one in XDG_ACTIVATION_TOKEN for the next activation. X11 needs none.
        const bool withToken = !activationToken.isEmpty()
            && qt::LauncherApplication::platformName().startsWith(QLatin1String("wayland"));
        if (withToken)
            qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
        widget->show();
        widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
        widget->raise();
        widget->activateWindow();
        // A token serves once; no child (the server, the URL opener) may inherit it, even where
        // the compositor offers no activation and Qt left it in place.
        if (withToken)
            qunsetenv("XDG_ACTIVATION_TOKEN");
    });

    // Qt itself may end the process from inside its loop (the X connection lost at logout
    // calls exit(1), on Qt's X thread): the servers end first, then the process ends at once,
    // as QtUi::endProcess does: the launch worker and the error capture's thread still run, and
    // static destructors must not run under them. The platform's shared objects (the task
    // list, the group watchdog, the notification centre, the queues) are never destroyed, so
    // that this finds them whole even where they were made after it was registered (exit work
    // runs last-registered first).
    std::atexit([] {
        UserDefaults::standardUserDefaults()->saveHeldWrites();
        Task::endAllTasks(Task::kTerminationGracePeriod);
        std::fflush(nullptr);
        ::_exit(g_exitStatus.load());
    });
    const int status = application.exec();
    NotificationCenter::defaultCenter().removeObserver(releaseAtEnd);
    g_exitStatus = status;
    return status;
}

} // namespace platform
