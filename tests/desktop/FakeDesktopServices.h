#pragma once

// What a desktop offers a launcher on its session bus, faked for tests: a tray host's
// StatusNotifierWatcher and a notification service, each recording the calls it gets. They
// answer on a thread of their own, so that Qt's blocking calls from the main thread (the
// tray's check for a host) are answered while the main thread waits. Records are read from
// the main thread under a lock.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace desktoptest {

// One Notify call as the service received it.
struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

// org.kde.StatusNotifierWatcher: a host is there, and items register with it.
class FakeWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)

public:
    // An item as a host reaches it: its bus name and object path.
    struct Item {
        QString service;
        QString path;
    };

    bool isStatusNotifierHostRegistered() const { return m_hostRegistered; }
    // A watcher whose host has not registered yet, as a desktop's watcher that starts before
    // its panel; hostRegistered() then says that it has. Main thread only.
    void setWithoutHost() { m_hostRegistered = false; }
    void hostRegistered()
    {
        m_hostRegistered = true;
        emit StatusNotifierHostRegistered();
    }
    int protocolVersion() const { return 0; }
    QStringList registeredStatusNotifierItems() const;

    // The registrations so far, oldest first. Any thread.
    std::vector<Item> items() const;
    // How often the items said that their icon or tooltip changed, as a host hears it and
    // then reads them again. Any thread.
    int newIcons() const;
    int newToolTips() const;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath);
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierHostRegistered();

private Q_SLOTS:
    void countNewIcon();
    void countNewToolTip();

private:
    mutable std::mutex m_mutex;
    std::vector<Item> m_items;
    int m_newIcons = 0;
    int m_newToolTips = 0;
    bool m_hostRegistered = true;
};

// org.freedesktop.Notifications with the capabilities a test gives it; its answer to
// GetCapabilities can be held back until the test releases it. A Notify that replaces one it
// gave an id keeps that id, as the desktops' services do.
class FakeNotifications final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Any thread.
    void setCapabilities(QStringList capabilities);
    void holdCapabilities(bool hold);
    // Answers the held GetCapabilities calls. Any thread.
    void releaseCapabilities();
    int capabilityRequests() const;
    std::vector<NotifyCall> notifications() const;
    // The id the service gave each Notify call, in the order of notifications(). Any thread.
    std::vector<uint> ids() const;
    void clear();
    // What the desktop says when the user clicks an action (or, with "default", the
    // notification itself) or the notification goes away. Any thread, after a Notify.
    void invokeAction(uint id, const QString& actionKey);
    void close(uint id);

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint) {}
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    mutable std::mutex m_mutex;
    QStringList m_capabilities { QStringLiteral("body") };
    bool m_hold = false;
    std::vector<QDBusMessage> m_held;
    std::optional<QDBusConnection> m_connection;
    int m_capabilityRequests = 0;
    std::vector<NotifyCall> m_notifications;
    std::vector<uint> m_ids;
    uint m_lastId = 0;
};

// Both fakes on their own thread and connection to the bus at the address. Main thread only.
class FakeDesktopServices {
public:
    explicit FakeDesktopServices(const QString& busAddress);
    ~FakeDesktopServices();
    FakeDesktopServices(const FakeDesktopServices&) = delete;
    FakeDesktopServices& operator=(const FakeDesktopServices&) = delete;

    bool ok() const { return m_ok; }
    FakeWatcher& watcher() { return *m_watcher; }
    FakeNotifications& notifications() { return *m_notifications; }

private:
    QThread m_thread;
    // Lives on the thread: what runs there runs in its name.
    QObject m_home;
    std::unique_ptr<FakeWatcher> m_watcher;
    std::unique_ptr<FakeNotifications> m_notifications;
    bool m_ok = false;
};

} // namespace desktoptest
