#pragma once

// What an OutputView paints beside and across its text without it being any part of it: the
// gutter at its left with each line's arrival time (View > Show Timestamps), and the dividers
// where a server run begins. Neither is in the text, its selection, Copy, Save or what
// assistive technologies read.

#include "platform/qt/OutputView.h"

#include <QWidget>

#include <vector>

class QPainter;

namespace platform::qt {

// A line's arrival time as the gutter shows it: local time to the millisecond, "18:03:07.123".
// Any thread.
QString arrivalTimeText(qint64 msecsSinceEpoch);

// The gutter, in the view's left margin beside its viewport: it follows the viewport's height
// and the lines the view shows, and shows a time on each line that holds anything. Main thread
// only.
class OutputGutter final : public QWidget {
public:
    explicit OutputGutter(OutputView* view);

    // Its width for the view's font: the longest time and a margin each side.
    int widthForFont() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    OutputView* m_view;
};

// A divider on the lines on screen (OutputView::linesOnScreen): the view's line it shows on
// (above it, or through it when the line has nothing on it) and that line's y in the viewport.
// Main thread only.
struct DividerOnScreen {
    qint64 line = 0;
    qint64 y = 0;
    bool onEmptyLine = false;
    QString label;
};
std::vector<DividerOnScreen> dividersOnScreen(const OutputView& view, const std::vector<OutputView::LineOnScreen>& lines);

// Paints the dividers that begin on the lines on screen across `area` (in the painter's
// coordinates, which are the viewport's shifted by area's left): with their labels in the
// viewport, as a rule alone in the gutter. Main thread only.
void paintDividers(QPainter& painter, const OutputView& view, const std::vector<OutputView::LineOnScreen>& lines, QRect area, bool withLabels);

} // namespace platform::qt
