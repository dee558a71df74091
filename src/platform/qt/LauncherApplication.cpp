#include "platform/qt/LauncherApplication.h"

#include "platform/Application.h"

#include <QEvent>
#include <QIcon>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QProxyStyle>
#include <QSize>
#include <QStringList>
#include <QToolButton>

namespace platform::qt {

// The style the application would have, except that the menu bar's overflow button gets no
// icon until the first frame: the first icon made from a file in the process asks every image
// plugin whether it reads that file, so they are all loaded then. NB: the button shows only
// when the menus do not fit, which no window as wide as the smallest one has to fear.
class FirstFrameStyle final : public QProxyStyle {
public:
    explicit FirstFrameStyle(const QString& key)
        : QProxyStyle(key)
    {
    }

    void showIcons() { m_holdIcons = false; }

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const override
    {
        if (m_holdIcons && (icon == SP_ToolBarHorizontalExtensionButton || icon == SP_ToolBarVerticalExtensionButton))
            return {};
        return QProxyStyle::standardIcon(icon, option, widget);
    }

private:
    bool m_holdIcons = true;
};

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
    // The style Qt chose (the desktop's, or one the command line or QT_STYLE_OVERRIDE names).
    m_style = new FirstFrameStyle(style()->name());
    setStyle(m_style);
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

void LauncherApplication::firstFrameShown(QMainWindow* window)
{
    if (!m_style || style() != m_style)
        return;
    m_style->showIcons();
    QMenuBar* menuBar = window ? window->menuBar() : nullptr;
    if (!menuBar)
        return;
    for (QToolButton* button : menuBar->findChildren<QToolButton*>(QStringLiteral("qt_menubar_ext_button"), Qt::FindDirectChildrenOnly))
        button->setIcon(m_style->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, menuBar));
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
