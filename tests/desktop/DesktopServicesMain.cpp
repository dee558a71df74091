// The tray icon and notification tests on a desktop of their own: an X display and a private
// session bus on which a fake tray host and a fake notification service answer, from before
// the QApplication exists (Qt asks once per process whether a tray host runs).
// Run with kWithoutServicesOption, the program is instead the launcher's window on the session
// its environment names, with no fake: it exits 0 when it made no tray icon, and prints
// nothing unless something failed.

#include "AcceptingController.h"
#include "DesktopServicesTest.h"
#include "FakeDesktopServices.h"
#include "PrivateSession.h"

#include "platform/backend/UiBackend.h"
#include "platform/qt/LauncherApplication.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/QtUi.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace desktoptest {

namespace {

FakeDesktopServices* g_services = nullptr;

class FakeDesktopEnvironment final : public ::testing::Environment {
public:
    explicit FakeDesktopEnvironment(QString busAddress)
        : m_busAddress(std::move(busAddress))
    {
    }

    // After the QApplication is made (the Qt tests' environment comes first).
    void SetUp() override
    {
        m_services = std::make_unique<FakeDesktopServices>(m_busAddress);
        ASSERT_TRUE(m_services->ok()) << "the fakes could not take their names on the bus";
        g_services = m_services.get();
    }

    void TearDown() override
    {
        g_services = nullptr;
        m_services.reset();
    }

private:
    QString m_busAddress;
    std::unique_ptr<FakeDesktopServices> m_services;
};

int runWithoutServices(int argc, char** argv)
{
    platform::qt::LauncherApplication application(argc, argv);
    platform::qt::QtUi ui;
    platform::installUiBackend(ui.backend());
    bool madeTray = false;
    {
        platform::qt::QtLauncherWindow window(std::make_shared<AcceptingController>());
        window.show();
        // The desktop's answer comes in the loop; without it there would be nothing to tell.
        if (!qttest::waitUntil([&] { return window.trayAnswered(); }))
            return 4;
        madeTray = window.trayIcon() || !window.widget()->findChildren<QSystemTrayIcon*>().isEmpty();
        ui.deliverNotification({ "Pimlo server ended", "Exit code 1" });
        // A round trip on the same connection: every answer to the notification's calls has come
        // back by then and waits in the queue, which the loop then empties.
        if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected())
            bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    platform::installUiBackend({});
    return madeTray ? 3 : 0;
}

} // namespace

FakeDesktopServices& fakeDesktop()
{
    return *g_services;
}

} // namespace desktoptest

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == desktoptest::kWithoutServicesOption)
        return desktoptest::runWithoutServices(argc, argv);

    ::testing::InitGoogleTest(&argc, argv);
    const desktoptest::PrivateSession session(desktoptest::PrivateSession::Display::Xvfb);
    if (!session.ok()) {
        std::fprintf(stderr, "no desktop for the tests: %s\n", session.error().c_str());
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.busAddress().c_str(), 1);
    ::setenv("DISPLAY", session.display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", session.folder().c_str(), 1);
    // A tray needs a desktop platform: the offscreen one has none.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::testing::AddGlobalTestEnvironment(new desktoptest::FakeDesktopEnvironment(QString::fromStdString(session.busAddress())));
    return RUN_ALL_TESTS();
}
