// Desktop notifications: what the desktop's notification service receives from
// deliverNotification, its body escaped only for a service that reads markup; one notification
// of an identifier on the desktop, each replacing the last; its urgency and its actions, and
// what a click on one does; a call that never waits for the service; and a desktop without a
// service or without a bus, where nothing happens and nothing is printed.

#include "DesktopServicesTest.h"
#include "PrivateSession.h"
#include "QtTestSupport.h"

#include "platform/UserNotificationCenter.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using desktoptest::fakeDesktop;
using desktoptest::NotifyCall;

// The fake service lives as long as the whole run, so each test first drops the records, the
// capabilities and the hold that an earlier one left.
class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeDesktop().notifications().clear();
        fakeDesktop().notifications().setCapabilities({ QStringLiteral("body") });
        fakeDesktop().notifications().holdCapabilities(false);
    }

    // Waits until at least this many notifications are recorded, then returns them all, so a
    // surplus one shows up in the size. The result of the wait is dropped: the list can be shorter
    // than asked, and callers must assert its size before they use front().
    static std::vector<NotifyCall> delivered(std::size_t count)
    {
        qttest::waitUntil([&] { return fakeDesktop().notifications().notifications().size() >= count; });
        // Anything more would have come with the ones awaited.
        qttest::settle();
        return fakeDesktop().notifications().notifications();
    }
};

// One row: what the service says it can do, the UTF-8 text given to the launcher, and the body
// that must arrive.
struct BodyCase {
    const char* name;
    QStringList capabilities;
    std::string text;
    QString body;
};

TEST_F(NotificationTest, TheServiceGetsTitleAndPlainTextAsTheLauncher)
{
    // Holds each character that the escaping could touch. With body-markup, "<b>" must arrive as
    // "&lt;b&gt;" and the double quotes as "&quot;", while the single quotes and the line feed
    // stay as they are.
    const std::string failure = "Server ended (exit code 1)\nError: <b>x</b> & \"y\" 'z' > 2";
    const std::vector<BodyCase> cases = {
        { "service without markup", { QStringLiteral("body") }, failure, QString::fromStdString(failure) },
        { "service with markup", { QStringLiteral("body"), QStringLiteral("body-markup") }, failure,
          QStringLiteral("Server ended (exit code 1)\nError: &lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot; 'z' &gt; 2") },
        { "text beyond ASCII", { QStringLiteral("body-markup") }, "Server ended (signal SIGKILL) — Ünïcode ✓",
          QStringLiteral("Server ended (signal SIGKILL) — Ünïcode ✓") },
        { "no text", { QStringLiteral("body-markup") }, "", QString() },
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, delivered(1) would be satisfied by the previous row's record and would
        // return it.
        fakeDesktop().notifications().clear();
        fakeDesktop().notifications().setCapabilities(c.capabilities);
        platform::UserNotificationCenter::defaultUserNotificationCenter().deliverNotification({ "Pimlo server ended", c.text });
        const std::vector<NotifyCall> calls = delivered(1);
        ASSERT_EQ(calls.size(), 1u);
        const NotifyCall& call = calls.front();
        EXPECT_EQ(call.appName, QStringLiteral("Pimlo Launcher"));
        // Zero replaces nothing, so a later notification does not overwrite an earlier one that is
        // still on screen.
        EXPECT_EQ(call.replacesId, 0u);
        EXPECT_EQ(call.appIcon, QStringLiteral("org.pimlo.Launcher"));
        // The summary is never markup.
        EXPECT_EQ(call.summary, QStringLiteral("Pimlo server ended"));
        // A D-Bus string cannot be null, so the "no text" row arrives empty; QString compares null
        // and empty as equal.
        EXPECT_EQ(call.body, c.body);
        EXPECT_TRUE(call.actions.isEmpty());
        // A missing hint gives an invalid QVariant, whose string is empty, so its absence fails
        // here too.
        EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("org.pimlo.Launcher"));
        // -1 leaves the time on screen to the service.
        EXPECT_EQ(call.expireTimeout, -1);
    }
}

TEST_F(NotificationTest, NeverWaitsForTheService)
{
    // The service takes its time to answer; the window goes on meanwhile, and the notification
    // follows the answer.
    fakeDesktop().notifications().holdCapabilities(true);
    platform::UserNotificationCenter::defaultUserNotificationCenter().deliverNotification({ "Pimlo server ended", "Exit code 1" });
    // The release below answers only calls already parked, so the request must have arrived first;
    // one that came later would stay held and its notification would never follow. The count of
    // exactly 1 also requires the launcher to ask again for this notification, even if an earlier
    // test in the process had its answer.
    ASSERT_TRUE(qttest::waitUntil([] { return fakeDesktop().notifications().capabilityRequests() == 1; }));
    // Gives a notification sent too early the time to arrive, so that the empty list means
    // something.
    qttest::settle();
    EXPECT_TRUE(fakeDesktop().notifications().notifications().empty());
    fakeDesktop().notifications().releaseCapabilities();
    const std::vector<NotifyCall> calls = delivered(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().body, QStringLiteral("Exit code 1"));
}

platform::UserNotification serverNotification(std::string text,
                                               platform::UserNotificationUrgency urgency = platform::UserNotificationUrgency::Normal)
{
    platform::UserNotification notification { "Pimlo server ended", std::move(text) };
    notification.identifier = "server";
    notification.urgency = urgency;
    return notification;
}

void deliver(const platform::UserNotification& notification)
{
    platform::UserNotificationCenter::defaultUserNotificationCenter().deliverNotification(notification);
}

// An identifier that no notification of the run had before.
std::string freshIdentifier()
{
    static int count = 0;
    return "fresh-" + std::to_string(++count);
}

TEST_F(NotificationTest, OneOfAnIdentifierOnTheDesktopEachReplacingTheLast)
{
    auto& service = fakeDesktop().notifications();
    const std::string identifier = freshIdentifier();
    const auto serverNotification = [&](std::string text) {
        platform::UserNotification notification = ::serverNotification(std::move(text));
        notification.identifier = identifier;
        return notification;
    };
    deliver(serverNotification("first"));
    ASSERT_EQ(delivered(1).size(), 1u);
    const uint shown = service.ids().at(0);
    EXPECT_EQ(service.notifications().at(0).replacesId, 0u);

    deliver(serverNotification("second"));
    // Another program's, or one without an identifier, stands beside it.
    deliver({ "Something else", "beside" });
    ASSERT_EQ(delivered(3).size(), 3u);
    EXPECT_EQ(service.notifications().at(1).replacesId, shown);
    EXPECT_EQ(service.notifications().at(2).replacesId, 0u);

    // A crash loop's ends come faster than the service answers, the first one's id too: none
    // of them shows beside the first, and the last one's text is what stays.
    service.clear();
    const std::string burstIdentifier = freshIdentifier();
    for (const char* text : { "third", "fourth", "fifth" }) {
        platform::UserNotification notification = serverNotification(text);
        notification.identifier = burstIdentifier;
        deliver(notification);
    }
    qttest::waitUntil([&] { return !service.notifications().empty() && service.notifications().back().body == QStringLiteral("fifth"); });
    qttest::settle();
    const std::vector<NotifyCall> burst = service.notifications();
    ASSERT_GE(burst.size(), 2u);
    EXPECT_EQ(burst.front().replacesId, 0u);
    for (std::size_t i = 1; i < burst.size(); ++i) {
        SCOPED_TRACE(burst[i].body.toStdString());
        EXPECT_EQ(burst[i].replacesId, service.ids().front());
    }
    EXPECT_EQ(burst.back().body, QStringLiteral("fifth"));

    // Once the user has dismissed it, the next one is new: the service may have given its id
    // to another program's.
    // The close goes out before the answer to the next call's question, on the same connection.
    service.close(shown);
    service.clear();
    deliver(serverNotification("after"));
    ASSERT_EQ(delivered(1).size(), 1u);
    EXPECT_EQ(service.notifications().at(0).replacesId, 0u);
}

TEST_F(NotificationTest, AFailureIsCritical)
{
    const std::vector<std::pair<platform::UserNotificationUrgency, int>> cases = {
        { platform::UserNotificationUrgency::Normal, 1 },
        { platform::UserNotificationUrgency::Critical, 2 },
    };
    for (const auto& [urgency, expected] : cases) {
        SCOPED_TRACE(expected);
        fakeDesktop().notifications().clear();
        deliver(serverNotification("text", urgency));
        const std::vector<NotifyCall> calls = delivered(1);
        ASSERT_EQ(calls.size(), 1u);
        const QVariant hint = calls.front().hints.value(QStringLiteral("urgency"));
        // A byte, as the protocol has it: a service reads any other type as no urgency.
        EXPECT_EQ(hint.metaType().id(), QMetaType::UChar);
        EXPECT_EQ(hint.toInt(), expected);
    }
}

platform::UserNotification notificationWithActions()
{
    platform::UserNotification notification = serverNotification("The server ended with exit code 1.");
    notification.actions = { { "restartServer", "Restart" }, { std::string(platform::UserNotification::kShowWindowAction), "Show Window" } };
    return notification;
}

TEST_F(NotificationTest, ActionsGoOnlyToAServiceThatShowsThem)
{
    struct ActionsCase {
        const char* name;
        QStringList capabilities;
        QStringList actions;
    };
    const std::vector<ActionsCase> cases = {
        { "a service with actions", { QStringLiteral("body"), QStringLiteral("actions") },
          { QStringLiteral("default"), QStringLiteral("Show Window"), QStringLiteral("restartServer"), QStringLiteral("Restart"),
            QStringLiteral("showWindow"), QStringLiteral("Show Window") } },
        { "a service without", { QStringLiteral("body") }, {} },
    };
    for (const ActionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakeDesktop().notifications().clear();
        fakeDesktop().notifications().setCapabilities(c.capabilities);
        deliver(notificationWithActions());
        const std::vector<NotifyCall> calls = delivered(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls.front().actions, c.actions);
    }
}

// Records the actions the notifications send it.
class ActionRecorder final : public platform::ViewController {
public:
    bool setOutlet(std::string_view, std::shared_ptr<platform::Object>) override { return true; }
    bool performAction(std::string_view name, platform::Object*) override
    {
        sent.emplace_back(name);
        return true;
    }

    std::vector<std::string> sent;
};

TEST_F(NotificationTest, AnActionSendsItsNameToTheControllerAndAClickShowsTheWindow)
{
    auto& service = fakeDesktop().notifications();
    service.setCapabilities({ QStringLiteral("body"), QStringLiteral("actions") });
    auto controller = std::make_shared<ActionRecorder>();
    auto window = std::make_unique<platform::qt::QtLauncherWindow>(controller);
    qttest::ui().setNotificationTarget(window->widget(), controller);

    deliver(notificationWithActions());
    ASSERT_EQ(delivered(1).size(), 1u);
    const uint ours = service.ids().at(0);
    // Another program's notification, and an action ours does not offer, do nothing; the
    // Restart that follows on the same connection comes after them.
    service.invokeAction(ours + 1000, QStringLiteral("restartServer"));
    service.invokeAction(ours, QStringLiteral("stopServer"));
    service.invokeAction(ours, QStringLiteral("restartServer"));
    ASSERT_TRUE(qttest::waitUntil([&] { return !controller->sent.empty(); }));
    qttest::settle();
    EXPECT_EQ(controller->sent, std::vector<std::string> { "restartServer" });

    const std::vector<std::pair<const char*, QString>> shows = {
        { "Show Window", QStringLiteral("showWindow") },
        { "a click on the notification", QStringLiteral("default") },
    };
    platform::qt::LauncherMainWindow* shown = window->widget();
    for (const auto& [name, key] : shows) {
        SCOPED_TRACE(name);
        shown->hide();
        ASSERT_TRUE(qttest::waitUntil([&] { return !shown->isVisible(); }));
        service.invokeAction(ours, key);
        EXPECT_TRUE(qttest::waitUntil([&] { return shown->isVisible() && !shown->isMinimized(); }));
    }
    // The window is the backend's own: nothing more for the controller.
    EXPECT_EQ(controller->sent.size(), 1u);
    qttest::ui().setNotificationTarget(nullptr, {});
    window.reset();
    qttest::settle();
}

struct MissingCase {
    const char* name;
    // A bus on which nobody answers, else an address where no bus listens.
    bool withBus;
};

// Runs this same program as a child process with the option that leaves out the fakes, once for
// each kind of missing service, and judges it by its exit code and output.
TEST(DesktopWithoutServices, NoTrayIconNoNotificationAndNothingPrinted)
{
    // Declared outside the loop because the bus ends with this object, and the child must still
    // find it.
    const desktoptest::PrivateSession emptyBus(desktoptest::PrivateSession::Display::None);
    ASSERT_TRUE(emptyBus.ok()) << emptyBus.error();
    const std::vector<MissingCase> cases = {
        { "a session bus without a tray host or a notification service", true },
        { "no session bus", false },
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The child inherits the DISPLAY and QT_QPA_PLATFORM that main() set, so it has a real
        // desktop platform and only the bus differs.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The address is replaced and not removed, since libdbus looks for a bus by other means
        // when the variable is unset.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           c.withBus ? QString::fromStdString(emptyBus.busAddress()) : QStringLiteral("unix:path=/nonexistent/pimlo-bus"));
        QProcess run;
        run.setProcessEnvironment(environment);
        run.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(desktoptest::kWithoutServicesOption) });
        // Also false if the program could not be started; the assertion then ends the test before
        // any result is read.
        ASSERT_TRUE(run.waitForFinished(60000));
        // Checked apart from the exit code, which means nothing after a crash.
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        // runWithoutServices() returns 3 if it finds a tray icon on the window or among its
        // children, otherwise 0.
        EXPECT_EQ(run.exitCode(), 0) << "a tray icon was made";
        EXPECT_EQ(run.readAllStandardOutput().toStdString(), "");
        // Qt writes its warnings to standard error by default, so even a single one about the
        // missing bus would fail the row.
        EXPECT_EQ(run.readAllStandardError().toStdString(), "");
    }
}

} // namespace
