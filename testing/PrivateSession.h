#pragma once

// A desktop session of the test's own: a session bus that activates no service (so only the
// fakes a test registers answer) and, when asked, an X display (Xvfb) on a number it picks
// itself, managed by openbox. Both end with the object, or with the test program if it dies first. Made before the
// QApplication; main thread only.

#include <string>
#include <sys/types.h>

namespace desktoptest {

class PrivateSession {
public:
    enum class Display { None, Xvfb };

    explicit PrivateSession(Display display);
    ~PrivateSession();
    PrivateSession(const PrivateSession&) = delete;
    PrivateSession& operator=(const PrivateSession&) = delete;

    // Whether everything asked for runs.
    bool ok() const { return m_error.empty(); }
    // As DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& busAddress() const { return m_busAddress; }
    // As DISPLAY takes it; empty without a display.
    const std::string& display() const { return m_display; }
    // A folder of mode 0700 for XDG_RUNTIME_DIR.
    const std::string& folder() const { return m_folder; }
    const std::string& error() const { return m_error; }

private:
    std::string m_folder;
    std::string m_busAddress;
    std::string m_display;
    std::string m_error;
    pid_t m_busPid = -1;
    pid_t m_displayPid = -1;
    pid_t m_windowManagerPid = -1;
};

} // namespace desktoptest
