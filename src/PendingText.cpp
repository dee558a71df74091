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
        m_taken.wait_for(lock, m_wait, [this] { return m_text.size() < m_limit; });
    // The first text after a step is taken as it is; only what joins it is copied.
    if (m_text.empty())
        m_text = std::move(text);
    else
        m_text += text;
    return !std::exchange(m_stepQueued, true);
}

std::string PendingText::take()
{
    std::string text;
    {
        std::lock_guard lock(m_lock);
        text.swap(m_text);
        m_stepQueued = false;
    }
    m_taken.notify_all();
    return text;
}
