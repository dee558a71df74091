#include "platform/qt/OutputGutter.h"

#include "platform/qt/OutputView.h"

#include <QDateTime>
#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <limits>

namespace platform::qt {

namespace {

// As the view's own margin, so that a time sits as far from the edge as the text does.
constexpr int kMargin = 4;

int clampToInt(qint64 value)
{
    return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::max() / 2));
}

// Between the view's text colour and its base: there, but quieter than the server's text.
QColor quiet(const QPalette& colours, qreal share)
{
    const QColor a = colours.color(QPalette::Base);
    const QColor b = colours.color(QPalette::Text);
    const auto mix = [share](int x, int y) { return static_cast<int>(x + (y - x) * share); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

} // namespace

QString arrivalTimeText(qint64 msecsSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toString(QStringLiteral("HH:mm:ss.zzz"));
}

OutputGutter::OutputGutter(OutputView* view)
    : QWidget(view)
    , m_view(view)
{
    setObjectName(QStringLiteral("timestampGutter"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The text's cursor over the text only.
    setCursor(Qt::ArrowCursor);
    view->viewport()->installEventFilter(this);
    place();
}

int OutputGutter::widthForFont() const
{
    const QFontMetrics metrics(m_view->font());
    return metrics.horizontalAdvance(QStringLiteral("88:88:88.888")) + 3 * kMargin;
}

bool OutputGutter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        place();
    return QWidget::eventFilter(watched, event);
}

void OutputGutter::place()
{
    const QRect area = m_view->viewport()->geometry();
    const int width = widthForFont();
    setGeometry(area.left() - width, area.top(), width, area.height());
}

void OutputGutter::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPalette& colours = m_view->palette();
    painter.fillRect(rect(), quiet(colours, 0.06));
    painter.setPen(quiet(colours, 0.25));
    painter.drawLine(width() - 1, 0, width() - 1, height());
    painter.setFont(m_view->font());
    painter.setPen(quiet(colours, 0.6));
    const QFontMetrics metrics(m_view->font());
    const OutputText& text = m_view->marksText();
    // Lines of one append share their time: it is formatted once for them.
    qint64 shownTime = -1;
    QString shown;
    const std::vector<OutputView::LineOnScreen> lines = m_view->linesOnScreen();
    for (const OutputView::LineOnScreen& line : lines) {
        const qint64 source = m_view->marksLine(line.line);
        const qint64 time = source < 0 ? -1 : text.arrivalOfLine(source);
        if (time < 0)
            continue;
        if (time != shownTime)
            shown = arrivalTimeText(shownTime = time);
        painter.drawText(kMargin, clampToInt(line.y + metrics.ascent()), shown);
    }
    paintDividers(painter, *m_view, lines, rect(), false);
}

std::vector<DividerOnScreen> dividersOnScreen(const OutputView& view, const std::vector<OutputView::LineOnScreen>& lines)
{
    std::vector<DividerOnScreen> shown;
    const OutputText& text = view.marksText();
    const std::vector<OutputMarks::Divider>& dividers = text.marks().dividers();
    if (dividers.empty())
        return shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A divider shows on the first line shown that starts where it is or after it: the last
        // one between the line shown before and this one's start.
        const qint64 line = view.marksLine(lines[i].line);
        if (line < 0)
            continue;
        const qint64 previous = i > 0 ? view.marksLine(lines[i - 1].line) : lines[i].line > 0 ? view.marksLine(lines[i].line - 1) : -1;
        const qint64 before = previous >= 0 ? text.lineStart(previous) : -1;
        const auto after = std::upper_bound(dividers.begin(), dividers.end(), text.lineStart(line),
            [](qint64 offset, const OutputMarks::Divider& divider) { return offset < divider.offset; });
        if (after == dividers.begin() || std::prev(after)->offset <= before)
            continue;
        shown.push_back({ lines[i].line, lines[i].y, view.text().lineStart(lines[i].line) == view.text().lineEnd(lines[i].line), std::prev(after)->label });
    }
    return shown;
}

void paintDividers(QPainter& painter, const OutputView& view, const std::vector<OutputView::LineOnScreen>& lines, QRect area, bool withLabels)
{
    const std::vector<DividerOnScreen> dividers = dividersOnScreen(view, lines);
    if (dividers.empty())
        return;
    const QFontMetrics metrics(view.font());
    const int lineHeight = std::max(1, metrics.lineSpacing());
    const int cell = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    const QPalette& colours = view.palette();
    painter.save();
    painter.setFont(view.font());
    painter.setPen(quiet(colours, 0.45));
    for (const DividerOnScreen& divider : dividers) {
        const int y = clampToInt(divider.y);
        // On a line with nothing on it (the line feed before a run's first output), the rule
        // runs through it with the label; over text, along its top with the label at the right.
        if (divider.onEmptyLine) {
            const int middle = y + lineHeight / 2;
            if (!withLabels) {
                painter.drawLine(area.left(), middle, area.right(), middle);
                continue;
            }
            const int labelLeft = area.left() + kMargin + 3 * cell;
            painter.drawLine(area.left(), middle, labelLeft - cell, middle);
            painter.drawText(labelLeft, y + metrics.ascent(), divider.label);
            painter.drawLine(labelLeft + metrics.horizontalAdvance(divider.label) + cell, middle, area.right(), middle);
            continue;
        }
        painter.drawLine(area.left(), y, area.right(), y);
        if (!withLabels)
            continue;
        const int labelWidth = metrics.horizontalAdvance(divider.label) + 2 * cell;
        const QRect box(area.right() - labelWidth - kMargin, y + 1, labelWidth, lineHeight - 1);
        painter.fillRect(box, colours.color(QPalette::Base));
        painter.drawText(box, Qt::AlignCenter, divider.label);
    }
    painter.restore();
}

} // namespace platform::qt
