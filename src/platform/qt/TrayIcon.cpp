#include "platform/qt/TrayIcon.h"

#include "platform/qt/QtServerStatus.h"
#include "platform/qt/XEmbedTray.h"

#include <QAction>
#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <string_view>

namespace platform::qt {

namespace {

constexpr const char* kActionProperty = "action";

// The sizes panels ask for: 16 to 24 on most, 32 to 64 on high-density screens.
constexpr int kIconSizes[] = { 16, 22, 24, 32, 48, 64 };

enum class Badge { None, Ring, Disc, Bar };

struct BadgeStyle {
    Badge shape;
    QColor colour;
};

BadgeStyle badgeFor(ServerState state)
{
    switch (state) {
    case ServerState::Starting:
    case ServerState::Stopping:
        return { Badge::Ring, QColor(0xf2, 0xa1, 0x1e) };
    case ServerState::Running:
        return { Badge::Disc, QColor(0x2e, 0xa0, 0x43) };
    case ServerState::Failed:
        return { Badge::Bar, QColor(0xd7, 0x2f, 0x2f) };
    case ServerState::NotRunning:
    case ServerState::Ended:
        break;
    }
    return { Badge::None, {} };
}

// The badge in the lower right quarter and a bit more, with a light rim that keeps it apart
// from the icon and from a dark panel alike.
QPixmap badged(const QPixmap& base, int size, const BadgeStyle& style)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(QRect(0, 0, size, size), base);
    if (style.shape == Badge::None)
        return pixmap;

    const qreal diameter = std::max<qreal>(9, size * 0.56);
    const qreal rim = std::max<qreal>(1, size / 16.0);
    const QRectF outer(size - diameter, size - diameter, diameter, diameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xff, 0xff));
    painter.drawEllipse(outer);
    const QRectF disc = outer.adjusted(rim, rim, -rim, -rim);
    painter.setBrush(style.colour);
    painter.drawEllipse(disc);
    const qreal inner = disc.width() * 0.28;
    switch (style.shape) {
    case Badge::Ring:
        painter.setBrush(QColor(0xff, 0xff, 0xff));
        painter.drawEllipse(disc.center(), inner, inner);
        break;
    case Badge::Bar: {
        const qreal half = disc.width() * 0.3;
        const qreal thickness = std::max<qreal>(2, disc.width() * 0.2);
        painter.setBrush(QColor(0xff, 0xff, 0xff));
        painter.drawRect(QRectF(disc.center().x() - half, disc.center().y() - thickness / 2, 2 * half, thickness));
        break;
    }
    case Badge::Disc:
    case Badge::None:
        break;
    }
    return pixmap;
}

QAction* addItem(QMenu* menu, const QString& text, const char* objectName, std::string_view actionName = {})
{
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(objectName));
    if (!actionName.empty())
        action->setProperty(kActionProperty, QString::fromUtf8(actionName.data(), static_cast<qsizetype>(actionName.size())));
    return action;
}

// The item for the controller's action in that role; none where it has no such action.
QAction* addItem(QMenu* menu, const QString& text, const char* objectName, const platform::ViewController* controller,
                 platform::ActionRole role)
{
    const std::string_view name = controller ? controller->actionNameForRole(role) : std::string_view();
    return name.empty() ? nullptr : addItem(menu, text, objectName, name);
}

void setEnabled(QAction* item, bool enabled)
{
    if (item)
        item->setEnabled(enabled);
}

// The desktop's StatusNotifierItem host, as Qt's tray looks for it.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// NB: libdbus takes INT_MAX as no timeout at all: a watcher that answers late still brings
// the tray, and one that never does costs one pending call.
constexpr int kNoTimeout = std::numeric_limits<int>::max();
// How often an X11 desktop without a tray is looked at for an XEmbed tray: one round trip to
// the X server, and only while there is no tray icon.
constexpr int kXEmbedLookInterval = 2000;

// Hears a watcher's StatusNotifierHostRegistered, which the bus hands only to a slot.
class HostRegistrations final : public QObject {
    Q_OBJECT

public:
    HostRegistrations(std::function<void()> registered, QObject* parent)
        : QObject(parent)
        , m_registered(std::move(registered))
    {
    }

public Q_SLOTS:
    void hostRegistered() { m_registered(); }

private:
    std::function<void()> m_registered;
};

// Qt's check for a tray, which may be asked only where a tray is known to be there or none can
// come: NB: Qt decides once per process whether the StatusNotifierItem host is there, at its
// first check, so a check while no watcher owns its name would keep a host that comes later
// from ever showing the icon.
bool qtFindsATray()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// Without a watcher on the bus, only an XEmbed tray can hold the icon: Qt is asked (and so
// decides on XEmbed for good) only once such a tray is there.
bool trayWithoutAWatcher()
{
    return hasXEmbedTray() && qtFindsATray();
}

} // namespace

void TrayIcon::askForSystemTray(QObject* context, std::function<void(bool available)> answered)
{
    // Qt's own check (isSystemTrayAvailable, and every new QSystemTrayIcon) asks the watcher on
    // the session bus and waits for it on the main thread, up to 25 s: a watcher that owns its
    // name but does not answer held the window that long. So the watcher is asked here first,
    // without waiting, and Qt's check runs only once it has answered, whatever the answer (Qt
    // then asks again and decides: its host, or an XEmbed tray on X11), or once the bus has
    // said that nobody owns the name (Qt's check then waits for nobody).
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // No watcher to wait for, nor one that could come: an XEmbed tray is the X server's answer.
        QTimer::singleShot(0, context, [answered = std::move(answered)] { answered(qtFindsATray()); });
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // As Qt's check: a watcher that the bus would start is not there yet.
    get.setAutoStartService(false);
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(get, kNoTimeout), context);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, context, [answered = std::move(answered)](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        // An error is a name without an owner (or a watcher gone meanwhile), and a watcher
        // may answer that no host has registered with it yet (it started before its panel):
        // Qt is not asked then, unless an XEmbed tray is there.
        const QDBusPendingReply<QDBusVariant> reply = *done;
        const bool hostThere = !reply.isError() && reply.value().variant().toBool();
        answered(hostThere ? qtFindsATray() : trayWithoutAWatcher());
    });
}

void TrayIcon::watchForSystemTray(QObject* context, std::function<bool()> looking, std::function<void()> appeared)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // A new owner of the name is a host that started or restarted; the bus tells it once
        // the name is taken, which is when the host can take registrations.
        auto* watch = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, context);
        QObject::connect(watch, &QDBusServiceWatcher::serviceRegistered, context, [appeared](const QString&) { appeared(); });
        // And a host that registers with a watcher that was there before it.
        auto* hosts = new HostRegistrations(appeared, context);
        bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), hosts,
                    SLOT(hostRegistered()));
    }
    if (!canHaveXEmbedTray())
        return;
    auto* look = new QTimer(context);
    look->setInterval(kXEmbedLookInterval);
    QObject::connect(look, &QTimer::timeout, context, [looking = std::move(looking), appeared = std::move(appeared)] {
        if (looking() && hasXEmbedTray())
            appeared();
    });
    look->start();
}

TrayIcon* TrayIcon::create(QWidget* window, QAction* quitAction, const ServerStatusObject* status,
                           const platform::ViewController* controller)
{
    if (!window)
        return nullptr;
    return new TrayIcon(window, quitAction, status, controller);
}

TrayIcon::TrayIcon(QWidget* window, QAction* quitAction, const ServerStatusObject* status, const platform::ViewController* controller)
    : QObject(window)
    , m_window(window)
    , m_icon(new QSystemTrayIcon(this))
    , m_menu(new QMenu(window))
{
    using platform::ActionRole;
    setObjectName(QStringLiteral("trayIcon"));
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    QAction* show = addItem(m_menu, tr("&Show Window"), "trayShowWindowAction");
    connect(show, &QAction::triggered, this, &TrayIcon::showWindow);
    m_menu->addSeparator();
    m_openAddress = addItem(m_menu, tr("&Open in Browser"), "trayOpenAddressAction", controller, ActionRole::OpenServerAddress);
    m_copyAddress = addItem(m_menu, tr("&Copy Address"), "trayCopyAddressAction", controller, ActionRole::CopyServerAddress);
    m_stop = addItem(m_menu, tr("S&top"), "trayStopAction", controller, ActionRole::StopServer);
    m_restart = addItem(m_menu, tr("&Restart"), "trayRestartAction", controller, ActionRole::RestartServer);
    m_menu->addSeparator();
    QAction* quit = addItem(m_menu, tr("&Quit"), "trayQuitAction");
    if (quitAction)
        connect(quit, &QAction::triggered, quitAction, &QAction::trigger);
    m_icon->setContextMenu(m_menu);
    // A click on the icon itself (not the menu's) brings the window back, as panels expect.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showWindow();
    });
    if (status) {
        connect(status, &ServerStatusObject::stateChanged, this, [this, status] {
            setServerState(status->serverState(), status->address().toStdString());
        });
        setServerState(status->serverState(), status->address().toStdString());
    } else {
        setServerState(ServerState::NotRunning, {});
    }
    window->installEventFilter(this);
    showIcon();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::ApplicationWindowIconChange) {
        m_icon->setIcon(iconForState(QGuiApplication::windowIcon(), m_state));
        showIcon();
    }
    return QObject::eventFilter(watched, event);
}

void TrayIcon::showIcon()
{
    // A tray shows nothing for an icon without a picture, and Qt warns of it.
    if (!m_icon->isVisible() && !QGuiApplication::windowIcon().isNull())
        m_icon->show();
}

void TrayIcon::setServerState(ServerState state, const std::string& address)
{
    m_state = state;
    m_icon->setIcon(iconForState(QGuiApplication::windowIcon(), state));
    m_icon->setToolTip(toolTipForState(state, address));
    // An address only a running server answers; a restart, as the Server menu's, only when no
    // start or stop is under way (with no server, it starts one).
    const bool running = state == ServerState::Running;
    setEnabled(m_openAddress, running && !address.empty());
    setEnabled(m_copyAddress, running && !address.empty());
    // As the Server menu's Stop: while a server starts or runs.
    setEnabled(m_stop, running || state == ServerState::Starting);
    setEnabled(m_restart, state != ServerState::Starting && state != ServerState::Stopping);
}

QIcon TrayIcon::iconForState(const QIcon& appIcon, ServerState state)
{
    const BadgeStyle style = badgeFor(state);
    QIcon icon;
    for (int size : kIconSizes)
        icon.addPixmap(badged(appIcon.pixmap(size, size), size, style));
    return icon;
}

QString TrayIcon::toolTipForState(ServerState state, const std::string& address)
{
    if (!address.empty())
        return QString::fromStdString(address);
    switch (state) {
    case ServerState::NotRunning:
        return tr("Server not started");
    case ServerState::Starting:
        return tr("Server starting…");
    case ServerState::Running:
        return tr("Server running");
    case ServerState::Stopping:
        return tr("Server stopping…");
    case ServerState::Ended:
        return tr("Server ended");
    case ServerState::Failed:
        return tr("Server ended with an error");
    }
    return {};
}

void TrayIcon::showWindow()
{
    if (!m_window)
        return;
    // Out of the taskbar before it shows: shown while minimised, it would show as an icon.
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

} // namespace platform::qt

#include "TrayIcon.moc"
