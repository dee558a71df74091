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
#include <QThread>

#include <algorithm>

namespace platform::qt {

namespace {

constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";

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
    const QByteArrayView text = m_view->utf8();
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

void QtTextView::setString(std::string_view text)
{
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

std::size_t QtTextView::length() const
{
    return m_view ? static_cast<std::size_t>(m_view->size()) : 0;
}

void QtTextView::scrollRangeToVisible(Range range)
{
    if (!m_view)
        return;
    if (range.location + range.length >= length()) {
        if (m_view->isFollowing())
            m_view->scrollToEnd();
        return;
    }
    m_view->scrollToOffset(static_cast<qint64>(range.location));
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
    if (!delegate)
        return true;
    if (!delegate->windowShouldClose(*this))
        return false;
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
