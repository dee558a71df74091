#include "platform/qt/OutputView.h"

#include "platform/qt/OutputViewAccessible.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace platform::qt {

namespace {

constexpr int kMargin = 4;

} // namespace

OutputView::OutputView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    installOutputViewAccessibility();
    // The server's output lines up in columns.
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    updateMetrics();
    // A zero timer: each slice waits for the events that came in during the one before.
    m_searchTimer = new QTimer(this);
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(0);
    connect(m_searchTimer, &QTimer::timeout, this, [this] {
        const FindOutcome outcome = searchSlice();
        if (outcome == FindOutcome::Searching)
            m_searchTimer->start();
        else
            emit findFinished(outcome == FindOutcome::Found);
    });
}

OutputView::~OutputView() = default;

// --- Text

void OutputView::appendUtf8(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const qint64 oldUtf16 = QAccessible::isActive() ? m_text.utf16Length() : 0;
    m_text.append(bytes);
    textAdded();
    if (QAccessible::isActive()) {
        QAccessibleTextInsertEvent inserted(this, static_cast<int>(oldUtf16), QString::fromUtf8(bytes));
        QAccessible::updateAccessibility(&inserted);
    }
}

void OutputView::textAdded()
{
    updateScrollBars();
    if (m_follow)
        scrollToEnd();
    viewport()->update();
}

void OutputView::setUtf8(QByteArrayView bytes)
{
    clear();
    appendUtf8(bytes);
}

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
    cancelFind();
    m_text.clear();
    m_desiredColumn = -1;
    const bool hadSelection = hasSelection() || m_position != 0;
    m_anchor = m_position = 0;
    updateScrollBars();
    viewport()->update();
    if (hadSelection)
        notifySelection();
}

// --- Following and scrolling

void OutputView::setFollowOutput(bool follow)
{
    if (follow == m_follow)
        return;
    m_follow = follow;
    if (m_follow)
        scrollToEnd();
    emit followOutputChanged(m_follow);
}

void OutputView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(0);
}

void OutputView::scrollToOffset(qint64 offset)
{
    ensureVisible(std::clamp<qint64>(offset, 0, m_text.size()));
}

int OutputView::visibleLines() const
{
    return std::max(1, viewport()->height() / m_lineHeight);
}

void OutputView::updateMetrics()
{
    const QFontMetrics metrics(font());
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_lineHeight = std::max(1, metrics.lineSpacing());
    m_ascent = metrics.ascent();
    updateScrollBars();
    viewport()->update();
}

void OutputView::updateScrollBars()
{
    // The vertical bar counts lines, so a text of any length fits its int range.
    const qint64 lines = m_text.lineCount();
    const int page = visibleLines();
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    verticalScrollBar()->setRange(0, static_cast<int>(std::clamp<qint64>(lines - page, 0, kIntMax)));
    verticalScrollBar()->setPageStep(page);
    verticalScrollBar()->setSingleStep(1);
    const qint64 width = m_text.maxCells() * m_cellWidth + 2 * kMargin + m_cellWidth;
    horizontalScrollBar()->setRange(0, static_cast<int>(std::clamp<qint64>(width - viewport()->width(), 0, kIntMax)));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(m_cellWidth * 4);
}

void OutputView::ensureVisible(qint64 offset)
{
    const qint64 line = m_text.lineOf(offset);
    QScrollBar* vertical = verticalScrollBar();
    const int page = visibleLines();
    if (line < vertical->value())
        vertical->setValue(static_cast<int>(line));
    else if (line >= vertical->value() + page)
        vertical->setValue(static_cast<int>(line - page + 1));
    const qint64 x = m_text.columnOf(offset) * m_cellWidth + kMargin;
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    if (x < horizontal->value())
        horizontal->setValue(static_cast<int>(std::max<qint64>(0, x - width / 3)));
    else if (x + m_cellWidth > horizontal->value() + width)
        horizontal->setValue(static_cast<int>(std::min<qint64>(x - 2 * width / 3, std::numeric_limits<int>::max())));
}

void OutputView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    updateScrollBars();
    if (m_follow && atEnd)
        scrollToEnd();
}

void OutputView::scrollContentsBy(int, int)
{
    viewport()->update();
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
    m_desiredColumn = -1;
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
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void OutputView::copyToSelectionClipboard()
{
    QClipboard* clipboard = QApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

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
    if (!keepColumn)
        m_desiredColumn = -1;
    m_position = std::clamp<qint64>(offset, 0, m_text.size());
    if (extend == Extend::No)
        m_anchor = m_position;
    ensureVisible(m_position);
    viewport()->update();
    notifySelection();
}

// --- Find

OutputView::FindOutcome OutputView::find(const QString& needle, bool backward)
{
    cancelFind();
    if (!m_text.beginFind(needle.toUtf8(), backward, std::min(m_anchor, m_position), std::max(m_anchor, m_position)))
        return FindOutcome::NotFound;
    const FindOutcome outcome = searchSlice();
    if (outcome == FindOutcome::Searching)
        m_searchTimer->start();
    return outcome;
}

void OutputView::cancelFind()
{
    if (!m_text.isFinding())
        return;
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
    ensureVisible(m_position);
    ensureVisible(start);
    viewport()->update();
    notifySelection();
}

// --- Geometry

qint64 OutputView::offsetAt(QPoint point) const
{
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
    const qint64 x = m_text.columnOf(offset) * m_cellWidth + kMargin - horizontalScrollBar()->value();
    const qint64 y = (line - verticalScrollBar()->value()) * m_lineHeight;
    constexpr qint64 kLimit = std::numeric_limits<int>::max() / 2;
    return QRect(static_cast<int>(std::clamp(x, -kLimit, kLimit)), static_cast<int>(std::clamp(y, -kLimit, kLimit)), m_cellWidth, m_lineHeight);
}

// --- Painting

void OutputView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const QPalette& colours = palette();
    painter.setFont(font());
    const int left = horizontalScrollBar()->value();
    const int width = viewport()->width();
    const qint64 firstColumn = std::max(0, left - kMargin) / m_cellWidth;
    const qint64 columns = width / m_cellWidth + 2;
    const qint64 top = verticalScrollBar()->value();
    const qint64 last = std::min(m_text.lineCount() - 1, top + visibleLines());
    const qint64 selectionStart = std::min(m_anchor, m_position);
    const qint64 selectionEnd = std::max(m_anchor, m_position);
    const QColor text = colours.color(QPalette::Text);
    const QColor highlight = colours.color(QPalette::Highlight);
    const QColor highlightedText = colours.color(QPalette::HighlightedText);

    for (qint64 line = top; line <= last; ++line) {
        const int y = static_cast<int>(line - top) * m_lineHeight;
        const qint64 start = m_text.lineStart(line);
        const qint64 end = m_text.shownLineEnd(line);
        // Only the part of the line in view: a line of megabytes costs a scan, not a layout.
        const OutputText::ShownSpan span = m_text.shownSpan(line, firstColumn, columns);
        const int x = static_cast<int>(span.startColumn * m_cellWidth + kMargin - left);
        const QString shown = m_text.shownText(span.start, span.end, span.startColumn);

        const bool selected = selectionStart < m_text.lineBreakEnd(line) && selectionEnd > start && selectionStart != selectionEnd;
        if (selected) {
            const qint64 from = std::max(selectionStart, start);
            const qint64 to = std::min(selectionEnd, end);
            const qint64 fromX = m_text.columnOf(from) * m_cellWidth + kMargin - left;
            qint64 toX = (to > from ? m_text.columnOf(to) * m_cellWidth : fromX - kMargin + left) + kMargin - left;
            // A selected line break shows as one more cell.
            if (selectionEnd > end && line + 1 < m_text.lineCount())
                toX += m_cellWidth;
            if (toX > fromX) {
                const QRect band(static_cast<int>(std::max<qint64>(fromX, -1)), y, static_cast<int>(std::min<qint64>(toX, width + 1) - std::max<qint64>(fromX, -1)), m_lineHeight);
                painter.fillRect(band, highlight);
                painter.setPen(text);
                painter.drawText(x, y + m_ascent, shown);
                painter.save();
                painter.setClipRect(band);
                painter.setPen(highlightedText);
                painter.drawText(x, y + m_ascent, shown);
                painter.restore();
                continue;
            }
        }
        painter.setPen(text);
        painter.drawText(x, y + m_ascent, shown);
    }

    if (hasFocus()) {
        const QRect caret = cellRect(m_position);
        painter.fillRect(QRect(caret.left(), caret.top(), 1, m_lineHeight), text);
    }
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
        const auto verticalMove = [&](qint64 lines) {
            if (m_desiredColumn < 0)
                m_desiredColumn = m_text.columnOf(m_position);
            return m_text.offsetLinesAway(m_position, lines, m_desiredColumn);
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
    m_selecting = true;
    moveTo(offset, event->modifiers() & Qt::ShiftModifier ? Extend::Yes : Extend::No);
}

void OutputView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    moveTo(offsetAt(event->position().toPoint()), Extend::Yes);
}

void OutputView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_selecting) {
        m_selecting = false;
        copyToSelectionClipboard();
    }
}

void OutputView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const auto [start, end] = m_text.wordRangeAt(offsetAt(event->position().toPoint()));
    m_desiredColumn = -1;
    m_anchor = start;
    m_position = end;
    viewport()->update();
    notifySelection();
    copyToSelectionClipboard();
}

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
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void OutputView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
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
        auto* key = static_cast<QKeyEvent*>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

} // namespace platform::qt
