#include "platform/qt/OutputSearch.h"

#include "platform/qt/OutputText.h"

#include <algorithm>
#include <utility>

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


namespace {

// The SGR sequence that sets a style from nothing: the view's own colours and no attribute
// first, so that what the lines before set holds no more.
QByteArray sgrOf(const TextStyle& style)
{
    QByteArray sgr = "\x1b[0";
    static constexpr std::pair<TextStyle::Attribute, const char*> kCodes[] = {
        { TextStyle::Bold, ";1" }, { TextStyle::Faint, ";2" }, { TextStyle::Italic, ";3" },
        { TextStyle::Underline, ";4" }, { TextStyle::Inverse, ";7" }, { TextStyle::Strikeout, ";9" },
    };
    for (const auto& [attribute, code] : kCodes)
        if (style.has(attribute))
            sgr += code;
    const auto colour = [&](quint32 value, const char* base) {
        const quint32 kind = value & TextStyle::kKindMask;
        if (kind == TextStyle::kIndexed)
            sgr += base + QByteArray(";5;") + QByteArray::number(value & 0xFF);
        else if (kind == TextStyle::kRgb)
            sgr += base + QByteArray(";2;") + QByteArray::number((value >> 16) & 0xFF) + ';' + QByteArray::number((value >> 8) & 0xFF) + ';' + QByteArray::number(value & 0xFF);
    };
    colour(style.foreground, ";38");
    colour(style.background, ";48");
    return sgr + 'm';
}

// Whether the line has its break.
bool isComplete(const OutputText& text, qint64 line)
{
    return line + 1 < text.lineCount();
}

// The first byte of [from, to) that shows; to when none does.
qint64 firstShown(const OutputText& text, qint64 from, qint64 to)
{
    qint64 first = to;
    text.forEachShownStretch(from, to, false, [&](qint64 a, qint64) {
        first = a;
        return true;
    });
    return first;
}

} // namespace

OutputLineFilter::OutputLineFilter(QByteArrayView needle, bool matchCase, Levels levels)
    : m_matcher(needle, FoldedMatcher::Direction::Forward, matchCase)
    , m_hasNeedle(!needle.isEmpty())
    , m_levelsOnly(levels == Levels::ErrorsAndWarnings)
{
}

bool OutputLineFilter::passesLevels(const OutputText& text, qint64 line) const
{
    return !m_levelsOnly || text.lineLevel(line) != LineLevel::None;
}

qint64 OutputLineFilter::shownLineFrom(qint64 line) const
{
    // Entries past the first that are below the line come before it.
    qint64 low = 1;
    qint64 high = m_sources.size();
    while (low < high) {
        const qint64 middle = low + (high - low) / 2;
        if (m_sources[middle] < line)
            low = middle + 1;
        else
            high = middle;
    }
    return low - 1;
}

bool OutputLineFilter::more(const OutputText& text, qint64 budget, QByteArray& shown)
{
    const char* data = text.utf8().data();
    const qint64 size = text.size();
    if (m_open) {
        // What reached the last line passed since; it is complete once its break is there.
        const qint64 line = sourceLine(lineCount() - 1);
        const qint64 end = text.lineEnd(line);
        shown.append(data + m_at, end - m_at);
        m_at = end;
        if (!isComplete(text, line))
            return true;
        m_open = false;
        m_style = text.styleAtLineStart(line + 1);
        if (text.startsInSequence(line + 1))
            m_tailLine = line + 1;
        m_at = text.lineStart(line + 1);
        m_matcher.reset();
    }
    const qint64 stop = std::min(size, m_at + std::max<qint64>(budget, 1));
    while (m_at < stop) {
        qint64 line = 0;
        if (m_hasNeedle) {
            // Lines without the needle are passed over at the matcher's speed; a match is
            // within a line, since the needle holds no line break and a break never hides.
            qint64 last = -1;
            text.forEachShownStretch(m_at, stop, false, [&](qint64 a, qint64 b) {
                const qint64 found = m_matcher.find(data, a, b);
                if (found >= 0)
                    last = found + m_matcher.needleSize() - 1;
                return found >= 0;
            });
            if (last < 0) {
                m_at = stop;
                break;
            }
            m_matcher.reset();
            line = text.lineOf(last);
        } else {
            // Here m_at is where a line starts. Lines without a level are passed over eight at
            // a time; the last line may have one yet.
            line = text.lineOf(m_at);
            if (m_levelsOnly) {
                const qint64 next = text.nextLevelLine(line);
                line = next >= 0 ? next : text.lineCount() - 1;
            }
        }
        if (!passesLevels(text, line)) {
            if (!isComplete(text, line)) {
                // Read again once more of it is there.
                m_at = text.lineStart(line);
                return true;
            }
            m_at = text.lineStart(line + 1);
            continue;
        }
        pass(text, line, shown);
        if (m_open)
            return true;
    }
    return m_at >= size;
}

void OutputLineFilter::pass(const OutputText& text, qint64 line, QByteArray& shown)
{
    const char* data = text.utf8().data();
    if (lineCount() > 0)
        shown.append('\n');
    qint64 from = text.lineStart(line);
    const qint64 end = text.lineEnd(line);
    if (m_tailLine >= 0 && m_tailLine != line) {
        // The sequence the line before left open ends as it ends in the text, hidden, so
        // that it takes nothing of this line.
        const qint64 tailStart = text.lineStart(m_tailLine);
        shown.append(data + tailStart, firstShown(text, tailStart, text.lineEnd(m_tailLine)) - tailStart);
        m_style.reset();
    }
    if (m_tailLine != line) {
        TextStyle style = text.styleAtLineStart(line);
        if (text.startsInSequence(line)) {
            // The end of a sequence begun on a line not passed: the line shows from its first
            // shown byte on, in the style there.
            from = firstShown(text, from, end);
            if (from < end)
                style = text.styleAt(from);
        }
        if (style != m_style)
            shown.append(sgrOf(style));
    }
    m_tailLine = -1;
    shown.append(data + from, end - from);
    m_sources.push_back(line);
    if (!isComplete(text, line)) {
        m_open = true;
        m_at = end;
        return;
    }
    m_style = text.styleAtLineStart(line + 1);
    if (text.startsInSequence(line + 1))
        m_tailLine = line + 1;
    m_at = text.lineStart(line + 1);
}

} // namespace platform::qt
