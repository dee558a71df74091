// The launcher's own behaviour classes on the real Qt backend, on the offscreen platform:
// the window shows the port and what a real child server writes.

#include "AppDelegate.h"
#include "ViewController.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLog.h"
#include "platform/Task.h"
#include "platform/Trace.h"
#include "platform/backend/UiBackend.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/QtUi.h"
#include "platform/testing/TestHooks.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QUrl>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Polls the condition and lets Qt work off its queue between two looks, because what the tests
// wait for reaches the window through the event loop. The condition is looked at before the clock,
// so one that already holds returns true without any event being processed. False means it still
// did not hold after more than boundMs milliseconds. Call it on the main thread only.
bool waitUntil(const std::function<bool()>& condition, int boundMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > boundMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A launcher's resources whose server is the plan server with this plan, and a home folder,
// in a fresh folder; the environment points at them while this lives.
class PlanServerFolder {
public:
    // Builds the whole tree before setResourcePath points the launcher at it, so a controller made
    // afterwards finds its server and plan in place. Make this object before the controller and
    // let it outlive the window.
    PlanServerFolder(const std::string& name, const std::string& plan)
    {
        std::string pattern = "/tmp/pimlo-app-" + name + "-XXXXXX";
        // mkdtemp replaces the six X in the string's own buffer, which is why pattern is a
        // non-const local. The name it makes is unique, so runs side by side do not share files.
        root = ::mkdtemp(pattern.data());
        const std::string pimloResources = root + "/resources/pimlo/pimlo-resources";
        fs::create_directories(pimloResources);
        fs::create_directories(root + "/home");
        // The script takes the name pimlo-server, with its plan beside it. copy_file throws if the
        // target exists, which cannot happen in a fresh folder.
        fs::copy_file(FIXTURE_SERVERS_DIR "/plan-server.js", pimloResources + "/pimlo-server");
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // plan is complete on disk before any server can start.
        std::ofstream(pimloResources + "/plan.json") << plan;
        ::setenv("HOME", (root + "/home").c_str(), 1);
        platform::testhooks::setResourcePath(root + "/resources");
    }
    // The order matters: first out of the folder, then the wait for the log writers, and only then
    // the removal. A writer still at work could otherwise put files into a tree that is being
    // deleted.
    ~PlanServerFolder()
    {
        // If a run left the process in a directory under root, removing it would leave no valid
        // working directory, and the next fs::current_path() would throw.
        fs::current_path(m_savedCwd);
        // The runs' logs are written in the home folder by threads of their own.
        EXPECT_TRUE(platform::RunLog::waitForWritersToFinish(std::chrono::seconds(10)));
        fs::remove_all(root);
    }
    // The destructor deletes root, so a copy would delete the folder under the other object.
    PlanServerFolder(const PlanServerFolder&) = delete;
    PlanServerFolder& operator=(const PlanServerFolder&) = delete;

    std::string root;

private:
    // Initialised before the constructor's body runs, so it holds the directory from before
    // anything was set up.
    std::string m_savedCwd = fs::current_path();
};

} // namespace

// Runs the path from start to finish: the stored port goes into the field, and the child's output
// into the text view. The sleeps of 300 ms keep the two writes apart, so that they arrive as two
// chunks.
TEST(LauncherApp, WindowShowsThePortAndTheServersOutput)
{
    const PlanServerFolder folder("test",
        R"({"steps": [{"write": "hello from the server\n", "sleep": 300}, {"write": "second line\n", "sleep": 300}, {"exit": 0}]})");

    // The port is stored before the window takes the controller, since the field is filled from
    // the settings during start-up.
    auto defaults = std::make_shared<platform::UserDefaults>(folder.root + "/settings.conf");
    defaults->setIntegerForKey(8123, "port");
    auto controller = std::make_shared<ViewController>();
    controller->defaults = defaults;
    {
        platform::qt::QtLauncherWindow window(controller);
        window.show();

        auto* portField = window.widget()->findChild<QLineEdit*>("myportval");
        ASSERT_NE(portField, nullptr);
        EXPECT_EQ(portField->text(), "8123");
        EXPECT_EQ(window.widget()->windowTitle(), "PIMLO Launcher");

        ASSERT_TRUE(waitUntil([&] { return controller->outputText->string().find("second line") != std::string::npos; }))
            << controller->outputText->string();
        // Each chunk gets a line feed put before it, so two writes of one line each give an empty
        // line between them. Had both arrived in one chunk, there would be only the leading one.
        EXPECT_EQ(controller->outputText->string(), "\nhello from the server\n\nsecond line\n");
        // The background work ends while the window still exists, and the pass over the events
        // then runs what is still queued for the main thread. Later tests thus start without
        // leftovers of this one.
        ASSERT_TRUE(platform::DispatchQueue::waitForBackgroundWork(std::chrono::seconds(10)));
        QApplication::processEvents();
    }
}

TEST(LauncherApp, WindowLayoutAndControllerNameTheSameOutletsAndActions)
{
    // The controller's one table against the real layout, both ways, and not one warning on
    // the way (an unmatched name is a warning when the window wires itself).
    char pattern[] = "/tmp/pimlo-app-names-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    fs::create_directories(root + "/resources/pimlo/pimlo-resources");
    platform::testhooks::setResourcePath(root + "/resources");
    // The handler below is a plain function pointer and can capture nothing, so the list has to be
    // static. That also makes it outlive the test, hence the clear() for a repeated run.
    static QStringList warnings;
    warnings.clear();
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Debug and info messages are dropped; warnings and worse are kept. Nothing is passed on
        // to the previous handler, so the text shows only in the failure message at the end.
        if (type != QtDebugMsg && type != QtInfoMsg)
            warnings << text;
    });
    auto controller = std::make_shared<ViewController>();
    controller->defaults = std::make_shared<platform::UserDefaults>(root + "/settings.conf");
    // The start-up's server start stays in its pause for the whole test.
    controller->launchDelaySeconds = 3600;
    {
        platform::qt::QtLauncherWindow window(controller);
        window.show();
        QApplication::processEvents();

        std::map<std::string, std::string> layoutOutlets;
        std::set<std::string> layoutActions;
        // The layout marks its objects with the dynamic properties "outlet" and "action". An
        // object without them gives an empty string and is skipped. The actions go into a set
        // because several controls may send the same one.
        for (QObject* object : window.widget()->findChildren<QObject*>()) {
            if (QString kind = object->property("outlet").toString(); !kind.isEmpty())
                layoutOutlets[object->objectName().toStdString()] = kind.toStdString();
            if (QString action = object->property("action").toString(); !action.isEmpty())
                layoutActions.insert(action.toStdString());
        }
        std::map<std::string, std::string> tableOutlets;
        for (const auto& outlet : controller->outletDescriptions())
            tableOutlets[std::string(outlet.name)] = std::string(outlet.controlClass);
        std::set<std::string> tableActions;
        for (std::string_view action : controller->actionNames())
            tableActions.insert(std::string(action));

        // Comparing whole maps catches a name that is missing on either side, and also an outlet
        // whose control class differs between the two.
        EXPECT_EQ(layoutOutlets, tableOutlets);
        EXPECT_EQ(layoutActions, tableActions);
        // Equal names do not prove that the wiring happened, so this looks at three outlets
        // themselves. The last two are weak references and can be locked only while the window
        // lives, so the check stays inside the block.
        EXPECT_TRUE(controller->outputText && controller->myportval.lock() && controller->statusLine.lock());
        QApplication::processEvents();
    }
    // Restored after the window is gone, so a warning during its destruction counts too. The test
    // uses only EXPECT, so a failed comparison does not skip this line.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
    fs::remove_all(root);
}

TEST(LauncherApp, WhatTheTrayOffersByRoleIsWhatTheServerMenuSends)
{
    // The tray's menu knows its items by role and takes their actions from the controller's
    // table: each role names an action of that table, the one the Server menu's item of the
    // same meaning sends.
    const auto controller = std::make_shared<ViewController>();
    const std::vector<std::string_view> names = controller->actionNames();
    // No controller is needed here: only the properties of the window's own menu items are read,
    // and nothing is triggered.
    platform::qt::QtLauncherWindow window(nullptr);
    const std::pair<platform::ActionRole, const char*> cases[] = {
        { platform::ActionRole::OpenServerAddress, "openServerAddressItem" },
        { platform::ActionRole::CopyServerAddress, "copyAddressItem" },
        { platform::ActionRole::StopServer, "stopServerItem" },
        { platform::ActionRole::RestartServer, "restartServerItem" },
    };
    // For StopServer, for instance, the controller's name for the role must be in its action table
    // and must equal the "action" property of stopServerItem.
    for (const auto& [role, itemName] : cases) {
        SCOPED_TRACE(itemName);
        const std::string_view name = controller->actionNameForRole(role);
        EXPECT_FALSE(name.empty());
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
        const auto* item = window.widget()->findChild<QAction*>(QString::fromLatin1(itemName));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->property("action").toString().toStdString(), std::string(name));
    }
}

namespace {

// Stands in for the browser or file manager. QDesktopServices calls the handler by its slot's
// name, so open() must be a slot of a class with Q_OBJECT; being declared in a .cpp file, the
// class needs the .moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Appends rather than overwrites, so comparing with a list of one URL also shows that it was
    // opened just once.
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

TEST(LauncherApp, TheRunningServersAddressIsALinkAndGoesOnTheClipboard)
{
    // The plan has no exit step: the server stays up until the test stops it through the menu.
    const PlanServerFolder folder("address", R"({"steps": [{"write": "server up\n"}]})");
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    // Atomic because the trace line that sets it can come from a worker thread, while the main
    // thread polls it.
    std::atomic<bool> workerDone = false;
    platform::testhooks::setTraceSink([&workerDone](std::string_view line) {
        if (line == "************* END launchNodeAsProcess")
            workerDone = true;
    });

    auto defaults = std::make_shared<platform::UserDefaults>(folder.root + "/settings.conf");
    defaults->setIntegerForKey(8125, "port");
    auto controller = std::make_shared<ViewController>();
    controller->defaults = defaults;
    controller->launchDelaySeconds = 0.1;
    {
        platform::qt::QtLauncherWindow window(controller);
        window.show();
        QMainWindow* widget = window.widget();
        auto* link = widget->findChild<QLabel*>(QStringLiteral("serverAddressLink"));
        auto* status = widget->findChild<QLabel*>(QStringLiteral("statusLine"));
        auto* copyAddress = widget->findChild<QAction*>(QStringLiteral("copyAddressItem"));
        ASSERT_TRUE(link && status && copyAddress);
        // No event has been processed since show(), so the delayed start cannot have got any
        // further yet.
        EXPECT_FALSE(link->isVisible()); // no address before the server runs
        EXPECT_FALSE(copyAddress->isEnabled());

        // Asks for the text and the link together, so the test assumes no order between the two.
        ASSERT_TRUE(waitUntil([&] { return controller->outputText->string().find("server up") != std::string::npos && link->isVisible(); }));
        EXPECT_EQ(status->property("serverState").toString(), QStringLiteral("Running"));
        EXPECT_EQ(status->property("serverAddress").toString(), QStringLiteral("http://127.0.0.1:8125"));
        EXPECT_EQ(link->accessibleName(), QStringLiteral("Server address"));
        EXPECT_EQ(link->text(), QStringLiteral("<a href=\"http://127.0.0.1:8125\">http://127.0.0.1:8125</a>"));
        // The status text stays plain: only the link is markup, and only ours.
        EXPECT_EQ(status->textFormat(), Qt::PlainText);

        // A click on the link opens the browser at once.
        emit link->linkActivated(QStringLiteral("http://127.0.0.1:8125"));
        ASSERT_TRUE(waitUntil([&] { return !catcher.urls.isEmpty(); }));
        EXPECT_EQ(catcher.urls, QList<QUrl> { QUrl(QStringLiteral("http://127.0.0.1:8125")) });

        // A known text goes on the clipboard first, so the check after the trigger cannot pass on
        // something left there earlier.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        ASSERT_TRUE(copyAddress->isEnabled());
        copyAddress->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:8125"));
        EXPECT_TRUE(status->text().endsWith(QStringLiteral("; address copied"))) << status->text().toStdString();

        // Stopped, the link goes and Copy Address is off.
        widget->findChild<QAction*>(QStringLiteral("stopServerItem"))->trigger();
        ASSERT_TRUE(waitUntil([&] { return status->property("serverState").toString() == QStringLiteral("Ended"); }));
        EXPECT_FALSE(link->isVisible());
        EXPECT_FALSE(copyAddress->isEnabled());
        // NB: not waitForBackgroundWork: the layout test's start waits in its hour-long pause.
        ASSERT_TRUE(waitUntil([&] { return workerDone.load(); }));
        QApplication::processEvents();
    }
    // The sink and the URL handler refer to locals of this test, so both are taken away before
    // those go out of scope.
    platform::testhooks::setTraceSink(nullptr);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

TEST(LauncherApp, FileOpenLogFolderShowsTheLogFolderInTheFileManager)
{
    const PlanServerFolder folder("logs", R"({"steps": [{"write": "server up\n"}]})");
    const std::string& root = folder.root;
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    std::atomic<bool> workerDone = false;
    platform::testhooks::setTraceSink([&workerDone](std::string_view line) {
        if (line == "************* END launchNodeAsProcess")
            workerDone = true;
    });

    auto defaults = std::make_shared<platform::UserDefaults>(root + "/settings.conf");
    defaults->setIntegerForKey(8126, "port");
    auto controller = std::make_shared<ViewController>();
    controller->defaults = defaults;
    controller->launchDelaySeconds = 0.1;
    {
        platform::qt::QtLauncherWindow window(controller);
        window.show();
        QMainWindow* widget = window.widget();
        ASSERT_TRUE(waitUntil([&] { return controller->outputText->string().find("server up") != std::string::npos; }));

        // The item of the File menu, as a user finds it.
        QAction* item = nullptr;
        // Searches by the visible texts, where & marks the mnemonic, and not by object name. The
        // item therefore has to sit in the File menu itself, under exactly this text.
        for (QAction* top : widget->menuBar()->actions()) {
            if (top->text() == QStringLiteral("&File")) {
                for (QAction* action : top->menu()->actions()) {
                    if (action->text() == QStringLiteral("&Open Log Folder"))
                        item = action;
                }
            }
        }
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(item->isEnabled());
        item->trigger();
        ASSERT_TRUE(waitUntil([&] { return !catcher.urls.isEmpty(); }));
        // The trailing slash is part of the comparison: the same path without it would be a
        // different QUrl.
        EXPECT_EQ(catcher.urls, QList<QUrl> { QUrl::fromLocalFile(QString::fromStdString(root + "/state/pimlo-launcher/logs/")) });
        // The running server's log is in it.
        EXPECT_TRUE(waitUntil([&] {
            // The log holds the server's bytes as written: "server up\n" is 10 bytes, without the
            // line feed the view puts before a chunk. It is polled because the logs are written by
            // threads of their own.
            for (const auto& entry : fs::directory_iterator(root + "/state/pimlo-launcher/logs")) {
                if (entry.path().extension() == ".out" && entry.file_size() == std::string("server up\n").size())
                    return true;
            }
            return false;
        }));

        widget->findChild<QAction*>(QStringLiteral("stopServerItem"))->trigger();
        ASSERT_TRUE(waitUntil([&] { return workerDone.load(); }));
        QApplication::processEvents();
    }
    platform::testhooks::setTraceSink(nullptr);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ::unsetenv("XDG_STATE_HOME");
}

// The platform has to be chosen before the QApplication, which loads its plugin when constructed.
// The standard settings go to a temporary file before the launcher's objects exist, so the user's
// own settings stay untouched. The backend is installed before the delegate is set and before any
// test builds a window.
int main(int argc, char* argv[])
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char pattern[] = "/tmp/pimlo-app-defaults-XXXXXX";
    std::string settingsDir = ::mkdtemp(pattern);
    platform::UserDefaults::setStandardUserDefaultsFile(settingsDir + "/standard.conf");

    QApplication application(argc, argv);
    platform::qt::QtUi ui;
    platform::installUiBackend(ui.backend());
    platform::Application::sharedApplication().setDelegate(std::make_shared<AppDelegate>());

    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    // Ends servers that are still running, such as one whose test failed before its stop, so that
    // no child outlives the test program.
    platform::Task::terminateAllRunningTasks();
    fs::remove_all(settingsDir);
    return result;
}

#include "LauncherAppTest.moc"
