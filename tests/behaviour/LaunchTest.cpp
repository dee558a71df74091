/*
 * Drives whole launches through the scripted app and checks what a user or a log reader would see:
 * trace lines, alerts, the status line and the command line the server got. A test first writes
 * the server's plan and sets the fixture's members, then calls launch(), which copies those
 * members into the new controller. After that a test changes the live controller itself. The
 * launch runs on a worker, so tests wait for a trace line or a visible state before they check
 * anything.
 */
#include "LauncherFixture.h"

#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The stream is a temporary, closed at the end of its statement, so the text is on file before the
// mode changes.
void makeExecutable(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

} // namespace

// Only a missing value and the exact text "notset" are refused at once. Near misses count as a
// folder name, and the worker then fails to find that folder.
TEST_F(LauncherTest, RunNodeRefusesAFolderSettingThatWasNeverGiven)
{
    fs::remove_all(m_pimloResources); // no start at start-up
    launch();
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool refused;
    } cases[] = {
        { "absent", std::nullopt, true },
        { "notset", "notset", true },
        { "other case", "NotSet", false },
        { "trailing blank", "notset ", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a settings file named after it, so no value stored by one case reaches the
        // next.
        auto store = std::make_shared<platform::UserDefaults>(m_root + "/" + c.name + ".conf");
        if (c.stored)
            store->setObjectForKey(*c.stored, "pathToPimlo");
        controller()->defaults = store;
        // An accepted start leaves this true, so it is put back before each case.
        controller()->isRunning = false;
        // The trace and the alerts pile up over the cases. Remembering their sizes lets each case
        // compare only what its own call added.
        std::size_t before = traceLines().size();
        std::size_t alertsBefore = app().alerts().size();
        controller()->runNode();
        auto lines = traceLines();
        std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        // An absent setting is traced as "notset", just as if that text had been stored.
        std::string value = c.stored.value_or("notset");
        if (c.refused) {
            EXPECT_EQ(added, (std::vector<std::string> {
                "************* BEGIN runNode", "launchNodeAsProcess: pathToPimlo= " + value,
                "!!! pathToPimlo:  NO FIND: [" + value + "]", "Please run Launcher Setup" }));
            ASSERT_EQ(app().alerts().size(), alertsBefore + 1);
            EXPECT_EQ(app().alerts().back().informativeText, "PIMLO folder not set. Please click in PIMLO folder URL.");
            EXPECT_FALSE(controller()->isRunning);
            // A zero wait: the refusal must leave no worker behind, not merely one that ends soon.
            EXPECT_TRUE(platform::DispatchQueue::waitForBackgroundWork(std::chrono::milliseconds(0)));
        } else {
            // Read as soon as runNode returns: the worker's own lines must not be among these yet.
            EXPECT_EQ(added, (std::vector<std::string> {
                "************* BEGIN runNode", "launchNodeAsProcess: pathToPimlo= " + value, "************* END runNode" }));
            EXPECT_EQ(app().alerts().size(), alertsBefore);
            EXPECT_TRUE(controller()->isRunning);
            // The start goes ahead and finds the Pimlo folder missing.
            ASSERT_TRUE(waitForTrace("Please run Launcher Setup"));
            // The worker has to be over before the next case counts lines, or its late ones would
            // land among that case's.
            EXPECT_TRUE(platform::DispatchQueue::waitForBackgroundWork(std::chrono::seconds(5)));
        }
    }
}

TEST_F(LauncherTest, ServerGetsTheExactCommandLineAfterThePause)
{
    writePlan(R"({"report": ")" + m_reportFile + R"(", "steps": [{"exit": 0}]})");
    // The other tests use the short delay; this one measures the pause, so it needs the real one.
    m_launchDelaySeconds = kRealLaunchDelaySeconds;
    auto started = Clock::now();
    launch();
    ASSERT_TRUE(waitForServerEnd());

    // The home folder's name and "Application Support" contain blanks, so equality here also shows
    // that each path arrives as one argument, not split.
    EXPECT_EQ(reportedArguments(), (std::vector<std::string> {
        "/usr/bin/node", "pimlo-server", "--dir", m_home, "--port", "8000", "--configdir",
        m_home + "/Library/Application Support/pimlo" }));
    // The working folder is changed for the launcher itself, not just for the server it starts.
    EXPECT_EQ(reportedValue("cwd"), m_pimloResources);
    EXPECT_EQ(platform::FileManager::defaultManager().currentDirectoryPath(), m_pimloResources);

    auto lines = traceLines();
    auto at = [&](const std::string& line) { return traceIndex(line); };
    std::string pid = reportedValue("pid");
    ASSERT_FALSE(pid.empty());
    // The id is 0 before the process starts and the server's own pid afterwards, so the same
    // message appears twice with different numbers.
    std::vector<std::string> launchLines = {
        "************* BEGIN launchNodeAsProcess",
        "launchNodeAsProcess: pathToPimlo= " + m_resources + "/pimlo",
        "findPathToACommand: Path to [node] = [/usr/bin/node]",
        "launchNodeAsProcess: Found open at [/usr/bin/node]",
        "homeDir= " + m_home,
        "launchNodeAsProcess: about to launch process with id=0",
        "launchNodeAsProcess: about to launch process with id=" + pid,
        "************* END launchNodeAsProcess",
    };
    int first = at(launchLines.front());
    ASSERT_GE(first, 0);
    // The lines must follow one another without a gap: line i of the list sits at first + i. A new
    // trace line anywhere in the launch breaks this test.
    for (std::size_t i = 0; i < launchLines.size(); ++i)
        EXPECT_EQ(lines.at(static_cast<std::size_t>(first) + i), launchLines[i]);
    // runNode returns before the worker begins, so its end is traced ahead of the launch's first
    // line.
    EXPECT_LT(at("************* END runNode"), first);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(2000)); // the documented pause
    EXPECT_EQ(controller()->myproc()->processIdentifier(), std::stoi(pid));
    EXPECT_TRUE(controller()->isRunning); // never cleared by the launch
}

TEST_F(LauncherTest, EndOfTheLaunchIsTracedOnlyWhenTheServerHasEnded)
{
    writePlan(R"({"steps": [{"write": "up\n"}]})"); // runs until stopped
    launch();
    ASSERT_TRUE(waitForServerRunning());
    // Its pong comes through the worker's own loop, so the worker is waiting by then.
    ASSERT_TRUE(serverAnswers(controller()->myproc()));
    EXPECT_FALSE(traced("************* END launchNodeAsProcess"));
    controller()->myproc()->terminate();
    EXPECT_TRUE(waitForServerEnd());
}

TEST_F(LauncherTest, FindPathToACommandSearchesTheFoldersInOrder)
{
    // The folders end in a slash because the expected result is the folder and the command name
    // simply joined.
    auto folder = [this](int i) { return m_root + "/bin" + std::to_string(i) + "/"; };
    for (int i = 1; i <= 4; ++i)
        fs::create_directories(folder(i));
    struct Case {
        const char* name;
        std::vector<int> holders;
        bool danglingInFirst;
        int expected; // 0: not found
    } cases[] = {
        { "first and third", { 1, 3 }, false, 1 },
        { "only the last", { 4 }, false, 4 },
        { "dangling link before a real one", { 2 }, true, 2 },
        { "nowhere", {}, false, 0 },
    };
    launch();
    // The start-up's own start reads the folders and traces on its worker: it is over first.
    ASSERT_TRUE(waitForServerEnd());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left. Removing a link takes the link, not its target, and a
        // file that is not there is no error.
        for (int i = 1; i <= 4; ++i)
            fs::remove(folder(i) + "tool");
        for (int i : c.holders)
            makeExecutable(folder(i) + "tool", "#!/bin/sh\n");
        // The name exists in the first folder but leads nowhere, so the search must go on to
        // folder 2.
        if (c.danglingInFirst)
            fs::create_symlink(m_root + "/nothing-here", folder(1) + "tool");
        // Set on the controller, since launch() has already taken its copy of m_nodeSearchFolders.
        controller()->nodeSearchFolders = { folder(1), folder(2), folder(3), folder(4) };
        std::string found = controller()->findPathToACommand("tool");
        if (c.expected == 0) {
            EXPECT_EQ(found, "");
            EXPECT_EQ(traceLines().back(), "findPathToACommand: NOFIND [tool]");
        } else {
            EXPECT_EQ(found, folder(c.expected) + "tool");
            EXPECT_EQ(traceLines().back(), "findPathToACommand: Path to [tool] = [" + found + "]");
        }
    }
}

TEST_F(LauncherTest, MissingNodeIsReportedAndTheLauncherStays)
{
    fs::create_directories(m_root + "/empty/");
    // Must come before launch(), which hands the folders to the controller.
    m_nodeSearchFolders = { m_root + "/empty/" };
    launch();
    ASSERT_TRUE(app().runUntil([&] { return !app().alerts().empty(); }));
    EXPECT_EQ(app().alerts().front().informativeText, "Couldn't find NODE command, exiting");
    EXPECT_TRUE(traced("findPathToACommand: NOFIND [node]"));
    EXPECT_EQ(controller()->myproc(), nullptr);
    // The alert says "exiting", yet the app must not end.
    EXPECT_EQ(app().endCount(), 0);
    EXPECT_EQ(platform::FileManager::defaultManager().currentDirectoryPath(), m_pimloResources);
}

TEST_F(LauncherTest, NodeThatCannotStartIsReportedAndTheLauncherStays)
{
    const std::string bin = m_root + "/bin/";
    fs::create_directories(bin);
    std::ofstream(bin + "node") << "not a program";
    // Without the execute bit the file is still found by the search; it is the start that fails.
    fs::permissions(bin + "node", fs::perms::owner_read | fs::perms::owner_write);
    m_nodeSearchFolders = { bin };
    launch();
    ASSERT_TRUE(app().runUntil([&] { return !app().alerts().empty(); }));
    const std::string& text = app().alerts().front().informativeText;
    EXPECT_NE(text.find("Couldn't start NODE at [" + bin + "node]"), std::string::npos) << text;
    EXPECT_EQ(app().endCount(), 0);
    // Unlike the case where node is missing, a process object exists here; it just never ran.
    EXPECT_FALSE(controller()->myproc()->isRunning());

    // The launcher stays usable: with a real node the next press starts a server.
    controller()->nodeSearchFolders = { "/usr/bin/" };
    app().performAction("launchPimlo");
    EXPECT_TRUE(traced("launchPimlo: myproc is not running"));
    EXPECT_TRUE(waitForServerEnd());
}

TEST_F(LauncherTest, PimloFolderGoneBeforeTheLaunchIsTracedWithoutAlert)
{
    launch();
    // The folder must vanish after launch() has accepted the setting and before the worker looks
    // for it, that is, during the launch pause.
    fs::rename(m_pimloResources, m_root + "/moved-away");
    ASSERT_TRUE(waitForTrace("Please run Launcher Setup"));
    EXPECT_TRUE(traced("!!! pathToPimlo:  NO FIND: [" + m_pimloResources + "]"));
    EXPECT_TRUE(app().alerts().empty());
    EXPECT_EQ(controller()->myproc(), nullptr);
    // A refusal in runNode leaves this false; a failure found later by the worker does not reset
    // it.
    EXPECT_TRUE(controller()->isRunning);
}

TEST_F(LauncherTest, StatusLineFollowsTheServer)
{
    writePlan(R"({"steps": [{"write": "up\n"}]})");
    launch();
    // The status text is set through the main queue, so it is read only after that has been
    // emptied.
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(app().statusLine().statusText(), "Server starting…");
    ASSERT_TRUE(app().runUntil([&] { return app().statusLine().statusText().starts_with("Server running"); }));
    int pid = controller()->myproc()->processIdentifier();
    EXPECT_EQ(app().statusLine().statusText(), "Server running (process " + std::to_string(pid) + ", port 8000)");
    controller()->myproc()->terminate();
    ASSERT_TRUE(app().runUntil([&] { return app().statusLine().statusText() == "Server ended (signal SIGTERM)"; }));

    // The new plan must be in place before the button is pressed, as the next server works from
    // it.
    writePlan(R"({"steps": [{"exit": 3}]})");
    app().performAction("launchPimlo");
    ASSERT_TRUE(app().runUntil([&] { return app().statusLine().statusText() == "Server ended (exit code 3)"; }));
    auto lines = traceLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server ended (exit code 3)"), 0); // not a trace line
}
