#pragma once

// What assistive technologies see of an OutputView: a read-only, multi-line text whose
// offsets count UTF-16 units, as Qt's own text views report theirs. The text is the one shown:
// the one kept without its escape sequences, bidi controls included, handed over in the order
// written; only what the view paints shows them as markers.

#include <QAccessibleWidget>

namespace platform::qt {

class OutputText;
class OutputView;

// Registers the interface for every OutputView; safe to call more than once. Main thread only.
void installOutputViewAccessibility();

class OutputViewAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit OutputViewAccessible(OutputView* view);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QString text(QAccessible::Text type) const override;
    QAccessible::State state() const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    OutputView* view() const;
    // What offsets count in: the view's text.
    const OutputText& outputText() const;
    // The boundaries of the unit that holds a UTF-16 offset.
    void unitAt(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset, int* endOffset) const;
};

} // namespace platform::qt
