#pragma once

#include "platform/PreparedText.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Text that a reading thread hands to the main thread, one step at a time: text handed while a
// step is queued joins it, so a server that writes a byte at a time costs a step per turn of the
// main thread, not a closure per byte. The text is the same either way.
//
// With a limit, the hand-over also holds the reader back: while that much text waits for the
// main thread, a hand from another thread waits (a bounded time) before it adds more, so it
// reads no more and the server's writes wait. A reader faster than the main thread would
// otherwise hand over ever larger steps, each one stalling the main thread longer.
//
// With a preparer, what the view reads of each large piece's bytes alone is read ahead, on a
// thread of its own, while the piece waits for the step: neither the reader nor the main
// thread spends its time on it. A piece the step takes before it is prepared comes without.
class PendingText {
public:
    // Never holds the reader back.
    PendingText() = default;
    // Holds a reader back while `limit` bytes wait, for at most `wait` each time.
    PendingText(std::size_t limit, std::chrono::milliseconds wait);
    PendingText(const PendingText&) = delete;
    PendingText& operator=(const PendingText&) = delete;
    ~PendingText();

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
    // The same, and what was prepared of each piece (null where nothing was) in `prepared`. A
    // piece being prepared is waited for (a read of its bytes, well under a millisecond).
    std::vector<std::string> takePieces(std::vector<std::unique_ptr<platform::PreparedText>>& prepared);

    // Large pieces are read ahead with this preparer from now on (null: no longer); the
    // thread that does it starts with the first one. Any thread.
    void prepareWith(std::shared_ptr<platform::TextPreparer> preparer);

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
    // One for each piece.
    std::vector<std::unique_ptr<platform::PreparedText>> m_prepared;
    std::size_t m_size = 0;
    bool m_stepQueued = false;
    // Notified when the step has taken the text.
    std::condition_variable m_taken;

    // The preparing thread's loop.
    void prepareWhileWaiting();
    std::shared_ptr<platform::TextPreparer> m_preparer;
    // The pieces before this one are prepared or passed over.
    std::size_t m_nextToPrepare = 0;
    // A piece's bytes are read outside the lock: the step waits until they are.
    bool m_preparing = false;
    bool m_stopping = false;
    std::condition_variable m_pieceAdded;
    std::condition_variable m_pieceReadAhead;
    std::thread m_stage;
    std::mutex m_spareLock;
    std::vector<std::string> m_spares;
};
