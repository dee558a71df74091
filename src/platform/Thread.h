#pragma once

namespace platform {

class Thread {
public:
    // Pauses the calling thread. Any thread.
    static void sleepForTimeInterval(double seconds);
};

} // namespace platform
