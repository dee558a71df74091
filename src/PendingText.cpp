#include "PendingText.h"

#include "platform/DispatchQueue.h"

#include <utility>

PendingText::PendingText(std::size_t limit, std::chrono::milliseconds wait)
    : m_limit(limit)
    , m_wait(wait)
{
}

PendingText::~PendingText()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_pieceAdded.notify_all();
    if (m_stage.joinable())
        m_stage.join();
}

void PendingText::prepareWith(std::shared_ptr<platform::TextPreparer> preparer)
{
    {
        std::lock_guard lock(m_lock);
        m_preparer = std::move(preparer);
        if (m_preparer && !m_stage.joinable())
            m_stage = std::thread([this] { prepareWhileWaiting(); });
    }
    m_pieceAdded.notify_all();
}

void PendingText::prepareWhileWaiting()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        // NB: only a large piece: a small last one may still grow, and a large one never does
        // (nothing joins it), nor moves its bytes when the pieces' vector grows.
        const auto nextLarge = [this] {
            while (m_nextToPrepare < m_pieces.size() && m_pieces[m_nextToPrepare].size() < kPieceSize)
                ++m_nextToPrepare;
            return m_nextToPrepare < m_pieces.size();
        };
        m_pieceAdded.wait(lock, [&] { return m_stopping || (m_preparer && nextLarge()); });
        if (m_stopping)
            return;
        const std::size_t at = m_nextToPrepare;
        const std::shared_ptr<platform::TextPreparer> preparer = m_preparer;
        const std::string_view text = m_pieces[at];
        m_preparing = true;
        lock.unlock();
        std::unique_ptr<platform::PreparedText> prepared = preparer->prepare(text);
        lock.lock();
        m_preparing = false;
        m_prepared[at] = std::move(prepared);
        m_nextToPrepare = at + 1;
        m_pieceReadAhead.notify_all();
    }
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
        if (!m_pieces.empty() && text.size() < kPieceSize && m_pieces.back().size() < kPieceSize) {
            m_pieces.back() += text;
        } else {
            m_pieces.push_back(std::move(text));
            m_prepared.emplace_back();
            if (m_preparer && m_pieces.back().size() >= kPieceSize)
                m_pieceAdded.notify_one();
        }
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
    std::vector<std::unique_ptr<platform::PreparedText>> prepared;
    return takePieces(prepared);
}

std::vector<std::string> PendingText::takePieces(std::vector<std::unique_ptr<platform::PreparedText>>& prepared)
{
    std::vector<std::string> pieces;
    prepared.clear();
    {
        std::unique_lock lock(m_lock);
        m_pieceReadAhead.wait(lock, [this] { return !m_preparing; });
        pieces.swap(m_pieces);
        prepared.swap(m_prepared);
        m_nextToPrepare = 0;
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
