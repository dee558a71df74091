#include "platform/qt/QtLauncherWindow.h"

#include "platform/Trace.h"
#include "platform/qt/AutostartEntry.h"
#include "platform/qt/FirstPaint.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputCommands.h"
#include "platform/qt/OutputFilter.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtServerStatus.h"
#include "platform/qt/QtStatusLine.h"
#include "platform/qt/TrayIcon.h"

#include "ui_LauncherWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QtDebug>

#include <algorithm>
#include <string>

namespace platform::qt {

namespace {

constexpr const char* kOutletProperty = "outlet";
constexpr const char* kActionProperty = "action";

// How long a hidden start waits for the desktop to say whether it has a tray before it shows
// the window minimised: a desktop that answers does so within milliseconds, and a window that
// a silent tray host kept from view would leave the launcher unreachable.
constexpr int kHiddenStartTrayBound = 2000;

// An object without the property gives an invalid QVariant, whose string is empty, so the wiring
// loops read an empty result as "not marked".
QString propertyText(const QObject* object, const char* name)
{
    return object->property(name).toString();
}

// NB: as packaging/debian/copyright says, until the project chooses a licence.
QString copyrightText()
{
    return QObject::tr("Copyright © 2026 The PIMLO Launcher developers. All rights reserved.");
}

QString licenceText()
{
    return QObject::tr("No licence has been chosen yet. Until one is published, no permission is granted to copy, "
                       "modify or redistribute this software beyond what the law allows without a licence.");
}

// Help > About: the name, the version and the licence, as plain text.
void showAbout(QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("aboutDialog"));
    box->setWindowTitle(QObject::tr("About PIMLO Launcher"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QGuiApplication::applicationDisplayName());
    box->setInformativeText(QObject::tr("Version %1").arg(QStringLiteral(PIMLO_VERSION)) + QStringLiteral("\n\n")
                            + copyrightText() + QStringLiteral("\n\n") + licenceText());
    box->setIconPixmap(QGuiApplication::windowIcon().pixmap(64, 64));
    box->setStandardButtons(QMessageBox::Ok);
    // open() returns at once, so the box has to outlive this function; without this attribute each
    // closed box would stay as a hidden child until its parent is deleted.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Keeps the status line's text on the content's edge: the status bar puts its first item a
// few pixels from the window's edge, the content stands at its layout's margin.
class StatusLineAligner final : public QObject {
public:
    StatusLineAligner(QLabel* label, QWidget* content)
        : QObject(label)
        , m_label(label)
        , m_content(content)
    {
        label->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // The filter is installed on the label, so it is a change to the label's own geometry or
        // visibility that brings a new alignment. Returning false lets the label handle the event
        // as usual.
        if (watched == m_label && m_content && (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show))
            align();
        return false;
    }

private:
    // Label and content sit in different parents, so both rectangles are mapped to window
    // coordinates before they are compared. With the content's left edge at 12 and the label's at
    // 4, the left margin becomes 8; with the label at 15 the difference is -3 and the margin stays
    // at 0. Right to left, edges at 795 for the label and 787 for the content give a right margin
    // of 8.
    void align()
    {
        QWidget* window = m_label->window();
        const QLayout* layout = m_content->layout();
        if (!layout)
            return;
        const QRect content(m_content->mapTo(window, layout->contentsRect().topLeft()), layout->contentsRect().size());
        const QRect label(m_label->mapTo(window, QPoint(0, 0)), m_label->size());
        const QMargins margins = m_label->contentsMargins();
        // The leading edge: the left one, or the right one in a right-to-left layout.
        QMargins wanted = margins;
        if (m_label->layoutDirection() == Qt::RightToLeft)
            wanted.setRight(std::max(0, label.right() - content.right()));
        else
            wanted.setLeft(std::max(0, content.left() - label.left()));
        // New margins can lay the bar out again and lead back here. The wanted value comes from
        // the label's position, not from its present margins, so an unmoved label gives the same
        // figure and the round ends.
        if (wanted != margins)
            m_label->setContentsMargins(wanted);
    }

    // A plain pointer is enough here because the label is this object's parent and deletes it. The
    // content has no such tie and may go first, hence the QPointer below.
    QLabel* m_label;
    QPointer<QWidget> m_content;
};

} // namespace

QtLauncherWindow::QtLauncherWindow(std::shared_ptr<ViewController> controller)
    : m_controller(std::move(controller))
    , m_widget(new LauncherMainWindow)
    , m_ui(std::make_unique<Ui::LauncherWindow>())
{
    m_ui->setupUi(m_widget);
    // The keyboard starts on the output, not on the first control in the tab order, the port
    // field, where a stray key would edit the port.
    m_ui->outputText->setFocus(Qt::OtherFocusReason);
    // Find, Save Output, Follow Output, Wrap Long Lines and Show Timestamps are the view's own:
    // the window owns them. They act on the page in front, the output's or the errors'.
    auto* commands = new OutputCommands(m_ui->outputText, m_ui->contentLayout,
        { m_ui->findAction, m_ui->findNextAction, m_ui->findPreviousAction, m_ui->saveOutputAction, m_ui->followOutputAction,
          m_ui->wrapLongLinesAction, m_ui->showTimestampsAction },
        m_widget);
    // The output's filter of lines goes above the tabs; while it filters, Find, Follow and the
    // keyboard act on the lines it shows, and Save Output still writes the whole text.
    auto* filter = new OutputFilter(m_ui->outputText, m_ui->contentLayout, m_ui->outputTabs, m_ui->filterAction, m_ui->levelsOnlyAction, m_widget);
    const auto showFront = [commands, filter, ui = m_ui.get()] {
        auto* view = qobject_cast<OutputView*>(ui->outputTabs->currentWidget());
        if (!view)
            return;
        OutputView* shown = view == ui->outputText && filter->shownView() ? filter->shownView() : view;
        commands->setView(shown, view == ui->errorsText ? QStringLiteral("server-errors") : QStringLiteral("server-output"), view);
    };
    QObject::connect(m_ui->outputTabs, &QTabWidget::currentChanged, commands, showFront);
    QObject::connect(filter, &OutputFilter::shownViewChanged, commands, showFront);
    // The status bar has no place in a .ui file that uic fills; its label joins the outlets.
    QLabel* statusLabel = QtStatusLine::addLabel(m_widget);
    new StatusLineAligner(statusLabel, m_ui->contentView);
    // The address link sends what Server > Open in Browser sends.
    QObject::connect(QtStatusLine::addressLink(m_widget), &QLabel::linkActivated, m_ui->openServerAddressItem,
        [item = m_ui->openServerAddressItem] { item->trigger(); });
    // Server > Use Port N, where the user reads why the server failed: beside the status text,
    // shown and hidden with the item.
    auto* useFreePort = new QToolButton(m_widget->statusBar());
    useFreePort->setObjectName(QStringLiteral("useFreePortButton"));
    useFreePort->setDefaultAction(m_ui->useFreePortItem);
    useFreePort->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_widget->statusBar()->addPermanentWidget(useFreePort);
    QObject::connect(m_ui->useFreePortItem, &QAction::changed, useFreePort,
        [useFreePort, item = m_ui->useFreePortItem] { useFreePort->setVisible(item->isVisible()); });
    useFreePort->setVisible(m_ui->useFreePortItem->isVisible());
    QObject::connect(m_ui->aboutAction, &QAction::triggered, m_widget, [widget = m_widget.data()] { showAbout(widget); });
    // The server's state, which the controller sets and every view of it follows; an outlet
    // as the status line is.
    m_serverStatus = ServerStatusObject::add(m_widget);

    m_window = std::make_shared<QtWindow>(m_widget.data());
    m_view = std::make_shared<QtView>(m_widget->centralWidget(), m_window);

    connectOutlets();
    if (auto statusLine = std::dynamic_pointer_cast<QtStatusLine>(adapterFor(statusLabel)))
        statusLine->follow(m_serverStatus);
    connectActions(m_widget);
    // NB: the window and the server's start never wait for the tray: the tray icon comes
    // when the desktop answers, which a silent tray host may put off for ever. Nor does the
    // first frame: the session bus's connection and the desktop's files come after it.
    runAfterFirstFrame(m_widget, [this] {
        askForTray();
        // A tray host that starts after the launcher (a panel late at login). One that restarts
        // gets the icon from Qt's item itself, which registers again with each new watcher.
        TrayIcon::watchForSystemTray(m_widget, [this] { return !m_tray; }, [this] { askForTray(); });
        m_ui->startAtLoginAction->setChecked(AutostartEntry().isEnabled());
    });
    connectStartAtLogin();
    if (m_controller) {
        m_controller->setView(m_view);
        m_controller->viewDidLoad();
    }
}

QtLauncherWindow::~QtLauncherWindow()
{
    // Runs before any member is destroyed, so the adapters and the Ui object outlast the widgets.
    // If the widget is already gone the QPointer is null and the delete does nothing.
    delete m_widget.data();
}

void QtLauncherWindow::show()
{
    if (!m_widget)
        return;
    if (!m_startsHidden) {
        m_widget->show();
    } else if (m_trayAnswered) {
        decideHiddenWindow(m_tray != nullptr);
    } else {
        QTimer::singleShot(kHiddenStartTrayBound, m_widget, [this] { decideHiddenWindow(false); });
    }
    // The controller takes the window's close requests from now on, shown or not yet.
    if (m_controller)
        m_controller->viewDidAppear();
}

void QtLauncherWindow::askForTray()
{
    if (m_trayAsking || m_tray)
        return;
    m_trayAsking = true;
    TrayIcon::askForSystemTray(m_widget, [this](bool available) { trayAnswer(available); });
}

void QtLauncherWindow::trayAnswer(bool available)
{
    m_trayAsking = false;
    m_trayAnswered = true;
    if (available && m_widget && !m_tray) {
        m_tray = TrayIcon::create(m_widget, m_ui->quitClicked, m_serverStatus, m_controller.get());
        // Its items send their actions as the window's do.
        if (m_tray)
            connectActions(m_tray->menu());
    }
    if (m_startsHidden)
        decideHiddenWindow(m_tray != nullptr);
}

void QtLauncherWindow::decideHiddenWindow(bool trayShown)
{
    if (m_hiddenDecided || !m_widget || m_widget->isVisible())
        return;
    m_hiddenDecided = true;
    if (trayShown) {
        trace("Started hidden: the window waits in the tray");
        return;
    }
    // Without a tray, the taskbar is the only way back to the window.
    trace("Started hidden: no tray, so the window starts minimised");
    m_widget->showMinimized();
}

void QtLauncherWindow::connectStartAtLogin()
{
    QAction* item = m_ui->startAtLoginAction;
    // Read at each opening: the entry is the desktop's file, which the user or the desktop's
    // settings may remove or turn off at any time.
    // (The check mark's first reading comes after the first frame.)
    QObject::connect(m_ui->fileMenu, &QMenu::aboutToShow, item, [item] { item->setChecked(AutostartEntry().isEnabled()); });
    QObject::connect(item, &QAction::triggered, item, [this](bool checked) { setStartAtLogin(checked); });
}

void QtLauncherWindow::setStartAtLogin(bool on)
{
    const AutostartEntry entry;
    const QString error = on ? entry.enable(QCoreApplication::applicationFilePath()) : entry.disable();
    m_ui->startAtLoginAction->setChecked(entry.isEnabled());
    if (error.isEmpty()) {
        trace((on ? "Start at Login: wrote " : "Start at Login: removed ") + entry.path().toStdString());
        return;
    }
    trace("Start at Login: could not " + std::string(on ? "write " : "remove ") + entry.path().toStdString() + ": "
          + error.toStdString());
    auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Start at Login"),
                                on ? QObject::tr("The launcher cannot start at login.")
                                   : QObject::tr("The launcher still starts at login."),
                                QMessageBox::Ok, m_widget);
    box->setObjectName(QStringLiteral("startAtLoginError"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText((on ? QObject::tr("Could not write %1: %2") : QObject::tr("Could not remove %1: %2"))
                                .arg(entry.path(), error));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

LauncherMainWindow* QtLauncherWindow::widget() const
{
    return m_widget;
}

TrayIcon* QtLauncherWindow::trayIcon() const
{
    return m_tray;
}

bool QtLauncherWindow::trayAnswered() const
{
    return m_trayAnswered;
}

ServerStatusObject* QtLauncherWindow::serverStatus() const
{
    return m_serverStatus;
}

// The pointer serves as a map key and is never dereferenced, so null or an object of another
// window simply finds nothing.
std::shared_ptr<Object> QtLauncherWindow::adapterFor(const QObject* object) const
{
    const auto found = m_adapters.find(object);
    return found == m_adapters.end() ? nullptr : found->second;
}

std::shared_ptr<Object> QtLauncherWindow::makeOutlet(QObject* object, const QString& platformClass)
{
    if (platformClass == QLatin1String("TextView")) {
        if (auto* output = qobject_cast<OutputView*>(object))
            return std::make_shared<QtTextView>(output);
    } else if (platformClass == QLatin1String("TextPane")) {
        if (auto* output = qobject_cast<OutputView*>(object))
            return std::make_shared<QtTextPane>(output);
    } else if (platformClass == QLatin1String("TextField")) {
        if (auto* edit = qobject_cast<QLineEdit*>(object))
            return std::make_shared<QtTextField>(edit);
    } else if (platformClass == QLatin1String("PathCell")) {
        if (auto* edit = qobject_cast<QLineEdit*>(object))
            return std::make_shared<QtPathCell>(edit);
    } else if (platformClass == QLatin1String("PathControl")) {
        if (auto* frame = qobject_cast<QWidget*>(object))
            return std::make_shared<QtPathControl>(frame);
    } else if (platformClass == QLatin1String("StatusLine")) {
        if (auto* label = qobject_cast<QLabel*>(object))
            return std::make_shared<QtStatusLine>(label);
    } else if (platformClass == QLatin1String("ServerStatus")) {
        if (auto* status = qobject_cast<ServerStatusObject*>(object))
            return std::make_shared<QtServerStatus>(status);
    } else if (platformClass == QLatin1String("MenuItem")) {
        if (auto* action = qobject_cast<QAction*>(object))
            return std::make_shared<QtMenuItem>(action);
    }
    return nullptr;
}

// Here the object's Qt type alone decides. The three types are those connectActions can connect,
// so a new kind of sender needs a branch in both places.
std::shared_ptr<Object> QtLauncherWindow::makeSender(QObject* object)
{
    if (auto* button = qobject_cast<QAbstractButton*>(object))
        return std::make_shared<QtButton>(button);
    if (auto* action = qobject_cast<QAction*>(object))
        return std::make_shared<QtMenuItem>(action);
    if (auto* edit = qobject_cast<QLineEdit*>(object))
        return std::make_shared<QtTextField>(edit);
    return nullptr;
}

void QtLauncherWindow::connectOutlets()
{
    for (QObject* object : m_widget->findChildren<QObject*>()) {
        const QString platformClass = propertyText(object, kOutletProperty);
        if (platformClass.isEmpty())
            continue;
        std::shared_ptr<Object> adapter = makeOutlet(object, platformClass);
        if (!adapter) {
            qWarning() << "The layout's" << object->objectName() << "is no" << platformClass;
            continue;
        }
        // Stored before the controller is asked, so the adapter stays available through adapterFor
        // and as a sender even if the controller has no such outlet.
        m_adapters[object] = adapter;
        if (m_controller && !m_controller->setOutlet(object->objectName().toStdString(), adapter))
            qWarning() << "The controller has no outlet" << object->objectName();
    }
}

void QtLauncherWindow::connectActions(QObject* root)
{
    const std::weak_ptr<ViewController> controller = m_controller;
    for (QObject* object : root->findChildren<QObject*>()) {
        const QString actionName = propertyText(object, kActionProperty);
        if (actionName.isEmpty())
            continue;
        std::shared_ptr<Object> sender = adapterFor(object);
        if (!sender) {
            sender = makeSender(object);
            if (!sender) {
                qWarning() << "The layout's" << object->objectName() << "cannot send" << actionName;
                continue;
            }
            m_adapters[object] = sender;
        }
        const auto send = [controller, sender, name = actionName.toStdString()] {
            if (const std::shared_ptr<ViewController> target = controller.lock(); target && !target->performAction(name, sender.get()))
                qWarning() << "The controller has no action" << QString::fromStdString(name);
        };
        if (auto* button = qobject_cast<QAbstractButton*>(object))
            QObject::connect(button, &QAbstractButton::clicked, button, send);
        else if (auto* action = qobject_cast<QAction*>(object))
            QObject::connect(action, &QAction::triggered, action, send);
        else if (auto* edit = qobject_cast<QLineEdit*>(object))
            QObject::connect(edit, &QLineEdit::returnPressed, edit, send);
    }
}

} // namespace platform::qt
