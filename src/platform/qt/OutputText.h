#pragma once

// The text of an output view, apart from any widget: its UTF-8 bytes in one growable buffer
// (past kFileThreshold, in an unlinked file of the user's cache folder, written behind the
// appends and read through a shared mapping, so that a log of gigabytes takes page cache rather
// than the launcher's own memory) with a compact index of line starts, the cells its lines take, UTF-16 offsets as assistive
// technologies count them, moves by character, word and line, and Find. Positions are byte
// offsets into the UTF-8 text and always fall on a character's first byte. A line ends at
// "\n"; a "\r" before it is not shown. Each character takes one cell, a tab runs to the next
// multiple of kTabWidth. What a line shows reorders nothing: control characters show as their
// pictures, bidi embeddings, overrides, isolates and marks as markers in their place.
//
// Servers colour their logs with escape sequences. The bytes stay in the text as they came;
// what a line shows leaves every escape sequence out (ESC with what follows it: CSI, OSC, DCS,
// SOS, PM, APC and two-byte escapes), and the SGR ones give the characters after them their
// colours and attributes. Hidden bytes take no cell, no UTF-16 unit and no match of Find.
// A line break never hides: it breaks the line inside a sequence too, and the sequence goes on
// after it, so that one split by the line feed put before each chunk still ends as written.
//
// QtCore only: no QApplication, no painting, so it can be tested and measured on its own. The
// concerns it stands on have files of their own: where the bytes are kept (OutputBytes), the
// line index (OffsetIndex), the escape sequences line by line (EscapeScanner, over the
// platform's EscapeParser, TextStyle, and RunRecords for each line's runs), each line's level (LevelScanner, LineLevels), and
// Find (OutputSearch, FoldedMatcher).

#include "platform/qt/EscapeScanner.h"
#include "platform/qt/FoldedMatcher.h"
#include "platform/qt/LevelScanner.h"
#include "platform/qt/LineLevels.h"
#include "platform/qt/OffsetIndex.h"
#include "platform/qt/OutputMarks.h"
#include "platform/qt/OutputBytes.h"
#include "platform/qt/OutputSearch.h"
#include "platform/qt/PreparedAppend.h"
#include "platform/qt/TextStyle.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::qt {

// Any thread, one at a time: even the const members fill the UTF-16 index on demand.
class OutputText {
public:
    static constexpr int kTabWidth = 8;
    // A sequence still open after this many bytes was never meant as one: the rest shows.
    static constexpr qint64 kMaxSequenceBytes = 4096;
    // A text this long moves its bytes into a file, when a folder for it can be had.
    static constexpr qint64 kFileThreshold = OutputBytes::kFileThreshold;

    OutputText() = default;
    OutputText(const OutputText&) = delete;
    OutputText& operator=(const OutputText&) = delete;

    // --- Bytes
    // Adds the bytes at the end, as they are: the cost is that of the added bytes. NB: not
    // bytes of this text, which may move.
    void append(QByteArrayView bytes);
    // The same, with what was read of these bytes before (PreparedAppend::of them), or null:
    // the text is the same either way.
    void append(QByteArrayView bytes, const PreparedAppend* prepared);
    // Replaces the whole text with bytes it does not own, without copying them: they must
    // stay as they are, where they are, until the text next changes or is gone. Appending
    // copies them in first.
    void borrow(QByteArrayView bytes);
    // A temporary would be gone before the text reads it.
    void borrow(QByteArray&&) = delete;
    // Also ends a search under way, without an outcome.
    void clear();
    // The whole text as stored; valid until the next change.
    QByteArrayView utf8() const { return QByteArrayView(m_bytes.data(), m_bytes.size()); }
    QByteArray toUtf8() const { return QByteArray(m_bytes.data(), m_bytes.size()); }
    QString toPlainText() const { return QString::fromUtf8(m_bytes.data(), m_bytes.size()); }
    // In bytes.
    qint64 size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.size() == 0; }

    // What shows beside the text and is no part of it (arrival times, dividers); cleared with it.
    OutputMarks& marks() { return m_marks; }
    const OutputMarks& marks() const { return m_marks; }
    // When the line came, as its first byte did (milliseconds since the epoch): a line of one
    // append has its time, a line that goes on in later appends keeps the first one's. -1 for a
    // line with nothing before its break, and before any arrival.
    qint64 arrivalOfLine(qint64 line) const;

    // --- Where the bytes are kept
    // The folder for the file that holds a text past kFileThreshold, as OutputBytes says.
    void setStoreFolder(const QString& folder) { m_bytes.setStoreFolder(folder); }
    static QString defaultStoreFolder() { return OutputBytes::defaultStoreFolder(); }
    // Whether the bytes are in the file now (none after a write to it failed).
    bool isInFile() const { return m_bytes.isInFile(); }
    // The file is written behind the appends, on a thread of its own: waits until it holds every
    // byte, and reports a failure as an append does.
    void flushStore();
    // Whether bytes of the file could no longer be read and are not marked yet: flushStore
    // marks them. Cheap.
    bool hasLostBytes() const { return m_bytes.hasLostBytes(); }

    // --- Lines and cells
    // Lines count from 0; a member that takes one needs it below lineCount(). At least one:
    // an empty text is one empty line.
    qint64 lineCount() const { return static_cast<qint64>(m_lineStarts.size()); }
    qint64 lineOf(qint64 offset) const;
    qint64 lineStart(qint64 line) const { return m_lineStarts[line]; }
    // The end of the line's text: before its "\n", or the end of the text for the last line.
    qint64 lineEnd(qint64 line) const;
    // Without a "\r" right before the break, which is not shown.
    qint64 shownLineEnd(qint64 line) const;
    // Where the next line starts, its break included; the end of the text for the last line.
    qint64 lineBreakEnd(qint64 line) const { return line + 1 < lineCount() ? lineStart(line + 1) : size(); }
    // The byte range of the line that holds the offset, without its break.
    std::pair<qint64, qint64> lineRangeAt(qint64 offset) const;
    // Cells of the widest line.
    qint64 maxCells() const { return m_maxCells; }
    // Cells of a line: kept for the last one, counted for the others.
    qint64 lineCells(qint64 line) const { return line + 1 >= lineCount() ? m_lastLineCells : columnOf(shownLineEnd(line)); }
    // The cell at which the character at the offset starts on its line.
    qint64 columnOf(qint64 offset) const;
    // The offset on the line nearest to the boundary before the column: the nearer edge of
    // the character under it wins.
    qint64 offsetAtColumn(qint64 line, qint64 column) const;

    // --- What a line shows
    // The characters of a line that reach into the columns [firstColumn, firstColumn +
    // columns): a line of megabytes costs a scan, not a layout.
    struct ShownSpan {
        qint64 start = 0;
        qint64 end = 0;
        qint64 startColumn = 0;
    };
    ShownSpan shownSpan(qint64 line, qint64 firstColumn, qint64 columns) const;
    // The characters of [start, end), the first in startColumn, as they show: tabs as blanks
    // to the next stop, control characters as their pictures, bidi controls as markers, one
    // character a cell.
    QString shownText(qint64 start, qint64 end, qint64 startColumn) const;
    // What a line shows, whole.
    QString shownLine(qint64 line) const;
    // The characters of a line that reach into the columns [firstColumn, firstColumn +
    // columns), as they show, in runs of one style each.
    struct StyledRun {
        QString text;
        qint64 startColumn = 0;
        qint64 endColumn = 0;
        TextStyle style;
    };
    std::vector<StyledRun> shownRuns(qint64 line, qint64 firstColumn, qint64 columns) const;
    // The style of the character at the offset.
    TextStyle styleAt(qint64 offset) const;
    // Whether the byte at the offset belongs to an escape sequence.
    bool isHidden(qint64 offset) const;
    // The style the line starts in, and whether it starts inside an escape sequence begun on
    // a line before.
    TextStyle styleAtLineStart(qint64 line) const { return m_escapes.styleAtLineStart(line); }
    bool startsInSequence(qint64 line) const;
    // Lines that hold a byte of an escape sequence; the others show all their bytes.
    qint64 escapeLineCount() const { return m_escapes.escapeLineCount(); }
    // The marker that a bidi embedding, override, isolate or mark shows as, so that it can
    // neither hide itself nor reorder the text around it; any other character is itself.
    static QChar shownBidiControl(QChar c);
    // The text with every bidi control as its marker.
    static QString withBidiControlsShown(QString text);

    // --- Levels: Error, Warning or None for each line, as LevelScanner tells them from what
    // the line shows, told as the text arrives. The last line's may still change as it grows.
    LineLevel lineLevel(qint64 line) const
    {
        const LineLevel level = m_levels.levelOf(line);
        return line == lineCount() - 1 ? std::max(level, m_levelScanner.pendingLevel()) : level;
    }
    // The level a line is tinted with: its level where no character of it has a colour of
    // its own (so a level word told it), else None.
    LineLevel lineTint(qint64 line) const { return m_levels.isColoured(line) ? LineLevel::None : lineLevel(line); }
    // The first line at or after `line` with a level other than None, or -1. Cheap: lines
    // without one are skipped eight at a time.
    qint64 nextLevelLine(qint64 line) const;

    // --- Moves, over shown characters: an escape sequence is stepped over with the character
    // after it, and a move never ends inside one.
    qint64 nextCharacter(qint64 offset) const;
    qint64 previousCharacter(qint64 offset) const;
    // ASCII letters and digits, '_' and every non-ASCII character; offset < size().
    bool isWordByte(qint64 offset) const;
    // The end of the next word after the offset, and the start of the word before it.
    qint64 nextWordEnd(qint64 offset) const;
    qint64 previousWordStart(qint64 offset) const;
    // What a double click takes: the word around the offset, else the character after it.
    std::pair<qint64, qint64> wordRangeAt(qint64 offset) const;
    // Up (lines < 0) or down from the offset, to the column on the line reached; past the
    // first line to the start, past the last to the end.
    qint64 offsetLinesAway(qint64 offset, qint64 lines, qint64 column) const;

    // --- UTF-16 offsets of the text as shown, as assistive technologies count
    qint64 utf16Length() const;
    qint64 utf16FromOffset(qint64 offset) const;
    qint64 offsetFromUtf16(qint64 utf16) const;
    // The text of [startOffset, endOffset) as shown: without escape sequences.
    QString textBetween(qint64 startOffset, qint64 endOffset) const;

    // --- Find, as OutputSearch says
    using FindOutcome = OutputSearch::Outcome;
    using FindStep = OutputSearch::Step;
    // Begins a search, ending the one under way. False, with no search begun, when none can
    // match: the needle is empty or longer than the text.
    bool beginFind(QByteArrayView needle, bool backward, qint64 selectionStart, qint64 selectionEnd, bool matchCase = false);
    // Reads up to budget bytes of the search under way; Searching while more is left to read.
    // The search ends with any other outcome.
    FindStep findMore(qint64 budget);
    bool isFinding() const { return m_search.has_value(); }
    void endFind() { m_search.reset(); }

    // --- What shows, for those that read the whole text (Find, a filter)
    // Calls fn(start, end) for each stretch of [from, to) that shows, in order or, backward,
    // from the end down; stops when fn returns true.
    template <typename Fn>
    void forEachShownStretch(qint64 from, qint64 to, bool backward, Fn&& fn) const;
    // From offset, count shown bytes on (or back), the offset reached.
    qint64 shownBytesAway(qint64 offset, qint64 count, bool backward) const;

private:
    using Run = EscapeScanner::Run;

    const char* data() const { return m_bytes.data(); }
    // The bytes added are at `added`, the text's own from oldSize on.
    void indexAppended(const char* added, qint64 oldSize, const PreparedAppend* prepared = nullptr);
    // What indexAppended does for bytes without escape sequences, from what was read of them.
    void placePrepared(const char* added, qint64 oldSize, const PreparedAppend& prepared);
    // The whole lines read ahead of bytes with escape sequences, from the last line's start on.
    void placePreparedLines(qint64 oldSize, const PreparedAppend& prepared);
    // Indexes the added bytes of [from, end) line by line, reading their escape sequences.
    void indexLines(const char* added, qint64 oldSize, const char* begin, const char* end, bool tabs);
    // Bytes that could no longer be read from the file show as lost, at their place.
    void markLost();
    void addCells(const char* begin, const char* end);
    // Shown characters of the line in the style.
    void noteStyle(qint64 line, const TextStyle& style)
    {
        if (LevelScanner::hasColour(style))
            m_levels.raise(line, LevelScanner::levelOfStyle(style), true);
    }
    // The runs of the line's shown part, [lineStart, shownLineEnd); one for a line without
    // escape sequences. Reads no byte of the text.
    std::vector<Run> lineRuns(qint64 line) const;
    // Calls fn(run) for each of them in order; stops when fn returns true (and returns true).
    template <typename Fn>
    bool forEachLineRun(qint64 line, Fn&& fn) const;
    void rescanEscapes();
    qint64 rawNext(qint64 offset) const;
    qint64 rawPrevious(qint64 offset) const;
    // The hidden run that holds the byte at the offset; { -1, -1 } when it shows.
    std::pair<qint64, qint64> hiddenRunAt(qint64 offset) const;
    qint64 utf16Between(qint64 from, qint64 to) const;
    // Indexes the blocks of lines up to this one.
    void extendUtf16Index(qint64 block) const;
    // Counts the text up to where its runs are settled, the bytes from oldSize on read at
    // `added` (the caller's), the others the text's.
    void countUtf16(const char* added, qint64 oldSize) const;

    OutputBytes m_bytes;
    // Byte offset of each line's first byte; the first is 0.
    OffsetIndex m_lineStarts;
    // Filled on demand, for assistive technologies only: the UTF-16 offset of the start of each
    // block of kUtf16BlockLines lines. A lookup counts up to a block's lines again; an entry for
    // every line cost more to make, at every frame of a flood, than all the lookups it saves.
    static constexpr qint64 kUtf16BlockLines = 64;
    mutable OffsetIndex m_utf16Starts;
    // Once asked for, the index is kept as the text grows, counted from the bytes appended: a
    // count of the text's own bytes would read back the pages the store has mapped from its
    // file (a whole flood's, into the launcher's memory). Counted up to m_utf16CountedTo: the
    // units from the last entry's block start to there.
    mutable bool m_utf16Kept = false;
    mutable qint64 m_utf16CountedTo = 0;
    mutable qint64 m_utf16Partial = 0;
    // Cells of the last line so far, and of the widest line.
    qint64 m_lastLineCells = 0;
    qint64 m_maxCells = 0;
    EscapeScanner m_escapes;
    // The last line's level so far, and every line's.
    LevelScanner m_levelScanner;
    LineLevels m_levels;
    // The shown bytes of a line with escape sequences, gathered for the level scan; at most
    // about kShownRunsBytes at a time.
    static constexpr std::size_t kShownRunsBytes = 64 * 1024;
    std::string m_shownRuns;
    OutputMarks m_marks;
    // NB: between steps only offsets below the size it began with are read; the text is only
    // ever appended to, and whatever replaces it ends the search first.
    std::optional<OutputSearch> m_search;
};

template <typename Fn>
void OutputText::forEachShownStretch(qint64 from, qint64 to, bool backward, Fn&& fn) const
{
    if (from >= to)
        return;
    const qint64 firstLine = lineOf(from);
    const qint64 lastLine = lineOf(to - 1);
    bool stopped = false;
    if (!backward) {
        qint64 cursor = from;
        m_escapes.forEachEscapeLine(firstLine, lastLine, false, [&](qint64 line) {
            return forEachLineRun(line, [&](const Run& run) {
                const qint64 a = std::max(run.start, from);
                const qint64 b = std::min(run.end, to);
                if (!run.hidden || a >= b)
                    return false;
                if (a > cursor && fn(cursor, a))
                    return stopped = true;
                cursor = std::max(cursor, b);
                return false;
            });
        });
        if (!stopped && cursor < to)
            fn(cursor, to);
        return;
    }
    qint64 cursor = to;
    m_escapes.forEachEscapeLine(firstLine, lastLine, true, [&](qint64 line) {
        const std::vector<Run> runs = lineRuns(line);
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            const qint64 a = std::max(run->start, from);
            const qint64 b = std::min(run->end, to);
            if (!run->hidden || a >= b)
                continue;
            if (b < cursor && fn(b, cursor))
                return stopped = true;
            cursor = std::min(cursor, a);
        }
        return false;
    });
    if (!stopped && from < cursor)
        fn(from, cursor);
}

template <typename Fn>
bool OutputText::forEachLineRun(qint64 line, Fn&& fn) const
{
    const qint64 start = lineStart(line);
    const qint64 end = shownLineEnd(line);
    if (!m_escapes.isEscapeLine(line))
        return fn(Run { start, end, false, m_escapes.styleAtLineStart(line) });
    // A "\r" before the break is not shown: the runs stop before it.
    return m_escapes.forEachRun(line, start, lineEnd(line), [&](const Run& run) {
        if (run.start >= end)
            return false;
        if (run.end <= end)
            return fn(run);
        Run shown = run;
        shown.end = end;
        return fn(shown);
    });
}

} // namespace platform::qt
