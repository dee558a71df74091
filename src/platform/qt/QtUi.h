#pragma once

#include "platform/backend/UiBackend.h"

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QDBusConnection;
class QWidget;

namespace platform::qt {

// Points QSettings' user-scope native path where no file can be made from the call to
// redirect() until this object is gone; a base of its own, so that it is gone only after the
// class built on it. Main thread only.
class SettingsRedirect {
protected:
    SettingsRedirect() = default;
    ~SettingsRedirect();
    SettingsRedirect(const SettingsRedirect&) = delete;
    SettingsRedirect& operator=(const SettingsRedirect&) = delete;

    void redirect();

private:
    QString m_path;
    bool m_redirected = false;
};

// A QFileDialog that writes no file. ~QFileDialog saves the dialog's history, last folder,
// sidebar and view state through QSettings(QSettings::UserScope, "QtProject"), that is into
// $XDG_CONFIG_HOME/QtProject.conf, whenever a dialog is destroyed, cancelled or not, by
// whoever destroys it, and whether it showed Qt's own dialog or the desktop's. This one is
// destroyed with that path pointing nowhere, so the save fails quietly; it still reads what is
// there when it opens.
// It is the desktop's own dialog where the platform theme offers one (the portal, GTK, KDE),
// as every other program on that desktop shows: that dialog keeps the desktop's state (its
// recent files, its size), shared by all of them and no file of the launcher's. Elsewhere it
// is Qt's own dialog, which then writes nothing at all. No Q_OBJECT: everything else is
// QFileDialog's own, class name included. Main thread only.
class QuietFileDialog final : private SettingsRedirect, public QFileDialog {
public:
    QuietFileDialog(QWidget* parent, const QString& caption);
    ~QuietFileDialog() override;
};

// The Qt desktop's services for the platform layer: the main thread's queue, alerts, the
// process end, the clipboard, opening URLs, folder choosers and desktop notifications. It lives on the thread of
// the QApplication, which is the main thread.
class QtUi final : public QObject,
                   public MainThreadExecutor,
                   public AlertPresenter,
                   public ApplicationEnd,
                   public PasteboardBackend,
                   public WorkspaceBackend,
                   public OpenPanelPresenter,
                   public UserNotificationBackend {
    Q_OBJECT

public:
    // After the QApplication is made. Main thread only.
    explicit QtUi(QObject* parent = nullptr);

    // Every service of this object, for installUiBackend. Any thread.
    UiBackend backend();

    // Runs fn from the event loop of the main thread, after everything posted before it,
    // nested loops (an alert's, say) included. Any thread.
    void post(std::function<void()> fn) override;
    // Any thread.
    bool isMainThread() const override;

    // Shows the alert's dialog and returns AlertFirstButtonReturn plus the index of the
    // button that answered. Main thread only.
    ModalResponse runModal(const Alert& alert) override;

    // Flushes the standard streams and ends the process at once with status 0: worker threads
    // may still be blocked on a server, and static destructors must not run under them.
    // Main thread only.
    void endProcess() override;

    // Main thread only.
    void clear() override;
    // Returns whether the clipboard holds the text afterwards. Main thread only.
    bool setPlainText(std::string_view text) override;
    // Nothing when the clipboard holds no text. Main thread only.
    std::optional<std::string> plainText() const override;

    // Main thread only.
    bool openURL(const URL& url) override;

    // Shows a chooser that is not modal and returns at once; the panel stays alive until the
    // chooser closes and reports through OpenPanel::finish. It opens in the panel's folder,
    // else in the home folder, and its accept button reads "Open". A QuietFileDialog, as the
    // Save Output dialog is. Main thread only.
    void begin(std::shared_ptr<OpenPanel> panel) override;

    // Through the desktop's notification service on the session bus
    // (org.freedesktop.Notifications), as "Pimlo Launcher" with the launcher's icon, the title
    // as summary and the informative text as plain-text body, its urgency as the "urgency"
    // hint; returns at once. One with the identifier of an earlier one replaces it (the id that
    // service gave it, as replaces_id). Its actions, and the default action (a click on the
    // notification), which shows the window, go only to a service that lists "actions" among
    // its capabilities. Where no service runs, nothing happens and nothing is printed.
    // Main thread only.
    void deliverNotification(const UserNotification& notification) override;
    // The urgency hint on the application's windows until one is active. Main thread only.
    void requestUserAttention() override;

    // Where a notification's actions go: the window that the default action and Show Window
    // bring to the front, and the controller that gets every other action by name. Main thread
    // only.
    void setNotificationTarget(QWidget* window, std::weak_ptr<ViewController> controller);

private Q_SLOTS:
    // The notification service's signals, for every notification it shows; those of other
    // programs are passed over.
    void notificationActionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);
    void notificationActivationToken(uint id, const QString& token);

private:
    // A Notify call as it goes to the service, but for the id it replaces.
    struct OutgoingNotification {
        QString identifier;
        QString summary;
        QString body;
        QStringList actions; // key, title, key, title, …
        QVariantMap hints;
    };
    // What the launcher knows of one identifier's notification on the desktop.
    struct NotificationSlot {
        uint id = 0;            // as the service gave it; 0 before and after it closed
        bool notifying = false; // a Notify is on its way; the next one waits for its id
        std::optional<OutgoingNotification> next;
    };

    void listenToNotificationService(QDBusConnection& bus);
    void sendNotify(OutgoingNotification notification);
    void showTargetWindow(uint id);

    bool m_listening = false;
    std::map<QString, NotificationSlot> m_notificationSlots;
    // The action keys each notification of the launcher's that is on the desktop offers.
    std::map<uint, QStringList> m_offeredActions;
    // The token the service gave with an action, for the window's activation on Wayland.
    std::map<uint, QString> m_activationTokens;
    QPointer<QWidget> m_targetWindow;
    std::weak_ptr<ViewController> m_targetController;
};

} // namespace platform::qt
