#pragma once

#include "platform/Error.h"

#include <chrono>
#include <functional>
#include <optional>

namespace platform {

enum class QualityOfService { Background, Utility, Default, UserInitiated };

class DispatchQueue {
public:
    // Work runs on the main thread, in the order it was submitted.
    static DispatchQueue& main();
    // Work runs concurrently, each item on a thread of its own: an item may block for as long
    // as it needs (a launch worker waits for its server's end).
    static DispatchQueue& global(QualityOfService qos);

    // Submits work and returns at once. The main queue always takes it; a global queue
    // gives the system's reason where no thread can be had for it (too many threads, no
    // memory), and the work never runs. Any thread.
    std::optional<Error> async(std::function<void()> work);

    static bool isMainThread();

    // Tests wait for every background item to finish. Returns whether they all did in time.
    static bool waitForBackgroundWork(std::chrono::milliseconds timeout);

private:
    explicit DispatchQueue(bool isMain) : m_isMain(isMain) {}
    bool m_isMain;
};

} // namespace platform
