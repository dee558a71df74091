#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

// Text that a reading thread hands to the main thread, one step at a time: text handed while a
// step is queued joins it, so a server that writes a byte at a time costs a step per turn of the
// main thread, not a closure per byte. The text is the same either way.
//
// With a limit, the hand-over also holds the reader back: while that much text waits for the
// main thread, a hand from another thread waits (a bounded time) before it adds more, so it
// reads no more and the server's writes wait. A reader faster than the main thread would
// otherwise hand over ever larger steps, each one stalling the main thread longer.
class PendingText {
public:
    // Never holds the reader back.
    PendingText() = default;
    // Holds a reader back while `limit` bytes wait, for at most `wait` each time.
    PendingText(std::size_t limit, std::chrono::milliseconds wait);
    PendingText(const PendingText&) = delete;
    PendingText& operator=(const PendingText&) = delete;

    // Adds text to what waits. Returns whether the caller is to queue the step that takes it:
    // true when no step was queued. Any thread; the main thread never waits here (it is the one
    // that takes).
    [[nodiscard]] bool add(std::string text);
    // What waits, for the step: the next add asks for a new step. Any thread (the main thread's
    // step).
    std::string take();

private:
    const std::size_t m_limit = 0; // 0: none
    const std::chrono::milliseconds m_wait {};
    std::mutex m_lock;
    std::string m_text;
    bool m_stepQueued = false;
    // Notified when the step has taken the text.
    std::condition_variable m_taken;
};
