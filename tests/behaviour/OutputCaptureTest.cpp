/*
 * Checks how the server's output becomes text in the view, and when the quit line in it ends the
 * launcher. The tests write a plan, launch, wait until the server or the launcher has ended, then
 * compare the view, the trace and the quit flag. A plan must be in place before the start that is
 * to follow it. Where the division into reads matters, the chunks are let out one at a time.
 */
#include "LauncherFixture.h"

#include <csignal>

namespace {

const std::string kQuitLine = "**PIMLO QUIT BY USER**";
const std::string kReplacement = "\xEF\xBF\xBD";

} // namespace

// The line feed goes before each chunk, not each line: "abc" and "def\n" show as "\nabc\ndef\n".
// An unfinished character is held back for the next chunk, so C3 and A9 come out together after
// the second line feed; E2 82 with nothing after it becomes one replacement character.
TEST_F(LauncherTest, ChunksAreAppendedWithALineFeedBeforeEach)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string view;
    } cases[] = {
        { "one line", { "hello\n" }, "\nhello\n" },
        { "two lines", { "first\n", "second\n" }, "\nfirst\n\nsecond\n" },
        { "a line split in two", { "abc", "def\n" }, "\nabc\ndef\n" },
        { "several lines in one chunk", { "a\nb\nc\n" }, "\na\nb\nc\n" },
        { "last line without a line feed", { "end" }, "\nend" },
        { "a character split between chunks", { "ab\xC3", "\xA9" "cd\n" }, "\nab\n\xC3\xA9" "cd\n" },
        { "invalid bytes", { "x\xFFy\n" }, "\nx" + kReplacement + "y\n" },
        { "a character cut off by the end", { "ok\xE2\x82" }, "\nok" + kReplacement },
        { "markup stays text", { "<b>bold</b> <img src=http://127.0.0.1:9/x>\n" }, "\n<b>bold</b> <img src=http://127.0.0.1:9/x>\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already called SetUp once, so each case tears that down first and begins
        // with a fresh launcher and folder.
        TearDown();
        SetUp();
        std::vector<std::string> hexChunks;
        for (const auto& chunk : c.chunks)
            hexChunks.push_back(hex(chunk));
        writePlan(chunksPlan(hexChunks));
        launch();
        // Let out together, "abc" and "def\n" could arrive in one read and show as "\nabcdef\n".
        ASSERT_TRUE(writeChunks(hexChunks.size()));
        ASSERT_TRUE(waitForServerEnd());
        EXPECT_EQ(app().outputText().string(), c.view);
        ASSERT_TRUE(app().outputText().lastScroll());
        EXPECT_EQ(app().outputText().lastScroll()->location, app().outputText().length());
        EXPECT_EQ(app().outputText().lastScroll()->length, 0u);
        EXPECT_EQ(appDelegate()->bQuitDirect(), false);
    }
}

TEST_F(LauncherTest, OutputWrittenJustBeforeTheEndIsShownWhole)
{
    // 2 MB in one go, then the server ends at once.
    writePlan(R"({"steps": [{"writeRepeat": {"text": ")" + std::string(99, 'x') + R"(\n", "times": 20000}}, {"exit": 0}]})");
    launch();
    ASSERT_TRUE(waitForServerEnd());
    std::string view = app().outputText().string();
    // Each read adds a line feed of its own, and where the reads divide the 2 MB can vary, so only
    // the x's are counted: 99 in each of 20000 lines, 1980000 in all.
    std::size_t xs = std::count(view.begin(), view.end(), 'x');
    EXPECT_EQ(xs, 99u * 20000u);
}

TEST_F(LauncherTest, StandardErrorDoesNotReachTheView)
{
    writePlan(R"({"steps": [{"stderr": "to the launcher's own stderr\n"}, {"write": "to the view\n"}, {"exit": 0}]})");
    launch();
    ASSERT_TRUE(waitForServerEnd());
    EXPECT_EQ(app().outputText().string(), "\nto the view\n");
}

TEST_F(LauncherTest, QuitLineEndsTheLauncherWithoutAsking)
{
    // The quit line is found anywhere in the output, even cut after 11 characters into "**PIMLO
    // QUI" and "T BY USER**", but only in its exact spelling.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool quits;
    } cases[] = {
        { "after other lines", { "other line\n" + kQuitLine + "\n" }, true },
        { "in the middle of a line", { "before " + kQuitLine + " after\n" }, true },
        { "split across two chunks", { "x" + kQuitLine.substr(0, 11), kQuitLine.substr(11) + "\n" }, true },
        { "lower case", { "**pimlo quit by user**\n" }, false },
        { "without its asterisks", { "PIMLO QUIT BY USER\n" }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::string> hexChunks;
        for (const auto& chunk : c.chunks)
            hexChunks.push_back(hex(chunk));
        writePlan(chunksPlan(hexChunks, /*exitAtEnd=*/false)); // the server runs until stopped
        launch();
        if (!c.quits) {
            ASSERT_TRUE(writeChunks(hexChunks.size()));
            ASSERT_TRUE(app().runUntil([&] { return app().outputText().string().find("QUIT") != std::string::npos
                                                  || app().outputText().string().find("quit") != std::string::npos; }));
            // The line's scan is done before its text is queued for the view.
            EXPECT_TRUE(serverAnswers(controller()->myproc()));
            EXPECT_FALSE(appDelegate()->bQuitDirect());
            EXPECT_EQ(app().endCount(), 0);
            EXPECT_TRUE(controller()->myproc()->isRunning());
            continue;
        }
        // The chunk that completes the line is let out separately, since the test then waits for
        // the launcher's end and not for text. With a single chunk, the count here is 0.
        ASSERT_TRUE(writeChunks(hexChunks.size() - 1));
        letServerGoOn();
        ASSERT_TRUE(app().runUntil([&] { return app().endCount() > 0; }));
        EXPECT_TRUE(appDelegate()->bQuitDirect());
        EXPECT_TRUE(app().alerts().empty()); // no question
        EXPECT_TRUE(traced(c.chunks.back())); // the chunk that completes the line, traced whole
        ASSERT_TRUE(waitForServerEnd());
        // This plan never ends the server, so SIGTERM shows that the launcher stopped it.
        EXPECT_EQ(controller()->myproc()->terminationReason(), platform::TaskTerminationReason::UncaughtSignal);
        EXPECT_EQ(controller()->myproc()->terminationStatus(), SIGTERM);
    }
}

TEST_F(LauncherTest, ANewServerAppendsAfterTheOldText)
{
    writePlan(chunksPlan({ hex("first run\n") }));
    launch();
    ASSERT_TRUE(writeChunks(1));
    ASSERT_TRUE(waitForServerEnd());
    writePlan(chunksPlan({ hex("second run\n") }));
    app().performAction("launchPimlo");
    ASSERT_TRUE(writeChunks(1));
    ASSERT_TRUE(app().runUntil([&] { return app().outputText().string().find("second") != std::string::npos; }));
    // The first run has left one such line in the trace, so the second worker is done only when
    // there are two.
    ASSERT_TRUE(app().runUntil([&] {
        auto lines = traceLines();
        return std::count(lines.begin(), lines.end(), "************* END launchNodeAsProcess") == 2;
    }));
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(app().outputText().string(), "\nfirst run\n\nsecond run\n");
}
