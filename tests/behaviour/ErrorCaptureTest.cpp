#include "LauncherFixture.h"

#include "platform/DispatchQueue.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Whether the pipe whose read end this is holds all it can: its writer waits.
bool pipeIsFull(int readEnd)
{
    int waiting = 0;
    return ::ioctl(readEnd, FIONREAD, &waiting) == 0 && waiting >= ::fcntl(readEnd, F_GETPIPE_SZ);
}

std::string repeated(const std::string& text, int times)
{
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

TEST_F(LauncherTest, ServerErrorsGoToTheErrorsPaneAndOnToTheLaunchersStandardError)
{
    // A character split between two writes, an invalid byte, a CRLF line, a blank line last.
    const std::string first = "TypeError: boom \xC3";
    const std::string second = "\xA9\xFF\r\n    at main (server.js:1:1)\n\n";
    writePlan(R"({"steps": [{"write": "listening\n"}, {"await": true},)"
              R"( {"stderrHex": ")" + hex(first) + R"("}, {"await": true}, {"stderrHex": ")" + hex(second) + R"("},)"
              R"( {"write": "bye\n"}, {"exit": 1}]})");
    CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
    launch();
    // Nothing yet on standard error: the pane stays out of sight.
    ASSERT_TRUE(app().runUntil([&] { return app().outputText().string() == "\nlistening\n"; }));
    EXPECT_FALSE(app().errorsText().isPaneShown());
    ASSERT_TRUE(writeChunks(1, Stream::Errors));
    ASSERT_TRUE(app().runUntil([&] { return app().errorsText().isPaneShown(); }));
    EXPECT_FALSE(app().errorsText().isInFront());
    letServerGoOn(); // the rest of the errors, "bye", the end

    ASSERT_TRUE(waitForServerEnd());
    launcherStderr.restore();
    // Byte for byte on to the launcher's own standard error, the invalid byte included.
    EXPECT_EQ(launcherStderr.bytes(), first + second);
    // The pane's text as the server wrote it, decoded without loss: no line feed of its own.
    EXPECT_EQ(errorsWithoutRunLines(), "TypeError: boom \xC3\xA9" + kReplacement + "\r\n    at main (server.js:1:1)\n\n");
    EXPECT_EQ(app().errorsText().title(), "Errors (3)");
    ASSERT_TRUE(app().errorsText().text().lastScroll());
    EXPECT_EQ(app().errorsText().text().lastScroll()->location, app().errorsText().length());
    EXPECT_EQ(controller()->lastErrorLine(), "    at main (server.js:1:1)");
    // The server failed after writing errors: the pane comes to the front, once.
    EXPECT_TRUE(app().errorsText().isInFront());
    EXPECT_EQ(app().errorsText().bringToFrontCount(), 1);
    // The output view, the copy and the trace are standard output's only, as before.
    EXPECT_EQ(app().outputText().string(), "\nlistening\n\nbye\n");
    app().performAction("copyToClipboard");
    EXPECT_EQ(app().pasteboardText(), "\nlistening\n\nbye\n");
    for (const std::string& line : traceLines())
        EXPECT_EQ(line.find("boom"), std::string::npos) << line;
}

TEST_F(LauncherTest, ErrorsPaneComesToTheFrontOnlyWhenAServerThatWroteErrorsFails)
{
    struct Case {
        const char* name;
        std::string endSteps;
        bool shown;
        bool inFront;
    } cases[] = {
        { "errors, then exit 0", R"({"stderr": "warning\n"}, {"exit": 0})", true, false },
        { "errors, then exit 1", R"({"stderr": "fatal\n"}, {"exit": 1})", true, true },
        { "errors, then a signal", R"({"stderr": "fatal\n"}, {"signal": "SIGKILL"})", true, true },
        { "no errors, then exit 3", R"({"exit": 3})", false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
        writePlan(R"({"steps": [{"write": "up\n"}, )" + c.endSteps + "]}");
        launch();
        ASSERT_TRUE(waitForServerEnd());
        EXPECT_EQ(app().errorsText().isPaneShown(), c.shown);
        EXPECT_EQ(app().errorsText().isInFront(), c.inFront);
        EXPECT_EQ(app().errorsText().bringToFrontCount(), c.inFront ? 1 : 0);
        EXPECT_EQ(app().outputText().string(), "\nup\n");
    }
}

TEST_F(LauncherTest, ErrorLinesAreCountedAndTheLastOneWithTextIsKept)
{
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string title;
        std::string lastLine;
    } cases[] = {
        { "three whole lines", { "one\ntwo\nthree\n" }, "Errors (3)", "three" },
        { "a line still being written counts", { "one\ntw", "o and a half" }, "Errors (2)", "two and a half" },
        { "blank lines and CRLF ends are passed over", { "real error\r\n", "\n  \t\n" }, "Errors (3)", "real error" },
        { "CRLF lines, then a last one without a line feed", { "one\r\ntwo\r\n", "three" }, "Errors (3)", "three" },
        // As a terminal shows them: servers colour their errors and link their paths.
        { "escape sequences are not told, and a line of them only is blank",
          { "\x1B[1;31mError:\x1B[0m listen \x1B]8;;http://h/\x07" "EADDRINUSE\x1B]8;;\x1B\\\n", "\x1B[0m\x1B(B\r\n" },
          "Errors (2)", "Error: listen EADDRINUSE" },
        { "a line being written of sequences only is passed over", { "fatal\n", "\x1B[31m" }, "Errors (2)", "fatal" },
        { "control characters but the tab are not told", { "a\x07\tb\x01" "c\xC2\x9B" "d\x7F\n" }, "Errors (1)", "a\tbcd" },
        // 4 KB of it are kept, cut before a character that would not fit whole, and nothing after.
        { "a long line is kept to its first 4 KB", { "x" + repeated("\xC3\xA9", 2100), "tail\n" }, "Errors (1)",
          "x" + repeated("\xC3\xA9", 2047) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
        std::string steps;
        for (const std::string& text : c.writes)
            steps += R"({"await": true}, {"stderrHex": ")" + hex(text) + R"("}, )";
        writePlan(R"({"steps": [)" + steps + R"({"exit": 1}]})");
        launch();
        ASSERT_TRUE(writeChunks(c.writes.size(), Stream::Errors));
        ASSERT_TRUE(waitForServerEnd());
        EXPECT_EQ(app().errorsText().title(), c.title);
        EXPECT_EQ(controller()->lastErrorLine(), c.lastLine);
    }
}

TEST_F(LauncherTest, BothStreamsArriveWholeWhenTheServerFloodsThemInTurns)
{
    // 4 MB on each stream, in turns of 64 KB, then the server ends at once.
    const std::string outLine = std::string(1023, 'o') + "\n";
    const std::string errLine = std::string(1023, 'e') + "\n";
    constexpr int kTurns = 64;
    constexpr int kLinesPerTurn = 64;
    writePlan(R"({"steps": [{"interleave": {"out": ")" + repeated(std::string(1023, 'o') + "\\n", kLinesPerTurn)
              + R"(", "err": ")" + repeated(std::string(1023, 'e') + "\\n", kLinesPerTurn) + R"(", "times": )"
              + std::to_string(kTurns) + R"(}}, {"exit": 1}]})");
    CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
    launch();
    ASSERT_TRUE(waitForServerEnd(std::chrono::seconds(60)));
    launcherStderr.restore();

    const std::string errors = repeated(errLine, kTurns * kLinesPerTurn);
    EXPECT_TRUE(errorsWithoutRunLines() == errors) << "the pane holds " << app().errorsText().length() << " bytes";
    EXPECT_TRUE(launcherStderr.bytes() == errors) << "the launcher's stderr got " << launcherStderr.bytes().size() << " bytes";
    EXPECT_EQ(app().errorsText().title(), "Errors (" + std::to_string(kTurns * kLinesPerTurn) + ")");
    // Standard output as the view shows it, a line feed before each chunk: its lines whole.
    std::string view = app().outputText().string();
    std::erase(view, '\n');
    EXPECT_TRUE(view == std::string(static_cast<std::size_t>(1023 * kTurns * kLinesPerTurn), 'o'))
        << "the view holds " << view.size() << " characters of output";
    EXPECT_TRUE(app().errorsText().isInFront());
}

TEST_F(LauncherTest, TheErrorsCountOfABurstShowsWhileTheServerRunsOn)
{
    // Thousands of small writes as fast as the server can, read in several chunks: the title
    // is not told at every append, but its last count shows without the server's end.
    constexpr int kLines = 3000;
    writePlan(R"({"steps": [{"interleave": {"out": "", "err": "error line\n", "times": )" + std::to_string(kLines)
              + R"(}}, {"await": true}, {"exit": 0}]})");
    CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
    launch();
    const std::string title = "Errors (" + std::to_string(kLines) + ")";
    EXPECT_TRUE(app().runUntil([&] { return app().errorsText().title() == title; }))
        << app().errorsText().title() << " after " << app().errorsText().text().scrollCount() << " appends";
    EXPECT_EQ(errorsWithoutRunLines(), repeated("error line\n", kLines));
    letServerGoOn();
    ASSERT_TRUE(waitForServerEnd());
}

TEST_F(LauncherTest, OutputKeepsComingWhileNobodyReadsTheLaunchersStandardError)
{
    // The launcher's standard error is a pipe that the test leaves full: the errors' copy waits
    // there, and the server's output must not wait with it.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    constexpr int kErrorBytes = 1024 * 1024;
    writePlan(R"({"steps": [{"stderrFromChild": {"text": "e", "times": )" + std::to_string(kErrorBytes)
              + R"(}}, {"await": true}, {"write": "first\n"}, {"await": true}, {"write": "second\n"}, {"exitAfterChild": 1}]})");
    launch();
    // The output comes once the copy of the errors waits on the full pipe.
    const bool copyWaits = app().runUntil([&] { return pipeIsFull(fds[0]); });
    const bool outputCame = writeChunks(2)
        && app().runUntil([&] { return app().outputText().string() == "\nfirst\n\nsecond\n"; });

    // Now the test reads what the launcher copied, and everything arrives.
    std::string copied;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
            copied.append(buffer, static_cast<std::size_t>(got));
    });
    const bool ended = waitForServerEnd(std::chrono::seconds(30));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(copyWaits);
    EXPECT_TRUE(outputCame) << "the view held: " << app().outputText().string();
    ASSERT_TRUE(ended);
    EXPECT_EQ(copied.size(), static_cast<std::size_t>(kErrorBytes));
    EXPECT_EQ(errorsWithoutRunLines().size(), static_cast<std::size_t>(kErrorBytes));
    EXPECT_EQ(app().errorsText().title(), "Errors (1)");
}

TEST_F(LauncherTest, AReaderOfTheLaunchersStandardErrorThatTakesNothingDoesNotHoldTheServersEnd)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // A child of the server keeps writing errors, stuck, after the server itself has ended.
    writePlan(R"({"steps": [{"stderrFromChild": {"text": "e", "times": 1048576}}, {"await": true},)"
              R"( {"write": "done\n"}, {"exit": 0}]})");
    launch();
    // The server ends once the copy of its child's errors waits on the full pipe.
    EXPECT_TRUE(app().runUntil([&] { return pipeIsFull(fds[0]); }));
    letServerGoOn();
    const auto serverEnded = [&] {
        auto process = controller()->myproc();
        return process && process->terminationReason() != platform::TaskTerminationReason::NotEnded;
    };
    ASSERT_TRUE(app().runUntil(serverEnded, std::chrono::seconds(15)));
    const auto endSeen = std::chrono::steady_clock::now();
    // The drain time and the wait for the errors' capture, with room for a busy machine.
    const bool workerEnded = waitForTrace("************* END launchNodeAsProcess", std::chrono::seconds(10));
    const auto waited = std::chrono::steady_clock::now() - endSeen;

    // Someone reads at last: the stuck copy and the server's child finish.
    std::thread reader([&] {
        char buffer[65536];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    });
    // Once the copy has finished, the launcher's standard error is the test's own again.
    EXPECT_TRUE(platform::DispatchQueue::waitForBackgroundWork(std::chrono::seconds(15)));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(workerEnded);
    EXPECT_LT(waited, std::chrono::seconds(6));
    EXPECT_EQ(app().outputText().string(), "\ndone\n");
}

TEST_F(LauncherTest, ALateEndOfAnEarlierStartNeverCoversWhatTheNewerStartShows)
{
    // The launcher's standard error is a pipe that nobody reads yet: the first server's child
    // fills it, so the first worker's drain at that server's end lasts its whole time limit.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    writePlan(R"({"steps": [{"stderrFromChild": {"text": "e", "times": 1048576}}, {"await": true}, {"exit": 0}]})");
    launch();
    // The server ends once the copy of its child's errors waits on the full pipe.
    EXPECT_TRUE(app().runUntil([&] { return pipeIsFull(fds[0]); }));
    letServerGoOn();
    ASSERT_TRUE(app().runUntil([&] {
        auto process = controller()->myproc();
        return process && process->terminationReason() != platform::TaskTerminationReason::NotEnded;
    }, std::chrono::seconds(15)));

    // At once, while the first worker still drains, the launch button starts a server that runs.
    writePlan(R"({"steps": [{"write": "second up\n"}]})");
    app().performAction("launchPimlo");
    ASSERT_TRUE(waitForServerRunning());
    const std::string running = "Server running (process " + std::to_string(controller()->myproc()->processIdentifier()) + ", port 8000)";
    ASSERT_TRUE(app().runUntil([&] { return app().statusLine().statusText() == running; }));
    const std::string workerEnd = "************* END launchNodeAsProcess";
    EXPECT_FALSE(traced(workerEnd)); // what this test is about: the first start's end comes later

    // The first start's worker ends now, late: the newer start's status stays.
    ASSERT_TRUE(waitForTrace(workerEnd));
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(app().statusLine().statusText(), running);
    EXPECT_EQ(app().statusLine().serverState(), platform::ServerState::Running);

    std::thread reader([&] {
        char buffer[65536];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    });
    controller()->myproc()->terminate();
    const auto workerEnds = [&] {
        const auto lines = traceLines();
        return std::count(lines.begin(), lines.end(), workerEnd) == 2;
    };
    EXPECT_TRUE(app().runUntil(workerEnds));
    EXPECT_TRUE(platform::DispatchQueue::waitForBackgroundWork(std::chrono::seconds(15)));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(fds[0]);
}
