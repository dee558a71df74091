#include "platform/qt/LauncherMainWindow.h"

#include <QCloseEvent>

namespace platform::qt {

LauncherMainWindow::LauncherMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
}

void LauncherMainWindow::setCloseHandler(CloseHandler handler)
{
    m_closeHandler = std::move(handler);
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
