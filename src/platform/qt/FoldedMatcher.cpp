#include "platform/qt/FoldedMatcher.h"

#include <algorithm>
#include <array>
#include <cstring>


namespace platform::qt {

namespace {

constexpr std::array<unsigned char, 256> kFolded = [] {
    std::array<unsigned char, 256> table {};
    for (int byte = 0; byte < 256; ++byte)
        table[static_cast<std::size_t>(byte)] = FoldedMatcher::folded(static_cast<unsigned char>(byte));
    return table;
}();

// Looks at this many bytes at a time for either case of a letter: both memchr calls stay in
// the cache, and neither runs far past a match of the other.
constexpr qint64 kLetterWindow = 4096;

} // namespace

FoldedMatcher::FoldedMatcher(QByteArrayView needle, Direction direction, bool matchCase)
    : m_direction(direction)
    , m_matchCase(matchCase)
{
    m_needle.reserve(static_cast<std::size_t>(needle.size()));
    for (const char byte : needle)
        m_needle.push_back(matchCase ? static_cast<unsigned char>(byte) : kFolded[static_cast<unsigned char>(byte)]);
    if (direction == Direction::Backward)
        std::reverse(m_needle.begin(), m_needle.end());
    m_border.assign(m_needle.size(), 0);
    qsizetype border = 0;
    for (std::size_t i = 1; i < m_needle.size(); ++i) {
        while (border > 0 && m_needle[i] != m_needle[static_cast<std::size_t>(border)])
            border = m_border[static_cast<std::size_t>(border) - 1];
        if (m_needle[i] == m_needle[static_cast<std::size_t>(border)])
            ++border;
        m_border[i] = border;
    }
}

// Forward: the first offset of [from, to) whose byte folds to the needle's first, or to.
// Backward: the last offset of (to, from], or to. A search spends most of its time here, at
// memchr's speed, whenever the text is not one long near-match.
qint64 FoldedMatcher::skipToFirst(const unsigned char* text, qint64 from, qint64 to) const
{
    const unsigned char first = m_needle.front();
    const bool letter = !m_matchCase && first >= 'a' && first <= 'z';
    const unsigned char other = static_cast<unsigned char>(first - ('a' - 'A'));
    if (m_direction == Direction::Forward) {
        if (!letter) {
            const void* found = std::memchr(text + from, first, static_cast<std::size_t>(to - from));
            return found ? static_cast<const unsigned char*>(found) - text : to;
        }
        for (qint64 start = from; start < to; start += kLetterWindow) {
            const auto length = static_cast<std::size_t>(std::min(kLetterWindow, to - start));
            const auto* lower = static_cast<const unsigned char*>(std::memchr(text + start, first, length));
            const auto* upper = static_cast<const unsigned char*>(std::memchr(text + start, other, length));
            if (lower || upper)
                return (lower && upper ? std::min(lower, upper) : lower ? lower : upper) - text;
        }
        return to;
    }
    if (!letter) {
        const void* found = ::memrchr(text + to + 1, first, static_cast<std::size_t>(from - to));
        return found ? static_cast<const unsigned char*>(found) - text : to;
    }
    for (qint64 last = from; last > to; last -= kLetterWindow) {
        const qint64 length = std::min(kLetterWindow, last - to);
        const unsigned char* start = text + last - length + 1;
        const auto* lower = static_cast<const unsigned char*>(::memrchr(start, first, static_cast<std::size_t>(length)));
        const auto* upper = static_cast<const unsigned char*>(::memrchr(start, other, static_cast<std::size_t>(length)));
        if (lower || upper)
            return std::max(lower, upper) - text;
    }
    return to;
}

qint64 FoldedMatcher::find(const char* text, qint64 from, qint64 to)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const auto size = needleSize();
    if (size == 0)
        return -1;
    const bool forward = m_direction == Direction::Forward;
    // Forward reads from, from + 1, ... to - 1; backward from - 1, from - 2, ... to.
    const qint64 step = forward ? 1 : -1;
    qint64 at = forward ? from : from - 1;
    const qint64 end = forward ? to : to - 1;
    qsizetype matched = m_matched;
    while (at != end) {
        if (matched == 0) {
            const qint64 next = skipToFirst(bytes, at, end);
            m_steps += (next - at) * step;
            at = next;
            if (at == end)
                break;
            matched = 1;
        } else {
            const unsigned char byte = m_matchCase ? bytes[at] : kFolded[bytes[at]];
            while (matched > 0 && byte != m_needle[static_cast<std::size_t>(matched)]) {
                matched = m_border[static_cast<std::size_t>(matched) - 1];
                ++m_steps;
            }
            if (byte == m_needle[static_cast<std::size_t>(matched)])
                ++matched;
        }
        ++m_steps;
        if (matched == size) {
            m_matched = 0;
            return forward ? at - size + 1 : at;
        }
        at += step;
    }
    m_matched = matched;
    return -1;
}

} // namespace platform::qt
