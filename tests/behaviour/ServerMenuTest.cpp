// The Server menu (Start, Stop, Restart, Copy Address, Open in Browser), the server's state as
// the status line and the menu show it, and the desktop's notice of an end nobody asked for.

#include "LauncherFixture.h"

#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/LauncherSettings.h"
#include "platform/LocalTime.h"
#include "platform/PortHolder.h"
#include "platform/UserDefaults.h"

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::ServerState;

namespace {

const std::string kLaunchedLine = "launchNodeAsProcess: about to launch process with id=";
const std::string kWorkerEndLine = "************* END launchNodeAsProcess";

const char* stateName(ServerState state)
{
    switch (state) {
    case ServerState::NotRunning: return "NotRunning";
    case ServerState::Starting: return "Starting";
    case ServerState::Running: return "Running";
    case ServerState::Stopping: return "Stopping";
    case ServerState::Ended: return "Ended";
    case ServerState::Failed: return "Failed";
    }
    return "?";
}

// The servers that started, by process id, in order.
std::vector<std::string> startedServers(const std::vector<std::string>& lines)
{
    std::vector<std::string> ids;
    for (const auto& line : lines) {
        if (line.starts_with(kLaunchedLine) && line != kLaunchedLine + "0")
            ids.push_back(line.substr(kLaunchedLine.size()));
    }
    return ids;
}

// Whether every server started only once the one before it had ended.
bool oneServerAtATime(const std::vector<std::string>& lines)
{
    bool running = false;
    for (const auto& line : lines) {
        if (line.starts_with(kLaunchedLine) && line != kLaunchedLine + "0") {
            if (running)
                return false;
            running = true;
        } else if (line == kWorkerEndLine) {
            running = false;
        }
    }
    return true;
}

// Which Server menu items each state enables: Start, Stop, Restart, Copy Address, Open in
// Browser.
const std::map<ServerState, std::array<bool, 5>> kEnabledItems = {
    { ServerState::NotRunning, { true, false, true, false, false } },
    { ServerState::Starting, { false, true, false, false, false } },
    { ServerState::Running, { false, true, true, true, true } },
    { ServerState::Stopping, { false, false, false, false, false } },
    { ServerState::Ended, { true, false, true, false, false } },
    { ServerState::Failed, { true, false, true, false, false } },
};
const char* const kServerItems[] = { "startServerItem", "stopServerItem", "restartServerItem", "copyAddressItem", "openServerAddressItem" };

class ServerMenuTest : public LauncherTest {
protected:
    ServerState state() { return app().statusLine().serverState(); }

    // The state the status line shows, with the menu as that state enables it.
    void expectState(ServerState expected)
    {
        SCOPED_TRACE(std::string("state ") + stateName(expected));
        EXPECT_EQ(stateName(state()), std::string(stateName(expected)));
        const auto& enabled = kEnabledItems.at(expected);
        for (std::size_t i = 0; i < enabled.size(); ++i)
            EXPECT_EQ(app().menuItem(kServerItems[i]).isEnabled(), enabled[i]) << kServerItems[i];
    }

    void startServer(bool ignoresTermination = false, const std::string& laterSteps = "")
    {
        writePlan(std::string(R"({"ignoreTerm": )") + (ignoresTermination ? "true" : "false")
                  + R"(, "steps": [{"write": "server up\n"})" + (laterSteps.empty() ? "" : ", " + laterSteps) + "]}");
        launch();
    }

    bool waitForState(ServerState wanted, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return app().runUntil([&] { return state() == wanted; }, timeout) && drainMainQueue();
    }

    // Waits until this many servers have started and the last of them runs.
    bool waitForServers(std::size_t count)
    {
        // Up once it has said so: by then it has set up its signal handling.
        const bool up = app().runUntil([&] { return startedServers(traceLines()).size() >= count; }) && waitForServerRunning()
            && waitForState(ServerState::Running) && app().runUntil([&] { return timesUp() >= count; });
        if (up && count == 1)
            m_firstServer = controller()->myproc();
        return up;
    }

    std::size_t timesUp()
    {
        std::size_t count = 0;
        const std::string text = app().outputText().string();
        for (auto at = text.find("server up"); at != std::string::npos; at = text.find("server up", at + 1))
            ++count;
        return count;
    }

    // The failed state, with Stop enabled only while a restart waits.
    void expectStateWithStop(bool stopEnabled)
    {
        EXPECT_EQ(stateName(state()), std::string(stateName(ServerState::Failed)));
        EXPECT_EQ(app().menuItem("stopServerItem").isEnabled(), stopEnabled);
        EXPECT_TRUE(app().menuItem("startServerItem").isEnabled());
        EXPECT_TRUE(app().menuItem("restartServerItem").isEnabled());
    }

    // Restart, then the launch button once the old server has ended but before the main thread
    // has heard of the worker's end: the button's start is the only one.
    void restartThenPressLaunch()
    {
        app().performAction("restartServer");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!traced(kWorkerEndLine) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(traced(kWorkerEndLine));
        app().performAction("launchPimlo");
    }

    // Every start begins on the main thread with runNode's first line, before its pause: once
    // the main queue has drained, a start made by a press or an end would be in the trace.
    void expectStartsBegun(std::size_t count)
    {
        ASSERT_TRUE(drainMainQueue());
        const auto lines = traceLines();
        EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "************* BEGIN runNode")), count);
    }

    std::shared_ptr<platform::Task> m_firstServer;
};

struct MenuCase {
    const char* name;
    bool ignoresTermination;
    double launchDelaySeconds;
    // The presses, and what is seen while they happen.
    std::function<void()> presses;
    ServerState finalState;
    std::size_t servers;
    // How the first server ended: 0 when it runs on.
    int firstServerSignal;
    std::vector<std::string> traceLines; // in this order, among the trace
};

} // namespace

TEST_F(ServerMenuTest, StartStopAndRestartKeepOneServerAtMost)
{
    const double shortDelay = kShortLaunchDelaySeconds;
    const MenuCase cases[] = {
        { "Stop", false, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("stopServer");
              expectState(ServerState::Stopping);
              ASSERT_TRUE(waitForState(ServerState::Ended));
          },
          ServerState::Ended, 1, SIGTERM, { "stopServer: ending the server", kWorkerEndLine } },
        { "Stop, the server ignoring SIGTERM", true, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("stopServer");
              ASSERT_TRUE(waitForState(ServerState::Ended));
          },
          ServerState::Ended, 1, SIGKILL, { "stopServer: ending the server", kWorkerEndLine } },
        { "Restart", false, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("restartServer");
              expectState(ServerState::Stopping);
              ASSERT_TRUE(waitForServers(2));
          },
          ServerState::Running, 2, SIGTERM,
          { "restartServer: ending the server, then starting it again", "stopServer: ending the server", kWorkerEndLine,
            "************* BEGIN runNode", "************* END runNode", "************* BEGIN launchNodeAsProcess" } },
        { "Start while one runs", false, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("startServer");
              ASSERT_TRUE(drainMainQueue());
          },
          ServerState::Running, 1, 0, { "startServer: the server is already running" } },
        { "Presses during a start", false, 0.3,
          [this] {
              expectState(ServerState::Starting);
              for (const char* action : { "startServer", "restartServer", "launchPimlo", "startServer", "launchPimlo" })
                  app().performAction(action);
              ASSERT_TRUE(waitForServers(1));
              expectStartsBegun(1);
          },
          ServerState::Running, 1, 0,
          { "startServer: a start or a stop is under way", "restartServer: a start is already under way",
            "launchPimlo: a start is already under way" } },
        { "Presses during a stop", true, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("stopServer");
              for (const char* action : { "startServer", "stopServer", "restartServer", "startServer", "restartServer" })
                  app().performAction(action);
              // The restart asked for during the stop follows its end, once.
              ASSERT_TRUE(waitForServers(2));
              expectStartsBegun(2);
          },
          ServerState::Running, 2, SIGKILL,
          { "stopServer: ending the server", "startServer: a start or a stop is under way",
            "restartServer: the server starts again once it has ended", kWorkerEndLine, "************* BEGIN runNode" } },
        { "The launch button between a restart's stop and its start", false, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              restartThenPressLaunch();
              ASSERT_TRUE(waitForServers(2));
              // The restart made no start of its own.
              expectStartsBegun(2);
              // Nothing of that restart is left over: Stop and Start work as ever.
              app().performAction("stopServer");
              ASSERT_TRUE(waitForState(ServerState::Ended));
              app().performAction("startServer");
              ASSERT_TRUE(waitForServers(3));
          },
          ServerState::Running, 3, SIGTERM,
          { "restartServer: ending the server, then starting it again", kWorkerEndLine, "launchPimlo: myproc is not running",
            "************* BEGIN runNode", "stopServer: ending the server", "launchPimlo: myproc is not running" } },
        { "Stop during the start's pause", false, 1.0,
          [this] {
              app().performAction("stopServer");
              expectState(ServerState::Stopping);
              ASSERT_TRUE(waitForTrace("launchNodeAsProcess: stopped before the server started"));
              ASSERT_TRUE(waitForState(ServerState::NotRunning));
          },
          ServerState::NotRunning, 0, 0,
          { "************* END runNode", "stopServer: ending the server", "launchNodeAsProcess: stopped before the server started" } },
        { "Start after a stop", false, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("stopServer");
              ASSERT_TRUE(waitForState(ServerState::Ended));
              // The stop is over once its worker is: the lines compared below come in that order.
              ASSERT_TRUE(waitForTrace(kWorkerEndLine));
              app().performAction("startServer");
              ASSERT_TRUE(waitForServers(2));
          },
          ServerState::Running, 2, SIGTERM,
          { "stopServer: ending the server", kWorkerEndLine, "launchPimlo: myproc is not running", "************* BEGIN runNode" } },
        { "Restart after a stop", false, shortDelay,
          [this] {
              ASSERT_TRUE(waitForServers(1));
              app().performAction("stopServer");
              ASSERT_TRUE(waitForState(ServerState::Ended));
              // The stop is over once its worker is: the lines compared below come in that order.
              ASSERT_TRUE(waitForTrace(kWorkerEndLine));
              app().performAction("restartServer");
              ASSERT_TRUE(waitForServers(2));
          },
          ServerState::Running, 2, SIGTERM,
          { "stopServer: ending the server", kWorkerEndLine, "restartServer: no server is running, starting one",
            "************* BEGIN runNode" } },
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_launchDelaySeconds = c.launchDelaySeconds;
        m_firstServer.reset();
        startServer(c.ignoresTermination);
        c.presses();
        if (HasFatalFailure())
            return;
        expectState(c.finalState);
        // The main thread may hear of a server's end before its worker has traced its own end.
        for (const auto& expected : c.traceLines)
            EXPECT_TRUE(waitForTrace(expected, std::chrono::seconds(5))) << expected;

        const auto lines = traceLines();
        const auto servers = startedServers(lines);
        EXPECT_EQ(servers.size(), c.servers);
        EXPECT_TRUE(oneServerAtATime(lines));
        if (c.firstServerSignal != 0) {
            ASSERT_NE(m_firstServer, nullptr);
            EXPECT_EQ(m_firstServer->terminationReason(), platform::TaskTerminationReason::UncaughtSignal);
            EXPECT_EQ(m_firstServer->terminationStatus(), c.firstServerSignal);
        }
        int from = 0;
        for (const auto& expected : c.traceLines) {
            auto it = std::find(lines.begin() + from, lines.end(), expected);
            ASSERT_NE(it, lines.end()) << expected;
            from = static_cast<int>(it - lines.begin()) + 1;
        }
        // Every end here was asked for.
        EXPECT_TRUE(app().notifications().empty());
        EXPECT_EQ(app().attentionRequests(), 0);
        EXPECT_EQ(app().endCount(), 0);
        // Servers here may ignore SIGTERM.
        if (auto process = controller()->myproc())
            process->kill();
        ASSERT_TRUE(app().runUntil([&] { auto p = controller()->myproc(); return !p || !p->isRunning(); }));
        if (c.servers > 0) {
            ASSERT_TRUE(waitForServerEnd());
        }
    }
}

namespace {

enum class End { ByItself, KilledFromOutside, Stop, Restart, QuitCancelled, QuitLine, WindowClosesCancelled, TerminationRequest };

struct EndCase {
    const char* name;
    std::string laterSteps; // of the server's plan
    End end;
    // Expected: the notification's text ("" for none), the state after the end and what the
    // status line says of it ("": the launcher has ended or a new server runs).
    std::string notice;
    ServerState state;
    std::string status;
};

} // namespace

TEST_F(ServerMenuTest, OnlyAnEndNobodyAskedForIsNoticed)
{
    const EndCase cases[] = {
        { "exits with 3", R"({"await": true}, {"exit": 3})", End::ByItself, "The server ended with exit code 3.", ServerState::Failed, "Server ended (exit code 3)" },
        { "exits with 0", R"({"await": true}, {"exit": 0})", End::ByItself, "The server ended with exit code 0.", ServerState::Ended, "Server ended (exit code 0)" },
        { "exits with 1 after errors", R"({"await": true}, {"stderr": "Error: listen EADDRINUSE\n    at Server.listen\n\n"}, {"exit": 1})",
          End::ByItself, "The server ended with exit code 1.\n    at Server.listen", ServerState::Failed, "Server ended (exit code 1)" },
        { "exits with 1 after coloured errors", R"({"await": true}, {"stderr": "\u001b[31mError: boom\u001b[39m\r\n\u001b[0m"}, {"exit": 1})",
          End::ByItself, "The server ended with exit code 1.\nError: boom", ServerState::Failed, "Server ended (exit code 1)" },
        // Its bidi controls as the output view shows them, so they reorder nothing.
        { "exits with 1 after an error that overrides the direction",
          R"({"await": true}, {"stderr": "user: \u202Eexe.txt\u202C ok \u2067x\u2069 a\u200Fb\n"}, {"exit": 1})", End::ByItself,
          "The server ended with exit code 1.\nuser: \u25C2exe.txt\u25CA ok \u25C2x\u25CA a\u25C2b", ServerState::Failed, "Server ended (exit code 1)" },
        { "killed from outside", "", End::KilledFromOutside, "The server ended on signal SIGKILL.", ServerState::Failed, "Server ended (signal SIGKILL)" },
        { "Stop", "", End::Stop, "", ServerState::Ended, "Server stopped" },
        { "Restart", "", End::Restart, "", ServerState::Running, "" },
        { "Quit, then Cancel", "", End::QuitCancelled, "", ServerState::Ended, "Server stopped" },
        { "the quit line", R"({"await": true}, {"write": "**PIMLO QUIT BY USER**\n"})", End::QuitLine, "", ServerState::Ended, "" },
        { "the window closes, then Cancel", "", End::WindowClosesCancelled, "", ServerState::Ended, "Server stopped" },
        { "a termination request, OK", "", End::TerminationRequest, "", ServerState::Ended, "" },
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        startServer(false, c.laterSteps);
        ASSERT_TRUE(waitForServers(1));
        auto first = controller()->myproc();
        app().setAlertAnswerer([&](const platform::Alert&) {
            return c.end == End::TerminationRequest ? platform::AlertFirstButtonReturn : platform::AlertSecondButtonReturn;
        });
        switch (c.end) {
        case End::ByItself:
        case End::QuitLine:
            letServerGoOn();
            break;
        case End::KilledFromOutside:
            ::kill(first->processIdentifier(), SIGKILL);
            break;
        case End::Stop:
            app().performAction("stopServer");
            break;
        case End::Restart:
            app().performAction("restartServer");
            break;
        case End::QuitCancelled:
            app().performAction("quitClicked");
            break;
        case End::WindowClosesCancelled:
            app().window().closeWithoutAsking();
            break;
        case End::TerminationRequest:
            platform::Application::sharedApplication().terminate(nullptr);
            break;
        }
        ASSERT_TRUE(app().runUntil([&] { return !first->isRunning(); }));
        ASSERT_TRUE(waitForServerEnd());
        if (c.end == End::Restart) {
            ASSERT_TRUE(waitForServers(2));
        }
        ASSERT_TRUE(drainMainQueue());

        if (c.notice.empty()) {
            EXPECT_TRUE(app().notifications().empty());
            EXPECT_EQ(app().attentionRequests(), 0);
        } else {
            ASSERT_EQ(app().notifications().size(), 1u);
            EXPECT_EQ(app().notifications()[0].title, "Pimlo server ended");
            EXPECT_EQ(app().notifications()[0].informativeText, c.notice);
            EXPECT_EQ(app().attentionRequests(), 1);
            // One on the desktop for the launcher, critical for a failure, with Restart and Show
            // Window.
            const platform::UserNotification& notice = app().notifications()[0];
            EXPECT_EQ(notice.identifier, "server");
            EXPECT_EQ(notice.urgency, c.state == ServerState::Failed ? platform::UserNotificationUrgency::Critical
                                                                     : platform::UserNotificationUrgency::Normal);
            std::vector<std::pair<std::string, std::string>> actions;
            for (const platform::UserNotificationAction& action : notice.actions)
                actions.emplace_back(action.name, action.title);
            const std::vector<std::pair<std::string, std::string>> expected = { { "restartServer", "Restart" }, { "showWindow", "Show Window" } };
            EXPECT_EQ(actions, expected);
        }
        // After the launcher's own end nothing here changes the state any more.
        if (c.end != End::TerminationRequest && c.end != End::QuitLine)
            expectState(c.state);
        if (!c.status.empty()) {
            EXPECT_EQ(app().statusLine().statusText(), c.status);
        }
        if (auto process = controller()->myproc())
            process->terminate();
        ASSERT_TRUE(app().runUntil([&] { auto p = controller()->myproc(); return !p || !p->isRunning(); }));
        ASSERT_TRUE(waitForServerEnd());
    }
}

TEST_F(ServerMenuTest, StartStartsAServerWhenTheStartUpStartedNone)
{
    // The start-up finds no Pimlo folder and starts nothing; once the folder is back, Start
    // (enabled, since no server runs) starts one.
    writePlan(R"({"steps": [{"write": "server up\n"}]})");
    std::filesystem::rename(m_pimloResources, m_pimloResources + ".away");
    app().setAlertAnswerer([](const platform::Alert&) { return platform::AlertFirstButtonReturn; });
    launch();
    ASSERT_EQ(app().alerts().size(), 1u);
    expectState(ServerState::NotRunning);
    std::filesystem::rename(m_pimloResources + ".away", m_pimloResources);

    app().performAction("startServer");
    EXPECT_TRUE(traced("************* BEGIN runNode"));
    EXPECT_FALSE(traced("startServer: a start or a stop is under way"));
    ASSERT_TRUE(waitForServers(1));
    app().performAction("stopServer");
    ASSERT_TRUE(waitForServerEnd());
}

TEST_F(ServerMenuTest, TheRunningServersAddressIsOneActionAway)
{
    startServer();
    ASSERT_TRUE(waitForServers(1));
    const std::string running = "Server running (process " + std::to_string(controller()->myproc()->processIdentifier()) + ", port 8000)";
    EXPECT_EQ(app().statusLine().serverAddress(), "http://127.0.0.1:8000");
    EXPECT_EQ(app().statusLine().statusText(), running);

    app().setPasteboardText("before");
    app().performAction("copyAddress");
    EXPECT_EQ(app().pasteboardText(), "http://127.0.0.1:8000");
    EXPECT_EQ(app().statusLine().statusText(), running + "; address copied");

    app().performAction("openServerAddress");
    EXPECT_EQ(app().openedURLs(), std::vector<std::string> { "http://127.0.0.1:8000" });
    EXPECT_TRUE(app().alerts().empty()); // straight to the browser, unlike the launch button

    // A new port: the running server keeps its address; the status line says when the new
    // one applies; the launch button opens the new one, as it always has.
    app().portField().setStringValue("9001");
    app().performAction("setport");
    EXPECT_EQ(app().statusLine().statusText(), running + "; port 9001 applies at the next start");
    EXPECT_EQ(app().statusLine().serverAddress(), "http://127.0.0.1:8000");
    app().performAction("copyAddress");
    EXPECT_EQ(app().pasteboardText(), "http://127.0.0.1:8000");
    app().performAction("launchPimlo");
    EXPECT_EQ(app().openedURLs().back(), "http://127.0.0.1:9001");
    app().portField().setStringValue("8000");
    app().performAction("setport");
    EXPECT_EQ(app().statusLine().statusText(), running);

    // The next start's server has the next port.
    app().portField().setStringValue("9002");
    app().performAction("setport");
    app().performAction("restartServer");
    ASSERT_TRUE(waitForServers(2));
    EXPECT_EQ(app().statusLine().serverAddress(), "http://127.0.0.1:9002");
    EXPECT_EQ(app().statusLine().statusText(),
              "Server running (process " + std::to_string(controller()->myproc()->processIdentifier()) + ", port 9002)");

    // Without a running server both are refused and leave the clipboard and browser alone.
    app().performAction("stopServer");
    ASSERT_TRUE(waitForState(ServerState::Ended));
    EXPECT_EQ(app().statusLine().serverAddress(), "");
    app().setPasteboardText("kept");
    const std::size_t opened = app().openedURLs().size();
    app().performAction("copyAddress");
    app().performAction("openServerAddress");
    EXPECT_EQ(app().pasteboardText(), "kept");
    EXPECT_EQ(app().openedURLs().size(), opened);
    EXPECT_TRUE(traced("copyAddress: no server is running"));
    EXPECT_TRUE(traced("openServerAddress: no server is running"));
    ASSERT_TRUE(waitForServerEnd());
}

TEST_F(ServerMenuTest, StopDuringThePauseLeavesNothingWaitingAndTheNextStartRuns)
{
    // A pause far longer than the test: only the Stop can end this start.
    m_launchDelaySeconds = 3600;
    startServer();
    expectState(ServerState::Starting);
    app().performAction("stopServer");
    expectState(ServerState::Stopping);
    ASSERT_TRUE(waitForTrace("launchNodeAsProcess: stopped before the server started"));
    ASSERT_TRUE(waitForState(ServerState::NotRunning));
    EXPECT_EQ(app().statusLine().statusText(), "Server not started: stopped during its start");
    // No worker waits out the pause, and none will start a server after it.
    EXPECT_TRUE(platform::DispatchQueue::waitForBackgroundWork(std::chrono::milliseconds(0)));
    EXPECT_FALSE(traced("************* BEGIN launchNodeAsProcess"));

    controller()->launchDelaySeconds = kShortLaunchDelaySeconds;
    app().performAction("startServer");
    ASSERT_TRUE(waitForServers(1));
    EXPECT_EQ(startedServers(traceLines()).size(), 1u);
    app().performAction("stopServer");
    ASSERT_TRUE(waitForServerEnd());
}

namespace {

const std::string kGaveUpLine = "launchWorkerDidFinish: not restarting the server: it failed 5 restarts in a row";

std::string restartLine(int restart)
{
    return "launchWorkerDidFinish: restart " + std::to_string(restart) + " of the server that failed";
}

// Restart When It Fails on, and a real child in node's place that writes a line and ends on
// SIGABRT at once, at every start.
class RestartWhenItFailsTest : public ServerMenuTest {
protected:
    void launchCrashingServer(double firstWaitSeconds, double longestWaitSeconds)
    {
        const std::string bin = m_root + "/bin/";
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink(FIXTURE_CHILD, bin + "node");
        std::ofstream(m_pimloResources + "/fixture-args") << "steps\nwrite:" << hex("crashing\n") << "\nabort\n";
        m_nodeSearchFolders = { bin };
        m_defaults->setBoolForKey(true, platform::launcherSettings::restartOnFailure.key);
        launch();
        // Read at each end, as the pause is at each start.
        controller()->restartFirstWaitSeconds = firstWaitSeconds;
        controller()->restartLongestWaitSeconds = longestWaitSeconds;
    }

    std::size_t count(const std::string& line) const
    {
        const auto lines = traceLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

} // namespace

TEST_F(RestartWhenItFailsTest, AServerThatCrashesStartsAgainThroughRunNodeUntilItGivesUp)
{
    launchCrashingServer(0.05, 0.2);
    ASSERT_TRUE(waitForTrace(kGaveUpLine, std::chrono::seconds(60)));
    ASSERT_TRUE(drainMainQueue());

    const auto lines = traceLines();
    // The first start and 5 restarts, each through runNode with its trace lines, one server at
    // a time.
    EXPECT_EQ(count("************* BEGIN runNode"), 6u);
    EXPECT_EQ(count("************* END runNode"), 6u);
    EXPECT_EQ(startedServers(lines).size(), 6u);
    EXPECT_TRUE(oneServerAtATime(lines));
    int from = 0;
    for (int restart = 1; restart <= 5; ++restart) {
        auto it = std::find(lines.begin() + from, lines.end(), restartLine(restart));
        ASSERT_NE(it, lines.end()) << restart;
        from = static_cast<int>(it - lines.begin()) + 1;
        // Each restart starts through runNode.
        EXPECT_NE(std::find(lines.begin() + from, lines.end(), "************* BEGIN runNode"), lines.end()) << restart;
    }
    EXPECT_EQ(count(restartLine(6)), 0u);

    EXPECT_EQ(app().statusLine().statusText(), "Server ended (signal SIGABRT); not restarting: it failed 5 restarts in a row");
    expectState(ServerState::Failed);
    ASSERT_EQ(app().notifications().size(), 6u);
    EXPECT_EQ(app().notifications().front().informativeText, "The server ended on signal SIGABRT.\nRestarting in 1 s.");
    EXPECT_EQ(app().notifications().back().informativeText,
              "The server ended on signal SIGABRT.\nNot restarting: it failed 5 restarts in a row.");
    // Nothing is left waiting to start another.
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);
}

TEST_F(RestartWhenItFailsTest, StopCallsThePendingRestartOffAndStartOrRestartStartsOnce)
{
    // A wait far longer than the test: only the user's Stop, Start or Restart ends it.
    launchCrashingServer(3600, 3600);
    ASSERT_TRUE(waitForTrace(restartLine(1)));
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(app().statusLine().statusText(), "Server ended (signal SIGABRT); restarting in 3600 s");
    expectStateWithStop(true);

    app().performAction("stopServer");
    EXPECT_TRUE(traced("stopServer: the restart is called off"));
    EXPECT_EQ(app().statusLine().statusText(), "Server stopped");
    expectStateWithStop(false);
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);
    EXPECT_EQ(count("************* BEGIN runNode"), 1u);

    // Start, then Restart, each during a wait: the wait is over and one server starts; the
    // count of restarts begins again at each.
    app().performAction("startServer");
    ASSERT_TRUE(app().runUntil([&] { return count(restartLine(1)) == 2; }));
    std::size_t starts = 2;
    for (const char* action : { "startServer", "restartServer" }) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(app().runUntil([&] { return app().statusLine().statusText().ends_with("restarting in 3600 s"); }));
        EXPECT_TRUE(controller()->myproc() && !controller()->myproc()->isRunning());
        app().performAction(action);
        ++starts;
        ASSERT_TRUE(app().runUntil([&] { return count(restartLine(1)) == starts; }));
        ASSERT_TRUE(drainMainQueue());
        EXPECT_EQ(count("************* BEGIN runNode"), starts);
        EXPECT_EQ(count(restartLine(2)), 0u);
    }
    EXPECT_TRUE(oneServerAtATime(traceLines()));
    app().performAction("stopServer");
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);
}

TEST_F(ServerMenuTest, RestartWhenItFailsIsASettingOffByDefault)
{
    startServer(false, R"({"await": true}, {"exit": 1})");
    ASSERT_TRUE(waitForServers(1));
    EXPECT_FALSE(app().menuItem("restartWhenItFailsItem").isChecked());
    app().performAction("restartWhenItFails");
    EXPECT_TRUE(app().menuItem("restartWhenItFailsItem").isChecked());
    EXPECT_TRUE(m_defaults->boolForKey(platform::launcherSettings::restartOnFailure.key));
    app().performAction("restartWhenItFails");
    EXPECT_FALSE(app().menuItem("restartWhenItFailsItem").isChecked());
    EXPECT_FALSE(m_defaults->boolForKey(platform::launcherSettings::restartOnFailure.key));

    // Off: a failure is told and nothing starts again.
    letServerGoOn();
    ASSERT_TRUE(waitForServerEnd());
    ASSERT_TRUE(waitForState(ServerState::Failed));
    EXPECT_EQ(app().statusLine().statusText(), "Server ended (exit code 1)");
    EXPECT_FALSE(traced(restartLine(1)));
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);

    // On, the next launcher reads it so.
    app().performAction("restartWhenItFails");
    relaunch();
    EXPECT_TRUE(app().menuItem("restartWhenItFailsItem").isChecked());
    ASSERT_TRUE(waitForServers(1));
    app().performAction("stopServer");
    ASSERT_TRUE(waitForServerEnd());
}

namespace {

// A port this test's own process listens on, on 127.0.0.1 as the bundled server would want
// it, while this lives; port is "" when none could be had.
class HeldPort {
public:
    HeldPort()
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_socket, 1) == 0 && ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = std::to_string(ntohs(address.sin_port));
    }
    ~HeldPort()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::string port;

private:
    int m_socket;
};

// How the launcher names this test's process as a port's holder: Linux reads it, a system that
// cannot tell says so.
std::string thisProcessAsHolder(const platform::PortHolder& holder)
{
    return holder.kind == platform::PortHolder::Kind::Process
        ? "behaviour_tests (process " + std::to_string(::getpid()) + ")"
        : "a process that the launcher cannot read";
}

} // namespace

TEST_F(ServerMenuTest, AServerThatFailsOnATakenPortNamesItsHolderAndUsePortStartsOnTheNextFreeOne)
{
    // This test's own process holds the port, on 127.0.0.1 as the bundled server would want it.
    const HeldPort held;
    ASSERT_FALSE(held.port.empty());
    const std::string& port = held.port;

    ASSERT_TRUE(launchWithRunningServer());
    app().portField().setStringValue(port);
    app().performAction("setport");
    // The next server says what the bundled one says of a taken port, and fails.
    writePlan(R"({"steps": [{"write": "PIMLO server: port )" + port + R"( is already in use\n"}, {"exit": 1}]})");
    app().performAction("restartServer");
    ASSERT_TRUE(app().runUntil([&] { return !app().menuItem("useFreePortItem").isHidden() && !app().notifications().empty(); }));
    ASSERT_TRUE(drainMainQueue());

    // Linux names this process; a system that cannot tell says so.
    const platform::PortHolder holder = platform::PortHolder::find(std::stoll(port));
    ASSERT_NE(holder.kind, platform::PortHolder::Kind::Nobody);
    const std::string who = thisProcessAsHolder(holder);
    const std::int64_t freePort = platform::PortHolder::nextFreePort(std::stoll(port));
    ASSERT_GT(freePort, std::stoll(port));
    expectState(ServerState::Failed);
    EXPECT_EQ(app().statusLine().statusText(), "Server ended (exit code 1); port " + port + " is in use by " + who);
    EXPECT_EQ(app().menuItem("useFreePortItem").title(), "&Use Port " + std::to_string(freePort));
    ASSERT_EQ(app().notifications().size(), 1u);
    const platform::UserNotification& notice = app().notifications().back();
    EXPECT_EQ(notice.informativeText, "The server ended with exit code 1.\nPort " + port + " is in use by " + who + ".");
    EXPECT_EQ(notice.urgency, platform::UserNotificationUrgency::Critical);
    ASSERT_FALSE(notice.actions.empty());
    EXPECT_EQ(notice.actions.front().name, "useFreePort");
    EXPECT_EQ(notice.actions.front().title, "Use Port " + std::to_string(freePort));

    // One click: the port set as Set Port sets it, and the server started on it.
    std::filesystem::remove(m_reportFile);
    writePlan(R"({"report": ")" + m_reportFile + R"(", "steps": [{"write": "server up\n"}, {"await": true}]})");
    app().performAction("useFreePort");
    ASSERT_TRUE(waitForServerRunning() && waitForState(ServerState::Running));
    ASSERT_TRUE(app().runUntil([&] { return reportedArguments().size() >= 6; }));
    EXPECT_EQ(app().portField().stringValue(), std::to_string(freePort));
    EXPECT_EQ(controller()->myPort, freePort);
    EXPECT_EQ(platform::UserDefaults(m_settingsFile).integerForKey("port"), freePort);
    const std::vector<std::string> args = reportedArguments();
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(args[5], std::to_string(freePort));
    EXPECT_TRUE(app().menuItem("useFreePortItem").isHidden());
    app().performAction("stopServer");
    ASSERT_TRUE(waitForServerEnd());
}

TEST_F(ServerMenuTest, AStartThatFindsThePortTakenNamesItsHolderBeforeTheServerFails)
{
    const HeldPort held;
    ASSERT_FALSE(held.port.empty());
    const std::string& port = held.port;

    ASSERT_TRUE(launchWithRunningServer());
    app().portField().setStringValue(port);
    app().performAction("setport");
    // This server says nothing of the port until the test lets it: what the launcher shows
    // meanwhile is its own finding.
    writePlan(R"({"steps": [{"write": "up\n"}, {"await": true}, {"write": "PIMLO server: port )" + port
        + R"( is already in use\n"}, {"exit": 1}]})");
    app().performAction("restartServer");
    ASSERT_TRUE(app().runUntil([&] { return !app().menuItem("useFreePortItem").isHidden(); }));
    ASSERT_TRUE(waitForServerRunning() && waitForState(ServerState::Running));
    ASSERT_TRUE(drainMainQueue());

    const platform::PortHolder holder = platform::PortHolder::find(std::stoll(port));
    ASSERT_NE(holder.kind, platform::PortHolder::Kind::Nobody);
    const std::string who = thisProcessAsHolder(holder);
    const std::int64_t freePort = platform::PortHolder::nextFreePort(std::stoll(port));
    const std::string pid = std::to_string(controller()->myproc()->processIdentifier());
    EXPECT_EQ(app().statusLine().statusText(), "Server running (process " + pid + ", port " + port + "); port " + port + " is in use by " + who);
    EXPECT_EQ(app().menuItem("useFreePortItem").title(), "&Use Port " + std::to_string(freePort));
    EXPECT_TRUE(app().notifications().empty()) << "no failure yet, nothing to notify";

    // The server's own failure then says the same, and the offer stays.
    letServerGoOn();
    ASSERT_TRUE(app().runUntil([&] { return !app().notifications().empty(); }));
    ASSERT_TRUE(drainMainQueue());
    expectState(ServerState::Failed);
    EXPECT_EQ(app().statusLine().statusText(), "Server ended (exit code 1); port " + port + " is in use by " + who);
    EXPECT_FALSE(app().menuItem("useFreePortItem").isHidden());
    EXPECT_EQ(app().menuItem("useFreePortItem").title(), "&Use Port " + std::to_string(freePort));
}

TEST_F(ServerMenuTest, EachRunBeginsWithItsStartAndProcessInTheOutputAndTheErrorsAcrossAStopAndAStart)
{
    const auto labelOf = [&](const std::string& label, std::string* time) {
        const auto parsed = parseRunLabel(label);
        if (!parsed)
            return std::string("no run's label: ") + label;
        *time = parsed->time;
        return parsed->process;
    };
    // The first run's errors end within a line; the second run waits before it writes any.
    writePlan(R"({"steps": [{"write": "server up\n"}, {"stderr": "warn: slow\nerror: boom"}]})");
    const std::string beforeFirst = platform::localDateAndTime(std::chrono::system_clock::now());
    launch();
    ASSERT_TRUE(waitForServers(1));
    ASSERT_TRUE(app().runUntil([&] { return app().errorsText().title() == "Errors (2)"; }));
    const std::string first = std::to_string(controller()->myproc()->processIdentifier());
    const std::string afterFirst = platform::localDateAndTime(std::chrono::system_clock::now());

    const auto& dividers = app().outputText().dividers();
    ASSERT_EQ(dividers.size(), 1u);
    std::string firstTime;
    EXPECT_EQ(dividers[0].location, 0u) << "before the run's first chunk";
    EXPECT_EQ(labelOf(dividers[0].label, &firstTime), first);
    EXPECT_LE(beforeFirst, firstTime);
    EXPECT_LE(firstTime, afterFirst);
    EXPECT_EQ(app().errorsText().string(), "[" + dividers[0].label + "]\nwarn: slow\nerror: boom");

    app().performAction("stopServer");
    ASSERT_TRUE(waitForState(ServerState::Ended));
    const std::size_t endOfFirstRun = app().outputText().length();
    writePlan(R"({"steps": [{"write": "server up\n"}, {"await": true}, {"stderr": "error: again\n"}, {"await": true}]})");
    app().performAction("startServer");
    ASSERT_TRUE(waitForServers(2));
    const std::string second = std::to_string(controller()->myproc()->processIdentifier());
    ASSERT_NE(second, first);
    // The count is the run's from its start; its line comes with its first error.
    EXPECT_EQ(app().errorsText().title(), "Errors (0)");
    EXPECT_EQ(app().errorsText().string(), "[" + dividers[0].label + "]\nwarn: slow\nerror: boom");
    letServerGoOn();
    ASSERT_TRUE(app().runUntil([&] { return app().errorsText().title() == "Errors (1)"; }));

    ASSERT_EQ(dividers.size(), 2u);
    std::string secondTime;
    EXPECT_EQ(dividers[1].location, endOfFirstRun);
    EXPECT_EQ(labelOf(dividers[1].label, &secondTime), second);
    EXPECT_LT(firstTime, secondTime);
    EXPECT_EQ(app().errorsText().string(),
              "[" + dividers[0].label + "]\nwarn: slow\nerror: boom\n[" + dividers[1].label + "]\nerror: again\n");
    // Neither view's divider is the server's text: the output is as it came.
    EXPECT_EQ(app().outputText().string(), "\nserver up\n\nserver up\n");
    app().performAction("stopServer");
    ASSERT_TRUE(waitForServerEnd());
}
