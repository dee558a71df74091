#include "platform/qt/QtStatusLine.h"

#include "platform/qt/QtServerStatus.h"

#include <QAccessible>
#include <QEvent>
#include <QFocusEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QStatusBar>
#include <QStyle>

namespace platform::qt {

namespace {

constexpr const char* kLinkName = "serverAddressLink";
constexpr const char* kIconName = "serverStateIcon";

// The text colour of a failed server's status: a red that keeps its contrast on the window's
// own background, light or dark.
QColor errorColour(const QPalette& palette)
{
    const bool darkBackground = palette.color(QPalette::Window).lightnessF() < 0.5;
    return darkBackground ? QColor(0xff, 0x8a, 0x80) : QColor(0xb0, 0x00, 0x20);
}

// A failed server's status in the error colour, else in the window's own; again whenever the
// palette changes (a switch between light and dark), since the red depends on the background.
void applyStateColour(QLabel* label)
{
    const bool failed = label->property("serverState").toString() == QLatin1String("Failed");
    if (!failed) {
        if (label->testAttribute(Qt::WA_SetPalette))
            label->setPalette(QPalette());
        return;
    }
    QPalette palette = label->palette();
    const QColor wanted = errorColour(palette);
    // NB: setting the palette sends another PaletteChange; the colour is then already right.
    if (palette.color(QPalette::WindowText) != wanted || !label->testAttribute(Qt::WA_SetPalette)) {
        palette.setColor(QPalette::WindowText, wanted);
        label->setPalette(palette);
    }
}

class StateColourKeeper final : public QObject {
public:
    explicit StateColourKeeper(QLabel* label)
        : QObject(label)
    {
        label->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::PaletteChange)
            applyStateColour(static_cast<QLabel*>(watched));
        return false;
    }
};

// The running server's address: a Tab onto it takes the keyboard to its link at once, so the
// style draws its focus indicator round the link and Return opens it. A plain QLabel waits for
// a second Tab, showing no sign of the focus meanwhile.
class AddressLink final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void focusInEvent(QFocusEvent* event) override
    {
        QLabel::focusInEvent(event);
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }
};

} // namespace

QtStatusLine::QtStatusLine(QLabel* label)
    : m_label(label)
{
    if (QWidget* bar = label ? label->parentWidget() : nullptr) {
        m_link = bar->findChild<QLabel*>(QLatin1String(kLinkName));
        m_icon = bar->findChild<QLabel*>(QLatin1String(kIconName));
    }
}

QtStatusLine::~QtStatusLine()
{
    QObject::disconnect(m_following);
}

QLabel* QtStatusLine::addressLink(QMainWindow* window)
{
    return window->statusBar()->findChild<QLabel*>(QLatin1String(kLinkName));
}

QLabel* QtStatusLine::addLabel(QMainWindow* window)
{
    auto* label = new QLabel(window);
    label->setObjectName(QStringLiteral("statusLine"));
    label->setProperty("outlet", QStringLiteral("StatusLine"));
    // The server decides what it writes into a failure message; it is never markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAccessibleName(QStringLiteral("Server status"));
    new StateColourKeeper(label);
    // The icon of a failed server, before the text; hidden otherwise.
    auto* icon = new QLabel(window);
    icon->setObjectName(QLatin1String(kIconName));
    // Its picture is looked up in the icon theme when a server first fails, not at start-up.
    icon->setAccessibleName(QStringLiteral("Server failed"));
    icon->hide();
    window->statusBar()->addWidget(icon);
    // Stretch 1: a long failure message takes the bar's width, not the size grip's.
    window->statusBar()->addWidget(label, 1);
    // Our own markup around an address we made: the server's text never goes into it.
    auto* link = new AddressLink(window);
    link->setObjectName(QLatin1String(kLinkName));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setOpenExternalLinks(false);
    link->setAccessibleName(QStringLiteral("Server address"));
    link->setToolTip(QStringLiteral("Open in the browser"));
    link->hide();
    window->statusBar()->addPermanentWidget(link);
    window->statusBar()->setSizeGripEnabled(true);
    return label;
}

void QtStatusLine::setStatusText(std::string_view text)
{
    if (!m_label)
        return;
    const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    m_label->setText(shown);
    // A screen reader reads the name and description; the text is what changed.
    m_label->setAccessibleDescription(shown);
    m_label->setToolTip(shown);
    QAccessibleEvent event(m_label.data(), QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

std::string QtStatusLine::statusText() const
{
    if (!m_label)
        return {};
    return m_label->text().toStdString();
}

void QtStatusLine::setServerState(ServerState state, std::string_view address)
{
    m_state = state;
    m_address = address;
    if (!m_label)
        return;
    const QString shownAddress = QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size()));
    const bool failed = state == ServerState::Failed;
    if (m_icon) {
        if (failed && m_icon->pixmap().isNull()) {
            QWidget* window = m_icon->window();
            const int side = window->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, window);
            m_icon->setPixmap(window->style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, window).pixmap(side, side));
        }
        m_icon->setVisible(failed);
    }
    if (m_link) {
        const bool showLink = state == ServerState::Running && !shownAddress.isEmpty();
        const QString escaped = shownAddress.toHtmlEscaped();
        m_link->setText(showLink ? QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped) : QString());
        m_link->setAccessibleDescription(showLink ? shownAddress : QString());
        m_link->setVisible(showLink);
    }
    m_label->setProperty("serverAddress", shownAddress);
    m_label->setProperty("serverState", ServerStatusObject::stateName(state));
    applyStateColour(m_label);
}

void QtStatusLine::follow(ServerStatusObject* status)
{
    QObject::disconnect(m_following);
    if (!status || !m_label)
        return;
    m_following = QObject::connect(status, &ServerStatusObject::stateChanged, m_label.data(), [this, status] {
        setServerState(status->serverState(), status->address().toStdString());
    });
}

QLabel* QtStatusLine::widget() const
{
    return m_label;
}

} // namespace platform::qt
