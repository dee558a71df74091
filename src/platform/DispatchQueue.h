#pragma once

#include "platform/DispatchWorkItem.h"
#include "platform/Error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
    // Submits the item to this queue once `delay` has passed and returns at once; until the
    // item begins, its cancel calls it off. No thread waits for it meanwhile: one timer thread
    // of the process hands every delayed item on at its time, earliest first. The reason where
    // that thread cannot be had; a global queue's item that gets no thread of its own at its
    // time is cancelled. Any thread.
    std::optional<Error> asyncAfter(std::chrono::steady_clock::duration delay, std::shared_ptr<DispatchWorkItem> item);

    static bool isMainThread();

    // Tests wait for every background item to finish, the delayed ones not yet due included
    // (a cancelled one no longer counts). Returns whether they all did in time.
    static bool waitForBackgroundWork(std::chrono::milliseconds timeout);
    // Cancels every delayed item, of every queue, that has not begun; returns how many. A test's
    // launcher run ends so, and nothing it left for later reaches the next run. Any thread.
    static std::size_t cancelDelayedWork();

private:
    explicit DispatchQueue(bool isMain) : m_isMain(isMain) {}
    bool m_isMain;
};

} // namespace platform
