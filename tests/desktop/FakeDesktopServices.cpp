/*
 * Plays the desktop's side of the tray and notification protocols on a bus, so that tests can see
 * what a launcher sent and answer it. FakeDesktopServices starts a thread, moves both fakes to it
 * and registers them there, so D-Bus calls run as slots on that thread while tests call the
 * recording accessors from their own. A mutex in each fake guards the records the two sides share.
 * Calls that arrive leave a record, and for notifications also the connection, which later lets a
 * test send replies and signals from outside a D-Bus call.
 */
#include "FakeDesktopServices.h"

#include <QDBusConnectionInterface>
#include <QMetaObject>

namespace desktoptest {

namespace {
// Connecting and disconnecting must use the same name, since Qt finds the connection by it.
const QString kConnectionName = QStringLiteral("fake-desktop");
}

QStringList FakeWatcher::registeredStatusNotifierItems() const
{
    // items() takes the lock and returns a copy, so the mutex must not be held here: it is not
    // recursive. The path begins with a slash, so service and path join without a separator.
    QStringList names;
    for (const Item& item : items())
        names << item.service + item.path;
    return names;
}

std::vector<FakeWatcher::Item> FakeWatcher::items() const
{
    const std::lock_guard lock(m_mutex);
    return m_items;
}

void FakeWatcher::RegisterStatusNotifierItem(const QString& serviceOrPath)
{
    // The protocol allows a bus name (the item at /StatusNotifierItem) or a path of the caller.
    Item item;
    if (serviceOrPath.startsWith(u'/')) {
        // A path alone does not say whose it is, so the caller's unique bus name completes it:
        // "/Item" sent by ":1.7" is listed as ":1.7/Item". message() is valid only while a D-Bus
        // call is being handled.
        item = { message().service(), serviceOrPath };
    } else {
        item = { serviceOrPath, QStringLiteral("/StatusNotifierItem") };
    }
    const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
    // Subscribed before the item is recorded, so a test that sees it in items() knows its changes
    // are already being counted.
    connection().connect(item.service, item.path, itemInterface, QStringLiteral("NewIcon"), this, SLOT(countNewIcon()));
    connection().connect(item.service, item.path, itemInterface, QStringLiteral("NewToolTip"), this, SLOT(countNewToolTip()));
    {
        const std::lock_guard lock(m_mutex);
        m_items.push_back(item);
    }
    // Emitted after the lock is released, so that a receiver that reads the items back does not
    // deadlock.
    emit StatusNotifierItemRegistered(item.service + item.path);
}

int FakeWatcher::newIcons() const
{
    const std::lock_guard lock(m_mutex);
    return m_newIcons;
}

int FakeWatcher::newToolTips() const
{
    const std::lock_guard lock(m_mutex);
    return m_newToolTips;
}

void FakeWatcher::countNewIcon()
{
    const std::lock_guard lock(m_mutex);
    ++m_newIcons;
}

void FakeWatcher::countNewToolTip()
{
    const std::lock_guard lock(m_mutex);
    ++m_newToolTips;
}

void FakeNotifications::setCapabilities(QStringList capabilities)
{
    const std::lock_guard lock(m_mutex);
    m_capabilities = std::move(capabilities);
}

void FakeNotifications::holdCapabilities(bool hold)
{
    const std::lock_guard lock(m_mutex);
    m_hold = hold;
}

void FakeNotifications::releaseCapabilities()
{
    const std::lock_guard lock(m_mutex);
    // The held calls get the capabilities set at this moment, not those at the time of the call.
    // Holding stays on, so later calls wait too until holdCapabilities(false).
    for (const QDBusMessage& call : m_held)
        m_connection->send(call.createReply(QVariant(m_capabilities)));
    m_held.clear();
}

int FakeNotifications::capabilityRequests() const
{
    const std::lock_guard lock(m_mutex);
    return m_capabilityRequests;
}

std::vector<NotifyCall> FakeNotifications::notifications() const
{
    const std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<uint> FakeNotifications::ids() const
{
    const std::lock_guard lock(m_mutex);
    return m_ids;
}

// Capabilities, held calls and the last id survive, so ids keep rising from one test to the next.
void FakeNotifications::clear()
{
    const std::lock_guard lock(m_mutex);
    m_notifications.clear();
    m_ids.clear();
    m_capabilityRequests = 0;
}

void FakeNotifications::invokeAction(uint id, const QString& actionKey)
{
    const std::lock_guard lock(m_mutex);
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << actionKey;
    m_connection->send(signal);
}

void FakeNotifications::close(uint id)
{
    const std::lock_guard lock(m_mutex);
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"));
    // Reason 2: dismissed by the user.
    signal << id << 2u;
    m_connection->send(signal);
}

QStringList FakeNotifications::GetCapabilities()
{
    const std::lock_guard lock(m_mutex);
    ++m_capabilityRequests;
    if (m_hold) {
        // Tells QtDBus not to send the return value, so the empty list below never reaches the
        // caller. The request is already counted, so a test can wait for it before releasing.
        setDelayedReply(true);
        m_held.push_back(message());
        m_connection = connection();
        return {};
    }
    return m_capabilities;
}

uint FakeNotifications::Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                               const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout)
{
    const std::lock_guard lock(m_mutex);
    m_connection = connection();
    m_notifications.push_back({ appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout });
    // With a last id of 2, replacing 2 gives 2 again, while replacing 0 or 5 gives 3.
    const bool known = replacesId != 0 && replacesId <= m_lastId;
    m_ids.push_back(known ? replacesId : ++m_lastId);
    return m_ids.back();
}

QString FakeNotifications::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

FakeDesktopServices::FakeDesktopServices(const QString& busAddress)
    : m_watcher(std::make_unique<FakeWatcher>())
    , m_notifications(std::make_unique<FakeNotifications>())
{
    m_thread.setObjectName(QStringLiteral("fake desktop"));
    m_thread.start();
    m_home.moveToThread(&m_thread);
    m_watcher->moveToThread(&m_thread);
    m_notifications->moveToThread(&m_thread);
    // Registered from their own thread, on which the calls to them are then delivered.
    QMetaObject::invokeMethod(&m_home, [&] {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, kConnectionName);
        // The names are claimed last, so that whoever finds one also finds its object. The first
        // failure skips the rest and leaves m_ok false.
        m_ok = bus.isConnected()
            && bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), m_watcher.get(),
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals)
            && bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_notifications.get(), QDBusConnection::ExportAllSlots)
            && bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))
            && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }, Qt::BlockingQueuedConnection);
}

FakeDesktopServices::~FakeDesktopServices()
{
    // Gone on their own thread, as they came.
    QMetaObject::invokeMethod(&m_home, [this] {
        QDBusConnection::disconnectFromBus(kConnectionName);
        m_watcher.reset();
        m_notifications.reset();
    }, Qt::BlockingQueuedConnection);
    // Only now may the event loop end: the blocking call above needs it running and would
    // otherwise wait forever.
    m_thread.quit();
    m_thread.wait();
}

} // namespace desktoptest
