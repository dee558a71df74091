#pragma once

#include <atomic>
#include <functional>

namespace platform {

// Work handed to a queue for later (DispatchQueue::asyncAfter) that can be called off until it
// begins: a start, a cancel, and work that never begins after the cancel.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> work);
    DispatchWorkItem(const DispatchWorkItem&) = delete;
    DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;

    // Calls the work off. Returns whether it had not begun: then it never begins, and what it
    // holds is let go at once. False once it has begun (it runs to its end) or was cancelled
    // before. Any thread, the work itself included.
    bool cancel();
    bool isCancelled() const;

    // Runs the work unless it was cancelled; once. For the queue that runs it.
    void perform();

private:
    enum class Stage { Waiting, Begun, Cancelled };
    std::atomic<Stage> m_stage = Stage::Waiting;
    // NB: touched only by whoever moves the stage on from Waiting, so it needs no lock.
    std::function<void()> m_work;
};

} // namespace platform
