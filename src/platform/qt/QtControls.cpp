#include "platform/qt/QtControls.h"

#include "platform/NotificationCenter.h"
#include "platform/qt/LauncherMainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace platform::qt {

namespace {

constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Stateful, so that a character split between two appends is decoded whole; a leading byte
// order mark is text like any other.
QStringDecoder makeDecoder()
{
    return QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
}

} // namespace

// --- QtTextView

QtTextView::QtTextView(QPlainTextEdit* edit)
    : m_edit(edit)
    , m_decoder(makeDecoder())
{
}

std::string QtTextView::string() const
{
    if (!m_edit)
        return {};
    // The raw text, not toPlainText(), which also turns no-break spaces into blanks.
    QString text = m_edit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text.toStdString();
}

void QtTextView::setString(std::string_view text)
{
    if (!m_edit)
        return;
    m_decoder = makeDecoder();
    const QString decoded = m_decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    m_endsWithCarriageReturn = decoded.endsWith(u'\r');
    m_edit->setPlainText(decoded);
}

void QtTextView::appendString(std::string_view text)
{
    if (!m_edit)
        return;
    QString added = m_decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (added.isEmpty())
        return;
    if (m_endsWithCarriageReturn && added.front() == u'\n')
        added.remove(0, 1);
    m_endsWithCarriageReturn = added.endsWith(u'\r');
    if (added.isEmpty())
        return;
    // A cursor of our own: appendPlainText() would start a paragraph, and the view's cursor
    // holds the user's selection.
    QTextCursor cursor(m_edit->document());
    cursor.movePosition(QTextCursor::End);
    // Plain numbers: the document moves every cursor, copies included, as text goes in.
    const QTextCursor selection = m_edit->textCursor();
    const int anchor = selection.anchor();
    const int position = selection.position();
    const bool selectionGrows = anchor != position && std::max(anchor, position) == cursor.position();
    cursor.insertText(added);
    // Text inserted where a selection ends extends it.
    if (selectionGrows)
        restoreSelection(anchor, position);
}

void QtTextView::restoreSelection(int anchor, int position)
{
    // Puts the selection back without moving the view.
    QScrollBar* vertical = m_edit->verticalScrollBar();
    QScrollBar* horizontal = m_edit->horizontalScrollBar();
    const int top = vertical->value();
    const int left = horizontal->value();
    QTextCursor restored(m_edit->document());
    restored.setPosition(anchor);
    restored.setPosition(position, QTextCursor::KeepAnchor);
    m_edit->setTextCursor(restored);
    vertical->setValue(top);
    horizontal->setValue(left);
}

std::size_t QtTextView::length() const
{
    if (!m_edit)
        return 0;
    // The count includes the separator after the last block, which the text does not have.
    return static_cast<std::size_t>(std::max(0, m_edit->document()->characterCount() - 1));
}

void QtTextView::scrollRangeToVisible(Range range)
{
    if (!m_edit)
        return;
    const std::size_t textLength = length();
    if (range.location + range.length >= textLength) {
        QScrollBar* bar = m_edit->verticalScrollBar();
        bar->setValue(bar->maximum());
        return;
    }
    // The view scrolls only to its own cursor: move it there, then give the user's selection
    // back where the view now stands.
    const QTextCursor selection = m_edit->textCursor();
    const int anchor = selection.anchor();
    const int position = selection.position();
    QTextCursor target(m_edit->document());
    target.setPosition(static_cast<int>(range.location));
    m_edit->setTextCursor(target);
    m_edit->ensureCursorVisible();
    restoreSelection(anchor, position);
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

QPlainTextEdit* QtTextView::widget() const
{
    return m_edit;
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
