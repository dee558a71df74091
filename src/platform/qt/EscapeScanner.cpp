/*
 * Tracks, as a text grows at its end, which lines hold escape bytes, the style each line starts in
 * and the runs of the line still open. markEscapeLine opens a line, scanAdded or placeRuns extends
 * its runs, and breakLine or noteLineStart closes it into m_records. Lines must arrive in rising
 * order, because the lookups are binary searches.
 */
#include "platform/qt/EscapeScanner.h"

namespace platform::qt {

void EscapeScanner::clear()
{
    m_state.style = TextStyle();
    m_state.parser.reset();
    // Swapped out, so that a cleared text lets go of them.
    std::vector<LineRange>().swap(m_escapeLines);
    std::vector<LineState>().swap(m_lineStates);
    m_records.clear();
    std::vector<Run>().swap(m_lastRuns);
    m_lastLine = -1;
    m_lastRunsEnd = 0;
}

void EscapeScanner::markEscapeLine(qint64 line, qint64 lineStart, qint64 from)
{
    if (line != m_lastLine) {
        // No escape byte was read on this line yet: the style so far is the one at its start.
        m_lastLine = line;
        m_lastRuns.clear();
        m_lastStartStyle = m_state.style;
        m_lastRunsEnd = lineStart;
        if (!m_escapeLines.empty() && m_escapeLines.back().last + 1 >= line)
            m_escapeLines.back().last = std::max(m_escapeLines.back().last, line);
        else
            m_escapeLines.push_back({ line, line, m_records.count() });
    }
    showUpTo(from);
}

void EscapeScanner::addRun(qint64 start, qint64 end, bool hidden, const TextStyle& style)
{
    if (!m_lastRuns.empty()) {
        Run& before = m_lastRuns.back();
        // Hidden runs join whatever their styles, so the joined run keeps the style it began with.
        if (before.end == start && (hidden ? before.hidden : !before.hidden && before.style == style)) {
            before.end = end;
            return;
        }
    }
    m_lastRuns.push_back({ start, end, hidden, style });
}

void EscapeScanner::placeRuns(const Run* runs, std::size_t count, qint64 base, const TextStyle& after)
{
    for (std::size_t i = 0; i < count; ++i)
        addRun(base + runs[i].start, base + runs[i].end, runs[i].hidden, runs[i].style);
    if (count > 0)
        m_lastRunsEnd = base + runs[count - 1].end;
    m_state.style = after;
}

void EscapeScanner::showUpTo(qint64 to)
{
    if (to > m_lastRunsEnd) {
        addRun(m_lastRunsEnd, to, false, m_state.style);
        m_lastRunsEnd = to;
    }
}

void EscapeScanner::endLine(qint64 breakAt)
{
    // No line is open at -1, so the second call that breakLine makes through noteLineStart does
    // nothing.
    if (m_lastLine < 0)
        return;
    showUpTo(breakAt);
    m_records.add(m_lastRuns, m_lastStartStyle);
    m_lastLine = -1;
    m_lastRuns.clear();
}

void EscapeScanner::breakLine(qint64 line, qint64 breakAt)
{
    endLine(breakAt);
    m_state.parser.passOver(1);
    noteLineStart(line, breakAt);
}

void EscapeScanner::noteLineStart(qint64 line, qint64 breakAt)
{
    endLine(breakAt);
    // A line that starts as the entry before says needs none of its own.
    const bool inSequence = m_state.parser.isInSequence();
    const bool asBefore = m_lineStates.empty() ? !inSequence && m_state.style == TextStyle()
                                               : m_lineStates.back().inSequence == inSequence && m_lineStates.back().style == m_state.style;
    if (!asBefore)
        m_lineStates.push_back({ line, m_state.style, inSequence });
}

bool EscapeScanner::isEscapeLine(qint64 line) const
{
    if (m_escapeLines.empty())
        return false;
    const auto after = std::upper_bound(m_escapeLines.begin(), m_escapeLines.end(), line, [](qint64 value, const LineRange& range) { return value < range.first; });
    return after != m_escapeLines.begin() && std::prev(after)->last >= line;
}

qint64 EscapeScanner::escapeLineCount() const
{
    // For the ranges 3-4 and 7-7 this is 2 + 7 - 7 + 1 = 3.
    return m_escapeLines.empty() ? 0 : m_escapeLines.back().record + m_escapeLines.back().last - m_escapeLines.back().first + 1;
}

const EscapeScanner::LineState* EscapeScanner::entryFor(qint64 line) const
{
    // The result points into m_lineStates, so it holds only until the next noteLineStart or clear.
    const auto after = std::upper_bound(m_lineStates.begin(), m_lineStates.end(), line, [](qint64 value, const LineState& entry) { return value < entry.line; });
    return after == m_lineStates.begin() ? nullptr : &*std::prev(after);
}

TextStyle EscapeScanner::styleAtLineStart(qint64 line) const
{
    const LineState* entry = entryFor(line);
    return entry ? entry->style : TextStyle();
}

bool EscapeScanner::startsInSequence(qint64 line) const
{
    const LineState* entry = entryFor(line);
    return entry && entry->inSequence;
}

} // namespace platform::qt
