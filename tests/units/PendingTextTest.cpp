// The hand-over of text to the main thread: one step for what comes while a step is queued,
// and a reader held back, for a bounded time, while the limit waits.

#include "PendingText.h"
#include "platform/scripted/ScriptedUi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PendingText, AStepIsAskedForOnlyWhenNoneIsQueued)
{
    // "+x": add x, expecting whether a step is asked for; "take": the text a step takes.
    struct Op {
        std::string add;
        bool stepAskedFor;
        std::string taken; // for a take
        bool isTake = false;
    };
    const auto add = [](std::string text, bool asked) { return Op { std::move(text), asked, {}, false }; };
    const auto take = [](std::string text) { return Op { {}, false, std::move(text), true }; };
    struct Case {
        const char* name;
        std::vector<Op> ops;
    } cases[] = {
        { "texts while a step is queued join it", { add("a", true), add("b", false), add("c", false), take("abc") } },
        { "after a take the next text asks again", { add("a", true), take("a"), add("b", true), add("c", false), take("bc") } },
        { "a take with nothing waiting", { take(""), add("a", true), take("a"), take("") } },
        { "a step's take, then what came after it", { add("1", true), take("1"), add("2", true), take("2"), add("3", true), take("3") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingText pending;
        for (const Op& op : c.ops) {
            if (op.isTake)
                EXPECT_EQ(pending.take(), op.taken);
            else
                EXPECT_EQ(pending.add(op.add), op.stepAskedFor) << op.add;
        }
    }
}

TEST(PendingText, PiecesAreTheTextsInOrderAndLargeOnesAreNotCopied)
{
    const std::string large(PendingText::kPieceSize, 'L');
    const std::string small = "s";
    struct Case {
        const char* name;
        std::vector<std::string> added;
        // The pieces' sizes a step takes.
        std::vector<std::size_t> pieces;
    } cases[] = {
        { "small texts join one piece", { small, small, small }, { 3 } },
        { "large texts stay apart", { large, large }, { large.size(), large.size() } },
        { "small after large: a piece of their own", { large, small, small }, { large.size(), 2 } },
        { "large after small", { small, large, small }, { 1, large.size(), 1 } },
        { "nothing", {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingText pending;
        std::string whole;
        std::vector<const char*> largeBuffers;
        for (std::string text : c.added) {
            whole += text;
            if (text.size() >= PendingText::kPieceSize)
                largeBuffers.push_back(text.data());
            (void)pending.add(std::move(text));
        }
        const std::vector<std::string> pieces = pending.takePieces();
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const std::string& piece : pieces) {
            sizes.push_back(piece.size());
            joined += piece;
            // A large text's own buffer reaches the step.
            if (piece.size() >= PendingText::kPieceSize) {
                ASSERT_FALSE(largeBuffers.empty());
                EXPECT_EQ(piece.data(), largeBuffers.front());
                largeBuffers.erase(largeBuffers.begin());
            }
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(joined, whole);
        EXPECT_TRUE(pending.takePieces().empty());
    }
}

TEST(PendingText, AReaderWaitsForItsBoundWhileTheLimitWaitsAndLosesNothing)
{
    PendingText pending(8, 200ms);
    EXPECT_TRUE(pending.add("12345678"));
    // Nobody takes: the next hand waits its whole bound, then adds.
    const auto before = Clock::now();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return pending.add("9"); }).get());
    EXPECT_GE(Clock::now() - before, 200ms);
    EXPECT_EQ(pending.take(), "123456789");
    // Under the limit nothing waits.
    EXPECT_TRUE(pending.add("1234567"));
}

TEST(PendingText, ATakeLetsAWaitingReaderGoOnAtOnce)
{
    PendingText pending(8, 1h);
    EXPECT_TRUE(pending.add("12345678"));
    std::atomic<bool> handing = false;
    auto reader = std::async(std::launch::async, [&] {
        handing = true;
        return pending.add("9");
    });
    while (!handing)
        std::this_thread::yield();
    const std::string taken = pending.take();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    // Whether the reader was already waiting or not, its text comes after what was taken.
    EXPECT_EQ(taken + pending.take(), "123456789");
}

TEST(PendingText, TheMainThreadNeverWaits)
{
    // The main thread is the one that takes: waiting there would only stall it for the bound.
    platform::scripted::ScriptedApp app;
    PendingText pending(8, 20s);
    EXPECT_TRUE(pending.add("12345678"));
    const auto before = Clock::now();
    EXPECT_FALSE(pending.add("9"));
    EXPECT_LT(Clock::now() - before, 20s);
    EXPECT_EQ(pending.take(), "123456789");
}

TEST(PendingText, LargePiecesAreReadAheadWhileTheyWaitAndComeWithWhatWasRead)
{
    // Tags each text it reads; says when it has read as many as the test waits for.
    struct Tag final : platform::PreparedText {
        explicit Tag(std::string_view text)
            : of(text)
        {
        }
        std::string of;
    };
    struct Tagger final : platform::TextPreparer {
        std::mutex lock;
        std::condition_variable read;
        std::size_t count = 0;
        std::unique_ptr<platform::PreparedText> prepare(std::string_view text) override
        {
            auto tag = std::make_unique<Tag>(text);
            {
                std::lock_guard guard(lock);
                ++count;
            }
            read.notify_all();
            return tag;
        }
        bool waitFor(std::size_t texts)
        {
            std::unique_lock guard(lock);
            return read.wait_for(guard, 10s, [&] { return count >= texts; });
        }
    };
    const std::string large(PendingText::kPieceSize, 'L');
    const std::string larger = large + "2";
    PendingText pending;
    auto tagger = std::make_shared<Tagger>();
    pending.prepareWith(tagger);
    // Small texts joined are never read ahead: the last of them may still grow.
    for (const std::string& text : { large, std::string("a"), std::string("b"), larger })
        (void)pending.add(text);
    ASSERT_TRUE(tagger->waitFor(2));
    std::vector<std::unique_ptr<platform::PreparedText>> prepared;
    const std::vector<std::string> pieces = pending.takePieces(prepared);
    EXPECT_EQ(pieces, (std::vector<std::string> { large, "ab", larger }));
    ASSERT_EQ(prepared.size(), pieces.size());
    std::vector<std::string> tags;
    for (const auto& one : prepared)
        tags.push_back(one ? dynamic_cast<const Tag&>(*one).of : "-");
    EXPECT_EQ(tags, (std::vector<std::string> { large, "-", larger }));
    // The next step's pieces are read from the first one again.
    (void)pending.add(large);
    ASSERT_TRUE(tagger->waitFor(3));
    EXPECT_EQ(pending.takePieces(prepared).size(), 1U);
    ASSERT_EQ(prepared.size(), 1U);
    EXPECT_NE(prepared.front(), nullptr);
    // Without a preparer nothing is read ahead.
    pending.prepareWith(nullptr);
    (void)pending.add(large);
    EXPECT_EQ(pending.takePieces(prepared).size(), 1U);
    EXPECT_EQ(prepared.front(), nullptr);
}
