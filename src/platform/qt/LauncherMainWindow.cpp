#include "platform/qt/LauncherMainWindow.h"

#include <QCloseEvent>
#include <QScreen>
#include <QWindow>

namespace platform::qt {

namespace {

// What the window manager's frame adds around the client area; none until it framed it.
QMargins frameMarginsOf(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return { client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
             frame.bottom() - client.bottom() };
}

// The room for the client area on the window's screen.
QSize roomOn(const QWidget& window, const QRect& area)
{
    return area.size().shrunkBy(frameMarginsOf(window)).expandedTo(QSize(1, 1));
}

} // namespace

LauncherMainWindow::LauncherMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
}

void LauncherMainWindow::setCloseHandler(CloseHandler handler)
{
    m_closeHandler = std::move(handler);
}

void LauncherMainWindow::boundMinimumByScreen()
{
    QScreen* screen = this->screen();
    if (!screen)
        return;
    if (!m_wantedMinimum)
        m_wantedMinimum = minimumSize();
    m_fittedMargins = frameMarginsOf(*this);
    const QSize minimum = m_wantedMinimum->boundedTo(roomOn(*this, screen->availableGeometry()));
    if (minimum != minimumSize())
        setMinimumSize(minimum);
}

void LauncherMainWindow::fitToScreen()
{
    boundMinimumByScreen();
    QScreen* screen = this->screen();
    // A maximised or full-screen window is the window manager's to size.
    if (!screen || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
        return;
    const QSize fitted = size().boundedTo(roomOn(*this, screen->availableGeometry()));
    if (fitted != size())
        resize(fitted);
}

bool LauncherMainWindow::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
        // Before the window manager sees the window; once more when its frame is known.
        fitToScreen();
        m_fitWhenFramed = true;
        if (QWindow* handle = windowHandle(); handle && !m_followsScreen) {
            m_followsScreen = true;
            // NB: the minimum only: the user may be dragging the window there.
            connect(handle, &QWindow::screenChanged, this, [this] { boundMinimumByScreen(); });
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (m_fitWhenFramed && isVisible() && frameMarginsOf(*this) != m_fittedMargins) {
            m_fitWhenFramed = false;
            fitToScreen();
        }
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

void LauncherMainWindow::closeEvent(QCloseEvent* event)
{
    // A copy: the handler may replace itself while it runs.
    const CloseHandler handler = m_closeHandler;
    if (handler && !handler()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace platform::qt
