#pragma once

// The escape sequences of an output text, line by line: which lines hold a byte of one, the
// style at the start of each line where it differs from the line before, and the runs of shown
// and hidden bytes of each such line, each in one style, as RunRecords keeps them when the line
// ends. The grammar is the platform's EscapeParser; this is its performer for a view: every
// sequence hides, and the SGR ones style the characters after them. A line break never hides:
// the lines are read without their breaks, which the parser passes over, so that a sequence
// split by the line feed put before each chunk still ends as written.
//
// Output without escape sequences costs nothing here: no line is marked, no state is kept. A
// line is parsed once, as it arrives; reading it again reads its record.

#include "platform/EscapeParser.h"
#include "platform/qt/RunRecords.h"
#include "platform/qt/TextStyle.h"

#include <QtGlobal>

#include <algorithm>
#include <vector>

namespace platform::qt {

class EscapeScanner {
public:
    // Where a scan stands: the parser, and the style that its sequences have set.
    struct State {
        TextStyle style;
        platform::EscapeParser parser;
    };
    using Run = RunRecords::Run;
    // Consecutive lines that hold escape bytes (or start inside a sequence).
    struct LineRange {
        qint64 first = 0;
        qint64 last = 0;
        // Lines of the ranges before, the number of the first one's record.
        qint64 record = 0;
    };

    void clear();

    // --- As the text grows
    // Whether the bytes added next start inside a sequence.
    bool isInSequence() const { return m_state.parser.isInSequence(); }
    // The style the bytes added next start in.
    const TextStyle& style() const { return m_state.style; }
    // The last line, which starts at lineStart, holds escape bytes from `from` on (what it
    // holds before them shows, in the style at its start). Lines are marked in order, the last
    // one perhaps again.
    void markEscapeLine(qint64 line, qint64 lineStart, qint64 from);
    // Reads [begin, end), the text's bytes from `offset` on, of the line marked last, after the
    // bytes before; calls sink(start, end, hidden, style) for each run of them, in order.
    template <typename Sink>
    void scanAdded(const char* begin, const char* end, qint64 offset, Sink&& sink);
    // The runs of the last line marked, read ahead of it (EscapeScanner::scan of the whole of
    // it from the state so far), their offsets from `base`; `after` is the style they leave.
    // NB: only for a line whose sequences all end on it: the parser's state stays as it is.
    void placeRuns(const Run* runs, std::size_t count, qint64 base, const TextStyle& after);
    // The line break at `breakAt` before `line`, which starts with the state after the bytes
    // so far.
    void breakLine(qint64 line, qint64 breakAt);
    // `line` starts with the state after the bytes so far, no byte was read since the last
    // call, and the line before it ends at `breakAt`: lines without escape bytes after ones
    // with, in the order they were added.
    void noteLineStart(qint64 line, qint64 breakAt);

    // --- Reading
    bool hasEscapeLines() const { return !m_escapeLines.empty(); }
    bool isEscapeLine(qint64 line) const;
    qint64 escapeLineCount() const;
    // In order: for walking the lines along with them.
    const std::vector<LineRange>& escapeLines() const { return m_escapeLines; }
    // Calls fn(line) for each escape line in [firstLine, lastLine], in order or backward;
    // stops when fn returns true.
    template <typename Fn>
    void forEachEscapeLine(qint64 firstLine, qint64 lastLine, bool backward, Fn&& fn) const;
    TextStyle styleAtLineStart(qint64 line) const;
    // Whether the line starts inside a sequence begun on a line before.
    bool startsInSequence(qint64 line) const;
    // Calls fn(run) for each run of the escape line `line`, [lineStart, lineEnd) without its
    // break, in order; stops when fn returns true (and returns true). Reads no byte of the text.
    template <typename Fn>
    bool forEachRun(qint64 line, qint64 lineStart, qint64 lineEnd, Fn&& fn) const;
    // Reads [begin, end), the text's bytes from `offset` on, from state on: runs to the sink as
    // scanAdded does.
    template <typename Sink>
    static void scan(const char* begin, const char* end, qint64 offset, State& state, Sink&& sink);

private:
    // The style at a line's start, and whether it starts inside a sequence, where either
    // differs from the entry before.
    struct LineState {
        qint64 line = 0;
        TextStyle style;
        bool inSequence = false;
    };
    // The entry that holds for the line; none before the first.
    const LineState* entryFor(qint64 line) const;
    // Adds a run to the last line's, joined to the one before where a scan of the whole line
    // would have joined them.
    void addRun(qint64 start, qint64 end, bool hidden, const TextStyle& style);
    // What the last line holds up to `to` and has not been read since it was marked shows in
    // the style so far.
    void showUpTo(qint64 to);
    // The last line ends at `breakAt`: its runs go into its record.
    void endLine(qint64 breakAt);

    // After the last byte.
    State m_state;
    // All stay empty for output without escape sequences; m_lineStates holds an entry where a
    // line starts otherwise than the entry before says.
    std::vector<LineRange> m_escapeLines;
    std::vector<LineState> m_lineStates;
    // The runs of every escape line but the last one marked, and of that one so far: its
    // number (-1 once it has ended), the style at its start and how far its runs reach.
    RunRecords m_records;
    std::vector<Run> m_lastRuns;
    qint64 m_lastLine = -1;
    TextStyle m_lastStartStyle;
    qint64 m_lastRunsEnd = 0;
};

template <typename Sink>
void EscapeScanner::scanAdded(const char* begin, const char* end, qint64 offset, Sink&& sink)
{
    showUpTo(offset);
    scan(begin, end, offset, m_state, [&](qint64 start, qint64 stop, bool hidden, const TextStyle& style) {
        addRun(start, stop, hidden, style);
        sink(start, stop, hidden, style);
    });
    m_lastRunsEnd = offset + (end - begin);
}

template <typename Fn>
bool EscapeScanner::forEachRun(qint64 line, qint64 lineStart, qint64 lineEnd, Fn&& fn) const
{
    if (line != m_lastLine) {
        const auto after = std::upper_bound(m_escapeLines.begin(), m_escapeLines.end(), line, [](qint64 value, const LineRange& range) { return value < range.first; });
        const LineRange& range = *std::prev(after);
        return m_records.forEach(range.record + (line - range.first), lineStart, lineEnd, styleAtLineStart(line), fn);
    }
    // The last line so far: what it holds past its runs shows in the style so far, as the
    // last run where that is shown in that style.
    const bool joins = !m_lastRuns.empty() && !m_lastRuns.back().hidden && m_lastRuns.back().style == m_state.style;
    const std::size_t whole = m_lastRuns.size() - (joins && lineEnd > m_lastRunsEnd ? 1 : 0);
    for (std::size_t i = 0; i < whole; ++i)
        if (fn(m_lastRuns[i]))
            return true;
    if (lineEnd > m_lastRunsEnd)
        return fn(Run { whole < m_lastRuns.size() ? m_lastRuns.back().start : m_lastRunsEnd, lineEnd, false, m_state.style });
    return false;
}

template <typename Fn>
void EscapeScanner::forEachEscapeLine(qint64 firstLine, qint64 lastLine, bool backward, Fn&& fn) const
{
    // The ranges that reach into [firstLine, lastLine].
    const auto firstAfter = [](qint64 value, const LineRange& range) { return value < range.first; };
    auto begin = std::upper_bound(m_escapeLines.begin(), m_escapeLines.end(), firstLine, firstAfter);
    if (begin != m_escapeLines.begin() && std::prev(begin)->last >= firstLine)
        --begin;
    const auto end = std::upper_bound(begin, m_escapeLines.end(), lastLine, firstAfter);
    if (!backward) {
        for (auto range = begin; range != end; ++range)
            for (qint64 line = std::max(range->first, firstLine); line <= std::min(range->last, lastLine); ++line)
                if (fn(line))
                    return;
        return;
    }
    for (auto range = end; range != begin;) {
        --range;
        for (qint64 line = std::min(range->last, lastLine); line >= std::max(range->first, firstLine); --line)
            if (fn(line))
                return;
    }
}

template <typename Sink>
void EscapeScanner::scan(const char* begin, const char* end, qint64 offset, State& state, Sink&& sink)
{
    // Runs as the parser's prints and the gaps between them make them: a gap is hidden, in the
    // style it began with; a print shows, in the style the sequences before it set.
    struct Runs : platform::EscapePerformer {
        // The bytes read, the first of them at the text's `offset`.
        const char* data;
        qint64 offset;
        Sink& sink;
        TextStyle& style;
        qint64 runStart;
        bool runHidden;
        TextStyle runStyle;
        // The end of the last print, and the style there.
        qint64 cursor;
        TextStyle cursorStyle;

        // A run of the other kind, or a shown one in another style, begins at `at`.
        void startRun(qint64 at, bool hidden, const TextStyle& atStyle)
        {
            if (hidden ? runHidden : !runHidden && runStyle == atStyle)
                return;
            if (at > runStart)
                sink(runStart, at, runHidden, runStyle);
            runStart = at;
            runHidden = hidden;
            runStyle = atStyle;
        }
        void print(const char* begin, const char* end)
        {
            const qint64 start = offset + (begin - data);
            if (start > cursor)
                startRun(cursor, true, cursorStyle);
            startRun(start, false, style);
            cursor = offset + (end - data);
            cursorStyle = style;
        }
        void csiDispatch(const platform::EscapeSequence& sequence, const platform::EscapeParameters& parameters, char final)
        {
            if (final == 'm' && sequence.isPlain())
                style.applySgr(parameters);
        }
    };
    const qint64 from = offset;
    const qint64 to = offset + (end - begin);
    Runs runs { {}, begin, offset, sink, state.style, from, state.parser.isInSequence(), state.style, from, state.style };
    state.parser.advance(runs, begin, end);
    if (runs.cursor < to)
        runs.startRun(runs.cursor, true, runs.cursorStyle);
    if (to > runs.runStart)
        sink(runs.runStart, to, runs.runHidden, runs.runStyle);
}

} // namespace platform::qt
