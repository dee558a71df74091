#pragma once

// The desktop's session bus, asked before any library of the process uses it. Internal to the
// backends.

#include <chrono>
#include <string>

namespace platform {

class SessionBus {
public:
    enum class Answer {
        Answers,     // it replied to the handshake's first step
        None,        // no bus is set and none is in the runtime folder
        Unreachable, // no connection could be made (no socket there, refused)
        Silent,      // connected, but no reply within the time given
        Unusable,    // an address that only a library's own ways reach (autolaunch, a program)
    };

    struct Finding {
        Answer answer = Answer::None;
        // The one address that answered, or the one asked.
        std::string address;
        // Why it does not answer, for the line that says so.
        std::string problem;
    };

    // The desktop's bus, never one a library would start: DBUS_SESSION_BUS_ADDRESS when it is
    // set, else $XDG_RUNTIME_DIR/bus when that is a socket of this user (a user session's bus);
    // empty when there is neither. Any thread.
    static std::string desktopAddress();

    // Connects to `address` (the first of its entries that can be reached, unix or tcp),
    // asks to log in as this user, on a thread of its own: the answer comes
    // within `timeout` (and a moment), whatever the other end does. Any thread.
    static Finding ask(const std::string& address, std::chrono::milliseconds timeout);

    // Asks the desktop's bus; then, for this process only, points DBUS_SESSION_BUS_ADDRESS at
    // the one address that answered, or, without an answer, at an address no D-Bus library can
    // use, which every one of them gives up at once (libdbus, GLib). A bus that is there and
    // does not answer, or an address that is not a socket, gets one line on standard error;
    // no bus at all (none set, nothing at the address) gets none. No library of this process then starts a bus of its own
    // (dbus-launch), nor waits on one that does not answer. Children started through Task get
    // the environment the launcher was started with. Returns the finding.
    // NB: call on the main thread before any library can read the environment or the bus, and
    // before any other thread than the termination signals' one runs.
    static Finding useOnlyIfItAnswers(std::chrono::milliseconds timeout);

    // The address this process is pointed at when no bus answers.
    static constexpr const char* kNoBusAddress = "disabled:";
};

} // namespace platform
