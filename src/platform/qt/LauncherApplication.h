#pragma once

#include <QApplication>

class QMainWindow;

namespace platform::qt {

class FirstFrameStyle;

// The launcher's QApplication. A quit that the desktop asks for (the last window closing, a
// session manager's quit) becomes a termination request, so the application delegate decides
// as it does for the launcher's own quit, and the event loop never ends behind its back.
class LauncherApplication final : public QApplication {
    Q_OBJECT

public:
    // Sets the application's names. The calling thread becomes the main thread.
    LauncherApplication(int& argc, char** argv);

    // The window icon: the desktop's icon theme's, else the launcher's own. Looking through the
    // theme, loading the image plugins and decoding every size take longer than the rest of the
    // start, so the start sets it after the window's first frame. Main thread only.
    void setLauncherIcon();

    // Once the window's first frame is on screen: the menu bar's overflow button gets its
    // icon, which the application's style holds back until then (the first icon made from a
    // file loads and asks every image plugin the system has, over a millisecond). Main thread
    // only.
    void firstFrameShown(QMainWindow* window);

    // Whether the command line asks for a start without the window (--hidden), as the
    // autostart entry does. Other options are passed over. Main thread only.
    bool startsHidden() const { return m_startsHidden; }

protected:
    bool event(QEvent* event) override;

private:
    bool m_startsHidden = false;
    FirstFrameStyle* m_style = nullptr;
};

} // namespace platform::qt
