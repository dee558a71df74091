#pragma once

// Shared by the tray and notification tests (see DesktopServicesMain.cpp).

#include "FakeDesktopServices.h"
#include "QtTestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

namespace desktoptest {

// The program's option for a run on a desktop without the fakes.
inline constexpr const char* kWithoutServicesOption = "--without-desktop-services";

// The fakes of the whole run. Main thread only.
FakeDesktopServices& fakeDesktop();

// Sends the call from a connection of the test's own, as a tray host or a desktop would, and
// runs the event loop until the answer is there: the launcher answers on the main thread.
inline QDBusMessage callAndWait(const QDBusMessage& call)
{
    QDBusConnection probe = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                          QStringLiteral("probe"));
    const QDBusPendingCall pending = probe.asyncCall(call, 10000);
    qttest::waitUntil([&] { return pending.isFinished(); });
    return pending.reply();
}

} // namespace desktoptest
