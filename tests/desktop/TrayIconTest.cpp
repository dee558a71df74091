// The tray icon as a tray host sees it over the session bus (StatusNotifierItem and its
// dbusmenu): it registers with the host once the host has answered, its icon and tooltip follow
// the server's state as the controller sets it (the outlet "serverStatus"), its menu's items are
// enabled by that state, and each item sends the action its role has in the controller's table
// the way the window's menu items send theirs.

#include "DesktopServicesTest.h"
#include "QtTestSupport.h"

#include "platform/qt/LauncherApplication.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QImage>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using desktoptest::callAndWait;
using desktoptest::fakeDesktop;
using platform::ServerState;

// Plays the tray host against a real window: the tests read the icon, tooltip and menu over D-Bus
// and send clicks back the same way. openWindow() makes the window with an ActionRecorder as
// controller, waits for the desktop's answer and for the icon's registration, and keeps the item's
// bus address for the later calls. A test then sets the server's state on the recorder's outlet
// and compares what the host reads with a shared table of states, or picks a menu entry and looks
// at what the recorder received. Tests about start-up make their own window, because the order of
// the steps is what they check.
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// A controller that accepts each outlet and action and keeps them for the tests to look at. It
// gives a name for each role, so the tray's items have an action to send.
class ActionRecorder final : public platform::ViewController {
public:
    struct Sent {
        std::string name;
        // Not owned: it is compared with an adapter's address while the window is alive and never
        // followed.
        platform::Object* sender = nullptr;
    };

    bool setOutlet(std::string_view name, std::shared_ptr<platform::Object> control) override
    {
        // A second control under the same name replaces the first.
        outlets[std::string(name)] = std::move(control);
        return true;
    }
    bool performAction(std::string_view name, platform::Object* sender) override
    {
        // The name is copied, as a string_view may point to text that ends with the call.
        sent.push_back({ std::string(name), sender });
        return true;
    }
    std::string_view actionNameForRole(platform::ActionRole role) const override
    {
        // The names returned are string literals, so the views stay valid for good. A role outside
        // the listed ones falls through to the empty name at the end.
        switch (role) {
        case platform::ActionRole::OpenServerAddress:
            return "openServerAddress";
        case platform::ActionRole::CopyServerAddress:
            return "copyAddress";
        case platform::ActionRole::StopServer:
            return "stopServer";
        case platform::ActionRole::RestartServer:
            return "restartServer";
        case platform::ActionRole::UseFreePort:
            return "useFreePort";
        }
        return {};
    }

    std::map<std::string, std::shared_ptr<platform::Object>> outlets;
    std::vector<Sent> sent;
};

// A menu entry as a host reads it from the layout.
struct MenuEntry {
    // The number the host sends back to say which entry was picked.
    int id = 0;
    QString label; // "-" for a separator
    bool enabled = false;
};

enum class Badge { None, Amber, Green, Red };

// Turns the badge into a word, so that a failed comparison prints "red" and not a number.
const char* badgeName(Badge badge)
{
    switch (badge) {
    case Badge::None:
        return "none";
    case Badge::Amber:
        return "amber";
    case Badge::Green:
        return "green";
    case Badge::Red:
        return "red";
    }
    return "?";
}

// The colour that covers a good part of the icon's lower right quarter, where a badge sits;
// the launcher's own icon has none of these there.
Badge badgeOf(const QImage& image)
{
    int amber = 0, green = 0, red = 0, total = 0;
    // Starts at the middle of both sides, so a 22 by 22 icon has the 11 by 11 pixels of its lower
    // right corner examined.
    for (int y = image.height() / 2; y < image.height(); ++y) {
        for (int x = image.width() / 2; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            ++total;
            // Clear and half-clear pixels still count in the total, so a faint edge makes a badge
            // no larger.
            if (c.alpha() < 200)
                continue;
            // Each pixel counts for one colour at most, and the order matters. A pixel of (230,
            // 150, 20) is not green enough for the first test and only 80 redder than green, so it
            // fails the second and counts as amber.
            if (c.green() > c.red() + 60 && c.green() > c.blue() + 40)
                ++green;
            else if (c.red() > c.green() + 100 && c.red() > c.blue() + 100)
                ++red;
            else if (c.red() > 200 && c.green() > 130 && c.green() < 185 && c.blue() < 70)
                ++amber;
        }
    }
    // More than an eighth of the quarter must have the colour: of 121 pixels the limit is 15, so
    // 16 make a badge and a few stray pixels do not.
    const int enough = total / 8;
    if (green > enough)
        return Badge::Green;
    if (red > enough)
        return Badge::Red;
    if (amber > enough)
        return Badge::Amber;
    return Badge::None;
}

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override { openWindow(); }

    // Also runs after a test has closed the window itself or failed while opening one; resetting
    // an empty pointer does nothing.
    void TearDown() override { closeWindow(); }

    // `beforeTheAnswer` runs once the window is made, before the desktop's answer can come.
    void openWindow(const std::function<void()>& beforeTheAnswer = {})
    {
        // The launcher looks its icon up after the window's first frame; these tests need it now.
        if (QGuiApplication::windowIcon().isNull())
            static_cast<platform::qt::LauncherApplication*>(qApp)->setLauncherIcon();
        // The fake desktop is shared between tests, so icons of earlier windows may still be in
        // the list. Counting first lets the wait below tell this window's registration from
        // theirs.
        const std::size_t before = fakeDesktop().watcher().items().size();
        controller = std::make_shared<ActionRecorder>();
        window = std::make_unique<platform::qt::QtLauncherWindow>(controller);
        // At this point the window exists but has not been shown and no events have been waited
        // for. A test can set a state here as the launcher's start-up would.
        if (beforeTheAnswer)
            beforeTheAnswer();
        window->show();
        // A failed ASSERT leaves only openWindow(), not the test that called it, so a test calling
        // it directly has to ask HasFatalFailure() before going on.
        ASSERT_TRUE(qttest::waitUntil([&] { return window->trayAnswered(); })) << "the desktop never answered";
        ASSERT_NE(window->trayIcon(), nullptr) << "the tray host was not seen";
        ASSERT_TRUE(qttest::waitUntil([&] { return fakeDesktop().watcher().items().size() > before; }))
            << "the tray icon never registered with the host";
        // The newest registration is the last in the list. It is copied, as the list may grow
        // later.
        item = fakeDesktop().watcher().items().back();
        // A missing outlet gives a null pointer here, which the next check reports.
        serverStatus = std::dynamic_pointer_cast<platform::ServerStatus>(controller->outlets["serverStatus"]);
        ASSERT_NE(serverStatus, nullptr);
    }

    void closeWindow()
    {
        // Let go before the window, so the fixture holds no handle on the state of a window that
        // has gone.
        serverStatus.reset();
        window.reset();
        qttest::settle();
    }

    QVariant itemProperty(const QString& name) const
    {
        // A host reads an item through the standard Properties interface; Get takes the interface
        // and the property's name.
        QDBusMessage get = QDBusMessage::createMethodCall(item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << kItemInterface << name;
        const QDBusMessage reply = callAndWait(get);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // On an error the failure is already noted, and the caller gets an invalid value instead
        // of a read past the end of the list.
        if (reply.arguments().isEmpty())
            return {};
        // Get wraps its result in a variant, so the value has to be unwrapped once more before it
        // can be used.
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }

    // The tooltip's title, which a host shows.
    QString toolTip() const
    {
        const QDBusArgument argument = itemProperty(QStringLiteral("ToolTip")).value<QDBusArgument>();
        QString iconName, title, text;
        // The tooltip is a structure of icon name, list of pixmaps, title and text. A
        // QDBusArgument can only be read from front to back, so the pixmaps are stepped through to
        // reach the title.
        argument.beginStructure();
        argument >> iconName;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            argument.beginStructure();
            argument >> width >> height >> pixels;
            argument.endStructure();
        }
        argument.endArray();
        argument >> title >> text;
        argument.endStructure();
        return title;
    }

    // The largest of the icon's pixmaps: ARGB32, each pixel in network byte order.
    QImage icon() const
    {
        const QDBusArgument argument = itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>();
        QImage largest;
        // The property is a list of structures, each with a width, a height and the raw bytes.
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            argument.beginStructure();
            argument >> width >> height >> pixels;
            argument.endStructure();
            // Keeps the widest pixmap and passes over one whose data does not fit its size: 22 by
            // 22 needs 1936 bytes. The loops below rely on this to stay within the data.
            if (width <= largest.width() || pixels.size() != qsizetype(width) * height * 4)
                continue;
            QImage image(width, height, QImage::Format_ARGB32);
            const auto* bytes = reinterpret_cast<const uchar*>(pixels.constData());
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // Four bytes to a pixel, row after row without padding: at width 22 the pixel
                    // x = 3, y = 1 starts at byte 4 * (22 + 3) = 100.
                    const uchar* p = bytes + 4 * (qsizetype(y) * width + x);
                    // The bytes come as alpha, red, green, blue, while qRgba takes alpha last.
                    // Taking them one at a time gives the right colour whatever the machine's byte
                    // order.
                    image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
                }
            }
            largest = image;
        }
        argument.endArray();
        return largest;
    }

    // The item itself says where its menu lives, so the path is asked for and not assumed.
    QString menuPath() const { return itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path(); }

    std::vector<MenuEntry> menu() const
    {
        QDBusMessage layout = QDBusMessage::createMethodCall(item.service, menuPath(), kMenuInterface, QStringLiteral("GetLayout"));
        // Entry 0 is the menu's root, -1 asks for all levels below it, and the empty list asks for
        // all properties.
        layout << 0 << -1 << QStringList();
        const QDBusMessage reply = callAndWait(layout);
        std::vector<MenuEntry> entries;
        // The answer holds a revision number and then the layout, so fewer than two arguments
        // means there is nothing to read at index 1.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
            ADD_FAILURE() << "no menu layout: " << reply.errorMessage().toStdString();
            return entries;
        }
        const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
        int rootId = 0;
        QVariantMap rootProperties;
        // An entry is a structure of id, properties and children, and each child is such a
        // structure again, wrapped in a variant.
        root.beginStructure();
        root >> rootId >> rootProperties;
        root.beginArray();
        while (!root.atEnd()) {
            QDBusVariant child;
            root >> child;
            const QDBusArgument childArgument = child.variant().value<QDBusArgument>();
            MenuEntry entry;
            QVariantMap properties;
            childArgument.beginStructure();
            childArgument >> entry.id >> properties;
            // The child's own children are left unread; closing the structure skips them, so
            // submenus would not show up in the result.
            childArgument.endStructure();
            const bool separator = properties.value(QStringLiteral("type")).toString() == QLatin1String("separator");
            entry.label = separator ? QStringLiteral("-") : properties.value(QStringLiteral("label")).toString();
            // dbusmenu leaves out properties that have their default value, and entries are
            // enabled by default; a missing key must therefore count as true.
            entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
            entries.push_back(entry);
        }
        root.endArray();
        root.endStructure();
        return entries;
    }

    // What a host sends when the user picks the entry.
    void click(const QString& label) const
    {
        // The id is looked up by label in a fresh layout for each click, so no id is kept from an
        // earlier reading of the menu. -1 stands for not found.
        int id = -1;
        for (const MenuEntry& entry : menu()) {
            if (entry.label == label)
                id = entry.id;
        }
        ASSERT_NE(id, -1) << "no menu entry " << label.toStdString();
        QDBusMessage event = QDBusMessage::createMethodCall(item.service, menuPath(), kMenuInterface, QStringLiteral("Event"));
        // The types have to match the protocol's Event call: the id, the event's name, a variant
        // with data and an unsigned timestamp, hence 0u and not 0.
        event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
        const QDBusMessage reply = callAndWait(event);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    std::shared_ptr<ActionRecorder> controller;
    std::unique_ptr<platform::qt::QtLauncherWindow> window;
    std::shared_ptr<platform::ServerStatus> serverStatus;
    // The bus service and object path of the current window's icon. Each openWindow() replaces it,
    // and it is stale once that window is closed.
    desktoptest::FakeWatcher::Item item;
};

// One state with everything a host should see for it. The tests of the icon and of the menu share
// these, so a new state is covered by both once it has a row.
struct StateCase {
    const char* name;
    ServerState state;
    std::string address;
    QString toolTip;
    Badge badge;
    // Show Window, Open in Browser, Copy Address, Stop, Restart, Quit.
    std::vector<bool> enabled;
};

// Built at the first call and then shared, so callers can hold the reference for as long as they
// like.
const std::vector<StateCase>& stateCases()
{
    static const std::vector<StateCase> cases = {
        { "not started", ServerState::NotRunning, "", QStringLiteral("Server not started"), Badge::None, { true, false, false, false, true, true } },
        { "starting", ServerState::Starting, "", QStringLiteral("Server starting…"), Badge::Amber, { true, false, false, true, false, true } },
        { "running", ServerState::Running, "http://127.0.0.1:8000", QStringLiteral("http://127.0.0.1:8000"), Badge::Green, { true, true, true, true, true, true } },
        { "running on another port", ServerState::Running, "http://127.0.0.1:49152", QStringLiteral("http://127.0.0.1:49152"), Badge::Green,
          { true, true, true, true, true, true } },
        { "stopping", ServerState::Stopping, "", QStringLiteral("Server stopping…"), Badge::Amber, { true, false, false, false, false, true } },
        { "ended as asked", ServerState::Ended, "", QStringLiteral("Server ended"), Badge::None, { true, false, false, false, true, true } },
        { "failed", ServerState::Failed, "", QStringLiteral("Server ended with an error"), Badge::Red, { true, false, false, false, true, true } },
    };
    return cases;
}

TEST(TrayIconBeforeTheWindowIcon, ShowsOnceTheApplicationHasItsIcon)
{
    // As at the launcher's start: the window and its tray icon come before the window icon.
    qApp->setWindowIcon(QIcon());
    // Taken before the window is made, so that the wait further down notices this icon's
    // registration and not an older one.
    const std::size_t before = fakeDesktop().watcher().items().size();
    auto window = std::make_unique<platform::qt::QtLauncherWindow>(std::make_shared<ActionRecorder>());
    window->show();
    ASSERT_TRUE(qttest::waitUntil([&] { return window->trayAnswered(); }));
    ASSERT_NE(window->trayIcon(), nullptr);
    // Gives the icon time to show itself too early, so that the check for its absence means
    // something.
    qttest::settle();
    EXPECT_FALSE(window->trayIcon()->systemTrayIcon()->isVisible()) << "a tray icon without a picture";
    static_cast<platform::qt::LauncherApplication*>(qApp)->setLauncherIcon();
    // Checked without waiting: the tray icon has to take the new picture and show itself within
    // the call that sets it.
    EXPECT_TRUE(window->trayIcon()->systemTrayIcon()->isVisible());
    EXPECT_FALSE(window->trayIcon()->systemTrayIcon()->icon().isNull());
    EXPECT_TRUE(qttest::waitUntil([&] { return fakeDesktop().watcher().items().size() > before; }))
        << "the tray icon never registered with the host";
    window.reset();
    qttest::settle();
}

// Goes through the states on one window, so each look must fully replace the one before it.
TEST_F(TrayIconTest, IconAndToolTipFollowTheServersState)
{
    // The first picture seen for each badge; later states with the same badge must match it pixel
    // for pixel.
    std::map<Badge, QImage> seen;
    for (const StateCase& c : stateCases()) {
        SCOPED_TRACE(c.name);
        // Both counters are read before the state is set, or a signal that comes at once would be
        // missed. The second running case changes the port alone and still has to raise both, or a
        // host would keep the old address in its tooltip.
        const int icons = fakeDesktop().watcher().newIcons();
        const int toolTips = fakeDesktop().watcher().newToolTips();
        serverStatus->setServerState(c.state, c.address);
        // The host hears of the change, so it reads the icon and tooltip again.
        EXPECT_TRUE(qttest::waitUntil([&] { return fakeDesktop().watcher().newIcons() > icons && fakeDesktop().watcher().newToolTips() > toolTips; }));
        EXPECT_EQ(toolTip(), c.toolTip);
        const QImage image = icon();
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 22);
        // One side is a std::string so that the words are compared; two char pointers would be
        // compared by address.
        EXPECT_EQ(badgeName(badgeOf(image)), std::string(badgeName(c.badge)));
        // One look per badge: starting and stopping look the same, so do a clean end and no
        // start yet.
        if (const auto found = seen.find(c.badge); found != seen.end())
            EXPECT_EQ(found->second, image);
        else
            seen[c.badge] = image;
    }
    // Without a badge it is the launcher's own icon.
    const QImage own = QGuiApplication::windowIcon().pixmap(seen[Badge::None].size()).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(own.isNull());
    int differing = 0;
    for (int y = 0; y < own.height(); ++y) {
        for (int x = 0; x < own.width(); ++x) {
            const QColor a = own.pixelColor(x, y), b = seen[Badge::None].pixelColor(x, y);
            // A difference of up to 2 in a channel passes, so rounding in the conversions between
            // pixmap and image is not taken for another picture; a difference of 3 in one channel
            // counts the pixel.
            if (std::abs(a.red() - b.red()) > 2 || std::abs(a.green() - b.green()) > 2 || std::abs(a.blue() - b.blue()) > 2
                || std::abs(a.alpha() - b.alpha()) > 2)
                ++differing;
        }
    }
    EXPECT_EQ(differing, 0);
}

TEST_F(TrayIconTest, ComesAfterTheWindowAndShowsTheStateSetMeanwhile)
{
    // SetUp has already opened a window that has its answer, so it is closed to watch a new one
    // from the start.
    closeWindow();
    openWindow([&] {
        // The window is made without waiting for the desktop; the start-up sets the state
        // before the desktop answers.
        EXPECT_FALSE(window->trayAnswered());
        EXPECT_EQ(window->trayIcon(), nullptr);
        // Fetched from the outlets here, because the fixture's serverStatus is set only at the end
        // of openWindow(), after this has run.
        auto status = std::dynamic_pointer_cast<platform::ServerStatus>(controller->outlets["serverStatus"]);
        ASSERT_NE(status, nullptr);
        status->setServerState(ServerState::Running, "http://127.0.0.1:8000");
    });
    // Without the tray icon the calls below would have nobody to ask.
    if (HasFatalFailure())
        return;
    // The state was set when there was no tray icon to hear of it, so the icon must have read the
    // current state as it was made, not just waited for the next change.
    EXPECT_EQ(toolTip(), QStringLiteral("http://127.0.0.1:8000"));
    EXPECT_EQ(badgeName(badgeOf(icon())), std::string(badgeName(Badge::Green)));
    std::vector<bool> enabled;
    for (const MenuEntry& entry : menu()) {
        if (entry.label != QLatin1String("-"))
            enabled.push_back(entry.enabled);
    }
    // The parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(enabled, (std::vector<bool> { true, true, true, true, true, true }));
}

TEST_F(TrayIconTest, MenuItemsAreEnabledByTheState)
{
    // The underscore marks the letter that serves as the keyboard shortcut, as dbusmenu writes it:
    // the t in "S_top".
    const std::vector<QString> labels = { QStringLiteral("_Show Window"), QStringLiteral("-"), QStringLiteral("_Open in Browser"),
                                          QStringLiteral("_Copy Address"), QStringLiteral("S_top"), QStringLiteral("_Restart"), QStringLiteral("-"),
                                          QStringLiteral("_Quit") };
    for (const StateCase& c : stateCases()) {
        SCOPED_TRACE(c.name);
        serverStatus->setServerState(c.state, c.address);
        std::vector<QString> shownLabels;
        std::vector<bool> enabled;
        for (const MenuEntry& entry : menu()) {
            shownLabels.push_back(entry.label);
            if (entry.label != QLatin1String("-"))
                enabled.push_back(entry.enabled);
        }
        // The same entries in the same order for each state: the state greys items out but never
        // removes one.
        EXPECT_EQ(shownLabels, labels);
        EXPECT_EQ(enabled, c.enabled);
    }
}

// A menu entry's label, the action name expected at the controller and the object name of the
// sender.
struct ActionCase {
    const char* label;
    const char* action;
    // The object whose adapter is the sender: the tray's item, or the window's Quit item.
    const char* senderName;
};

TEST_F(TrayIconTest, EachItemSendsItsAction)
{
    const std::vector<ActionCase> cases = {
        { "_Open in Browser", "openServerAddress", "trayOpenAddressAction" },
        { "_Copy Address", "copyAddress", "trayCopyAddressAction" },
        { "S_top", "stopServer", "trayStopAction" },
        { "_Restart", "restartServer", "trayRestartAction" },
        // The Quit menu item's own action, sent by that item: the documented quit path.
        { "_Quit", "quitClicked", "quitClicked" },
    };
    // Running with an address is the state in which all the entries are enabled; in others some of
    // the clicks would go to a disabled item.
    serverStatus->setServerState(ServerState::Running, "http://127.0.0.1:8000");
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Forgets the round before, so that the first action recorded below belongs to this click.
        controller->sent.clear();
        click(QString::fromLatin1(c.label));
        // The answer to the click may come before the action has run, so the recorder is watched
        // and not just read once.
        ASSERT_TRUE(qttest::waitUntil([&] { return !controller->sent.empty(); }));
        // Leaves room for a second action to arrive, which the check for exactly one would
        // otherwise miss.
        qttest::settle();
        ASSERT_EQ(controller->sent.size(), 1u);
        EXPECT_EQ(controller->sent.front().name, c.action);
        auto* sender = window->widget()->findChild<QAction*>(QString::fromLatin1(c.senderName));
        ASSERT_NE(sender, nullptr);
        // The controller gets the adapter of the item, not the widget, so the pointers compared
        // are those of the adapters.
        EXPECT_EQ(controller->sent.front().sender, window->adapterFor(sender).get());
    }
}

TEST_F(TrayIconTest, ShowWindowAndAClickOnTheIconBringTheWindowBack)
{
    // Two ways to the same end: the menu's entry and the Activate call a host sends for a click on
    // the icon.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        { "Show Window", [&] { click(QStringLiteral("_Show Window")); } },
        { "a click on the icon", [&] {
             QDBusMessage activate = QDBusMessage::createMethodCall(item.service, item.path, kItemInterface, QStringLiteral("Activate"));
             // Activate takes a position on the screen, which plays no part here.
             activate << 0 << 0;
             callAndWait(activate);
         } },
    };
    for (const auto& [name, bringBack] : cases) {
        SCOPED_TRACE(name);
        // A window of its own each time, as a user minimises it (it refuses to close).
        closeWindow();
        openWindow();
        if (HasFatalFailure())
            return;
        platform::qt::LauncherMainWindow* shown = window->widget();
        // The window must have been active once, so that its return to being active below is a
        // real change.
        ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == shown; }));
        shown->showMinimized();
        // Waits for both signs of the minimising. Going on too early could let the check after
        // bringBack() pass on the state the window had before.
        ASSERT_TRUE(qttest::waitUntil([&] { return shown->isMinimized() && QApplication::activeWindow() != shown; }));
        bringBack();
        EXPECT_TRUE(qttest::waitUntil([&] { return shown->isVisible() && !shown->isMinimized() && QApplication::activeWindow() == shown; }))
            << "visible " << shown->isVisible() << ", minimised " << shown->isMinimized();
        // Nothing for the controller: the window is the backend's own.
        EXPECT_TRUE(controller->sent.empty());
    }
}

} // namespace

namespace {

// Makes its own window, as the fixture would show one before the hidden start could be asked for.
TEST(TrayIconHiddenStart, TheWindowWaitsInTheTrayUntilShowWindow)
{
    if (QGuiApplication::windowIcon().isNull())
        static_cast<platform::qt::LauncherApplication*>(qApp)->setLauncherIcon();
    const std::size_t before = fakeDesktop().watcher().items().size();
    auto controller = std::make_shared<ActionRecorder>();
    auto window = std::make_unique<platform::qt::QtLauncherWindow>(controller);
    // Has to come before show(), which then leaves the window hidden and lets the tray icon stand
    // for it.
    window->setStartsHidden(true);
    window->show();
    ASSERT_TRUE(qttest::waitUntil([&] { return fakeDesktop().watcher().items().size() > before; }))
        << "the tray icon never registered with the host";
    // Gives a window that shows itself late the time to do so, so that the check for a hidden one
    // is not made too soon.
    qttest::settle();
    platform::qt::LauncherMainWindow* shown = window->widget();
    EXPECT_FALSE(shown->isVisible()) << "a hidden start showed its window beside the tray icon";

    const desktoptest::FakeWatcher::Item item = fakeDesktop().watcher().items().back();
    QDBusMessage activate = QDBusMessage::createMethodCall(item.service, item.path, kItemInterface, QStringLiteral("Activate"));
    activate << 0 << 0;
    callAndWait(activate);
    // The same call as a click on the icon, here on a window that has never been on screen, so it
    // has to be shown for the first time and not just restored.
    EXPECT_TRUE(qttest::waitUntil([&] { return shown->isVisible() && !shown->isMinimized(); }))
        << "visible " << shown->isVisible() << ", minimised " << shown->isMinimized();
    window.reset();
    qttest::settle();
}

} // namespace
