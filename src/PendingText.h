#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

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
    // The same as the texts handed, in order: large ones as they came, without a copy that
    // joins them; small ones joined, so that a byte at a time still makes few pieces. Their
    // concatenation is what take() would give.
    std::vector<std::string> takePieces();

    // Whether a step is queued that has not taken the text yet. Any thread.
    bool isStepQueued() const;

    // A text this long is kept as a piece of its own rather than copied onto the last one.
    static constexpr std::size_t kPieceSize = 16 * 1024;

    // Pieces the step is done with, for the reader's next reads: a few of the large ones are
    // kept, so a flood reads into memory it has used before rather than fresh memory each
    // time. Any thread.
    void giveBack(std::vector<std::string> pieces);
    // One of them, or an empty string. Any thread.
    std::string spare();

private:
    const std::size_t m_limit = 0; // 0: none
    const std::chrono::milliseconds m_wait {};
    mutable std::mutex m_lock;
    std::vector<std::string> m_pieces;
    std::size_t m_size = 0;
    bool m_stepQueued = false;
    // Notified when the step has taken the text.
    std::condition_variable m_taken;
    std::mutex m_spareLock;
    std::vector<std::string> m_spares;
};
