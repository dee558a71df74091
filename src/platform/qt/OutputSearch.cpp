#include "platform/qt/OutputSearch.h"

#include "platform/qt/OutputText.h"

#include <algorithm>

namespace platform::qt {

OutputSearch::OutputSearch(QByteArrayView needle, bool backward, qint64 selectionStart, qint64 selectionEnd, qint64 size, bool matchCase)
    : m_matcher(needle, backward ? FoldedMatcher::Direction::Backward : FoldedMatcher::Direction::Forward, matchCase)
    , m_backward(backward)
{
    selectionStart = std::clamp<qint64>(selectionStart, 0, size);
    selectionEnd = std::clamp<qint64>(selectionEnd, selectionStart, size);
    const qint64 length = needle.size();
    if (!backward) {
        // Then round once: a match may start before the old start and run across it.
        m_at = selectionEnd;
        m_end = size;
        m_wrapAt = 0;
        m_wrapEnd = std::min(size, selectionEnd + length - 1);
    } else {
        // A wrapped search that finds only the current selection again still finds it.
        m_at = selectionStart;
        m_end = 0;
        m_wrapAt = size;
        m_wrapEnd = std::max<qint64>(0, selectionStart - length + 1);
    }
}

OutputSearch::Step OutputSearch::more(const OutputText& text, qint64 budget)
{
    const char* data = text.utf8().data();
    // At least a byte a step, so that every step gets on.
    budget = std::max<qint64>(budget, 1);
    for (;;) {
        const qint64 left = m_backward ? m_at - m_end : m_end - m_at;
        const qint64 take = std::min(left, budget);
        const qint64 stop = m_backward ? m_at - take : m_at + take;
        // Only what shows is read: a match may run across a sequence, and then holds it.
        const qint64 length = m_matcher.needleSize();
        qint64 start = -1;
        qint64 end = -1;
        if (!m_backward) {
            text.forEachShownStretch(m_at, stop, false, [&](qint64 a, qint64 b) {
                const qint64 found = m_matcher.find(data, a, b);
                if (found >= 0)
                    end = found + length;
                return found >= 0;
            });
            if (end >= 0)
                start = text.shownBytesAway(end, length, true);
        } else {
            text.forEachShownStretch(stop, m_at, true, [&](qint64 a, qint64 b) {
                start = m_matcher.find(data, b, a);
                return start >= 0;
            });
            if (start >= 0)
                end = text.shownBytesAway(start, length, false);
        }
        if (start >= 0)
            return { Outcome::Found, start, end };
        m_at = stop;
        budget -= take;
        if (m_at == m_end) {
            if (!m_wraps)
                return {};
            m_wraps = false;
            m_at = m_wrapAt;
            m_end = m_wrapEnd;
            m_matcher.reset();
            continue;
        }
        if (budget == 0)
            return { Outcome::Searching, 0, 0 };
    }
}

OutputMatchCount::OutputMatchCount(QByteArrayView needle, bool matchCase)
    : m_matcher(needle, FoldedMatcher::Direction::Forward, matchCase)
{
}

bool OutputMatchCount::more(const OutputText& text, qint64 budget)
{
    const char* data = text.utf8().data();
    const qint64 length = m_matcher.needleSize();
    const qint64 stop = std::min(text.size(), m_at + std::max<qint64>(budget, 1));
    while (m_at < stop) {
        qint64 end = -1;
        text.forEachShownStretch(m_at, stop, false, [&](qint64 a, qint64 b) {
            const qint64 found = m_matcher.find(data, a, b);
            if (found >= 0)
                end = found + length;
            return found >= 0;
        });
        if (end < 0) {
            m_at = stop;
            break;
        }
        m_starts.push_back(text.shownBytesAway(end, length, true));
        // The next match starts after this one, as Find next would go on.
        m_matcher.reset();
        m_at = end;
    }
    return m_at >= text.size();
}

} // namespace platform::qt
