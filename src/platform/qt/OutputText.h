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
// QtCore only: no QApplication, no painting, so it can be tested and measured on its own.

#include "platform/qt/OutputFileStore.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::qt {

// Offsets that never decrease, one per line, in about 2.25 bytes each instead of 8: blocks of
// 64, each with its first offset in full and the others as 16-bit distances from it; a block
// that spans more than 64 KiB keeps its offsets in full in a side table. 100 million lines of
// a 10 GB log take 225 MB. Starts as { 0 }.
class OffsetIndex {
public:
    OffsetIndex() { clear(); }

    void clear();
    void push_back(qint64 value);
    qint64 size() const { return m_size; }
    qint64 back() const { return m_last; }
    qint64 operator[](qint64 i) const
    {
        const Block& block = blockAt(i >> kBlockShift);
        const auto j = static_cast<std::size_t>(i & (kBlockSize - 1));
        return block.wide < 0 ? block.base + block.near[j] : m_wide[static_cast<std::size_t>(block.wide) + j];
    }
    // As std::upper_bound: the first entry above the value, or size().
    qint64 upperBound(qint64 value) const;

private:
    static constexpr int kBlockShift = 6;
    static constexpr qint64 kBlockSize = qint64(1) << kBlockShift;
    static constexpr int kPageShift = 10;
    static constexpr qint64 kPageBlocks = qint64(1) << kPageShift;
    struct Block {
        qint64 base = 0;
        // Where the block's offsets start in m_wide; -1 while they fit in near.
        qint64 wide = -1;
        std::array<quint16, kBlockSize> near {};
    };

    Block& blockAt(qint64 b) { return m_pages[static_cast<std::size_t>(b >> kPageShift)][static_cast<std::size_t>(b & (kPageBlocks - 1))]; }
    const Block& blockAt(qint64 b) const { return m_pages[static_cast<std::size_t>(b >> kPageShift)][static_cast<std::size_t>(b & (kPageBlocks - 1))]; }

    // Pages of blocks: growth allocates a page, never moves what is there.
    std::vector<std::unique_ptr<Block[]>> m_pages;
    std::vector<qint64> m_wide;
    qint64 m_size = 0;
    qint64 m_last = 0;
};

// Finds a needle in bytes as the view's Find does: ASCII letters match either case, every other
// byte only itself. Knuth-Morris-Pratt over case-folded bytes: a search reads each byte once
// and falls back at most once per byte read, whatever the needle (a long run of one letter
// included), and it can stop after any byte and go on from there. Any thread; one search per
// object at a time.
class FoldedMatcher {
public:
    enum class Direction { Forward, Backward };

    FoldedMatcher(QByteArrayView needle, Direction direction);

    qsizetype needleSize() const { return static_cast<qsizetype>(m_needle.size()); }
    // Forward: reads text[from, to) in order, after the bytes of the calls before, and returns
    // the offset at which the first match starts, or -1. Backward: reads text[to, from) from
    // its end down, before the bytes of the calls before, and returns the offset at which the
    // last match starts, or -1. After a match, or to jump elsewhere, reset().
    qint64 find(const char* text, qint64 from, qint64 to);
    void reset() { m_matched = 0; }
    // Bytes read plus fallbacks since construction: at most twice the bytes read.
    qint64 steps() const { return m_steps; }

private:
    qint64 skipToFirst(const unsigned char* text, qint64 from, qint64 to) const;

    Direction m_direction;
    // Folded, and reversed for a backward search.
    std::vector<unsigned char> m_needle;
    // Knuth-Morris-Pratt's failure function: the longest proper border of each prefix.
    std::vector<qsizetype> m_border;
    qsizetype m_matched = 0;
    qint64 m_steps = 0;
};

// The colours and attributes that SGR sequences give the characters after them.
struct TextStyle {
    enum Attribute : quint8 {
        Bold = 1,
        Faint = 2,
        Italic = 4,
        Underline = 8,
        Inverse = 16,
        Strikeout = 32,
    };
    // A colour: kDefaultColour (the view's own), kIndexed | 0..255 (the 16 standard colours,
    // then the 256-colour palette's cube and greys), or kRgb | 0xRRGGBB.
    static constexpr quint32 kDefaultColour = 0;
    static constexpr quint32 kIndexed = 0x01000000;
    static constexpr quint32 kRgb = 0x02000000;
    static constexpr quint32 kKindMask = 0xFF000000;

    quint32 foreground = kDefaultColour;
    quint32 background = kDefaultColour;
    quint8 attributes = 0;

    bool has(Attribute attribute) const { return (attributes & attribute) != 0; }
    bool isPlain() const { return foreground == kDefaultColour && background == kDefaultColour && attributes == 0; }
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// Any thread, one at a time: even the const members fill the UTF-16 index on demand.
class OutputText {
public:
    static constexpr int kTabWidth = 8;
    // A sequence still open after this many bytes was never meant as one: the rest shows.
    static constexpr qint64 kMaxSequenceBytes = 4096;
    // A text this long moves its bytes into a file, when a folder for it can be had.
    static constexpr qint64 kFileThreshold = 1024 * 1024;

    OutputText() = default;
    ~OutputText();
    OutputText(const OutputText&) = delete;
    OutputText& operator=(const OutputText&) = delete;

    // --- Bytes
    // Adds the bytes at the end, as they are: the cost is that of the added bytes. NB: not
    // bytes of this text, which may move.
    void append(QByteArrayView bytes);
    // Replaces the whole text with bytes it does not own, without copying them: they must
    // stay as they are, where they are, until the text next changes or is gone. Appending
    // copies them in first.
    void borrow(QByteArrayView bytes);
    // A temporary would be gone before the text reads it.
    void borrow(QByteArray&&) = delete;
    // Also ends a search under way, without an outcome.
    void clear();
    // The whole text as stored; valid until the next change.
    QByteArrayView utf8() const { return QByteArrayView(m_data, m_size); }
    QByteArray toUtf8() const { return QByteArray(m_data, m_size); }
    QString toPlainText() const { return QString::fromUtf8(m_data, m_size); }
    // In bytes.
    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    // --- Where the bytes are kept
    // The folder for the file that holds a text past kFileThreshold: $XDG_CACHE_HOME (or
    // ~/.cache)/pimlo-launcher unless set; empty keeps every text in memory. A folder on tmpfs or
    // ramfs is refused, since its file would take memory all the same. The file has no name
    // from its creation on (or from right after it, where the file system cannot do that), so
    // nothing is left behind whatever way the launcher ends. Taken up when a text next passes
    // the threshold.
    void setStoreFolder(const QString& folder);
    static QString defaultStoreFolder();
    // Whether the bytes are in the file now. After a write to it fails (a full disk), the text
    // warns once (qWarning), takes every byte back into memory and keeps them there from then on.
    bool isInFile() const { return m_store != nullptr; }
    // The file is written behind the appends, on a thread of its own: waits until it holds every
    // byte, and reports a failure as an append does.
    void flushStore();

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
    qint64 lineBreakEnd(qint64 line) const { return line + 1 < lineCount() ? lineStart(line + 1) : m_size; }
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
    // Lines that hold a byte of an escape sequence; the others show all their bytes.
    qint64 escapeLineCount() const;
    // The marker that a bidi embedding, override, isolate or mark shows as, so that it can
    // neither hide itself nor reorder the text around it; any other character is itself.
    static QChar shownBidiControl(QChar c);
    // The text with every bidi control as its marker.
    static QString withBidiControlsShown(QString text);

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

    // --- Find
    // Looks for a needle from a selection (or caret) on, towards the end or the start, going
    // round once, in the text as shown: a match may run across an escape sequence, never into
    // one. ASCII letters match either case. Forward, a match starts at the selection's
    // end or later, else anywhere; backward, it ends at the selection's start or earlier, else
    // anywhere. The search covers the text as it was when it began, so text may be added
    // between its steps; whatever replaces the text ends it.
    enum class FindOutcome { NotFound, Found, Searching };
    struct FindStep {
        FindOutcome outcome = FindOutcome::NotFound;
        // The match, when found.
        qint64 start = 0;
        qint64 end = 0;
    };
    // Begins a search, ending the one under way. False, with no search begun, when none can
    // match: the needle is empty or longer than the text.
    bool beginFind(QByteArrayView needle, bool backward, qint64 selectionStart, qint64 selectionEnd);
    // Reads up to budget bytes of the search under way; Searching while more is left to read.
    // The search ends with any other outcome.
    FindStep findMore(qint64 budget);
    bool isFinding() const { return m_search.has_value(); }
    void endFind() { m_search.reset(); }

private:
    // The part of the text a search reads now, and the part it goes round to.
    struct Search {
        Search(QByteArrayView needle, bool towardsStart)
            : matcher(needle, towardsStart ? FoldedMatcher::Direction::Backward : FoldedMatcher::Direction::Forward)
            , backward(towardsStart)
        {
        }

        FoldedMatcher matcher;
        bool backward;
        // What is left to read of this part: forward [at, end), backward [end, at).
        qint64 at = 0;
        qint64 end = 0;
        // The part read once this one has no match; none once it is the part being read.
        bool wraps = true;
        qint64 wrapAt = 0;
        qint64 wrapEnd = 0;
    };

    // Where the escape-sequence parser stands, as at each line's start.
    enum class Mode : quint8 { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
    struct ParseState {
        TextStyle style;
        Mode mode = Mode::Ground;
        // Where the open sequence began (its ESC); 0 in Ground.
        qint64 sequenceStart = 0;
        friend bool operator==(const ParseState&, const ParseState&) = default;
    };
    struct LineState {
        qint64 line = 0;
        ParseState state;
    };
    // Bytes of one line, all shown or all hidden, in one style.
    struct Run {
        qint64 start = 0;
        qint64 end = 0;
        bool hidden = false;
        TextStyle style;
    };

    void reserveFor(qint64 size);
    void moveIntoFile();
    // False, with the text back in memory and nothing lost, when the file cannot take the bytes.
    bool appendToFile(QByteArrayView bytes);
    void backToMemory(qint64 extra);
    void giveUpFile(const char* what, int error);
    void closeFile();
    void indexAppended(qint64 oldSize);
    void addCells(const char* begin, const char* end);
    // Reads [from, to) of one line from state on; calls sink(start, end, hidden, style) for
    // each run of shown or hidden bytes, in order.
    template <typename Sink>
    void scan(ParseState& state, qint64 from, qint64 to, Sink&& sink) const;
    void applySgr(TextStyle& style, qint64 from, qint64 to) const;
    bool isEscapeLine(qint64 line) const;
    void markEscapeLine(qint64 line);
    // Calls fn(line) for each escape line in [firstLine, lastLine], in order or backward;
    // stops when fn returns true.
    template <typename Fn>
    void forEachEscapeLine(qint64 firstLine, qint64 lastLine, bool backward, Fn&& fn) const;
    ParseState stateAtLineStart(qint64 line) const;
    // The runs of the line's shown part, [lineStart, shownLineEnd); one for a line without
    // escape sequences.
    std::vector<Run> lineRuns(qint64 line) const;
    // Calls fn(start, end) for each stretch of [from, to) that shows, in order or, backward,
    // from the end down; stops when fn returns true.
    template <typename Fn>
    void forEachShownStretch(qint64 from, qint64 to, bool backward, Fn&& fn) const;
    // From offset, count shown bytes on (or back), the offset reached.
    qint64 shownBytesAway(qint64 offset, qint64 count, bool backward) const;
    qint64 rawNext(qint64 offset) const;
    qint64 rawPrevious(qint64 offset) const;
    // The hidden run that holds the byte at the offset; { -1, -1 } when it shows.
    std::pair<qint64, qint64> hiddenRunAt(qint64 offset) const;
    qint64 utf16Between(qint64 from, qint64 to) const;
    void extendUtf16Index(qint64 line) const;

    char* m_data = nullptr;
    qint64 m_size = 0;
    // 0 while the bytes are borrowed or in the file.
    qint64 m_capacity = 0;
    bool m_borrowed = false;
    // The bytes once they are in the file, at m_data; none while they are in memory.
    std::unique_ptr<OutputFileStore> m_store;
    std::optional<QString> m_storeFolder;
    // No file for this text until it is cleared: its folder was refused or could not be used.
    bool m_fileRefused = false;
    // A write to the file failed: reported, and memory from then on.
    bool m_fileFailed = false;
    // Byte offset of each line's first byte; the first is 0.
    OffsetIndex m_lineStarts;
    // Filled on demand, for assistive technologies only: UTF-16 offset of each line's start.
    mutable OffsetIndex m_utf16Starts;
    // Cells of the last line so far, and of the widest line.
    qint64 m_lastLineCells = 0;
    qint64 m_maxCells = 0;
    // The parser after the last byte; the lines that hold escape bytes (or start inside a
    // sequence), as ranges of consecutive lines in order, so that a log coloured on every line
    // is one entry; and the parser at the start of each line where it differs from the line
    // before's entry. Both stay empty for output without escape sequences.
    struct LineRange {
        qint64 first = 0;
        qint64 last = 0;
    };
    ParseState m_parse;
    std::vector<LineRange> m_escapeLines;
    std::vector<LineState> m_lineStates;

    // NB: between steps only offsets below the size it began with are read; the text is only
    // ever appended to, and whatever replaces it ends the search first.
    std::optional<Search> m_search;
};

} // namespace platform::qt
