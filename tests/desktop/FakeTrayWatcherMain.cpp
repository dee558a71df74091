// A tray host's StatusNotifierWatcher for the end-to-end tests, on the session bus that the
// environment names: it takes the name, then writes "ready" on standard output. With
// --silent it answers nothing (its loop does not run: every call waits) until a line comes on
// standard input, as a hung desktop service would. With --host-later it answers that no host
// has registered until a line comes on standard input, then says that one has, as a desktop's
// watcher that starts before its panel. Each item that registers with it is a line
// "registered SERVICE PATH". It runs until it is ended.

#include "FakeDesktopServices.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const bool silent = argc == 2 && std::string_view(argv[1]) == "--silent";
    const bool hostLater = argc == 2 && std::string_view(argv[1]) == "--host-later";
    desktoptest::FakeWatcher watcher;
    if (hostLater)
        watcher.setWithoutHost();
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool registered = bus.isConnected()
        && bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals)
        && bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    if (!registered) {
        std::fprintf(stderr, "fake_tray_watcher: could not take org.kde.StatusNotifierWatcher: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    QObject::connect(&watcher, &desktoptest::FakeWatcher::StatusNotifierItemRegistered, &watcher, [&watcher] {
        const desktoptest::FakeWatcher::Item item = watcher.items().back();
        std::printf("registered %s %s\n", qPrintable(item.service), qPrintable(item.path));
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    if (silent) {
        std::string line;
        std::getline(std::cin, line);
    }
    if (hostLater) {
        // The host's registration comes from standard input, read beside the running loop.
        auto* input = new QSocketNotifier(0, QSocketNotifier::Read, &watcher);
        QObject::connect(input, &QSocketNotifier::activated, &watcher, [&watcher, input] {
            char buffer[256];
            if (::read(0, buffer, sizeof buffer) <= 0)
                input->setEnabled(false);
            else if (!watcher.isStatusNotifierHostRegistered())
                watcher.hostRegistered();
        });
    }
    return application.exec();
}
