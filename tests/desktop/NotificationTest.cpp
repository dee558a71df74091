// Desktop notifications: what the desktop's notification service receives from
// deliverNotification, its body escaped only for a service that reads markup; a call that never
// waits for the service; and a desktop without a service or without a bus, where nothing
// happens and nothing is printed.

#include "DesktopServicesTest.h"
#include "PrivateSession.h"
#include "QtTestSupport.h"

#include "platform/UserNotificationCenter.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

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
