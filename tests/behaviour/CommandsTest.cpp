/*
 * Sends the launcher's actions by name, as its buttons and menu items would, and checks the trace
 * lines, alerts, opened addresses, pasteboard and stored settings that follow. A test first
 * arranges the Pimlo folder or the server's plan, then launches, then acts. The server is a
 * process of its own, so its effects are awaited through runUntil() or the waitFor helpers before
 * anything is compared. Where a plan holds an await step, the server stops there until
 * letServerGoOn(), which lets a test act at a known point of the output.
 */
#include "LauncherFixture.h"

#include "platform/Pasteboard.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// With from taken as traceLines().size() before an action, the result is just what was traced
// since, and it is empty if nothing was. from must not exceed the number of lines. The cast is
// there because iterator arithmetic is signed.
std::vector<std::string> linesAfter(const std::vector<std::string>& lines, std::size_t from)
{
    return { lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end() };
}

} // namespace

// Takes one button through three states in a row: no process yet, a running one and an ended one.
// Each part builds on the state the previous one left, so their order cannot change.
TEST_F(LauncherTest, LaunchButtonByTheStateOfTheServer)
{
    // No server at start-up: the Pimlo folder appears only later.
    fs::rename(m_pimloResources, m_root + "/later");
    launch();
    fs::rename(m_root + "/later", m_pimloResources);
    // The answerer is called while the alert is open, so the order of alert and browser is checked
    // from inside it; afterwards both would simply be there.
    app().setAlertAnswerer([&](const platform::Alert&) {
        EXPECT_TRUE(app().openedURLs().empty()); // the browser opens only after the alert
        return platform::AlertFirstButtonReturn;
    });
    // A start-up without the Pimlo folder may raise alerts of its own, so the later counts are
    // relative to this one.
    std::size_t alertsAtStart = app().alerts().size();

    // Absent: a start, no alert, no browser.
    std::size_t from = traceLines().size();
    app().performAction("launchPimlo");
    auto added = linesAfter(traceLines(), from);
    // At least two, not exactly two: the start goes on and may trace more before the lines are
    // read. The assertion also guards the indexing below.
    ASSERT_GE(added.size(), 2u);
    EXPECT_EQ(added[0], "launchPimlo: myproc is nil");
    EXPECT_EQ(added[1], "************* BEGIN runNode");
    EXPECT_EQ(app().alerts().size(), alertsAtStart);

    // Running: two trace lines, the alert, then the server address.
    writePlan(R"({"steps": [{"write": "up\n"}]})");
    ASSERT_TRUE(waitForServerRunning());
    from = traceLines().size();
    app().performAction("launchPimlo");
    // Here the whole list is compared, so a running server must add these two lines and nothing
    // else, in particular no BEGIN runNode.
    EXPECT_EQ(linesAfter(traceLines(), from), (std::vector<std::string> {
        "launchPimlo: myproc is already running", "button: launchPimlo: NODE already running, opening URL" }));
    ASSERT_EQ(app().alerts().size(), alertsAtStart + 1);
    EXPECT_EQ(app().alerts().back().informativeText, "PIMLO seems to be already running, launching browser:");
    EXPECT_EQ(app().alerts().back().style, platform::AlertStyle::Informational);
    EXPECT_EQ(app().openedURLs(), std::vector<std::string> { "http://127.0.0.1:8000" });
    EXPECT_TRUE(controller()->isRunning);

    // Ended: a new start.
    controller()->myproc()->terminate();
    // The button goes by whether the process still runs, so the end has to have been noticed
    // before the next press.
    ASSERT_TRUE(waitForServerEnd());
    from = traceLines().size();
    app().performAction("launchPimlo");
    added = linesAfter(traceLines(), from);
    ASSERT_GE(added.size(), 2u);
    EXPECT_EQ(added[0], "launchPimlo: myproc is not running");
    EXPECT_EQ(added[1], "************* BEGIN runNode");
    // Still the one address from the press on the running server: a start by the button opens no
    // browser.
    EXPECT_EQ(app().openedURLs().size(), 1u);
}

// The pending time between a press and the server's process is the risky one, as no process exists
// yet that could show a start is under way. The start-up's own start counts as the first.
TEST_F(LauncherTest, PressesWhileAStartIsPendingNeverStartASecondServer)
{
    writePlan(R"({"steps": [{"write": "up\n"}]})");
    // Room for the presses, which take milliseconds: had they outlasted the pause, the counts
    // below would be off, so the test fails rather than passes.
    m_launchDelaySeconds = 0.5;
    launch(); // the start-up's own start is pending now
    for (int i = 0; i < 1000; ++i)
        app().performAction("launchPimlo");
    ASSERT_TRUE(waitForServerRunning());
    // Every start begins with runNode's first line on the main thread: once the main queue has
    // drained, a second start would have traced it.
    ASSERT_TRUE(drainMainQueue());
    // One copy for all three counts, so begin and end belong to the same vector.
    auto lines = traceLines();
    // The numbers account for everything: one start from the start-up, and 1000 presses that were
    // each turned away with a trace line of their own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "************* BEGIN runNode"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "launchPimlo: a start is already under way"), 1000);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "************* BEGIN launchNodeAsProcess"), 1);
}

// A new port is used for the address at once, but a running server keeps the port it was started
// with; only the next start passes the new one on.
TEST_F(LauncherTest, NewPortReachesTheNextAddressAndTheNextStart)
{
    ASSERT_TRUE(launchWithRunningServer());
    int firstPid = controller()->myproc()->processIdentifier();
    app().portField().setStringValue("8081");
    // Typing alone changes nothing yet; it is this action that takes the value over from the
    // field.
    app().performAction("setport");
    app().performAction("launchPimlo");
    EXPECT_EQ(app().openedURLs(), std::vector<std::string> { "http://127.0.0.1:8081" });
    EXPECT_EQ(controller()->myproc()->processIdentifier(), firstPid); // not restarted
    EXPECT_TRUE(controller()->myproc()->isRunning());

    controller()->myproc()->terminate();
    ASSERT_TRUE(waitForServerEnd());
    app().performAction("launchPimlo");
    // Waits for two things: myproc() must be a new process, and the report must come from that
    // process. The first server's report may still be there, and without the second condition the
    // arguments read below could be its own.
    ASSERT_TRUE(app().runUntil([&] {
        int pid = controller()->myproc()->processIdentifier();
        return pid != firstPid && reportedValue("pid") == std::to_string(pid);
    }));
    auto args = reportedArguments();
    ASSERT_EQ(args.size(), 8u);
    // Counted from zero, the port follows its switch as the sixth of eight arguments.
    EXPECT_EQ(args[4], "--port");
    EXPECT_EQ(args[5], "8081");
}

// Goes through accepted values first and refused ones after, and checks after each that the field,
// the port in memory and the stored one agree with what was last accepted.
TEST_F(LauncherTest, PortFieldAcceptsOnlyUsablePorts)
{
    fs::remove_all(m_pimloResources);
    launch();
    std::size_t alertsAtStart = app().alerts().size();
    struct Case {
        const char* typed;
        std::int64_t port; // 0: refused
    } cases[] = {
        { "8080", 8080 }, { " 8081 ", 8081 }, { "1", 1 }, { "65535", 65535 },
        { "0", 0 }, { "-5", 0 }, { "65536", 0 }, { "abc", 0 }, { "", 0 }, { "80 80", 0 }, { "8080x", 0 }, { "99999999999999999999", 0 },
    };
    // The last accepted port, which a refusal must leave in force. After "65535" is taken, "0"
    // raises the alert, the field goes back to "65535", and myPort and the stored value stay at
    // 65535.
    std::int64_t current = 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.typed + "\"");
        std::size_t alerts = app().alerts().size();
        app().portField().setStringValue(c.typed);
        app().performAction("setport");
        // Opened anew after each action, so it reads the settings file and not the launcher's copy
        // in memory: an accepted port has to be on disk by the time the action returns.
        platform::UserDefaults stored(m_settingsFile);
        if (c.port != 0) {
            current = c.port;
            EXPECT_EQ(app().alerts().size(), alerts);
            // " 8081 " is taken as 8081, yet the field keeps its spaces. The field is rewritten
            // only after a refusal.
            EXPECT_EQ(app().portField().stringValue(), c.typed); // left as typed
        } else {
            // An ASSERT, since back() on the next line needs the alert to be there.
            // "99999999999999999999" belongs to these cases as well: it does not even fit into 64
            // bits.
            ASSERT_EQ(app().alerts().size(), alerts + 1);
            EXPECT_EQ(app().alerts().back().informativeText, "The port must be a whole number from 1 to 65535.");
            EXPECT_EQ(app().portField().stringValue(), std::to_string(current));
        }
        EXPECT_EQ(controller()->myPort.load(), current);
        EXPECT_EQ(stored.integerForKey("port"), current);
    }
    EXPECT_GT(app().alerts().size(), alertsAtStart);
}

// The output is read twice, once for the alert's text and again for the pasteboard after the alert
// has been answered. The second part of the test tells the two readings apart.
TEST_F(LauncherTest, CopyPutsTheWholeOutputOnThePasteboard)
{
    fs::remove_all(m_pimloResources);
    launch();
    // An empty view: an empty alert, and the pasteboard's old contents are gone.
    app().setPasteboardText("old contents");
    app().performAction("copyToClipboard");
    EXPECT_EQ(app().alerts().back().informativeText, "");
    EXPECT_EQ(app().pasteboardText(), "");

    // Output that arrives while the alert is open is copied too.
    app().outputText().setString("\nfirst\n");
    // Stands for a server that goes on writing while the user looks at the alert. The text is
    // appended before the answer is returned, so the alert shows only "\nfirst\n" while the
    // pasteboard gets both.
    app().setAlertAnswerer([&](const platform::Alert&) {
        app().outputText().appendString("\nlater\n");
        return platform::AlertFirstButtonReturn;
    });
    app().performAction("copyToClipboard");
    EXPECT_EQ(app().alerts().back().informativeText, "\nfirst\n");
    EXPECT_EQ(app().pasteboardText(), "\nfirst\n\nlater\n");
    // Read back through the launcher's own pasteboard interface too, which must give the same text
    // as the test's view of it.
    EXPECT_EQ(platform::Pasteboard::generalPasteboard().stringForType(platform::PasteboardTypeString), "\nfirst\n\nlater\n");
}

TEST_F(LauncherTest, ChoosingAFolder)
{
    fs::remove_all(m_pimloResources);
    launch();
    const std::string chosen = m_root + "/chosen folder";
    fs::create_directories(chosen);
    // The trace shows the folder as a file URL with a slash at the end, while the setting itself
    // holds the plain path without one.
    const std::string before = "ConfigureLauncher: BEFORE pathToPimlo WAS =[ file://" + m_resources + "/pimlo/ ]";

    // Cancel: the line at the press, then "Canceled browsing", nothing else.
    std::size_t from = traceLines().size();
    app().performAction("SetPathToPIMLO");
    // Choosing is not finished when the action returns: the panel stays open, and nothing more is
    // traced until it is answered.
    EXPECT_EQ(linesAfter(traceLines(), from), std::vector<std::string> { before });
    ASSERT_EQ(app().openPanels().size(), 1u);
    const auto& panel = *app().openPanels().front();
    EXPECT_EQ(panel.title(), "Select PIMLO folder and click Open");
    EXPECT_FALSE(panel.canChooseFiles());
    EXPECT_TRUE(panel.canChooseDirectories());
    EXPECT_FALSE(panel.allowsMultipleSelection());
    // An answered panel leaves the list, so panel must not be used after this line. Cancelling
    // leaves the stored folder as it was.
    app().answerOpenPanel(0, platform::ModalResponseCancel, {});
    EXPECT_EQ(linesAfter(traceLines(), from), (std::vector<std::string> { before, "Canceled browsing" }));
    EXPECT_EQ(platform::UserDefaults(m_settingsFile).stringForKey("pathToPimlo"), m_resources + "/pimlo");

    // Two choosers at once; each acts on its own answer, the last OK wins.
    app().performAction("SetPathToPIMLO");
    app().performAction("SetPathToPIMLO");
    ASSERT_EQ(app().openPanels().size(), 2u);
    const auto chosenURL = platform::URL::fileURLWithPath(chosen);
    const auto otherURL = platform::URL::fileURLWithPath(m_root);
    // Taken after both presses, so their BEFORE lines are left out of the comparison below.
    from = traceLines().size();
    // The panel opened second is answered first. This keeps index 0 valid for the other one, and
    // shows that the order of the answers decides, not the order of opening.
    app().answerOpenPanel(1, platform::ModalResponseOK, { otherURL });
    app().answerOpenPanel(0, platform::ModalResponseOK, { chosenURL });
    EXPECT_EQ(linesAfter(traceLines(), from), (std::vector<std::string> {
        "ConfigureLauncher: Selected file = [ " + otherURL.absoluteString() + " ]",
        "ConfigureLauncher: saving pathToPimlo as URL TO =[ " + otherURL.absoluteString() + " ]",
        "ConfigureLauncher: Selected file = [ " + chosenURL.absoluteString() + " ]",
        "ConfigureLauncher: saving pathToPimlo as URL TO =[ " + chosenURL.absoluteString() + " ]" }));
    // The plain path, not a URL text.
    EXPECT_EQ(platform::UserDefaults(m_settingsFile).stringForKey("pathToPimlo"), chosen);
    EXPECT_EQ(app().pathCell().url(), chosenURL);
}

TEST_F(LauncherTest, TheChooserOpensInTheFolderThatHoldsThePimloFolder)
{
    // No server: only the chooser matters here.
    fs::remove_all(m_pimloResources);
    launch();
    app().performAction("SetPathToPIMLO");
    ASSERT_EQ(app().openPanels().size(), 1u);
    // The panel opens one level up with the current folder selected in it: for m_resources +
    // "/pimlo" that is m_resources, with pimlo marked.
    EXPECT_EQ(app().openPanels()[0]->directoryURL(), platform::URL::fileURLWithPath(m_resources));
    EXPECT_EQ(app().openPanels()[0]->selectedURL(), platform::URL::fileURLWithPath(m_resources + "/pimlo"));

    // After a choice, beside the chosen folder; a path with a trailing separator is the same folder.
    const std::string chosen = m_root + "/chosen folder";
    fs::create_directories(chosen);
    // Taken literally, the part after the last slash would be empty and the parent would be the
    // chosen folder itself. The next press must still give m_root as the parent.
    app().answerOpenPanel(0, platform::ModalResponseOK, { platform::URL::fileURLWithPath(chosen + "/") });
    app().performAction("SetPathToPIMLO");
    ASSERT_EQ(app().openPanels().size(), 1u);
    EXPECT_EQ(app().openPanels()[0]->directoryURL(), platform::URL::fileURLWithPath(m_root));
    EXPECT_EQ(app().openPanels()[0]->selectedURL(), platform::URL::fileURLWithPath(chosen));
    app().answerOpenPanel(0, platform::ModalResponseCancel, {});

    // A folder at the top has the top as its parent; no folder set leaves the backend's choice.
    const std::vector<std::tuple<std::string, std::optional<platform::URL>, std::optional<platform::URL>>> cases = {
        { "/pimlo", platform::URL::fileURLWithPath("/"), platform::URL::fileURLWithPath("/pimlo") },
        { "notset", std::nullopt, std::nullopt },
    };
    for (const auto& [setting, folder, selected] : cases) {
        SCOPED_TRACE(setting);
        // Written straight into the settings, past any panel, so the chooser has to read the
        // folder anew at each press.
        m_defaults->setObjectForKey(setting, "pathToPimlo");
        app().performAction("SetPathToPIMLO");
        ASSERT_EQ(app().openPanels().size(), 1u);
        EXPECT_EQ(app().openPanels()[0]->directoryURL(), folder);
        EXPECT_EQ(app().openPanels()[0]->selectedURL(), selected);
        // Each round closes its panel, so that the next one again finds exactly one at index 0. A
        // cancel stores nothing that could disturb the next case.
        app().answerOpenPanel(0, platform::ModalResponseCancel, {});
    }
}

TEST_F(LauncherTest, SettingsAcrossARestart)
{
    launch();
    app().portField().setStringValue("8123");
    app().performAction("setport");
    const std::string chosen = m_root + "/chosen";
    fs::create_directories(chosen);
    app().performAction("SetPathToPIMLO");
    app().answerOpenPanel(0, platform::ModalResponseOK, { platform::URL::fileURLWithPath(chosen) });
    // Makes sure the choice really was stored; otherwise the check after the restart would pass
    // without anything having been replaced.
    ASSERT_EQ(platform::UserDefaults(m_settingsFile).stringForKey("pathToPimlo"), chosen);

    // The new launcher knows only what the settings file holds. The port survives that way, the
    // chosen folder does not.
    relaunch();
    EXPECT_EQ(app().portField().stringValue(), "8123");
    EXPECT_EQ(controller()->myPort.load(), 8123);
    // The folder setting is pointed at the launcher's own Pimlo folder at every start.
    EXPECT_EQ(platform::UserDefaults(m_settingsFile).stringForKey("pathToPimlo"), m_resources + "/pimlo");
    EXPECT_EQ(traceLines().front(), "DidLoad: pathToPimlo=[" + m_resources + "/pimlo]");
}

TEST_F(LauncherTest, ClearOutputEmptiesTheViewInFrontAndWhatArrivesAfterFollowsFromNothing)
{
    // Three await steps, matched by the three calls of letServerGoOn() below. Each clear thus
    // happens while the server stands still, and the text that follows it can be compared exactly.
    writePlan(R"({"steps": [{"write": "one\n"}, {"stderr": "a\nb"}, {"await": true}, {"write": "two\n"},)"
              R"( {"await": true}, {"stderr": "\nc\n"}, {"await": true}, {"exit": 0}]})");
    CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
    launch();
    ASSERT_TRUE(app().runUntil([&] { return app().outputText().string() == "\none\n" && errorsWithoutRunLines() == "a\nb"; }));
    // "a\nb" counts as two lines although the second has no line feed yet.
    EXPECT_EQ(app().errorsText().title(), "Errors (2)");

    // The output in front: only it is emptied, and Copy Output copies what it shows.
    app().performAction("clearOutput");
    EXPECT_EQ(app().outputText().string(), "");
    EXPECT_EQ(errorsWithoutRunLines(), "a\nb");
    EXPECT_EQ(app().errorsText().title(), "Errors (2)");
    app().performAction("copyToClipboard");
    EXPECT_EQ(app().pasteboardText(), "");
    // Lets the server write "two". The view is empty by now, but the chunk still gets its leading
    // line feed.
    letServerGoOn();
    ASSERT_TRUE(app().runUntil([&] { return !app().outputText().string().empty(); }));
    EXPECT_EQ(app().outputText().string(), "\ntwo\n");
    app().performAction("copyToClipboard");
    EXPECT_EQ(app().pasteboardText(), "\ntwo\n");

    // The errors in front: they are emptied and their count starts again.
    app().errorsText().bringToFront();
    app().performAction("clearOutput");
    EXPECT_EQ(app().errorsText().string(), "");
    EXPECT_EQ(app().errorsText().title(), "Errors (0)");
    EXPECT_EQ(app().outputText().string(), "\ntwo\n");
    letServerGoOn();
    ASSERT_TRUE(app().runUntil([&] { return !app().errorsText().string().empty(); }));
    // The errors get no line feed put before a chunk; the one at the start is the server's own.
    // Before the clear it would have ended the open line "b"; now it makes an empty line, which
    // counts.
    EXPECT_EQ(app().errorsText().string(), "\nc\n");
    EXPECT_EQ(app().errorsText().title(), "Errors (2)") << "the lines in the pane: an empty one and c";
    letServerGoOn();
    ASSERT_TRUE(waitForServerEnd());
}

TEST_F(LauncherTest, AClearDuringAFloodLosesNothingThatArrivesAfterIt)
{
    // Each line holds one '7'; the line feed put before each chunk may split a line, which
    // leaves the count as it is.
    constexpr int kLines = 200000;
    // The await after "start" holds the flood back until that text has been seen alone; the one
    // after the flood makes "after" a write of its own.
    writePlan(R"({"steps": [{"write": "start\n"}, {"await": true},)"
              R"( {"writeRepeat": {"text": "0123456789abcdef\n", "times": )" + std::to_string(kLines) + R"(}},)"
              R"( {"await": true}, {"write": "after\n"}, {"exit": 0}]})");
    launch();
    ASSERT_TRUE(app().runUntil([&] { return app().outputText().string() == "\nstart\n"; }));
    letServerGoOn();
    // 200000 lines of 17 characters are 3.4 million, so at just over 100000 most of the flood is
    // still to come and the clear falls in the middle of it.
    ASSERT_TRUE(app().runUntil([&] { return app().outputText().length() > 100000; }));
    // No events are run between this copy and the clear, so no chunk can be added to the view in
    // between: each one is either in before or in after.
    const std::string before = app().outputText().string();
    app().performAction("clearOutput");
    letServerGoOn();
    ASSERT_TRUE(waitForServerEnd());
    const std::string after = app().outputText().string();
    // The two parts together must hold one '7' for each line. A smaller sum would mean that the
    // clear took text along that arrived after it.
    EXPECT_EQ(std::count(before.begin(), before.end(), '7') + std::count(after.begin(), after.end(), '7'), kLines);
    EXPECT_TRUE(after.ends_with("\nafter\n"));
    EXPECT_EQ(after.find("start"), std::string::npos);
}
