/*
 * Checks the ways to end the launcher: whether each one asks first, whether the server is stopped
 * before or after the question, and what Cancel leaves behind. A table drives most of it: every
 * case sets up a launcher with or without a server, installs an answer for the question, makes its
 * request and compares the outcome. The tests after it cover requests that follow the quit line, a
 * new start after Cancel, and an end during the pause before a start.
 */
#include "LauncherFixture.h"

#include "platform/Application.h"
#include "platform/DispatchQueue.h"

#include <csignal>
#include <filesystem>

namespace {

enum class Server { None, Running };
// None marks the cases that expect no question. Should one appear all the same, it is answered
// like Cancel.
enum class Answer { None, OK, Cancel };
enum class Request { QuitLine, QuitMenu, OtherTermination, CloseButtonThrice, WindowClosesWithoutAsking };

struct QuitCase {
    const char* name;
    Server server;
    Request request;
    Answer answer;
    // Expected:
    bool questionShown;
    // Recorded while the question is open, so it stays false when none is shown: the quit line's
    // case expects false although its server is signalled.
    bool serverSignalledBeforeQuestion;
    bool serverEnds;
    bool launcherEnds;
    std::vector<std::string> traceLines; // in this order, among the trace
};

const std::string kQuitLine = "**PIMLO QUIT BY USER**";

} // namespace

TEST_F(LauncherTest, QuitPaths)
{
    const std::string deny = "ViewController: windowShouldClose called, DENYING!!";
    // The quit menu and a window that closes unasked stop the server before they ask, so Cancel
    // keeps the launcher but not the server. Another termination request asks first, so Cancel
    // keeps both. The close button is refused and changes nothing.
    const QuitCase cases[] = {
        { "quit line", Server::Running, Request::QuitLine, Answer::None, false, false, true, true, {} },
        { "quit menu before any server, OK", Server::None, Request::QuitMenu, Answer::OK, true, false, false, true, { "quitClicked called" } },
        { "quit menu with a server, OK", Server::Running, Request::QuitMenu, Answer::OK, true, true, true, true, { "quitClicked called" } },
        { "quit menu with a server, Cancel", Server::Running, Request::QuitMenu, Answer::Cancel, true, true, true, false, { "quitClicked called" } },
        { "other request, OK", Server::Running, Request::OtherTermination, Answer::OK, true, false, true, true, {} },
        { "other request, Cancel", Server::Running, Request::OtherTermination, Answer::Cancel, true, false, false, false, {} },
        { "close button thrice", Server::Running, Request::CloseButtonThrice, Answer::None, false, false, false, false, { deny, deny, deny } },
        { "window closes without asking, OK", Server::Running, Request::WindowClosesWithoutAsking, Answer::OK, true, true, true, true, { "ViewController: windowWillClose called" } },
        { "window closes without asking, Cancel", Server::Running, Request::WindowClosesWithoutAsking, Answer::Cancel, true, true, true, false, { "ViewController: windowWillClose called" } },
    };
    for (const QuitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.server == Server::Running) {
            ASSERT_TRUE(launchWithRunningServer(c.request == Request::QuitLine
                    ? R"({"await": true}, {"write": "before\n**PIMLO QUIT BY USER**\n"})" : ""));
        } else {
            // Without this folder the start-up starts no server and shows an alert of its own, so
            // an answer has to be in place before launch().
            std::filesystem::remove_all(m_pimloResources);
            app().setAlertAnswerer([](const platform::Alert&) { return platform::AlertFirstButtonReturn; });
            launch();
        }
        // The start-up's alert may already be in the list, so only an increase counts as the quit
        // question.
        std::size_t alertsBefore = app().alerts().size();
        auto process = controller()->myproc();

        bool signalledBeforeQuestion = false;
        app().setAlertAnswerer([&](const platform::Alert&) {
            // While the question is open: has the server already been asked to end?
            signalledBeforeQuestion = process && !serverAnswers(process);
            return c.answer == Answer::OK ? platform::AlertFirstButtonReturn : platform::AlertSecondButtonReturn;
        });

        switch (c.request) {
        case Request::QuitLine:
            // The server writes the line once it is up and told to.
            letServerGoOn();
            // The line arrives through the server's output, so this request needs a wait. The
            // others have run, question and answer included, by the time their call returns.
            EXPECT_TRUE(app().runUntil([&] { return app().endCount() > 0; }));
            break;
        case Request::QuitMenu:
            app().performAction("quitClicked");
            break;
        case Request::OtherTermination:
            platform::Application::sharedApplication().terminate(nullptr);
            break;
        case Request::CloseButtonThrice:
            for (int i = 0; i < 3; ++i)
                EXPECT_FALSE(app().window().pressCloseButton());
            break;
        case Request::WindowClosesWithoutAsking:
            app().window().closeWithoutAsking();
            break;
        }
        bool questionShown = app().alerts().size() > alertsBefore;
        EXPECT_EQ(questionShown, c.questionShown);
        if (questionShown) {
            const auto& question = app().alerts().back();
            EXPECT_EQ(question.messageText, "Quit PIMLO Launcher?");
            EXPECT_EQ(question.informativeText, "Any changes not saved will be lost. To quit PIMLO use PIMLO's File/Quit menu item.");
            EXPECT_EQ(question.style, platform::AlertStyle::Warning);
            EXPECT_EQ(question.buttons, (std::vector<std::string> { "OK", "Cancel" }));
        }
        if (process) {
            EXPECT_EQ(signalledBeforeQuestion, c.serverSignalledBeforeQuestion);
        }
        EXPECT_EQ(app().endCount(), c.launcherEnds ? 1 : 0);
        if (process) {
            // An expected end is waited for. A server that should run on has to answer a ping
            // instead, because isRunning() alone could still be true just after a signal was sent.
            bool ended = c.serverEnds ? app().runUntil([&] { return !process->isRunning(); }) : !serverAnswers(process);
            EXPECT_EQ(ended, c.serverEnds);
            if (ended) {
                // SIGTERM and not SIGKILL: the server ended on the first request, within the grace
                // period.
                EXPECT_EQ(process->terminationStatus(), SIGTERM);
            }
        }
        auto lines = traceLines();
        int from = 0;
        for (const auto& expected : c.traceLines) {
            // The search resumes after the last match, so the three equal refusals need three
            // separate lines: a match at index 7 makes the next search begin at 8.
            auto it = std::find(lines.begin() + from, lines.end(), expected);
            ASSERT_NE(it, lines.end()) << expected;
            from = static_cast<int>(it - lines.begin()) + 1;
        }
        // The search above would accept a fourth refusal; the count does not.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), deny), c.request == Request::CloseButtonThrice ? 3 : 0);
        // Neither the launcher's end nor a refused close shuts the window, and Cancel does not
        // reopen one that has closed.
        EXPECT_EQ(app().window().isOpen(), c.request != Request::WindowClosesWithoutAsking);
    }
}

TEST_F(LauncherTest, QuitLineMakesEveryLaterRequestEndAtOnce)
{
    writePlan(chunksPlan({ hex("before\n" + kQuitLine + "\n") }, /*exitAtEnd=*/false));
    launch();
    letServerGoOn();
    ASSERT_TRUE(app().runUntil([&] { return app().endCount() == 1; }));
    ASSERT_TRUE(waitForServerEnd()); // its last trace lines come from the worker
    EXPECT_TRUE(app().alerts().empty());
    std::size_t traced = traceLines().size();
    platform::Application::sharedApplication().terminate(nullptr);
    app().performAction("quitClicked");
    // The scripted application counts ends and lets the test go on: one from the quit line, one
    // from terminate() and one from the menu.
    EXPECT_EQ(app().endCount(), 3);
    EXPECT_TRUE(app().alerts().empty()); // no question on any path
    auto lines = traceLines();
    // The plain request adds no trace line; the menu adds only its own.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(traced), lines.end()),
              std::vector<std::string> { "quitClicked called" });
}

TEST_F(LauncherTest, AfterCancellingTheQuitTheLaunchButtonStartsANewServer)
{
    ASSERT_TRUE(launchWithRunningServer());
    auto first = controller()->myproc();
    app().setAlertAnswerer([](const platform::Alert&) { return platform::AlertSecondButtonReturn; });
    app().performAction("quitClicked");
    ASSERT_TRUE(app().runUntil([&] { return !first->isRunning(); }));
    ASSERT_TRUE(waitForServerEnd());
    app().performAction("launchPimlo");
    EXPECT_TRUE(traced("launchPimlo: myproc is not running"));
    // Until the new server is made, myproc() can still return the old task, so a different task
    // has to be seen running.
    ASSERT_TRUE(app().runUntil([&] { return controller()->myproc() != first && controller()->myproc()->isRunning(); }));
    EXPECT_EQ(app().endCount(), 0);
}

TEST_F(LauncherTest, ALauncherThatEndsDuringAStartsPauseStartsNoServer)
{
    writePlan(R"({"steps": [{"write": "up\n"}]})"); // would run until stopped
    // Set before launch(), and long enough that the termination request below falls within the
    // pause.
    m_launchDelaySeconds = 1.0;
    launch();
    app().setAlertAnswerer([](const platform::Alert&) { return platform::AlertFirstButtonReturn; });
    platform::Application::sharedApplication().terminate(nullptr);
    EXPECT_EQ(app().endCount(), 1);
    // Nothing is left to start a server once the pause would have ended.
    EXPECT_TRUE(app().runUntil([] { return platform::DispatchQueue::waitForBackgroundWork(std::chrono::milliseconds(0)); },
                               std::chrono::seconds(5)));
    // The worker traces this line only after the pause, so its absence, with no task made, shows
    // that the start was dropped.
    EXPECT_FALSE(traced("************* BEGIN launchNodeAsProcess"));
    EXPECT_EQ(controller()->myproc(), nullptr);
}
