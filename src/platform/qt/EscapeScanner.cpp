#include "platform/qt/EscapeScanner.h"

namespace platform::qt {

void EscapeScanner::clear()
{
    m_state.style = TextStyle();
    m_state.parser.reset();
    // Swapped out, so that a cleared text lets go of them.
    std::vector<LineRange>().swap(m_escapeLines);
    std::vector<LineState>().swap(m_lineStates);
    std::vector<int>().swap(m_parameters);
}

void EscapeScanner::markEscapeLine(qint64 line)
{
    if (!m_escapeLines.empty() && m_escapeLines.back().last + 1 >= line)
        m_escapeLines.back().last = std::max(m_escapeLines.back().last, line);
    else
        m_escapeLines.push_back({ line, line });
}

void EscapeScanner::breakLine(qint64 line)
{
    m_state.parser.passOver(1);
    noteLineStart(line);
}

void EscapeScanner::noteLineStart(qint64 line)
{
    // A line that starts in ground, in the style of the entry before, starts as that entry
    // says; one that starts inside a sequence gets an entry of its own.
    const bool asBefore = !m_state.parser.isInSequence()
        && (m_lineStates.empty() ? m_state.style == TextStyle()
                                 : m_lineStates.back().mark.state == platform::EscapeParser::State::Ground && m_lineStates.back().style == m_state.style);
    if (!asBefore)
        record(line);
}

void EscapeScanner::record(qint64 line)
{
    const platform::EscapeParser& parser = m_state.parser;
    LineState entry { line, m_state.style, parser.mark(), -1 };
    if (parser.isReadingParameters())
        entry.parameters = static_cast<qint64>(parser.parameters().saveTo(m_parameters));
    m_lineStates.push_back(entry);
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
    qint64 count = 0;
    for (const LineRange& range : m_escapeLines)
        count += range.last - range.first + 1;
    return count;
}

const EscapeScanner::LineState* EscapeScanner::entryFor(qint64 line) const
{
    const auto after = std::upper_bound(m_lineStates.begin(), m_lineStates.end(), line, [](qint64 value, const LineState& entry) { return value < entry.line; });
    return after == m_lineStates.begin() ? nullptr : &*std::prev(after);
}

TextStyle EscapeScanner::styleAtLineStart(qint64 line) const
{
    const LineState* entry = entryFor(line);
    return entry ? entry->style : TextStyle();
}

EscapeScanner::State EscapeScanner::stateAtLineStart(qint64 line) const
{
    const LineState* found = entryFor(line);
    // NB: not State(), whose value-initialization would clear the parser's every field.
    State plain;
    if (!found)
        return plain;
    const LineState& entry = *found;
    if (entry.parameters < 0)
        return State { entry.style, platform::EscapeParser(entry.mark, nullptr) };
    const platform::EscapeParameters parameters = platform::EscapeParameters::loadFrom(m_parameters.data() + entry.parameters);
    return State { entry.style, platform::EscapeParser(entry.mark, &parameters) };
}

} // namespace platform::qt
