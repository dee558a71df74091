#include "platform/qt/LauncherApplication.h"

#include "platform/Application.h"

#include <QEvent>

namespace platform::qt {

LauncherApplication::LauncherApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("pimlo-launcher"));
    setOrganizationName(QStringLiteral("pimlo-launcher"));
    setApplicationDisplayName(QStringLiteral("PIMLO Launcher"));
    setQuitOnLastWindowClosed(false);
    // Queued: the window that closed finishes closing before the delegate is asked.
    connect(this, &QGuiApplication::lastWindowClosed, this,
            [] { Application::sharedApplication().terminate(nullptr); }, Qt::QueuedConnection);
}

bool LauncherApplication::event(QEvent* event)
{
    if (event->type() == QEvent::Quit) {
        // Ends the process itself when the delegate agrees; otherwise the loop goes on.
        Application::sharedApplication().terminate(nullptr);
        return true;
    }
    return QApplication::event(event);
}

} // namespace platform::qt
