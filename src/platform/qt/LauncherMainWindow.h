#pragma once

#include <QMainWindow>

#include <functional>

class QCloseEvent;

namespace platform::qt {

// The launcher's top-level window: a QMainWindow whose close requests can be refused by the
// platform window that wraps it.
class LauncherMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    // Answers whether a close request may go ahead.
    using CloseHandler = std::function<bool()>;

    explicit LauncherMainWindow(QWidget* parent = nullptr);

    // Every later close request asks the handler; an empty handler lets them all through.
    // Main thread only.
    void setCloseHandler(CloseHandler handler);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CloseHandler m_closeHandler;
};

} // namespace platform::qt
