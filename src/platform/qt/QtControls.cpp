/*
 * Puts Qt widgets behind the platform's own control classes, so that callers work with UTF-8
 * strings, URLs and delegates instead of Qt types. The wrappers pass calls on to a widget they are
 * given and cope with having none: changes then do nothing, and queries have a fallback answer. A
 * text pane takes its view out of the tab bar when built, and showPane puts it back. A window
 * wrapper hooks its window's close request and answers it through the delegate.
 */
#include "platform/qt/QtControls.h"

#include "platform/Check.h"
#include "platform/NotificationCenter.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputView.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>

#include <algorithm>

namespace platform::qt {

namespace {

constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";

// A string_view need not end in a null byte, so the length goes along.
QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// --- QtTextView

QtTextView::QtTextView(OutputView* view)
    : m_view(view)
{
}

std::string QtTextView::string() const
{
    if (!m_view)
        return {};
    // This only refers to the view's bytes; the copy lets the caller keep them through later
    // changes.
    const QByteArrayView text = m_view->utf8();
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

void QtTextView::setString(std::string_view text)
{
    // Tested before the view is, so the thread rule holds even without one. The application object
    // has to exist by now.
    PIMLO_CHECK(QThread::currentThread() == QCoreApplication::instance()->thread(), "text views are changed on the main thread only");
    if (m_view)
        m_view->setUtf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

void QtTextView::appendString(std::string_view text)
{
    PIMLO_CHECK(QThread::currentThread() == QCoreApplication::instance()->thread(), "text views are changed on the main thread only");
    if (m_view)
        m_view->appendUtf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

std::shared_ptr<TextPreparer> QtTextView::makePreparer() const
{
    // A preparer carries the escape state from one text to the next, so each call makes a new one:
    // a stream needs its own, fed in order.
    return std::make_shared<AppendPreparer>();
}

void QtTextView::appendPrepared(std::string_view text, const PreparedText* prepared)
{
    PIMLO_CHECK(QThread::currentThread() == QCoreApplication::instance()->thread(), "text views are changed on the main thread only");
    // The cast gives null for no preparation or one of another type, and the view then reads the
    // bytes itself. A preparation has to be of this very text, as its offsets count from the first
    // byte.
    if (m_view)
        m_view->appendUtf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), dynamic_cast<const PreparedAppend*>(prepared));
}

std::size_t QtTextView::length() const
{
    return m_view ? static_cast<std::size_t>(m_view->size()) : 0;
}

void QtTextView::scrollRangeToVisible(Range range)
{
    if (!m_view)
        return;
    // A range that reaches the end moves the view only if it is following. With a length of 100,
    // range 90+10 goes this way, while 40+10 scrolls to offset 40 either way.
    if (range.location + range.length >= length()) {
        if (m_view->isFollowing())
            m_view->scrollToEnd();
        return;
    }
    m_view->scrollToOffset(static_cast<qint64>(range.location));
}

void QtTextView::addDivider(std::string_view label)
{
    PIMLO_CHECK(QThread::currentThread() == QCoreApplication::instance()->thread(), "text views are changed on the main thread only");
    if (m_view)
        m_view->addDivider(QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
}

// --- QtTextPane

QtTextPane::QtTextPane(OutputView* view)
    : m_text(view)
    , m_view(view)
{
    // A tab widget's page sits in its stacked widget.
    QWidget* stack = view ? view->parentWidget() : nullptr;
    m_tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    if (!m_tabs)
        return;
    // Place and title have to be read before removeTab drops them; showPane needs both.
    m_tabIndex = m_tabs->indexOf(view);
    if (m_tabIndex < 0)
        return;
    m_title = m_tabs->tabText(m_tabIndex);
    // NB: the page stays a child of the stacked widget, hidden, so it keeps its name and place.
    m_tabs->removeTab(m_tabIndex);
}

void QtTextPane::setTitle(std::string_view title)
{
    // Kept even while the pane has no tab: showPane gives it to the new one.
    m_title = fromUtf8(title);
    if (m_tabs && m_view && m_tabs->indexOf(m_view) >= 0)
        m_tabs->setTabText(m_tabs->indexOf(m_view), m_title);
}

std::string QtTextPane::title() const
{
    return m_title.toStdString();
}

void QtTextPane::showPane()
{
    if (!m_tabs || !m_view || m_tabs->indexOf(m_view) >= 0)
        return;
    // Fewer tabs may be left than when the place was noted: with place 3 and one tab, the pane
    // goes in at 1, the end.
    m_tabs->insertTab(std::min(m_tabIndex, m_tabs->count()), m_view, m_title);
}

bool QtTextPane::isPaneShown() const
{
    return m_tabs && m_view && m_tabs->indexOf(m_view) >= 0;
}

void QtTextPane::bringToFront()
{
    showPane();
    if (m_tabs && m_view)
        m_tabs->setCurrentWidget(m_view);
}

bool QtTextPane::isInFront() const
{
    return isPaneShown() && m_tabs->currentWidget() == m_view;
}

OutputView* QtTextPane::widget() const
{
    return m_view;
}

QTabWidget* QtTextPane::tabWidget() const
{
    return m_tabs;
}

// --- QtTextField

QtTextField::QtTextField(QLineEdit* edit)
    : m_edit(edit)
{
}

void QtTextField::setStringValue(std::string_view text)
{
    if (m_edit)
        m_edit->setText(fromUtf8(text));
}

std::string QtTextField::stringValue() const
{
    if (!m_edit)
        return {};
    return m_edit->text().toStdString();
}

// --- QtPathCell

QtPathCell::QtPathCell(QLineEdit* display)
    : m_display(display)
{
}

void QtPathCell::setObjectValue(const URL& url)
{
    if (!m_display)
        return;
    // The URL is kept apart from the text shown, which for a file is only its path, so url() gives
    // back what was set.
    m_url = url;
    const QString shown = fromUtf8(url.isFileURL() ? url.path() : url.absoluteString());
    m_display->setText(shown);
    // The field may be too narrow for a deep folder.
    m_display->setToolTip(shown);
}

std::optional<URL> QtPathCell::url() const
{
    if (!m_display)
        return std::nullopt;
    return m_url;
}

// --- QtPathControl, QtMenuItem, QtButton

QtPathControl::QtPathControl(QWidget* frame)
    : m_frame(frame)
{
}

QtMenuItem::QtMenuItem(QAction* action)
    : m_action(action)
{
}

QtButton::QtButton(QAbstractButton* button)
    : m_button(button)
{
}

// --- QtWindow

QtWindow::QtWindow(LauncherMainWindow* window)
    : m_window(window)
{
    if (m_window)
        m_window->setCloseHandler([this] { return allowClose(); });
}

QtWindow::~QtWindow()
{
    // The handler holds this object's address, so it must not stay behind in a window that
    // outlives the wrapper.
    if (m_window)
        m_window->setCloseHandler({});
}

void QtWindow::center()
{
    if (!m_window)
        return;
    QScreen* screen = m_window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Centred as it will show: no larger than the screen.
    m_window->fitToScreen();
    // Read after fitToScreen, which may change the size. An 800x600 frame on an available area of
    // 1920x1040 at 0,0 goes to 560,220.
    QRect frame = m_window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    // move() places the frame, not the client area.
    m_window->move(frame.topLeft());
}

void QtWindow::setDelegate(std::weak_ptr<WindowDelegate> delegate)
{
    m_delegate = std::move(delegate);
}

QMainWindow* QtWindow::widget() const
{
    return m_window;
}

bool QtWindow::allowClose()
{
    // Qt sends no close event for a request made while one is being handled, so the delegate
    // is asked once per request.
    const std::shared_ptr<WindowDelegate> delegate = m_delegate.lock();
    // The window doesn't keep its delegate alive, and without one closing is allowed. The locked
    // pointer holds it through both calls below.
    if (!delegate)
        return true;
    if (!delegate->windowShouldClose(*this))
        return false;
    // Reached only once the delegate has agreed, so a refused request brings no such notice.
    delegate->windowWillClose(Notification { kWindowWillCloseNotification, this });
    return true;
}

// --- QtView

QtView::QtView(QWidget* content, std::weak_ptr<QtWindow> window)
    : m_content(content)
    , m_window(std::move(window))
{
}

std::shared_ptr<Window> QtView::window() const
{
    const std::shared_ptr<QtWindow> window = m_window.lock();
    // The content may have been moved elsewhere since: it counts as in this window only while that
    // is its top-level widget.
    if (!m_content || !window || !window->widget() || m_content->window() != window->widget())
        return nullptr;
    return window;
}

// --- Accessors

OutputView* QtTextView::widget() const
{
    return m_view;
}

QLineEdit* QtTextField::widget() const
{
    return m_edit;
}

QLineEdit* QtPathCell::widget() const
{
    return m_display;
}

QWidget* QtPathControl::widget() const
{
    return m_frame;
}

void QtMenuItem::setEnabled(bool enabled)
{
    if (m_action)
        m_action->setEnabled(enabled);
}

bool QtMenuItem::isEnabled() const
{
    return m_action && m_action->isEnabled();
}

void QtMenuItem::setChecked(bool checked)
{
    if (m_action)
        m_action->setChecked(checked);
}

bool QtMenuItem::isChecked() const
{
    return m_action && m_action->isChecked();
}

void QtMenuItem::setTitle(std::string_view title)
{
    // An ampersand in the title marks a mnemonic in Qt, and title() returns it as part of the
    // text.
    if (m_action)
        m_action->setText(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
}

std::string QtMenuItem::title() const
{
    return m_action ? m_action->text().toStdString() : std::string();
}

void QtMenuItem::setHidden(bool hidden)
{
    if (m_action)
        m_action->setVisible(!hidden);
}

bool QtMenuItem::isHidden() const
{
    // Without an action the item counts as hidden, just as it counts as disabled and unchecked.
    return !m_action || !m_action->isVisible();
}

QAction* QtMenuItem::action() const
{
    return m_action;
}

QAbstractButton* QtButton::widget() const
{
    return m_button;
}

QWidget* QtView::widget() const
{
    return m_content;
}

} // namespace platform::qt
