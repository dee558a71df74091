/*
 * Narrows an output view to the lines that hold a text, a level, or both, by laying a second view
 * over it and filling that one a little per turn of the event loop. A change of text, case or
 * level leads to restart, which either begins a fresh line filter and covers the output, or
 * uncovers it when nothing is left to filter by. From there readTurn feeds passed lines to the
 * covering view and rearms the timer while text remains; an append to the output starts that timer
 * again. The pending timer doubles as the sign that reading goes on, and uncover needs the old
 * filter still in place to find its way back.
 */
#include "platform/qt/OutputFilter.h"

#include "platform/qt/OutputView.h"

#include <QAccessible>
#include <QAction>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace platform::qt {

OutputFilter::OutputFilter(OutputView* view, QBoxLayout* layout, QWidget* before, QAction* filterAction, QAction* levelsAction, QObject* parent)
    : QObject(parent)
    , m_view(view)
    , m_levelsAction(levelsAction)
{
    // The layout knows just its direct items, so this climbs from the given widget to the ancestor
    // the layout holds. With no such ancestor the holder ends as null and the bar goes in at index
    // 0.
    QWidget* holder = before;
    while (holder && layout->indexOf(holder) < 0)
        holder = holder->parentWidget();
    // The bar belongs to the layout's parent widget, not to this object, so it can be destroyed
    // first; the guarded pointers then read null, which is why the methods below test them.
    m_bar = new QWidget(layout->parentWidget());
    m_bar->setObjectName(QStringLiteral("filterBar"));
    m_bar->setAccessibleName(tr("Filter output"));
    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(0, 0, 0, 0);
    // Access keys that no other control of the window, nor a menu, has.
    auto* label = new QLabel(tr("F&ilter:"), m_bar);
    m_field = new QLineEdit(m_bar);
    m_field->setObjectName(QStringLiteral("filterField"));
    m_field->setAccessibleName(tr("Filter"));
    m_field->setPlaceholderText(tr("Show only the lines that hold this text"));
    label->setBuddy(m_field);
    m_matchCase = new QPushButton(tr("Match C&ase"), m_bar);
    m_matchCase->setObjectName(QStringLiteral("filterMatchCaseButton"));
    m_matchCase->setAccessibleName(tr("Filter matches case"));
    m_matchCase->setCheckable(true);
    // Reached by Tab but not by a click, so a click on it leaves the keyboard in the field.
    m_matchCase->setFocusPolicy(Qt::TabFocus);
    m_status = new QLabel(m_bar);
    m_status->setObjectName(QStringLiteral("filterStatus"));
    m_status->setTextFormat(Qt::PlainText);
    // Room for a ten-digit count is kept from the start, so the field beside it does not change
    // width as the count grows.
    m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(tr("%1 lines…").arg(QStringLiteral("8,888,888,888"))));
    auto* close = new QToolButton(m_bar);
    close->setObjectName(QStringLiteral("filterCloseButton"));
    close->setText(tr("Close"));
    close->setAccessibleName(tr("Close the filter"));
    close->setToolTip(tr("Show every line again (Esc)"));
    close->setFocusPolicy(Qt::TabFocus);
    row->addWidget(label);
    row->addWidget(m_field, 1);
    row->addWidget(m_matchCase);
    row->addWidget(m_status);
    row->addWidget(close);
    layout->insertWidget(holder ? layout->indexOf(holder) : 0, m_bar);
    m_bar->hide();
    updateStatus();

    // Escape acts while the keyboard is within the bar; elsewhere in the window the key keeps its
    // other uses.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_bar, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &OutputFilter::closeBar);
    connect(close, &QToolButton::clicked, this, &OutputFilter::closeBar);
    connect(m_field, &QLineEdit::textChanged, this, &OutputFilter::restart);
    connect(m_matchCase, &QPushButton::toggled, this, &OutputFilter::restart);
    if (filterAction) {
        filterAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
        connect(filterAction, &QAction::triggered, this, &OutputFilter::showBar);
    }
    if (m_levelsAction) {
        m_levelsAction->setCheckable(true);
        m_levelsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
        connect(m_levelsAction, &QAction::toggled, this, &OutputFilter::setLevelsOnly);
    }

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &OutputFilter::readTurn);
    // A timer already pending will read the new bytes too, so it is left alone.
    connect(m_view, &OutputView::appended, this, [this] {
        if (m_filter && !m_timer->isActive())
            m_timer->start();
    });
    // Clear Output, or a whole new text: the lines passed so far are no longer there.
    connect(m_view, &OutputView::cleared, this, [this] {
        if (m_filter)
            restart();
    });
    // The covering view is a child of the output view and in no layout, so its size has to follow
    // through this event filter.
    m_view->installEventFilter(this);
}

OutputFilter::~OutputFilter() = default;

void OutputFilter::showBar()
{
    if (!m_bar)
        return;
    if (!m_field->isClearButtonEnabled())
        m_field->setClearButtonEnabled(true);
    m_bar->show();
    m_field->selectAll();
    m_field->setFocus(Qt::ShortcutFocusReason);
}

void OutputFilter::closeBar()
{
    // The keyboard goes back to the output before the field hides, which would pass it on to
    // the next control in the chain.
    if (m_bar && m_bar->isVisible() && m_view)
        m_view->setFocus(Qt::OtherFocusReason);
    if (m_bar)
        m_bar->hide();
    // Clearing a field that held text emits textChanged, and so runs restart. With levels still
    // on, that begins a filter by level alone instead of uncovering the output.
    if (m_field)
        m_field->clear();
}

QString OutputFilter::filterText() const
{
    return m_field ? m_field->text() : QString();
}

void OutputFilter::setFilterText(const QString& text)
{
    if (m_field)
        m_field->setText(text);
}

bool OutputFilter::matchesCase() const
{
    return m_matchCase && m_matchCase->isChecked();
}

void OutputFilter::setMatchesCase(bool matchCase)
{
    if (m_matchCase)
        m_matchCase->setChecked(matchCase);
}

// Called directly and by the action's toggled signal. Setting the action re-enters this method
// with the same value: the inner call stores it and restarts, and the outer one then finds it
// equal and returns, so the filter restarts once.
void OutputFilter::setLevelsOnly(bool on)
{
    if (m_levelsAction && m_levelsAction->isChecked() != on)
        m_levelsAction->setChecked(on);
    if (m_levelsOnly == on)
        return;
    m_levelsOnly = on;
    restart();
}

bool OutputFilter::isReading() const
{
    return m_filter && m_timer->isActive();
}

void OutputFilter::restart()
{
    if (!m_view)
        return;
    const QByteArray needle = filterText().toUtf8();
    if (needle.isEmpty() && !m_levelsOnly) {
        m_timer->stop();
        // Before the reset: uncover asks the filter which source line stood at the top.
        uncover();
        m_filter.reset();
        updateStatus();
        emit progressed();
        return;
    }
    m_filter.emplace(needle, matchesCase(), m_levelsOnly ? OutputLineFilter::Levels::ErrorsAndWarnings : OutputLineFilter::Levels::Any);
    cover();
    // A covering view kept from the previous filter still holds that one's lines, whose numbers
    // mean nothing to the new filter.
    m_shown->clear();
    readTurn();
}

void OutputFilter::cover()
{
    if (m_shown)
        return;
    // Asked before the proxy is set, since a widget with a focus proxy answers hasFocus for the
    // proxy.
    const bool hadFocus = m_view->hasFocus();
    m_shown = new OutputView(m_view);
    m_shown->setObjectName(QStringLiteral("filteredOutput"));
    m_shown->setAccessibleName(tr("Filtered server output"));
    m_shown->setAccessibleDescription(tr("The lines of the server's output that the filter shows"));
    m_shown->setFont(m_view->font());
    m_shown->setWrapLongLines(m_view->wrapLongLines());
    m_shown->setFollowOutput(m_view->followOutput());
    connect(m_view, &OutputView::wrapLongLinesChanged, m_shown, &OutputView::setWrapLongLines);
    // NB: through this object, whose filter is a new one at each restart.
    m_shown->setLineSource({
        &m_view->text(),
        [this](qint64 line) { return m_filter && line >= 0 && line < m_filter->lineCount() ? m_filter->sourceLine(line) : qint64(-1); },
        [this](qint64 line) { return m_filter ? m_filter->shownLineFrom(line) : qint64(0); },
    });
    // Each line's own time, as the output view shows them.
    m_shown->setShowTimestamps(m_view->showTimestamps());
    connect(m_view, &OutputView::showTimestampsChanged, m_shown, &OutputView::setShowTimestamps);
    m_shown->setGeometry(m_view->rect());
    m_shown->show();
    m_shown->raise();
    // Whatever gives the output view the keyboard gives it to what shows in its place.
    m_view->setFocusProxy(m_shown);
    tellCovered();
    if (hadFocus)
        m_shown->setFocus(Qt::OtherFocusReason);
    emit shownViewChanged(m_shown);
}

void OutputFilter::uncover()
{
    if (!m_shown)
        return;
    // Back at the line that was at the top, or at the end if the filtered view followed it.
    if (m_filter && !m_shown->isFollowing()) {
        const qint64 top = m_shown->verticalScrollBar()->value();
        if (top < m_filter->lineCount()) {
            const qint64 line = m_filter->sourceLine(top);
            m_view->verticalScrollBar()->setValue(static_cast<int>(std::min<qint64>(line, m_view->verticalScrollBar()->maximum())));
        }
    } else if (m_view->followOutput()) {
        m_view->scrollToEnd();
    }
    // Follow Output set while it filtered holds for the whole output too.
    m_view->setFollowOutput(m_shown->followOutput());
    const bool hadFocus = m_shown->hasFocus();
    m_view->setFocusProxy(nullptr);
    // The guarded pointer turns null with the delete, so the next cover builds a new view; the
    // connections made to the old one go with it.
    delete m_shown.data();
    tellCovered();
    if (hadFocus)
        m_view->setFocus(Qt::OtherFocusReason);
    emit shownViewChanged(nullptr);
}

void OutputFilter::tellCovered()
{
    // The output view's accessible state says whether it is covered: screen readers hear it.
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    // The event names the state bits that changed, not their new values, so the same one serves
    // covering and uncovering.
    changed.invisible = true;
    QAccessibleStateChangeEvent event(m_view, changed);
    QAccessible::updateAccessibility(&event);
}

void OutputFilter::readTurn()
{
    if (!m_filter || !m_shown || !m_view)
        return;
    QElapsedTimer turn;
    turn.start();
    QByteArray passed;
    bool done = false;
    const bool first = m_shown->size() == 0;
    // At least one slice is read per turn. With slices of 1.5 ms, the third ends past the 4 ms
    // limit and the turn stops there. While the view is still empty, the first slice that yields a
    // line ends the turn at once, so that line shows without delay.
    do
        done = m_filter->more(m_view->text(), kSliceBytes, passed);
    while (!done && turn.elapsed() < kTurnMilliseconds && !(first && !passed.isEmpty()));
    if (!passed.isEmpty())
        m_shown->appendUtf8(passed);
    // Before the status is updated, which adds its ellipsis if the timer is pending.
    if (!done)
        m_timer->start();
    updateStatus();
    emit progressed();
}

void OutputFilter::updateStatus()
{
    if (!m_status)
        return;
    QString text;
    if (m_filter)
        text = (m_filter->lineCount() == 1 ? tr("1 line") : tr("%L1 lines").arg(m_filter->lineCount())) + (isReading() ? QStringLiteral("…") : QString());
    m_status->setText(text);
    m_status->setAccessibleName(text.isEmpty() ? tr("Filter result") : text);
}

bool OutputFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view && event->type() == QEvent::Resize && m_shown)
        m_shown->setGeometry(m_view->rect());
    return QObject::eventFilter(watched, event);
}

} // namespace platform::qt
