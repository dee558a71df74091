#pragma once

// A read-only view of a growing plain text, for output that may reach hundreds of megabytes.
// The text is an OutputText (its bytes, lines, cells, moves and Find); the view paints only the
// lines on screen, in a fixed-width font with one cell per character, and handles the keys, the
// mouse, the selection, the clipboard, scrolling and what assistive technologies are told.
// Positions are byte offsets into the UTF-8 text and always fall on a character's first byte.
// No control character reorders what a line shows: bidi embeddings, overrides, isolates and
// marks show as markers in their place. Escape sequences show as nothing; the SGR ones colour
// the text after them, in a palette for the view's light or dark base colour.

#include "platform/qt/OutputText.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QMenu;
class QTimer;
class QToolButton;

namespace platform::qt {

class OutputGutter;

class OutputView final : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(bool followOutput READ followOutput WRITE setFollowOutput NOTIFY followOutputChanged)

public:
    // Main thread only, as is every member.
    explicit OutputView(QWidget* parent = nullptr);
    ~OutputView() override;
    OutputView(const OutputView&) = delete;
    OutputView& operator=(const OutputView&) = delete;

    // Output that arrives faster than this is painted, and told to assistive technologies as
    // one text-inserted event, once a frame; the scroll bars and following keep up at once.
    static constexpr int kFrameMilliseconds = 16;
    // What one text-inserted event carries at most, in bytes of the text: a screen reader reads
    // out the latest lines, while the whole of a flood's frame (megabytes) would be converted,
    // copied into a bus message and re-read by every listener, on this thread first. A larger
    // frame is told as its last lines that fit, at their place; the text itself reads whole.
    static constexpr qint64 kMaxAnnouncedBytes = 4096;
    // Where that event starts for the text added from the offset on.
    qint64 announcedStart(qint64 from) const;
    // What a line without a colour of its own but with a level word is painted in on the base:
    // red for errors, amber for warnings, at a contrast of at least kTintContrast against it.
    // Painted only: the text stays as it is. Any thread.
    static constexpr double kTintContrast = 4.5;
    static QColor levelTint(LineLevel level, const QColor& base);

    // --- Text
    // The text shown, which only the view changes, so that what it shows, its selection and
    // what assistive technologies are told keep up with it.
    const OutputText& text() const { return m_text; }
    // Adds the bytes at the end, as they are: the cost is that of the added bytes.
    // With what was read of them ahead (or null), as OutputText::append takes it.
    void appendUtf8(QByteArrayView bytes, const PreparedAppend* prepared = nullptr);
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
    QByteArrayView utf8() const { return m_text.utf8(); }
    QByteArray toUtf8() const { return m_text.toUtf8(); }
    QString toPlainText() const { return m_text.toPlainText(); }
    // In bytes.
    qint64 size() const { return m_text.size(); }
    qint64 lineCount() const { return m_text.lineCount(); }
    bool isReadOnly() const { return true; }

    // --- Following the end
    // On (the default): every append scrolls to the end, except while the user reads older
    // lines: scrolling up pauses it, and scrolling back to the end (or the "Jump to end"
    // button that shows meanwhile) resumes it. Off: the view stays where it is.
    bool followOutput() const { return m_follow; }
    void setFollowOutput(bool follow);
    bool isFollowPaused() const { return m_paused; }
    // Whether an append scrolls to the end now.
    bool isFollowing() const { return m_follow && !m_paused; }
    // Shows the end and resumes following.
    void scrollToEnd();
    QToolButton* jumpToEndButton() const { return m_jumpButton; }

    // --- Wrapping
    // Off (the default): a long line runs on to the right and the view scrolls sideways. On:
    // it continues on the rows below, and the vertical bar still counts lines.
    bool wrapLongLines() const { return m_wrap; }
    void setWrapLongLines(bool wrap);
    // Scrolls until the line holding the byte offset shows.
    void scrollToOffset(qint64 offset);

    // --- Beside the text, no part of it
    // Off (the default): no gutter. On: each line's arrival time, local time to the
    // millisecond, in a gutter at the left (OutputGutter); lines of one append share it.
    bool showTimestamps() const;
    void setShowTimestamps(bool show);
    // A divider, labelled, before whatever is added from now on.
    void addDivider(const QString& label);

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
    using FindOutcome = OutputText::FindOutcome;
    static constexpr qint64 kFindSliceBytes = 1024 * 1024;
    FindOutcome find(const QString& text, bool backward);
    bool isFinding() const { return m_text.isFinding(); }
    // Whether Find and the matches shown tell ASCII letters' case apart; off by default.
    bool findMatchesCase() const { return m_matchCase; }
    void setFindMatchesCase(bool matchCase);

    // --- The matches of a text, shown and counted
    // Every match of the text in the lines on screen shows on a background of its own (the
    // current one, selected, as the selection). Its matches are counted in slices of
    // kCountSliceBytes from the event loop, so that a count over a gigabyte never holds a
    // frame, and counted on as output arrives; matchCountChanged tells of each slice. An empty
    // text shows and counts nothing.
    static constexpr qint64 kCountSliceBytes = 4 * 1024 * 1024;
    void setShownMatches(const QString& text);
    QString shownMatches() const { return m_matchText; }
    qint64 matchCount() const { return m_count ? m_count->count() : 0; }
    // Whether text is left to count.
    bool isCountingMatches() const;
    // The number, from 1, of the last match counted that starts at the offset or before.
    qint64 matchNumberAt(qint64 offset) const { return m_count ? m_count->numberAt(offset) : 0; }
    // Abandons the search under way, if any.
    void cancelFind();

    // --- Geometry, for hit tests and assistive technologies
    // The byte offset nearest to a point of the viewport.
    qint64 offsetAt(QPoint viewportPoint) const;
    // The cell of the character at a byte offset, in viewport coordinates.
    QRect cellRect(qint64 offset) const;

    // The lines on screen, top to bottom: the viewport y of each one's first row (above 0 for
    // a wrapped line whose first rows are above the view) and the rows it takes. What paints
    // beside the text follows these.
    struct LineOnScreen {
        qint64 line = 0;
        qint64 y = 0;
        qint64 rows = 1;
    };
    std::vector<LineOnScreen> linesOnScreen() const;

    // --- A view of some of another text's lines (the output's filter)
    // The text the view's lines come from; the line of it that a line of the view is (-1 when
    // none); the first line of the view that is a given line of it or one after it (the
    // view's line count when none). For what shows beside the lines: their times, where each
    // run begins. Without one (the default) the view's lines are its own.
    struct LineSource {
        const OutputText* text = nullptr;
        std::function<qint64(qint64 line)> sourceLine;
        std::function<qint64(qint64 sourceLine)> shownLineFrom;
    };
    void setLineSource(LineSource source)
    {
        m_lineSource = std::move(source);
        viewport()->update();
    }
    const LineSource& lineSource() const { return m_lineSource; }
    // The text whose times and dividers show beside the view's lines, and the line of it that
    // one of them is (-1: none).
    const OutputText& marksText() const { return m_lineSource.text ? *m_lineSource.text : m_text; }
    qint64 marksLine(qint64 line) const { return m_lineSource.sourceLine ? m_lineSource.sourceLine(line) : line; }

    // Builds the standard context menu (Copy, Select All); the caller owns it.
    QMenu* createStandardContextMenu(QWidget* parent);

signals:
    void followOutputChanged(bool follow);
    void followPausedChanged(bool paused);
    void wrapLongLinesChanged(bool wrap);
    void showTimestampsChanged(bool show);
    void selectionChanged();
    // A search that find() left going on has ended by itself; a match it found is selected.
    void findFinished(bool found);
    // A search that find() left going on was abandoned, its outcome unknown.
    void findAbandoned();
    // A slice of the count of matches is done, or the count began again.
    void matchCountChanged();
    // Text was added at the end; the whole text was replaced or emptied.
    void appended();
    void cleared();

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

    void moveTo(qint64 offset, Extend extend, bool keepColumn = false);
    void ensureVisible(qint64 offset);
    int visibleLines() const;
    // Wrapped, the cells a row holds and the rows a line takes.
    qint64 wrapColumns() const;
    qint64 rowsOf(qint64 line) const;
    // Wrapped, the first line of the last page: the largest top that still fills the view.
    qint64 lastTopLine() const;
    // Wrapped and at the end, the rows of the top line above the view, so that the last row
    // shows at the bottom even when the last line is taller than the view; 0 otherwise.
    qint64 topRowsHidden() const;
    // Wrapped, the line and row under a viewport y below the top line.
    std::pair<qint64, qint64> lineAndRowAt(int y) const;
    void setPaused(bool paused);
    void placeJumpButton();
    QColor colourOf(quint32 colour, bool foreground) const;
    void updateMetrics();
    void updateScrollBars();
    // After text was added: the scroll bars, following the end, a frame.
    void textAdded();
    // A paint and the pending insert event: now when the last frame is a frame ago, else
    // when it is.
    void requestFrame();
    void flushFrame();
    void notifySelection();
    void copyToSelectionClipboard();
    // Searches one slice; once the search is over, applies its outcome.
    FindOutcome searchSlice();
    void selectMatch(qint64 start, qint64 end);

    OutputText m_text;
    LineSource m_lineSource;

    qint64 m_anchor = 0;
    qint64 m_position = 0;
    // The column that up and down keep to across shorter lines; -1 when none.
    qint64 m_desiredColumn = -1;
    bool m_follow = true;
    bool m_paused = false;
    bool m_wrap = false;
    bool m_selecting = false;
    QToolButton* m_jumpButton = nullptr;
    // Made when timestamps are first shown.
    OutputGutter* m_gutter = nullptr;
    void placeGutter();

    QTimer* m_frameTimer = nullptr;
    QElapsedTimer m_lastFrame;
    // Where the text added since the last frame starts, in bytes (-1 when none waits to be
    // told).
    qint64 m_pendingInsertOffset = -1;

    int m_cellWidth = 1;
    QFont m_cellFont; // the view's font with each glyph one cell wide
    int m_lineHeight = 1;
    int m_ascent = 0;

    // Runs the next slice of the text's search from the event loop. NB: whatever replaces the
    // text goes through clear(), which abandons the search first and says so.
    QTimer* m_searchTimer = nullptr;
    bool m_matchCase = false;
    QString m_matchText;
    QByteArray m_matchNeedle;
    std::optional<OutputMatchCount> m_count;
    QTimer* m_countTimer = nullptr;
    void restartCount();
    // The matches that reach into [from, to), in order.
    std::vector<std::pair<qint64, qint64>> matchesIn(qint64 from, qint64 to) const;
};

} // namespace platform::qt
