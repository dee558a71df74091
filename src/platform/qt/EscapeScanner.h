#pragma once

// The escape sequences of an output text, line by line: which lines hold a byte of one, where
// the parser and the style stand at the start of each line where that differs from the line
// before, and the runs of shown and hidden bytes of a line, each in one style. The grammar is
// the platform's EscapeParser; this is its performer for a view: every sequence hides, and the
// SGR ones style the characters after them. A line break never hides: the lines are read
// without their breaks, which the parser passes over, so that a sequence split by the line
// feed put before each chunk still ends as written.
//
// Output without escape sequences costs nothing here: no line is marked, no state is kept.

#include "platform/EscapeParser.h"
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
    // Bytes of one line, all shown or all hidden, in one style.
    struct Run {
        qint64 start = 0;
        qint64 end = 0;
        bool hidden = false;
        TextStyle style;
    };
    // Consecutive lines that hold escape bytes (or start inside a sequence).
    struct LineRange {
        qint64 first = 0;
        qint64 last = 0;
    };

    void clear();

    // --- As the text grows
    // Whether the bytes added next start inside a sequence.
    bool isInSequence() const { return m_state.parser.isInSequence(); }
    // The style the bytes added next start in.
    const TextStyle& style() const { return m_state.style; }
    // Reads [from, to) of the last line, after the bytes before; calls sink(start, end, hidden,
    // style) for each run of shown or hidden bytes, in order.
    template <typename Sink>
    void scanAdded(const char* data, qint64 from, qint64 to, Sink&& sink)
    {
        scan(data, m_state, from, to, sink);
    }
    // The last line holds escape bytes. Lines are marked in order, the last one perhaps again.
    void markEscapeLine(qint64 line);
    // The line break before `line`, which starts with the state after the bytes so far.
    void breakLine(qint64 line);
    // `line` starts with the state after the bytes so far, and no byte was read since the last
    // call: lines without escape bytes after ones with, in the order they were added.
    void noteLineStart(qint64 line);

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
    State stateAtLineStart(qint64 line) const;
    TextStyle styleAtLineStart(qint64 line) const;
    // Reads data[from, to) from state on: runs to the sink as scanAdded does.
    template <typename Sink>
    static void scan(const char* data, State& state, qint64 from, qint64 to, Sink&& sink);

private:
    // The state at a line's start: the parser's mark and, inside a CSI, where its parameters
    // are in m_parameters (-1 otherwise).
    struct LineState {
        qint64 line = 0;
        TextStyle style;
        platform::EscapeParser::Mark mark;
        qint64 parameters = -1;
    };
    void record(qint64 line);
    // The entry that holds for the line; none before the first.
    const LineState* entryFor(qint64 line) const;

    // After the last byte.
    State m_state;
    // Both stay empty for output without escape sequences; m_lineStates holds an entry where
    // a line starts otherwise than the line before's entry says.
    std::vector<LineRange> m_escapeLines;
    std::vector<LineState> m_lineStates;
    std::vector<int> m_parameters;
};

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
void EscapeScanner::scan(const char* data, State& state, qint64 from, qint64 to, Sink&& sink)
{
    // Runs as the parser's prints and the gaps between them make them: a gap is hidden, in the
    // style it began with; a print shows, in the style the sequences before it set.
    struct Runs : platform::EscapePerformer {
        const char* data;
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
            const qint64 start = begin - data;
            if (start > cursor)
                startRun(cursor, true, cursorStyle);
            startRun(start, false, style);
            cursor = end - data;
            cursorStyle = style;
        }
        void csiDispatch(const platform::EscapeSequence& sequence, const platform::EscapeParameters& parameters, char final)
        {
            if (final == 'm' && sequence.isPlain())
                style.applySgr(parameters);
        }
    };
    Runs runs { {}, data, sink, state.style, from, state.parser.isInSequence(), state.style, from, state.style };
    state.parser.advance(runs, data + from, data + to);
    if (runs.cursor < to)
        runs.startRun(runs.cursor, true, runs.cursorStyle);
    if (to > runs.runStart)
        sink(runs.runStart, to, runs.runHidden, runs.runStyle);
}

} // namespace platform::qt
