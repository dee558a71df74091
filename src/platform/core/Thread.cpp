/*
 * Blocks the calling thread for the given seconds; zero, negative or NaN returns at once.
 */
#include "platform/Thread.h"

#include <chrono>
#include <thread>

namespace platform {

void Thread::sleepForTimeInterval(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace platform
