#include "PendingText.h"

#include "platform/DispatchQueue.h"

#include <utility>

PendingText::PendingText(std::size_t limit, std::chrono::milliseconds wait)
    : m_limit(limit)
    , m_wait(wait)
{
}

bool PendingText::add(std::string text)
{
    std::unique_lock lock(m_lock);
    // The wait is bounded: a main thread that serves no steps (the launcher's end) never holds
    // the reader, and the server, for longer than that.
    if (m_limit > 0 && !platform::DispatchQueue::isMainThread())
        m_taken.wait_for(lock, m_wait, [this] { return m_size < m_limit; });
    m_size += text.size();
    // A text is moved in as it is; only a small one joins the last piece, which stays small.
    if (!text.empty()) {
        if (!m_pieces.empty() && text.size() < kPieceSize && m_pieces.back().size() < kPieceSize)
            m_pieces.back() += text;
        else
            m_pieces.push_back(std::move(text));
    }
    return !std::exchange(m_stepQueued, true);
}

bool PendingText::isStepQueued() const
{
    std::lock_guard lock(m_lock);
    return m_stepQueued;
}

std::vector<std::string> PendingText::takePieces()
{
    std::vector<std::string> pieces;
    {
        std::lock_guard lock(m_lock);
        pieces.swap(m_pieces);
        m_size = 0;
        m_stepQueued = false;
    }
    m_taken.notify_all();
    return pieces;
}

std::string PendingText::take()
{
    std::vector<std::string> pieces = takePieces();
    if (pieces.size() == 1)
        return std::move(pieces.front());
    std::string text;
    std::size_t size = 0;
    for (const std::string& piece : pieces)
        size += piece.size();
    text.reserve(size);
    for (const std::string& piece : pieces)
        text += piece;
    return text;
}

void PendingText::giveBack(std::vector<std::string> pieces)
{
    // A few reads' worth, none larger than a read is: what a flood keeps in flight, and no more
    // once it is over.
    constexpr std::size_t kSpares = 3;
    constexpr std::size_t kLargestSpare = 2 * 1024 * 1024;
    std::lock_guard lock(m_spareLock);
    for (std::string& piece : pieces) {
        if (m_spares.size() >= kSpares)
            break;
        if (piece.size() >= kPieceSize && piece.capacity() <= kLargestSpare)
            m_spares.push_back(std::move(piece));
    }
}

std::string PendingText::spare()
{
    std::lock_guard lock(m_spareLock);
    if (m_spares.empty())
        return {};
    std::string buffer = std::move(m_spares.back());
    m_spares.pop_back();
    return buffer;
}
