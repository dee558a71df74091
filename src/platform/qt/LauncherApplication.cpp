#include "platform/qt/LauncherApplication.h"

#include "platform/Application.h"

#include <QEvent>
#include <QIcon>
#include <QSize>
#include <QStringList>

namespace platform::qt {

LauncherApplication::LauncherApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("pimlo-launcher"));
    setOrganizationName(QStringLiteral("pimlo-launcher"));
    setApplicationDisplayName(QStringLiteral("PIMLO Launcher"));
    setApplicationVersion(QStringLiteral(PIMLO_VERSION));
    // Compositors (Wayland) match the window to its desktop entry, and so to its icon, by this.
    setDesktopFileName(QStringLiteral("org.pimlo.Launcher"));
    setQuitOnLastWindowClosed(false);
    // Past Qt's own options, which QApplication has taken out of the list.
    const QStringList options = arguments();
    m_startsHidden = options.size() > 1 && options.mid(1).contains(QStringLiteral("--hidden"));
    // Queued: the window that closed finishes closing before the delegate is asked.
    connect(this, &QGuiApplication::lastWindowClosed, this,
            [] { Application::sharedApplication().terminate(nullptr); }, Qt::QueuedConnection);
}

void LauncherApplication::setLauncherIcon()
{
    // The desktop's icon theme first; the launcher's own PNGs where the theme has none (Qt's
    // SVG plugin may be missing, so no SVG here).
    QIcon bundled;
    for (int size : { 16, 24, 32, 48, 64, 128, 256 })
        bundled.addFile(QStringLiteral(":/icons/hicolor/%1x%1/apps/org.pimlo.Launcher.png").arg(size), QSize(size, size));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("org.pimlo.Launcher"), bundled));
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
