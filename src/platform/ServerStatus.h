#pragma once

#include "platform/Object.h"

#include <string>
#include <string_view>

namespace platform {

// What the server of the current start is doing.
enum class ServerState {
    NotRunning, // none started yet, or none could start
    Starting,   // a start is under way: the pause, then the launch
    Running,
    Stopping,   // the user asked it to end and it has not ended yet
    Ended,      // it ended as asked, or by itself with status 0
    Failed,     // it ended by itself with a non-zero status or a signal
};

// The server's state as a value of its own, which every view of it follows: the status line,
// the tray icon and its menu, and what comes next (a notification, a log). The controller
// sets it; the backend tells each follower, and no view reads the state from another.
// Main thread only.
class ServerStatus : public Object {
public:
    // The state and, while the server runs, the address it serves ("" otherwise). Every
    // follower hears of each call, also of one that repeats the state.
    virtual void setServerState(ServerState state, std::string_view address) = 0;
    virtual ServerState serverState() const = 0;
    virtual std::string serverAddress() const = 0;
};

} // namespace platform
