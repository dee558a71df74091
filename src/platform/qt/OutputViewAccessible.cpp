/*
 * Presents an OutputView to Qt's accessibility layer as read-only text. Once the factory is
 * installed, Qt gets an interface from it for a view it asks about. The object keeps no text or
 * selection of its own: it turns the UTF-16 offsets it is given into the text's own, asks the view
 * or its OutputText, and turns offsets in the answer back, clamped to int. Text at, before and
 * after an offset all rest on unitAt.
 */
#include "platform/qt/OutputViewAccessible.h"

#include "platform/qt/OutputView.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace platform::qt {

namespace {

// Qt tries the object's class name and then those of its base classes, so a class derived from
// OutputView gets here under OutputView's name too. Null leaves the object to other factories.
QAccessibleInterface* makeInterface(const QString& className, QObject* object)
{
    if (className == QLatin1String(OutputView::staticMetaObject.className()))
        if (auto* view = qobject_cast<OutputView*>(object))
            return new OutputViewAccessible(view);
    return nullptr;
}

// Qt's text interface counts in int, the text in 64 bits: 3,000,000,000 comes out as
// 2,147,483,647, and a negative value as 0.
int clampToInt(qint64 value)
{
    return static_cast<int>(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
}

} // namespace

void installOutputViewAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(makeInterface);
}

OutputViewAccessible::OutputViewAccessible(OutputView* view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{
}

OutputView* OutputViewAccessible::view() const
{
    // The constructor takes only an OutputView, so the cast down holds. Callers don't test for
    // null: the interface is usable only while its widget exists.
    return static_cast<OutputView*>(widget());
}

const OutputText& OutputViewAccessible::outputText() const
{
    return view()->text();
}

void* OutputViewAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The text interface is the second base, at an address of its own, so the cast has to come
    // before the pointer turns into void*.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString OutputViewAccessible::text(QAccessible::Text type) const
{
    // The value is the whole text as shown, as for Qt's own text views.
    if (type == QAccessible::Value)
        return outputText().textBetween(0, outputText().size());
    return QAccessibleWidget::text(type);
}

QAccessible::State OutputViewAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    // The role is EditableText, so the state has to tell that the text can be selected but not
    // changed.
    state.readOnly = true;
    state.editable = false;
    state.multiLine = true;
    state.selectableText = true;
    state.focusable = true;
    // A view of some of its lines covers it (the output's filter) and takes its keyboard: that
    // one is what shows, and what a screen reader is to read.
    if (qobject_cast<const OutputView*>(view()->focusProxy()))
        state.invisible = true;
    return state;
}

void OutputViewAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    // The ends stay 0 without a selection. The anchor may lie after the position: anchor 9 and
    // position 4 give 4 to 9 in ASCII text.
    if (selectionIndex != 0 || !view()->hasSelection())
        return;
    *startOffset = clampToInt(outputText().utf16FromOffset(std::min(view()->anchor(), view()->position())));
    *endOffset = clampToInt(outputText().utf16FromOffset(std::max(view()->anchor(), view()->position())));
}

int OutputViewAccessible::selectionCount() const
{
    return view()->hasSelection() ? 1 : 0;
}

void OutputViewAccessible::addSelection(int startOffset, int endOffset)
{
    // The view has one selection at most, so adding one replaces it.
    setSelection(0, startOffset, endOffset);
}

void OutputViewAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        view()->setSelection(view()->position(), view()->position());
}

void OutputViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        view()->setSelection(outputText().offsetFromUtf16(startOffset), outputText().offsetFromUtf16(endOffset));
}

int OutputViewAccessible::cursorPosition() const
{
    return clampToInt(outputText().utf16FromOffset(view()->position()));
}

void OutputViewAccessible::setCursorPosition(int position)
{
    const qint64 offset = outputText().offsetFromUtf16(position);
    view()->setSelection(offset, offset);
}

QString OutputViewAccessible::text(int startOffset, int endOffset) const
{
    return outputText().textBetween(outputText().offsetFromUtf16(startOffset), outputText().offsetFromUtf16(endOffset));
}

int OutputViewAccessible::characterCount() const
{
    return clampToInt(outputText().utf16Length());
}

void OutputViewAccessible::unitAt(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const
{
    const int count = characterCount();
    offset = std::clamp(offset, 0, count);
    if (boundaryType == QAccessible::NoBoundary) {
        *startOffset = 0;
        *endOffset = count;
        return;
    }
    // Lines, sentences and paragraphs are all the output's lines, with their break.
    const auto [lineStart, lineEnd] = outputText().lineRangeAt(outputText().offsetFromUtf16(offset));
    const int lineFirst = clampToInt(outputText().utf16FromOffset(lineStart));
    // The 1 is for the line's break, which the last line may lack: in "ab\ncd" the first line is 0
    // to 3, and the second 3 to 5, the count cutting off the 6.
    const int lineLast = std::min(count, clampToInt(outputText().utf16FromOffset(lineEnd)) + 1);
    if (boundaryType != QAccessible::CharBoundary && boundaryType != QAccessible::WordBoundary) {
        *startOffset = lineFirst;
        *endOffset = lineLast;
        return;
    }
    // With the break put back, an offset at the line's end has a unit to be in: offset 2 of
    // "ab\ncd" gives 2 to 3.
    const QString line = outputText().textBetween(lineStart, lineEnd) + QLatin1Char('\n');
    QTextBoundaryFinder finder(boundaryType == QAccessible::CharBoundary ? QTextBoundaryFinder::Grapheme : QTextBoundaryFinder::Word, line);
    finder.setPosition(offset - lineFirst);
    const int at = finder.position();
    // An offset on a boundary starts its unit, another goes back to the boundary before: in "ab
    // cd", offsets 3 and 4 both give the word 3 to 5.
    int start = finder.isAtBoundary() ? at : finder.toPreviousBoundary();
    finder.setPosition(at);
    int end = finder.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0)
        end = static_cast<int>(line.size());
    *startOffset = lineFirst + start;
    *endOffset = std::min(count, lineFirst + end);
}

QString OutputViewAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const
{
    unitAt(offset, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString OutputViewAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const
{
    int start = 0;
    int end = 0;
    unitAt(offset, boundaryType, &start, &end);
    if (start <= 0) {
        *startOffset = *endOffset = 0;
        return {};
    }
    // The offset just before this unit's start lies in the unit before: by lines, offset 4 of
    // "ab\ncd" has its start at 3, and offset 2 gives 0 to 3.
    unitAt(start - 1, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString OutputViewAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const
{
    int start = 0;
    int end = 0;
    unitAt(offset, boundaryType, &start, &end);
    // Ends are exclusive, so end is also the next unit's first offset. At the text's end there is
    // none, and the empty range sits there.
    if (end >= characterCount()) {
        *startOffset = *endOffset = characterCount();
        return {};
    }
    unitAt(end, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QRect OutputViewAccessible::characterRect(int offset) const
{
    const QRect cell = view()->cellRect(outputText().offsetFromUtf16(offset));
    // Cells are measured in the viewport, while accessibility works in screen coordinates;
    // offsetAtPoint maps the other way.
    return QRect(view()->viewport()->mapToGlobal(cell.topLeft()), cell.size());
}

int OutputViewAccessible::offsetAtPoint(const QPoint& point) const
{
    return clampToInt(outputText().utf16FromOffset(view()->offsetAt(view()->viewport()->mapFromGlobal(point))));
}

void OutputViewAccessible::scrollToSubstring(int startIndex, int)
{
    view()->scrollToOffset(outputText().offsetFromUtf16(startIndex));
}

QString OutputViewAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = offset;
    return {};
}

} // namespace platform::qt
