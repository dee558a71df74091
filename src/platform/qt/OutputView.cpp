/*
 * Shows a growing, read-only text on a grid of equal cells and turns keys, mouse and scrolling
 * into byte offsets in m_text. New bytes reach textAdded, which sets the bars' ranges, scrolls to
 * the end if following, and asks for a frame; requestFrame spaces the frames out so that a flood
 * is not painted per append. The vertical bar counts lines, and rowsOf and topRowsHidden turn them
 * into rows when wrapped, so hit testing, caret geometry and painting must keep agreeing on both.
 * m_anchor and m_position hold the selection, the latter being the caret too. Finding and counting
 * run in slices on zero timers.
 */
#include "platform/qt/OutputView.h"

#include "platform/qt/OutputGutter.h"
#include "platform/qt/OutputViewAccessible.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace platform::qt {

namespace {

// In pixels, left of column 0; wrapColumns takes it off both sides, and each conversion between x
// and column has to add or subtract it.
constexpr int kMargin = 4;
// Between the "Jump to end" button and the viewport's edges.
constexpr int kButtonInset = 8;

// The 16 standard colours, each readable on the base it is for: on a light base the dark
// ones, on a dark base the light ones (black and white become greys that still show).
constexpr QRgb kOnLight[16] = {
    0x000000, 0xB21818, 0x107C10, 0x8A6D00, 0x1A4FB8, 0xA01CA0, 0x0B7C8C, 0x6E6E6E,
    0x5C5C5C, 0xD42A2A, 0x1E9A1E, 0xA68400, 0x2F6FE0, 0xC23BC2, 0x0E95A8, 0x8E8E8E,
};
// In the same index order as kOnLight, since colourOf picks the table first and then uses one
// index for either.
constexpr QRgb kOnDark[16] = {
    0x767676, 0xF14C4C, 0x23D18B, 0xE5E510, 0x3B8EEA, 0xD670D6, 0x29B8DB, 0xCCCCCC,
    0x999999, 0xFF6E6E, 0x5AF78E, 0xF4F99D, 0x6FB3FF, 0xFF92DF, 0x9AEDFE, 0xFFFFFF,
};

// The level tints, each for the base it is for; levelTint makes sure of the contrast.
constexpr QRgb kErrorOnLight = 0xB21818;
constexpr QRgb kWarningOnLight = 0x8F5A00;
constexpr QRgb kErrorOnDark = 0xFF7B72;
constexpr QRgb kWarningOnDark = 0xE5A50A;

// As WCAG 2 defines them.
double relativeLuminance(const QColor& colour)
{
    // Undoes the sRGB curve before the channels are weighted: a channel of 0.5 counts as about
    // 0.214, while 0 and 1 stay as they are.
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The order of the two colours makes no difference. Equal colours give 1; black and white give
// 1.05 / 0.05 = 21, the most there is.
double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The halfway colour, channel by channel and rounded down: black and white give 127 in each. Faint
// text is mixed with its background this way.
QColor mixed(const QColor& a, const QColor& b)
{
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

// Following a flood, the range and the value grow at every frame while the handle stays where
// it is (at the bottom, as small as it gets), and every append sets the steps of both bars
// again: a bar is painted again only when what it shows changes. A style's bar can cost more
// than the text (gradients, filled in parallel by a pool of threads, woken at every paint).
class FollowingScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override
    {
        // The base class repaints at once here: a new orientation changes the whole bar, and
        // before the first paint there is no look to compare with.
        if (change == SliderOrientationChange || !m_painted) {
            QScrollBar::sliderChange(change);
            return;
        }
        // Looked at once the step that changes the range and then the value is done: between
        // the two the handle seems to move.
        if (!std::exchange(m_lookPending, true)) {
            // With the bar as context, the queued call is dropped if the bar is destroyed first.
            // The exchange above lets just the first change of a burst queue it; later ones are
            // covered by the same look.
            QMetaObject::invokeMethod(this, [this] {
                m_lookPending = false;
                if (look() != m_painted)
                    update();
            }, Qt::QueuedConnection);
        }
    }

    void paintEvent(QPaintEvent* event) override
    {
        // Taken at each paint, whatever caused it, so that sliderChange compares with what is
        // really on the screen.
        m_painted = look();
        QScrollBar::paintEvent(event);
    }

private:
    // The two ends are kept beside the handle's rectangle because in a long range the value can
    // reach or leave an end without the handle moving by a whole pixel.
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look&) const = default;
    };

    // Asks the style for the handle in whole pixels, so a few lines more in a range of a hundred
    // thousand usually give an equal Look and no paint.
    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return { style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this), value() == minimum(), value() == maximum() };
    }

    // None before the first paint: every change is painted.
    std::optional<Look> m_painted;
    // True from the change that queues a look until that look has run.
    bool m_lookPending = false;
};

// A range that grows on a bar that shows already changes nothing around the bar, but its signal
// has the scroll area lay out and paint both bars again after every append: it goes unsaid.
// The value stays where it is, so nothing else is told less.
void growRange(QScrollBar* bar, int maximum)
{
    // Quiet only if the bar already has a range and it does not shrink. Going from 0 to more, or
    // to less, may show or hide the bar or move its value, and then the signals have to go out.
    if (bar->minimum() == 0 && bar->maximum() > 0 && maximum >= bar->maximum()) {
        // Blocks signals, not virtual calls: sliderChange still runs, so the bar repaints itself
        // if its handle moves.
        const QSignalBlocker quiet(bar);
        bar->setRange(0, maximum);
        return;
    }
    bar->setRange(0, maximum);
}

} // namespace

// The order of the set-up matters: setFont can already lead through changeEvent to updateMetrics
// and requestFrame, which use the frame timer. The bars are replaced before they are given ranges
// and connected, and the button exists before the connection that can call setPaused.
OutputView::OutputView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    installOutputViewAccessibility();
    // First: whatever the set-up below changes may ask for a frame.
    m_frameTimer = new QTimer(this);
    // Runs only for the rest of a frame's time when requestFrame starts it; an idle view has no
    // ticking timer.
    m_frameTimer->setSingleShot(true);
    connect(m_frameTimer, &QTimer::timeout, this, &OutputView::flushFrame);
    // The server's output lines up in columns.
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    // The viewport fills itself with the base colour before paintEvent, which therefore paints
    // backgrounds only where they differ from it.
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // The scroll area deletes the bar that is replaced, so a connection made to the old one would
    // be lost.
    setVerticalScrollBar(new FollowingScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new FollowingScrollBar(Qt::Horizontal));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    updateMetrics();
    // A child of the view rather than of the viewport: placeJumpButton moves it in the view's
    // coordinates and raises it above the viewport.
    m_jumpButton = new QToolButton(this);
    m_jumpButton->setObjectName(QStringLiteral("jumpToEndButton"));
    m_jumpButton->setText(tr("Jump to end"));
    m_jumpButton->setAccessibleName(tr("Jump to end"));
    m_jumpButton->setToolTip(tr("Show the newest output and follow it again"));
    m_jumpButton->setFocusPolicy(Qt::TabFocus);
    m_jumpButton->setCursor(Qt::ArrowCursor);
    m_jumpButton->hide();
    connect(m_jumpButton, &QToolButton::clicked, this, [this] {
        // The button hides; the keyboard stays with the output.
        if (m_jumpButton->hasFocus())
            setFocus(Qt::OtherFocusReason);
        scrollToEnd();
    });
    // Whoever moves the view off the end (the wheel, the bar, keys, a match found above)
    // pauses following; back at the end it resumes.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // With a maximum of 200, a value of 197 pauses and 200 resumes. A range that grows under
        // an unchanged value emits nothing here, so an append alone does not pause.
        if (m_follow)
            setPaused(value < verticalScrollBar()->maximum());
    });
    // A zero timer: each slice waits for the events that came in during the one before.
    m_countTimer = new QTimer(this);
    m_countTimer->setSingleShot(true);
    m_countTimer->setInterval(0);
    connect(m_countTimer, &QTimer::timeout, this, [this] {
        // No count exists while no match text is shown.
        if (!m_count)
            return;
        // False means that text is left to count, so another slice is queued. The signal below
        // follows each slice, letting a shown count grow as it goes.
        if (!m_count->more(m_text, kCountSliceBytes))
            m_countTimer->start();
        emit matchCountChanged();
    });
    m_searchTimer = new QTimer(this);
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(0);
    connect(m_searchTimer, &QTimer::timeout, this, [this] {
        // A match is already selected when this returns, so whoever receives findFinished can read
        // the selection.
        const FindOutcome outcome = searchSlice();
        if (outcome == FindOutcome::Searching)
            m_searchTimer->start();
        else
            emit findFinished(outcome == FindOutcome::Found);
    });
}

OutputView::~OutputView() = default;

// --- Text

void OutputView::appendUtf8(QByteArrayView bytes, const PreparedAppend* prepared)
{
    if (bytes.isEmpty())
        return;
    // Keeps the first offset not yet announced, -1 for none. Appends at 100 and 150 before the
    // next frame leave 100 here, and one event tells both.
    if (QAccessible::isActive() && m_pendingInsertOffset < 0)
        m_pendingInsertOffset = m_text.size();
    // Goes before the append, while the size is still the offset of the first new byte, which is
    // what the arrival time belongs to.
    m_text.marks().arrived(m_text.size(), QDateTime::currentMSecsSinceEpoch());
    m_text.append(bytes, prepared);
    textAdded();
}

// The common end of both ways of adding text; the bytes must be in m_text by now.
void OutputView::textAdded()
{
    // A count that had reached the old end has stopped its timer and is woken for the new bytes;
    // one still running gets to them by itself.
    if (m_count && !m_countTimer->isActive())
        m_countTimer->start();
    // Before scrolling: scrollToEnd goes to the bar's maximum, which has to include the new lines.
    updateScrollBars();
    if (isFollowing())
        scrollToEnd();
    requestFrame();
    emit appended();
}

// Paints at once after a quiet spell, else once the rest of kFrameMilliseconds is over, so a burst
// of requests shares one frame. If 10 ms have gone since the last one, the timer runs for
// kFrameMilliseconds - 10.
void OutputView::requestFrame()
{
    if (m_frameTimer->isActive())
        return;
    // Before the first frame the clock is not valid; that counts as a full interval gone by, so
    // the first request is served at once.
    const qint64 since = m_lastFrame.isValid() ? m_lastFrame.elapsed() : kFrameMilliseconds;
    if (since >= kFrameMilliseconds)
        flushFrame();
    else
        m_frameTimer->start(static_cast<int>(kFrameMilliseconds - since));
}

void OutputView::flushFrame()
{
    // clear also calls this directly, with the timer perhaps still running; left alone it would
    // bring a second frame for the same changes.
    m_frameTimer->stop();
    m_lastFrame.restart();
    if (m_pendingInsertOffset >= 0) {
        // Taken and reset before the event goes out, so that text appended while it is handled
        // starts an announcement of its own.
        const qint64 from = m_pendingInsertOffset;
        m_pendingInsertOffset = -1;
        // Accessibility may have been switched off since the offset was noted; the announcement is
        // then dropped.
        if (QAccessible::isActive() && from < m_text.size()) {
            // What shows of it: escape sequences are no part of the text read out.
            const qint64 start = announcedStart(from);
            // Assistive tools count in UTF-16 units while m_text counts bytes, hence the
            // conversion.
            QAccessibleTextInsertEvent inserted(this, static_cast<int>(m_text.utf16FromOffset(start)), m_text.textBetween(start, m_text.size()));
            QAccessible::updateAccessibility(&inserted);
        }
    }
    viewport()->update();
    if (m_gutter)
        m_gutter->update();
}

// Limits what is read out after a flood to the newest kMaxAnnouncedBytes; anything shorter is
// announced whole.
qint64 OutputView::announcedStart(qint64 from) const
{
    const qint64 end = m_text.size();
    if (end - from <= kMaxAnnouncedBytes)
        return from;
    // With an end of 10000 and a limit of, say, 4000 the bound is 6000. A line from 5900 to 6100
    // is cut by it, so the result is 6101, the start of the next one.
    const qint64 bound = end - kMaxAnnouncedBytes;
    // Whole lines where one starts within the bound, else from the first character in it.
    const auto [lineStart, lineEnd] = m_text.lineRangeAt(bound);
    if (lineStart == bound)
        return bound;
    if (lineEnd + 1 < end)
        return lineEnd + 1;
    // No line starts after the bound, so the cut falls inside the last one, perhaps within a
    // character. The character covering the bound is looked up; if it starts earlier, as a
    // three-byte one at bound - 1 does, the next one is taken.
    const qint64 at = m_text.previousCharacter(bound + 1);
    return at < bound ? m_text.nextCharacter(at) : at;
}

void OutputView::setUtf8(QByteArrayView bytes)
{
    // Sends cleared even if the new text is empty; appended follows only if there are bytes.
    clear();
    appendUtf8(bytes);
}

// Unlike setUtf8, this hands the bytes to m_text.borrow, notes no arrival time and leaves no
// pending insertion, so the text is not announced as inserted.
void OutputView::setUtf8Borrowed(QByteArrayView bytes)
{
    clear();
    if (bytes.isEmpty())
        return;
    m_text.borrow(bytes);
    textAdded();
}

void OutputView::clear()
{
    // Before the text goes, since a running search works on it; its listeners get findAbandoned.
    cancelFind();
    // What was added is told before it goes.
    if (m_pendingInsertOffset >= 0)
        flushFrame();
    m_text.clear();
    // Back to a count of the empty text, with matchCountChanged sent, so that no number from the
    // old text stays on show.
    if (m_count)
        restartCount();
    m_desiredColumn = -1;
    // Read before both are set to 0. A caret away from the start counts too, because
    // notifySelection also reports the caret's place.
    const bool hadSelection = hasSelection() || m_position != 0;
    m_anchor = m_position = 0;
    updateScrollBars();
    requestFrame();
    if (hadSelection)
        notifySelection();
    emit cleared();
}

// --- Following and scrolling

void OutputView::setFollowOutput(bool follow)
{
    if (follow == m_follow)
        return;
    m_follow = follow;
    // A pause has meaning only while following, so switching either way starts without one and
    // takes the button away.
    setPaused(false);
    if (m_follow)
        scrollToEnd();
    emit followOutputChanged(m_follow);
}

void OutputView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(0);
    // Needed besides the bar's signal: if the value was at the maximum already, valueChanged does
    // not fire and a pause would remain.
    setPaused(false);
}

// The one place that shows or hides the button, which keeps it in step with m_paused and the
// signal to one per change.
void OutputView::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (m_paused) {
        placeJumpButton();
        m_jumpButton->show();
    } else {
        // Handed over before hiding, as Qt would otherwise pass the focus of a hidden widget on to
        // the next one in the tab order.
        if (m_jumpButton->hasFocus())
            setFocus(Qt::OtherFocusReason);
        m_jumpButton->hide();
    }
    emit followPausedChanged(m_paused);
}

void OutputView::placeJumpButton()
{
    m_jumpButton->adjustSize();
    // In the view's coordinates, so the gutter's margin and the scroll bars are already left out.
    const QRect area = viewport()->geometry();
    m_jumpButton->move(area.right() - m_jumpButton->width() - kButtonInset, area.bottom() - m_jumpButton->height() - kButtonInset);
    m_jumpButton->raise();
}

void OutputView::setWrapLongLines(bool wrap)
{
    if (wrap == m_wrap)
        return;
    // Read before anything changes: new ranges can move the value, and the bar's signal then
    // alters the pause.
    const bool following = isFollowing();
    m_wrap = wrap;
    setHorizontalScrollBarPolicy(m_wrap ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    horizontalScrollBar()->setValue(0);
    updateScrollBars();
    if (following)
        scrollToEnd();
    requestFrame();
    emit wrapLongLinesChanged(m_wrap);
}

// At least 1 even in a view narrower than its margins, since callers divide by it. A width of 808
// with cells of 10 gives (808 - 8) / 10 = 80.
qint64 OutputView::wrapColumns() const
{
    return std::max(1, (viewport()->width() - 2 * kMargin) / m_cellWidth);
}

// Rounds up, and an empty line still takes a row. At 80 columns, 0 and 80 cells make one row and
// 81 make two.
qint64 OutputView::rowsOf(qint64 line) const
{
    if (!m_wrap)
        return 1;
    const qint64 columns = wrapColumns();
    return std::max<qint64>(1, (m_text.lineCells(line) + columns - 1) / columns);
}

qint64 OutputView::lastTopLine() const
{
    // Only the lines of the last page are measured, so that the cost is that of a page.
    const qint64 page = visibleLines();
    qint64 rows = 0;
    // Walks up from the end until the rows exceed a page. With a page of 10 and last lines of 4
    // rows each, the sums are 4, 8 and 12, so the second last line is the top. If the last line
    // alone is too tall, the limit below keeps it as top, and topRowsHidden hides its first rows.
    for (qint64 line = m_text.lineCount() - 1; line >= 0; --line) {
        rows += rowsOf(line);
        if (rows > page)
            return std::min(line + 1, m_text.lineCount() - 1);
    }
    return 0;
}

// The bar can stop only at whole lines, so at its maximum the rest is made up in rows. With 30
// rows from the top line on and room for 24, the first 6 lie above the view and the text's last
// row shows.
qint64 OutputView::topRowsHidden() const
{
    const QScrollBar* vertical = verticalScrollBar();
    if (!m_wrap || vertical->value() != vertical->maximum())
        return 0;
    // At the end only the last page's lines are below the top.
    qint64 rows = 0;
    for (qint64 line = vertical->value(); line < m_text.lineCount(); ++line)
        rows += rowsOf(line);
    return std::max<qint64>(0, rows - viewport()->height() / m_lineHeight);
}

// The layout that painting relies on: each line with its y and its rows. The first y is negative
// when rows are hidden at the top, and the walk stops at the first line below the view, so its
// cost does not grow with the text.
std::vector<OutputView::LineOnScreen> OutputView::linesOnScreen() const
{
    std::vector<LineOnScreen> lines;
    const qint64 height = viewport()->height();
    qint64 y = -topRowsHidden() * m_lineHeight;
    for (qint64 line = verticalScrollBar()->value(); line < m_text.lineCount() && y < height; ++line) {
        const qint64 rows = rowsOf(line);
        lines.push_back({ line, y, rows });
        y += rows * m_lineHeight;
    }
    return lines;
}

std::pair<qint64, qint64> OutputView::lineAndRowAt(int y) const
{
    // The inverse of linesOnScreen. With 20-pixel rows, nothing hidden and lines of 1 and 3 rows
    // from the top, y = 50 is row 2 of the view: the first line takes one off, leaving row 1 of
    // the second. A y above the view counts as 0.
    qint64 row = std::max(0, y) / m_lineHeight + topRowsHidden();
    const qint64 last = m_text.lineCount() - 1;
    for (qint64 line = verticalScrollBar()->value(); line <= last; ++line) {
        const qint64 rows = rowsOf(line);
        if (row < rows)
            return { line, row };
        row -= rows;
    }
    // Below the text, the last row of the last line answers.
    return { last, rowsOf(last) - 1 };
}

void OutputView::scrollToOffset(qint64 offset)
{
    // Only scrolls; the caret and the selection stay where they are.
    ensureVisible(std::clamp<qint64>(offset, 0, m_text.size()));
}

int OutputView::visibleLines() const
{
    // Whole rows only, so a cut-off one at the bottom is not counted. At least 1, to let paging
    // move even in a tiny view.
    return std::max(1, viewport()->height() / m_lineHeight);
}

void OutputView::updateMetrics()
{
    const QFontMetrics metrics(font());
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    // Every glyph advances by exactly one cell, so that a long line's text stays on the cells
    // that the caret, the selection and wrapping count (a font's own advance is fractional).
    m_cellFont = font();
    // Set to 0 before measuring, as spacing that the font already carries would be measured along
    // with the glyph.
    m_cellFont.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    const qreal advance = QFontMetricsF(m_cellFont).horizontalAdvance(QLatin1Char('M'));
    // What is missing to a whole cell: an advance of 7.8 in a cell of 8 gives 0.2, and a negative
    // result pulls the glyphs together.
    m_cellFont.setLetterSpacing(QFont::AbsoluteSpacing, m_cellWidth - advance);
    m_lineHeight = std::max(1, metrics.lineSpacing());
    m_ascent = metrics.ascent();
    // The gutter's width follows the font and changes the viewport's width, so it is placed before
    // the bars' ranges are worked out.
    placeGutter();
    updateScrollBars();
    requestFrame();
}

bool OutputView::showTimestamps() const
{
    // Asks whether the gutter was hidden explicitly: isVisible would also be false while the
    // window itself is not shown yet.
    return m_gutter && !m_gutter->isHidden();
}

void OutputView::setShowTimestamps(bool show)
{
    // A gutter not yet made counts as hidden, so switching off before it was ever on creates
    // nothing.
    if (show == showTimestamps())
        return;
    if (!m_gutter)
        m_gutter = new OutputGutter(this);
    // Before placeGutter, which reads showTimestamps to decide on the margin.
    m_gutter->setVisible(show);
    placeGutter();
    emit showTimestampsChanged(show);
}

void OutputView::placeGutter()
{
    if (!m_gutter)
        return;
    // The gutter takes the viewport's left margin: the text's geometry stays as it is.
    setViewportMargins(showTimestamps() ? m_gutter->widthForFont() : 0, 0, 0, 0);
    requestFrame();
}

void OutputView::addDivider(const QString& label)
{
    // Tied to the present end of the text, so it parts what is there from what comes next. The
    // text itself gets no bytes, and the bars' ranges need no change.
    m_text.marks().addDivider(m_text.size(), label);
    requestFrame();
}

void OutputView::updateScrollBars()
{
    // The vertical bar counts lines, so a text of any length fits its int range; wrapped too,
    // so that only the last page's lines are measured, never the whole text.
    const qint64 lines = m_text.lineCount();
    const int page = visibleLines();
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    if (m_wrap) {
        // Not lines - page as below: wrapped lines take several rows, so fewer of them fill the
        // last page and the top has to go further down.
        verticalScrollBar()->setRange(0, static_cast<int>(std::min(lastTopLine(), kIntMax)));
        verticalScrollBar()->setPageStep(page);
        verticalScrollBar()->setSingleStep(1);
        horizontalScrollBar()->setRange(0, 0);
        return;
    }
    growRange(verticalScrollBar(), static_cast<int>(std::clamp<qint64>(lines - page, 0, kIntMax)));
    verticalScrollBar()->setPageStep(page);
    verticalScrollBar()->setSingleStep(1);
    // The widest line, both margins and one more cell, which holds the caret or a selected line
    // break after the last character. With 100 cells of 8 pixels that is 800 + 8 + 8 = 816.
    const qint64 width = m_text.maxCells() * m_cellWidth + 2 * kMargin + m_cellWidth;
    growRange(horizontalScrollBar(), static_cast<int>(std::clamp<qint64>(width - viewport()->width(), 0, kIntMax)));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(m_cellWidth * 4);
}

// Scrolls no further than needed vertically, and not at all if the offset shows. Moving the bar
// may pause or resume following through its valueChanged signal.
void OutputView::ensureVisible(qint64 offset)
{
    const qint64 line = m_text.lineOf(offset);
    QScrollBar* vertical = verticalScrollBar();
    const int page = visibleLines();
    if (m_wrap) {
        if (line < vertical->value()) {
            vertical->setValue(static_cast<int>(line));
        } else if (cellRect(offset).bottom() >= viewport()->height()) {
            // The top that puts the offset's row on the last row of the view.
            const qint64 row = std::min(m_text.columnOf(offset) / wrapColumns(), rowsOf(line) - 1);
            // Counts the rows from the candidate top down to the offset's row and takes in lines
            // above while they fit whole. With a page of 10, row 2 of its line and lines of 4 and
            // then 5 rows above, 3 grows to 7; 12 would be too many, so the top moves up by one
            // line.
            qint64 rows = row + 1;
            qint64 top = line;
            while (top > 0 && rows + rowsOf(top - 1) <= page)
                rows += rowsOf(--top);
            vertical->setValue(static_cast<int>(top));
        }
        return;
    }
    if (line < vertical->value())
        vertical->setValue(static_cast<int>(line));
    else if (line >= vertical->value() + page)
        vertical->setValue(static_cast<int>(line - page + 1));
    const qint64 x = m_text.columnOf(offset) * m_cellWidth + kMargin;
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    // Goes past the edge by a part of the width, so that nearby moves do not scroll again. At a
    // width of 900 and scrolled to 0, an x of 1000 scrolls to 400 and shows at 600; to the left, a
    // third of the width stays before it.
    if (x < horizontal->value())
        horizontal->setValue(static_cast<int>(std::max<qint64>(0, x - width / 3)));
    else if (x + m_cellWidth > horizontal->value() + width)
        horizontal->setValue(static_cast<int>(std::min<qint64>(x - 2 * width / 3, std::numeric_limits<int>::max())));
}

void OutputView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Read before the ranges are set for the new size, after which the old value may no longer be
    // the maximum.
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    updateScrollBars();
    if (isFollowing() && atEnd)
        scrollToEnd();
    // The button keeps to the viewport's corner, which has moved.
    placeJumpButton();
}

void OutputView::scrollContentsBy(int, int)
{
    // No pixels are shifted: the whole viewport is painted again, within the same frame limit as
    // appended text.
    requestFrame();
}

void OutputView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateMetrics();
}

// --- Selection

void OutputView::setSelection(qint64 anchor, qint64 position)
{
    // The column kept for moves up and down belongs to the old caret.
    m_desiredColumn = -1;
    // The anchor may lie after the position, as in a selection made backwards; readers order the
    // two themselves. Offsets outside the text are brought to its ends, and the view does not
    // scroll.
    m_anchor = std::clamp<qint64>(anchor, 0, m_text.size());
    m_position = std::clamp<qint64>(position, 0, m_text.size());
    viewport()->update();
    notifySelection();
}

QString OutputView::selectedText() const
{
    return m_text.textBetween(std::min(m_anchor, m_position), std::max(m_anchor, m_position));
}

void OutputView::selectAll()
{
    setSelection(0, m_text.size());
    copyToSelectionClipboard();
}

void OutputView::copy()
{
    // Without a selection the clipboard keeps what it has, instead of being emptied.
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void OutputView::copyToSelectionClipboard()
{
    // The separate clipboard that a middle click pastes from, as on X11; where the platform has
    // none, nothing happens.
    QClipboard* clipboard = QApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

// To be called once both ends are set, since listeners read them straight away. The UTF-16 offsets
// are worked out only while accessibility is active.
void OutputView::notifySelection()
{
    emit selectionChanged();
    if (QAccessible::isActive()) {
        const int start = static_cast<int>(m_text.utf16FromOffset(std::min(m_anchor, m_position)));
        const int end = static_cast<int>(m_text.utf16FromOffset(std::max(m_anchor, m_position)));
        QAccessibleTextSelectionEvent selection(this, start, end);
        selection.setCursorPosition(static_cast<int>(m_text.utf16FromOffset(m_position)));
        QAccessible::updateAccessibility(&selection);
    }
}

void OutputView::moveTo(qint64 offset, Extend extend, bool keepColumn)
{
    // Moves by line or page pass keepColumn: from column 40 down over a line of 10 cells and on,
    // the caret comes back to column 40. Other moves forget it.
    if (!keepColumn)
        m_desiredColumn = -1;
    m_position = std::clamp<qint64>(offset, 0, m_text.size());
    if (extend == Extend::No)
        m_anchor = m_position;
    // After the caret is set, so that a key or a drag that leaves the view brings the view along.
    ensureVisible(m_position);
    viewport()->update();
    notifySelection();
}

// --- Find

OutputView::FindOutcome OutputView::find(const QString& needle, bool backward)
{
    // One search at a time: a running one is ended first, and findAbandoned tells those waiting
    // for it.
    cancelFind();
    if (!m_text.beginFind(needle.toUtf8(), backward, std::min(m_anchor, m_position), std::max(m_anchor, m_position), m_matchCase))
        return FindOutcome::NotFound;
    // The first slice runs here, so a search that ends within it answers through the return value
    // alone; findFinished comes only after Searching was returned.
    const FindOutcome outcome = searchSlice();
    if (outcome == FindOutcome::Searching)
        m_searchTimer->start();
    return outcome;
}

void OutputView::setFindMatchesCase(bool matchCase)
{
    if (matchCase == m_matchCase)
        return;
    m_matchCase = matchCase;
    // The count and the matches on screen follow the new setting at once. A search under way goes
    // on with the one that was passed to beginFind.
    if (m_count)
        restartCount();
}

void OutputView::setShownMatches(const QString& text)
{
    // The same text again keeps the count already made; an empty one leaves no count and no
    // highlights.
    if (text == m_matchText)
        return;
    m_matchText = text;
    m_matchNeedle = text.toUtf8();
    restartCount();
}

bool OutputView::isCountingMatches() const
{
    // Also true for a moment after an append, until the count has caught up with the new end.
    return m_count && m_count->countedTo() < m_text.size();
}

void OutputView::restartCount()
{
    // A slice still queued belongs to the count that is about to go.
    m_countTimer->stop();
    m_count.reset();
    if (!m_matchNeedle.isEmpty()) {
        m_count.emplace(m_matchNeedle, m_matchCase);
        // The first slice at once: a short text is counted before the bar next shows.
        if (!m_count->more(m_text, kCountSliceBytes))
            m_countTimer->start();
    }
    // Needed without a needle too: the matches painted come from m_matchNeedle, not from the
    // count, and the old ones must disappear.
    viewport()->update();
    emit matchCountChanged();
}

std::vector<std::pair<qint64, qint64>> OutputView::matchesIn(qint64 from, qint64 to) const
{
    std::vector<std::pair<qint64, qint64>> matches;
    if (m_matchNeedle.isEmpty())
        return matches;
    // In UTF-8 bytes, as are the offsets here, not in characters.
    const qint64 length = m_matchNeedle.size();
    FoldedMatcher matcher(m_matchNeedle, FoldedMatcher::Direction::Forward, m_matchCase);
    const char* bytes = m_text.utf8().data();
    qint64 at = from;
    while (at < to) {
        qint64 end = -1;
        // One matcher goes through all stretches of shown bytes and is reset only after a match,
        // so that a match can run on across an escape sequence that splits it.
        m_text.forEachShownStretch(at, to, false, [&](qint64 a, qint64 b) {
            const qint64 found = matcher.find(bytes, a, b);
            if (found >= 0)
                end = found + length;
            return found >= 0;
        });
        if (end < 0)
            break;
        // Counted back from the end over shown bytes, because the range includes what is hidden in
        // it: a needle of 5 bytes with a 4-byte escape sequence inside gives a match 9 bytes long.
        matches.emplace_back(m_text.shownBytesAway(end, length, true), end);
        matcher.reset();
        // The next search starts after this match, so matches do not overlap: "aa" in "aaaa" is
        // found at 0 and at 2.
        at = end;
    }
    return matches;
}

void OutputView::cancelFind()
{
    if (!m_text.isFinding())
        return;
    // The search and its timer are over before the signal, so that a listener may start another
    // one right away.
    m_text.endFind();
    m_searchTimer->stop();
    emit findAbandoned();
}

OutputView::FindOutcome OutputView::searchSlice()
{
    const OutputText::FindStep step = m_text.findMore(kFindSliceBytes);
    if (step.outcome == FindOutcome::Found)
        selectMatch(step.start, step.end);
    return step.outcome;
}

void OutputView::selectMatch(qint64 start, qint64 end)
{
    m_desiredColumn = -1;
    m_anchor = start;
    m_position = end;
    // The end first and then the start: if the match is wider than the view, its start is what
    // stays in sight.
    ensureVisible(m_position);
    ensureVisible(start);
    viewport()->update();
    notifySelection();
}

// --- Geometry

qint64 OutputView::offsetAt(QPoint point) const
{
    if (m_wrap) {
        // Above the view, the line before the top is the answer, so that a drag out of the top
        // scrolls up through moveTo.
        if (point.y() < 0 && verticalScrollBar()->value() > 0)
            return m_text.offsetAtColumn(verticalScrollBar()->value() - 1, 0);
        const auto [line, row] = lineAndRowAt(point.y());
        const qint64 columns = wrapColumns();
        // Rounded to the nearest boundary between cells: with cells of 10 and the margin of 4, x =
        // 18 gives column 1 and x = 20 gives column 2. Right of the row it stops at the row's end,
        // which is also where the next row starts.
        const qint64 column = std::clamp<qint64>((point.x() - kMargin + m_cellWidth / 2) / m_cellWidth, 0, columns);
        return m_text.offsetAtColumn(line, row * columns + column);
    }
    // A y below the view gives a line further down, which lets a drag scroll; below the text it is
    // the last line.
    const qint64 line = std::clamp<qint64>(verticalScrollBar()->value() + std::max(0, point.y()) / m_lineHeight, 0, m_text.lineCount() - 1);
    if (point.y() < 0 && verticalScrollBar()->value() > 0)
        return m_text.offsetAtColumn(std::max<qint64>(0, line - 1), 0);
    const qint64 x = static_cast<qint64>(point.x()) + horizontalScrollBar()->value() - kMargin;
    // The nearest boundary between two cells.
    const qint64 column = std::max<qint64>(0, (x + m_cellWidth / 2) / m_cellWidth);
    return m_text.offsetAtColumn(line, column);
}

QRect OutputView::cellRect(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, m_text.size());
    const qint64 line = m_text.lineOf(offset);
    // Half the int range, so that adding a cell's width or height to a clamped corner cannot
    // overflow in QRect.
    constexpr qint64 kLimit = std::numeric_limits<int>::max() / 2;
    if (m_wrap) {
        const qint64 columns = wrapColumns();
        const qint64 column = m_text.columnOf(offset);
        // A caret after a full last row stays on it: 80 cells in 80 columns put the end at 80 / 80
        // = 1, which is held to row 0, just right of the last cell.
        const qint64 row = std::min(column / columns, rowsOf(line) - 1);
        const qint64 top = verticalScrollBar()->value();
        // Rows above it are counted up to a page below the view; beyond, a line a row.
        qint64 rows = line - top;
        if (line > top) {
            rows = 0;
            qint64 counted = top;
            for (; counted < line && rows <= visibleLines(); ++counted)
                rows += rowsOf(counted);
            // Lines past the page are not measured and count as one row each. The result is out of
            // sight anyway, and the cost stays that of a page.
            rows += line - counted;
        }
        const qint64 x = (column - row * columns) * m_cellWidth + kMargin;
        const qint64 y = (rows + row - topRowsHidden()) * m_lineHeight;
        return QRect(static_cast<int>(std::clamp(x, -kLimit, kLimit)), static_cast<int>(std::clamp(y, -kLimit, kLimit)), m_cellWidth, m_lineHeight);
    }
    const qint64 x = m_text.columnOf(offset) * m_cellWidth + kMargin - horizontalScrollBar()->value();
    const qint64 y = (line - verticalScrollBar()->value()) * m_lineHeight;
    return QRect(static_cast<int>(std::clamp(x, -kLimit, kLimit)), static_cast<int>(std::clamp(y, -kLimit, kLimit)), m_cellWidth, m_lineHeight);
}

// --- Painting

QColor OutputView::levelTint(LineLevel level, const QColor& base)
{
    if (level == LineLevel::None)
        return QColor();
    // Decides both which constant is the starting point and which way the loop below moves it.
    const bool dark = base.lightnessF() < 0.5;
    QColor tint(level == LineLevel::Error ? (dark ? kErrorOnDark : kErrorOnLight) : (dark ? kWarningOnDark : kWarningOnLight));
    // A base between light and dark (a grey theme) moves the tint further from it, keeping its
    // hue, until it reads; black and white always do.
    for (int step = 0; step < 20 && contrastRatio(tint, base) < kTintContrast; ++step)
        tint = dark ? tint.lighter(110) : tint.darker(110);
    // After 20 steps the tint is returned as it is, even if it has not reached kTintContrast.
    return tint;
}

QColor OutputView::colourOf(quint32 colour, bool foreground) const
{
    // The bits of the mask hold the kind of colour and the rest hold either RGB or a palette
    // index.
    const quint32 value = colour & ~TextStyle::kKindMask;
    switch (colour & TextStyle::kKindMask) {
    case TextStyle::kRgb:
        return QColor(QRgb(value));
    case TextStyle::kIndexed: {
        if (value < 16) {
            const bool dark = palette().color(QPalette::Base).lightnessF() < 0.5;
            return QColor((dark ? kOnDark : kOnLight)[value]);
        }
        if (value < 232) {
            // The 6x6x6 cube of the 256-colour palette.
            const auto level = [](quint32 step) { return step == 0 ? 0 : static_cast<int>(55 + step * 40); };
            // Index 208 gives 192: 192 / 36 = 5, 32 % 6 = 2 and 192 % 6 = 0, so the levels are
            // 255, 135 and 0, an orange.
            const quint32 cube = value - 16;
            return QColor(level(cube / 36), level(cube / 6 % 6), level(cube % 6));
        }
        // The grey ramp goes from 8 at index 232 to 238 at 255, with neither black nor white in
        // it.
        const int grey = static_cast<int>(8 + (value - 232) * 10);
        return QColor(grey, grey, grey);
    }
    default:
        return palette().color(foreground ? QPalette::Text : QPalette::Base);
    }
}

void OutputView::paintEvent(QPaintEvent*)
{
    // Bytes of the output's file that could no longer be read showed as zeros in the frame
    // that found them: this one shows them marked as lost, with the rest back in memory.
    if (m_text.hasLostBytes())
        m_text.flushStore();
    QPainter painter(viewport());
    const QPalette& colours = palette();
    const QFont plainFont = m_cellFont;
    painter.setFont(plainFont);
    const int left = m_wrap ? 0 : horizontalScrollBar()->value();
    const int width = viewport()->width();
    const int height = viewport()->height();
    const qint64 selectionStart = std::min(m_anchor, m_position);
    const qint64 selectionEnd = std::max(m_anchor, m_position);
    const QColor text = colours.color(QPalette::Text);
    const QColor base = colours.color(QPalette::Base);
    const QColor highlight = colours.color(QPalette::Highlight);
    const QColor highlightedText = colours.color(QPalette::HighlightedText);
    // Amber behind the text, light on a light base and dark on a dark one, so that the text's
    // own colour reads on it either way.
    const QColor matchBackground = base.lightness() < 128 ? QColor(0x6b, 0x52, 0x00) : QColor(0xff, 0xe0, 0x66);
    // Both are worked out once per frame, since their contrast loop would be wasted on each row.
    const QColor errorTint = levelTint(LineLevel::Error, base);
    const QColor warningTint = levelTint(LineLevel::Warning, base);

    const auto fontFor = [&](const TextStyle& style) {
        if (!(style.attributes & (TextStyle::Bold | TextStyle::Italic | TextStyle::Underline | TextStyle::Strikeout)))
            return plainFont;
        // Copied from the cell font, so that the letter spacing which keeps glyphs on the grid is
        // kept as well.
        QFont styled = plainFont;
        styled.setBold(style.has(TextStyle::Bold));
        styled.setItalic(style.has(TextStyle::Italic));
        styled.setUnderline(style.has(TextStyle::Underline));
        styled.setStrikeOut(style.has(TextStyle::Strikeout));
        return styled;
    };
    // Brings far positions to just outside the edges before they become int: column 300 million at
    // 8 pixels is 2.4 billion, more than an int holds.
    const auto toX = [&](qint64 x) { return static_cast<int>(std::clamp<qint64>(x, -m_cellWidth - 1, width + 1)); };

    // One row of a line: its columns [firstColumn, firstColumn + columns), with column 0 at
    // originX. Wrapped, a selection stops at the row's edge unless the row is the line's last.
    const auto paintRow = [&](qint64 line, qint64 firstColumn, qint64 columns, qint64 originX, int y, bool clipToRow, bool lastRow) {
        const std::vector<OutputText::StyledRun> runs = m_text.shownRuns(line, firstColumn, columns);
        const auto xOf = [&](qint64 column) { return originX + column * m_cellWidth; };
        // One pen for each run, at the same index. This pass fills the backgrounds and only
        // collects the pens; the text is drawn later, so that the match colour can lie between the
        // two.
        std::vector<QColor> pens;
        pens.reserve(runs.size());
        // A line with a level word and no colour of its own has every run in the view's own
        // colours: the tint takes the text's colour.
        const LineLevel tint = m_text.lineTint(line);
        const QColor& lineText = tint == LineLevel::None ? text : tint == LineLevel::Error ? errorTint : warningTint;
        for (const OutputText::StyledRun& run : runs) {
            if (run.style.isPlain()) {
                pens.push_back(lineText);
                continue;
            }
            QColor foreground = run.style.foreground == TextStyle::kDefaultColour ? lineText : colourOf(run.style.foreground, true);
            QColor background = run.style.background == TextStyle::kDefaultColour ? QColor() : colourOf(run.style.background, false);
            // With no background of its own, the run's letters take the base colour: plain inverse
            // text is the base colour on a bar of the text colour.
            if (run.style.has(TextStyle::Inverse)) {
                const QColor swapped = background.isValid() ? background : base;
                background = foreground;
                foreground = swapped;
            }
            // After the swap, so that inverse text fades towards the colour that is really behind
            // it.
            if (run.style.has(TextStyle::Faint))
                foreground = mixed(foreground, background.isValid() ? background : base);
            if (background.isValid())
                painter.fillRect(QRect(toX(xOf(run.startColumn)), y, toX(xOf(run.endColumn)) - toX(xOf(run.startColumn)), m_lineHeight), background);
            pens.push_back(foreground);
        }
        // The matches on screen, under the text; the current one is the selection, painted
        // over them. NB: a line of megabytes is read only around the columns shown.
        if (!m_matchNeedle.isEmpty()) {
            const OutputText::ShownSpan span = m_text.shownSpan(line, firstColumn, columns);
            // Bytes read on either side of the shown ones, to find a match that starts before the
            // first column or ends after the last, with some room for escape sequences inside it.
            // The line's own limits still apply.
            const qint64 reach = m_matchNeedle.size() * 4;
            const qint64 lineFrom = std::max(m_text.lineStart(line), span.start - reach);
            const qint64 lineTo = std::min(m_text.shownLineEnd(line), span.end + reach);
            for (const auto& [matchStart, matchEnd] : matchesIn(lineFrom, lineTo)) {
                // A match may begin in a row above or end in one below; only its part in this row
                // is filled.
                const qint64 fromColumn = std::max(m_text.columnOf(matchStart), firstColumn);
                const qint64 toColumn = std::min(m_text.columnOf(matchEnd), firstColumn + columns);
                if (toColumn > fromColumn)
                    painter.fillRect(QRect(toX(xOf(fromColumn)), y, toX(xOf(toColumn)) - toX(xOf(fromColumn)), m_lineHeight), matchBackground);
            }
        }
        // Given a colour, it draws all runs in that one, as the selection needs; given null, each
        // run has its own pen.
        const auto drawRuns = [&](const QColor* only) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                painter.setFont(fontFor(runs[i].style));
                painter.setPen(only ? *only : pens[i]);
                painter.drawText(static_cast<int>(xOf(runs[i].startColumn)), y + m_ascent, runs[i].text);
            }
        };
        drawRuns(nullptr);

        const qint64 start = m_text.lineStart(line);
        const qint64 end = m_text.shownLineEnd(line);
        // Compared with the end of the line break, not of the text, so that a selection of just
        // the break still shows. One that ends where the line starts does not touch it.
        if (selectionStart == selectionEnd || selectionStart >= m_text.lineBreakEnd(line) || selectionEnd <= start)
            return;
        const qint64 from = std::max(selectionStart, start);
        const qint64 to = std::min(selectionEnd, end);
        qint64 fromColumn = m_text.columnOf(from);
        // With only the break selected, nothing lies between from and to; both columns are then
        // equal, and the cell added below is all that shows.
        qint64 toColumn = to > from ? m_text.columnOf(to) : fromColumn;
        // A selected line break shows as one more cell.
        if (selectionEnd > end && line + 1 < m_text.lineCount() && lastRow)
            ++toColumn;
        // On the last row the right side is left open, since the cell for the line break may lie
        // beyond the wrap column.
        if (clipToRow) {
            fromColumn = std::max(fromColumn, firstColumn);
            if (!lastRow)
                toColumn = std::min(toColumn, firstColumn + columns);
        }
        if (toColumn <= fromColumn)
            return;
        const QRect band(toX(xOf(fromColumn)), y, toX(xOf(toColumn)) - toX(xOf(fromColumn)), m_lineHeight);
        // The row's text is drawn a second time, clipped to the band, so the colour changes
        // exactly at the cell edges even within a run. Restoring removes the clip for the rows
        // that follow.
        painter.save();
        painter.setClipRect(band);
        painter.fillRect(band, highlight);
        drawRuns(&highlightedText);
        painter.restore();
    };

    const qint64 wrapped = wrapColumns();
    // Cells cut off at the left count as shown: scrolled by 25 pixels with cells of 10, (25 - 4) /
    // 10 = 2. The two extra columns below cover the partly shown cells at both sides.
    const qint64 firstColumn = std::max(0, left - kMargin) / m_cellWidth;
    const qint64 columns = width / m_cellWidth + 2;
    const std::vector<LineOnScreen> shownLines = linesOnScreen();
    for (const LineOnScreen& shown : shownLines) {
        if (!m_wrap) {
            paintRow(shown.line, firstColumn, columns, kMargin - left, static_cast<int>(shown.y), false, true);
            continue;
        }
        // The origin moves left by the columns of the rows before: row 2 at 80 columns of 10
        // pixels has it at 4 - 1600, so column 160 lands at x = 4. Rows hidden above the view are
        // passed over.
        for (qint64 row = 0, y = shown.y; row < shown.rows && y < height; ++row, y += m_lineHeight) {
            if (y + m_lineHeight > 0)
                paintRow(shown.line, row * wrapped, wrapped, kMargin - row * wrapped * m_cellWidth, static_cast<int>(y), true, row + 1 == shown.rows);
        }
    }

    paintDividers(painter, *this, shownLines, viewport()->rect(), true);

    // One pixel wide and drawn last, over text and selection. The focus handlers repaint the
    // viewport to show or remove it.
    if (hasFocus()) {
        const QRect caret = cellRect(m_position);
        painter.fillRect(QRect(caret.left(), caret.top(), 1, m_lineHeight), text);
    }
    // Reading the text for this frame may itself have come upon lost bytes; the frame asked for
    // here starts with flushStore.
    if (m_text.hasLostBytes())
        viewport()->update();
}

// --- Keyboard

void OutputView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        int kind;
    };
    enum { NextChar, PreviousChar, NextLine, PreviousLine, NextPage, PreviousPage, LineStart, LineEnd, DocStart, DocEnd, NextWord, PreviousWord };
    // Pairs each move with its selecting twin, so that one switch serves both; the key sequences
    // come from the platform's bindings.
    static const Move moves[] = {
        { QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, NextChar },
        { QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, PreviousChar },
        { QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, NextLine },
        { QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, PreviousLine },
        { QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, NextPage },
        { QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, PreviousPage },
        { QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, LineStart },
        { QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, LineEnd },
        { QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, DocStart },
        { QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, DocEnd },
        { QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, NextWord },
        { QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, PreviousWord },
    };
    for (const Move& move : moves) {
        const bool plain = event->matches(move.move);
        const bool select = !plain && event->matches(move.select);
        if (!plain && !select)
            continue;
        const Extend extend = select ? Extend::Yes : Extend::No;
        const qint64 line = m_text.lineOf(m_position);
        // Works out where a move by lines would end, without moving the caret. It sets
        // m_desiredColumn if there is none yet.
        const auto verticalMove = [&](qint64 lines) {
            if (!m_wrap) {
                if (m_desiredColumn < 0)
                    m_desiredColumn = m_text.columnOf(m_position);
                return m_text.offsetLinesAway(m_position, lines, m_desiredColumn);
            }
            // Wrapped, by rows as they show, keeping to the column within the row.
            const qint64 columns = wrapColumns();
            qint64 at = m_text.lineOf(m_position);
            const qint64 column = m_text.columnOf(m_position);
            qint64 row = std::min(column / columns, rowsOf(at) - 1);
            // Held to the row's last column, because a caret after a full row has a column one
            // beyond it.
            if (m_desiredColumn < 0)
                m_desiredColumn = std::min(column - row * columns, columns - 1);
            // Row by row, since lines differ in height: from row 1 of a line with 3 rows, two
            // steps down lead to its row 2 and then to row 0 of the next line.
            for (qint64 step = 0; step < std::abs(lines); ++step) {
                if (lines > 0 && row + 1 < rowsOf(at)) {
                    ++row;
                } else if (lines > 0) {
                    // Down from the last row leads to the end of the text, and up from the first
                    // row to its start.
                    if (at + 1 >= m_text.lineCount())
                        return m_text.size();
                    ++at;
                    row = 0;
                } else if (row > 0) {
                    --row;
                } else {
                    if (at == 0)
                        return qint64(0);
                    row = rowsOf(--at) - 1;
                }
            }
            return m_text.offsetAtColumn(at, row * columns + m_desiredColumn);
        };
        switch (move.kind) {
        case NextChar:
            // Without shift, an arrow first collapses a selection to its side.
            moveTo(plain && hasSelection() ? std::max(m_anchor, m_position) : m_text.nextCharacter(m_position), extend);
            break;
        case PreviousChar:
            moveTo(plain && hasSelection() ? std::min(m_anchor, m_position) : m_text.previousCharacter(m_position), extend);
            break;
        case NextLine:
            moveTo(verticalMove(1), extend, true);
            break;
        case PreviousLine:
            moveTo(verticalMove(-1), extend, true);
            break;
        case NextPage:
            // The bar moves as well as the caret, which so keeps its height in an unwrapped view;
            // ensureVisible alone would scroll just far enough to show it at the edge.
            verticalScrollBar()->setValue(verticalScrollBar()->value() + visibleLines());
            moveTo(verticalMove(visibleLines()), extend, true);
            break;
        case PreviousPage:
            verticalScrollBar()->setValue(verticalScrollBar()->value() - visibleLines());
            moveTo(verticalMove(-visibleLines()), extend, true);
            break;
        case LineStart:
            moveTo(m_text.lineStart(line), extend);
            break;
        case LineEnd:
            moveTo(m_text.shownLineEnd(line), extend);
            break;
        case DocStart:
            moveTo(0, extend);
            break;
        case DocEnd:
            moveTo(m_text.size(), extend);
            break;
        case NextWord:
            moveTo(m_text.nextWordEnd(m_position), extend);
            break;
        case PreviousWord:
            moveTo(m_text.previousWordStart(m_position), extend);
            break;
        default:
            break;
        }
        // Once the selection has its new extent; a plain move leaves that clipboard as it was.
        if (select)
            copyToSelectionClipboard();
        event->accept();
        return;
    }
    // Read-only: typing changes nothing, and shortcuts of the window still reach it.
    event->ignore();
}

// --- Mouse

void OutputView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qint64 offset = offsetAt(event->position().toPoint());
    // Marks a drag that began in this view; without it, mouse moves with the button down are
    // ignored.
    m_selecting = true;
    // With shift the anchor stays and the selection reaches to the click; otherwise both ends go
    // there and the old selection is gone.
    moveTo(offset, event->modifiers() & Qt::ShiftModifier ? Extend::Yes : Extend::No);
}

void OutputView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    // The pointer may be outside the viewport; offsetAt then gives a line beyond the edge, and
    // moveTo scrolls to it.
    moveTo(offsetAt(event->position().toPoint()), Extend::Yes);
}

void OutputView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_selecting) {
        m_selecting = false;
        // Offered once at the end of the drag, as copying the text at each move would be costly
        // for a long selection.
        copyToSelectionClipboard();
    }
}

void OutputView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Qt sends this event in place of the second press, so m_selecting stays false: moving on with
    // the button down leaves the word selected, and the release copies nothing. That is why the
    // copy is made here.
    const auto [start, end] = m_text.wordRangeAt(offsetAt(event->position().toPoint()));
    m_desiredColumn = -1;
    m_anchor = start;
    m_position = end;
    viewport()->update();
    notifySelection();
    copyToSelectionClipboard();
}

// The actions are enabled by the state at this moment, so a menu is made for each showing. It
// belongs to the parent, unless the caller arranges for it to go sooner.
QMenu* OutputView::createStandardContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    QAction* copyAction = menu->addAction(tr("&Copy"), this, &OutputView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    copyAction->setObjectName(QStringLiteral("outputCopyAction"));
    menu->addSeparator();
    QAction* all = menu->addAction(tr("Select All"), this, &OutputView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!m_text.isEmpty());
    all->setObjectName(QStringLiteral("outputSelectAllAction"));
    return menu;
}

void OutputView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu(this);
    // popup returns at once while the menu is still open, so the menu has to delete itself;
    // otherwise each one would stay until the view goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void OutputView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The caret is drawn only with the focus, so gaining it needs a paint, and so does losing it.
    viewport()->update();
}

void OutputView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

bool OutputView::event(QEvent* event)
{
    // Copy and Select All belong to the view while it has the focus, even when a window
    // action has the same keys.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the keys as an ordinary key press, which
        // keyPressEvent then handles, instead of triggering the window's shortcut.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

} // namespace platform::qt
