#pragma once

// A read-only view of a growing plain text, for output that may reach hundreds of megabytes.
// The text is kept as its UTF-8 bytes in one buffer with an index of line starts; only the
// lines on screen are laid out and painted, in a fixed-width font with one cell per character
// (tabs to the next multiple of eight). Positions are byte offsets into the UTF-8 text and
// always fall on a character's first byte. A line ends at "\n"; a "\r" before it is not shown.
// No control character reorders what a line shows: bidi embeddings, overrides, isolates and
// marks show as markers in their place.

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QMenu;
class QTimer;

namespace platform::qt {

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

class OutputView final : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(bool followOutput READ followOutput WRITE setFollowOutput NOTIFY followOutputChanged)

public:
    // Main thread only, as is every member.
    explicit OutputView(QWidget* parent = nullptr);
    ~OutputView() override;
    OutputView(const OutputView&) = delete;
    OutputView& operator=(const OutputView&) = delete;

    // --- Text
    // Adds the bytes at the end, as they are: the cost is that of the added bytes.
    void appendUtf8(QByteArrayView bytes);
    // Replaces the whole text and clears the selection.
    void setUtf8(QByteArrayView bytes);
    // Replaces the whole text with bytes the view does not own, without copying them: they
    // must stay as they are, where they are, until the text next changes or the view is gone.
    // Appending copies them in first. Sends assistive technologies no insert event: it is for
    // a view that is about to show.
    void setUtf8Borrowed(QByteArrayView bytes);
    // A temporary would be gone before the view reads it.
    void setUtf8Borrowed(QByteArray&&) = delete;
    void clear();
    // The whole text as stored; valid until the next change.
    QByteArrayView utf8() const;
    QByteArray toUtf8() const;
    QString toPlainText() const;
    // In bytes.
    qint64 size() const { return m_size; }
    qint64 lineCount() const { return static_cast<qint64>(m_lineStarts.size()); }
    bool isReadOnly() const { return true; }

    // --- Following the end
    // On (the default): every append scrolls to the end. Off: the view stays where it is.
    bool followOutput() const { return m_follow; }
    void setFollowOutput(bool follow);
    void scrollToEnd();
    // Scrolls until the line holding the byte offset shows.
    void scrollToOffset(qint64 offset);

    // --- Selection, in byte offsets; anchor == position is a caret.
    qint64 anchor() const { return m_anchor; }
    qint64 position() const { return m_position; }
    void setSelection(qint64 anchor, qint64 position);
    bool hasSelection() const { return m_anchor != m_position; }
    QString selectedText() const;
    void selectAll();
    // Puts the selected text on the clipboard; nothing without a selection.
    void copy();
    // Looks for text from the selection (or caret) on, towards the end or the start, going
    // round once; selects and shows the match. ASCII letters match either case. Forward, a
    // match starts at the selection's end or later, else anywhere; backward, it ends at the
    // selection's start or earlier, else anywhere. The search covers the text as it was when
    // it began. Up to kFindSliceBytes are searched at once; a larger text is searched in
    // slices from the event loop, so that the window stays responsive, and the outcome comes
    // with findFinished. A new search, clear() or a new whole text abandons one under way.
    enum class FindOutcome { NotFound, Found, Searching };
    static constexpr qint64 kFindSliceBytes = 1024 * 1024;
    FindOutcome find(const QString& text, bool backward);
    bool isFinding() const { return m_search != nullptr; }
    // Abandons the search under way, if any.
    void cancelFind();

    // --- Geometry, for hit tests and assistive technologies
    // The byte offset nearest to a point of the viewport.
    qint64 offsetAt(QPoint viewportPoint) const;
    // The cell of the character at a byte offset, in viewport coordinates.
    QRect cellRect(qint64 offset) const;

    // --- UTF-16 offsets, as assistive technologies count
    qint64 utf16Length() const;
    qint64 utf16FromOffset(qint64 offset) const;
    qint64 offsetFromUtf16(qint64 utf16) const;
    QString textBetween(qint64 startOffset, qint64 endOffset) const;
    // The byte range of the line that holds the offset, without its break.
    std::pair<qint64, qint64> lineRangeAt(qint64 offset) const;

    // What a line shows, whole: tabs as blanks to the next stop, control characters as their
    // pictures, bidi controls as markers, one character a cell.
    QString shownLine(qint64 line) const;
    // The marker that a bidi embedding, override, isolate or mark shows as, so that it can
    // neither hide itself nor reorder the text around it; any other character is itself. Any
    // thread.
    static QChar shownBidiControl(QChar c);
    // The text with every bidi control as its marker. Any thread.
    static QString withBidiControlsShown(QString text);

    // Builds the standard context menu (Copy, Select All); the caller owns it.
    QMenu* createStandardContextMenu(QWidget* parent);

signals:
    void followOutputChanged(bool follow);
    void selectionChanged();
    // A search that find() left going on has ended by itself; a match it found is selected.
    void findFinished(bool found);
    // A search that find() left going on was abandoned, its outcome unknown.
    void findAbandoned();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum class Extend { No, Yes };
    struct Search;

    qint64 lineOf(qint64 offset) const;
    qint64 lineStart(qint64 line) const { return m_lineStarts[static_cast<std::size_t>(line)]; }
    // The end of the line's text: before its "\n", or the end of the text for the last line.
    qint64 lineEnd(qint64 line) const;
    // Without a "\r" right before the break, which is not shown.
    qint64 shownLineEnd(qint64 line) const;
    qint64 columnOf(qint64 offset) const;
    qint64 offsetAtColumn(qint64 line, qint64 column) const;
    qint64 nextCharacter(qint64 offset) const;
    qint64 previousCharacter(qint64 offset) const;
    qint64 nextWordEnd(qint64 offset) const;
    qint64 previousWordStart(qint64 offset) const;
    bool isWordByte(qint64 offset) const;
    void moveTo(qint64 offset, Extend extend, bool keepColumn = false);
    void ensureVisible(qint64 offset);
    int visibleLines() const;
    void updateMetrics();
    void updateScrollBars();
    void countCells(const char* begin, const char* end);
    void reserveFor(qint64 size);
    void extendUtf16Index(qint64 line) const;
    void notifySelection();
    void copyToSelectionClipboard();
    void indexAppended(qint64 oldSize);
    // Searches one slice; once the search is over, applies its outcome.
    FindOutcome searchSlice();
    void selectMatch(qint64 start, qint64 length);

    char* m_data = nullptr;
    qint64 m_size = 0;
    // 0 while the bytes are borrowed.
    qint64 m_capacity = 0;
    bool m_borrowed = false;
    // Byte offset of each line's first byte; the first is 0.
    std::vector<qint64> m_lineStarts { 0 };
    // Filled on demand, for assistive technologies only: UTF-16 offset of each line's start.
    mutable std::vector<qint64> m_utf16Starts { 0 };
    // Cells of the last line so far, and of the widest line.
    qint64 m_lastLineCells = 0;
    qint64 m_maxCells = 0;

    qint64 m_anchor = 0;
    qint64 m_position = 0;
    // The column that up and down keep to across shorter lines; -1 when none.
    qint64 m_desiredColumn = -1;
    bool m_follow = true;
    bool m_selecting = false;

    int m_cellWidth = 1;
    int m_lineHeight = 1;
    int m_ascent = 0;

    // The search under way, and the timer that runs its next slice from the event loop. NB:
    // between slices only offsets below the size it began with are read; the view only ever
    // appends, and whatever replaces the text abandons the search first.
    std::unique_ptr<Search> m_search;
    QTimer* m_searchTimer = nullptr;
};

} // namespace platform::qt
