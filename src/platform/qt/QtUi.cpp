#include "platform/qt/QtUi.h"

#include "platform/ViewController.h"
#include "platform/qt/AlertDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace platform::qt {

namespace {

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A file, not a folder: QSettings can make neither the folder it wants nor a file beneath it.
constexpr const char* kNowhere = "/dev/null";

// The panel's folder while it is one; the home folder otherwise.
QString startFolder(const std::optional<URL>& directory)
{
    if (directory && directory->isFileURL()) {
        const QString path = QFile::decodeName(QByteArray::fromStdString(directory->path()));
        if (QFileInfo(path).isDir())
            return path;
    }
    return QDir::homePath();
}

// The desktop's notification service (freedesktop.org Desktop Notifications).
const QString kNotificationService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr const char* kApplicationName = "Pimlo Launcher";
constexpr const char* kIconName = "org.pimlo.Launcher";

QDBusMessage notificationCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kNotificationService, kNotificationPath, kNotificationService, method);
}

} // namespace

// --- QuietFileDialog

void SettingsRedirect::redirect()
{
    if (m_redirected)
        return;
    // QSettings tells no path, only the file it would use under it.
    const QSettings probe(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("QtProject"));
    m_path = QFileInfo(probe.fileName()).path();
    // NB: for the whole process, until the destructor; nothing in the launcher reads or writes
    // settings by organisation and application name at the same time, on any thread.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(kNowhere));
    m_redirected = true;
}

SettingsRedirect::~SettingsRedirect()
{
    if (m_redirected)
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_path);
}

QuietFileDialog::QuietFileDialog(QWidget* parent, const QString& caption)
    : QFileDialog(parent, caption)
{
}

QuietFileDialog::~QuietFileDialog()
{
    // ~QFileDialog runs next and saves; ~SettingsRedirect runs after it and points back.
    redirect();
}

QtUi::QtUi(QObject* parent)
    : QObject(parent)
{
}

UiBackend QtUi::backend()
{
    UiBackend services;
    services.mainThread = this;
    services.alerts = this;
    services.end = this;
    services.pasteboard = this;
    services.workspace = this;
    services.openPanels = this;
    services.notifications = this;
    return services;
}

void QtUi::post(std::function<void()> fn)
{
    if (!fn)
        return;
    // Queued calls to one receiver are delivered in the order they were posted.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

bool QtUi::isMainThread() const
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

ModalResponse QtUi::runModal(const Alert& alert)
{
    auto* dialog = new AlertDialog(alert, QApplication::activeWindow());
    // The parent window may take the dialog with it while it runs.
    const QPointer<AlertDialog> guard(dialog);
    dialog->exec();
    if (!guard)
        return AlertDialog::escapeResponse(alert.buttonTitles().size());
    const ModalResponse response = guard->response();
    delete guard.data();
    return response;
}

void QtUi::endProcess()
{
    std::fflush(nullptr);
    ::_exit(0);
}

void QtUi::clear()
{
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}

bool QtUi::setPlainText(std::string_view text)
{
    const QString wanted = fromUtf8(text);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(wanted, QClipboard::Clipboard);
    return clipboard->text(QClipboard::Clipboard) == wanted;
}

std::optional<std::string> QtUi::plainText() const
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text().toStdString();
}

bool QtUi::openURL(const URL& url)
{
    // The URL text is already percent-escaped.
    const QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(url.absoluteString()));
    if (!target.isValid())
        return false;
    return QDesktopServices::openUrl(target);
}

void QtUi::begin(std::shared_ptr<OpenPanel> panel)
{
    if (!panel)
        return;
    QFileDialog* dialog = new QuietFileDialog(QApplication::activeWindow(), fromUtf8(panel->title()));
    dialog->setObjectName(QStringLiteral("openPanel"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // What the title asks for: Qt's own dialog says "Choose" for a folder. No "&": GTK's
    // dialog shows the text Qt hands it as it is; Return answers either way.
    dialog->setLabelText(QFileDialog::Accept, tr("Open"));
    const QString folder = startFolder(panel->directoryURL());
    dialog->setDirectory(folder);
    if (const std::optional<URL>& selected = panel->selectedURL(); selected && selected->isFileURL()) {
        const QFileInfo item(QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(selected->path()))));
        if (item.exists() && QDir(item.absolutePath()) == QDir(folder))
            dialog->selectFile(item.fileName());
    }
    if (panel->canChooseDirectories() && !panel->canChooseFiles()) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(panel->allowsMultipleSelection() ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    // The connection holds the panel until the chooser has answered and is gone.
    connect(dialog, &QFileDialog::finished, dialog, [dialog, panel](int result) {
        std::vector<URL> urls;
        if (result == QDialog::Accepted) {
            for (const QString& path : dialog->selectedFiles())
                urls.push_back(URL::fileURLWithPath(path.toStdString()));
        }
        // Hiding is all that answering does to a dialog; this one is done with.
        dialog->deleteLater();
        if (urls.empty())
            panel->finish(ModalResponseCancel, {});
        else
            panel->finish(ModalResponseOK, std::move(urls));
    });
    // show(), not open(): open() would make the chooser modal to the launcher window.
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void QtUi::deliverNotification(const UserNotification& notification)
{
    // No session bus, no service, a service that fails: the user simply sees no notification,
    // and nothing of it is an error of the launcher's. Every call is asynchronous, so a slow
    // or hung service never holds up the window.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    listenToNotificationService(bus);
    OutgoingNotification outgoing;
    outgoing.identifier = fromUtf8(notification.identifier);
    outgoing.summary = fromUtf8(notification.title);
    // The menu entry tells the desktop whose notification it is (its icon, its settings).
    outgoing.hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.pimlo.Launcher"));
    // NB: a byte on the bus ('y'); a service reads an int there as no urgency at all.
    const uchar urgency = notification.urgency == UserNotificationUrgency::Critical ? 2 : 1;
    outgoing.hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgency));
    QStringList actions;
    for (const UserNotificationAction& action : notification.actions)
        actions << fromUtf8(action.name) << fromUtf8(action.title);
    // The body is markup only where the service says so ("body-markup"); there the text is
    // escaped, elsewhere it goes as it is, since such a service would show the escapes.
    auto* capabilities = new QDBusPendingCallWatcher(bus.asyncCall(notificationCall(QStringLiteral("GetCapabilities"))), this);
    connect(capabilities, &QDBusPendingCallWatcher::finished, this,
            [this, outgoing = std::move(outgoing), actions = std::move(actions), text = fromUtf8(notification.informativeText)](
                QDBusPendingCallWatcher* call) mutable {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError())
            return;
        const QStringList offered = reply.value();
        outgoing.body = offered.contains(QStringLiteral("body-markup")) ? text.toHtmlEscaped() : text;
        // A service without actions would show the keys as words, or nothing useful.
        if (offered.contains(QStringLiteral("actions")))
            outgoing.actions = QStringList { QStringLiteral("default"), tr("Show Window") } + actions;
        sendNotify(std::move(outgoing));
    });
}

void QtUi::listenToNotificationService(QDBusConnection& bus)
{
    if (m_listening)
        return;
    m_listening = true;
    bus.connect(kNotificationService, kNotificationPath, kNotificationService, QStringLiteral("ActionInvoked"), this,
                SLOT(notificationActionInvoked(uint, QString)));
    bus.connect(kNotificationService, kNotificationPath, kNotificationService, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
    bus.connect(kNotificationService, kNotificationPath, kNotificationService, QStringLiteral("ActivationToken"), this,
                SLOT(notificationActivationToken(uint, QString)));
}

void QtUi::sendNotify(OutgoingNotification notification)
{
    uint replaces = 0;
    if (!notification.identifier.isEmpty()) {
        NotificationSlot& slot = m_notificationSlots[notification.identifier];
        // NB: the id to replace comes with the reply to the Notify before; one sent without it
        // would show beside that one. Only the newest waits: it would replace the others.
        if (slot.notifying) {
            slot.next = std::move(notification);
            return;
        }
        slot.notifying = true;
        replaces = slot.id;
    }
    QDBusMessage notify = notificationCall(QStringLiteral("Notify"));
    notify << QString::fromLatin1(kApplicationName) << replaces << QString::fromLatin1(kIconName) << notification.summary
           << notification.body << notification.actions << notification.hints << -1;
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(notify), this);
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, identifier = notification.identifier, actions = notification.actions](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<uint> reply = *done;
        const uint id = reply.isError() ? 0 : reply.value();
        if (id != 0) {
            QStringList keys;
            for (qsizetype i = 0; i < actions.size(); i += 2)
                keys << actions[i];
            m_offeredActions[id] = keys;
        }
        if (identifier.isEmpty())
            return;
        NotificationSlot& slot = m_notificationSlots[identifier];
        slot.notifying = false;
        if (id != 0) {
            if (slot.id != 0 && slot.id != id)
                m_offeredActions.erase(slot.id);
            slot.id = id;
        }
        if (slot.next) {
            OutgoingNotification next = std::move(*slot.next);
            slot.next.reset();
            sendNotify(std::move(next));
        }
    });
}

void QtUi::setNotificationTarget(QWidget* window, std::weak_ptr<ViewController> controller)
{
    m_targetWindow = window;
    m_targetController = std::move(controller);
}

void QtUi::notificationActionInvoked(uint id, const QString& actionKey)
{
    const auto offered = m_offeredActions.find(id);
    if (offered == m_offeredActions.end() || !offered->second.contains(actionKey))
        return;
    if (actionKey == QLatin1String("default")
        || actionKey == QLatin1String(UserNotification::kShowWindowAction.data(), static_cast<qsizetype>(UserNotification::kShowWindowAction.size()))) {
        showTargetWindow(id);
        return;
    }
    m_activationTokens.erase(id);
    if (const std::shared_ptr<ViewController> controller = m_targetController.lock())
        controller->performAction(actionKey.toStdString(), nullptr);
}

void QtUi::notificationClosed(uint id, uint)
{
    m_offeredActions.erase(id);
    m_activationTokens.erase(id);
    // The next one shows afresh: the service may give the id to another program's.
    for (auto& [identifier, slot] : m_notificationSlots) {
        if (slot.id == id)
            slot.id = 0;
    }
}

void QtUi::notificationActivationToken(uint id, const QString& token)
{
    if (m_offeredActions.count(id) != 0)
        m_activationTokens[id] = token;
}

void QtUi::showTargetWindow(uint id)
{
    const QString token = m_activationTokens.count(id) != 0 ? m_activationTokens[id] : QString();
    m_activationTokens.erase(id);
    if (!m_targetWindow)
        return;
    // On Wayland the compositor moves the focus only with the token the service sent just
    // before the action; X11 needs none. It serves once, and no child may inherit it.
    const bool withToken = !token.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    if (withToken)
        qputenv("XDG_ACTIVATION_TOKEN", token.toLatin1());
    // Out of the taskbar before it shows: shown while minimised, it would show as an icon.
    m_targetWindow->setWindowState((m_targetWindow->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_targetWindow->show();
    m_targetWindow->raise();
    m_targetWindow->activateWindow();
    if (withToken)
        qunsetenv("XDG_ACTIVATION_TOKEN");
}

void QtUi::requestUserAttention()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isWindow() && window->isVisible())
            QApplication::alert(window);
    }
}

} // namespace platform::qt
