#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QSize>

#include <functional>
#include <optional>

class QCloseEvent;

namespace platform::qt {

// The launcher's top-level window: a QMainWindow whose close requests can be refused by the
// platform window that wraps it, and which fits the screen it is on.
class LauncherMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    // Answers whether a close request may go ahead.
    using CloseHandler = std::function<bool()>;

    explicit LauncherMainWindow(QWidget* parent = nullptr);

    // Every later close request asks the handler; an empty handler lets them all through.
    // Main thread only.
    void setCloseHandler(CloseHandler handler);

    // Bounds the minimum size the layout asks for, and the window's size, by the available
    // area of the screen the window is on, frame included: a small screen at a large scale
    // (1280×800 at 2×, 640×400 logical) is smaller than that minimum. Done when the window is
    // shown, again once its frame is known, and for the minimum only when it moves to another
    // screen; where it goes is the window manager's, or center()'s. Main thread only.
    void fitToScreen();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void boundMinimumByScreen();

    CloseHandler m_closeHandler;
    // The minimum the layout asks for, before any screen bounds it.
    std::optional<QSize> m_wantedMinimum;
    // The frame's margins the last fit counted; unknown until the window manager framed it.
    QMargins m_fittedMargins;
    // From the showing until the first fit that knows the frame.
    bool m_fitWhenFramed = false;
    bool m_followsScreen = false;
};

} // namespace platform::qt
