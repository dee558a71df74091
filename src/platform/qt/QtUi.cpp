#include "platform/qt/QtUi.h"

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
    // The body is markup only where the service says so ("body-markup"); there the text is
    // escaped, elsewhere it goes as it is, since such a service would show the escapes.
    auto* capabilities = new QDBusPendingCallWatcher(bus.asyncCall(notificationCall(QStringLiteral("GetCapabilities"))), this);
    connect(capabilities, &QDBusPendingCallWatcher::finished, this,
            [bus, title = fromUtf8(notification.title), text = fromUtf8(notification.informativeText)](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError())
            return;
        const bool markup = reply.value().contains(QStringLiteral("body-markup"));
        QDBusMessage notify = notificationCall(QStringLiteral("Notify"));
        // The menu entry tells the desktop whose notification it is (its icon, its settings).
        const QVariantMap hints { { QStringLiteral("desktop-entry"), QStringLiteral("org.pimlo.Launcher") } };
        notify << QString::fromLatin1(kApplicationName) << 0u << QString::fromLatin1(kIconName) << title
               << (markup ? text.toHtmlEscaped() : text) << QStringList() << hints << -1;
        // The reply (the notification's id) is of no use: nothing replaces or closes it later.
        bus.asyncCall(notify);
    });
}

void QtUi::requestUserAttention()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isWindow() && window->isVisible())
            QApplication::alert(window);
    }
}

} // namespace platform::qt
