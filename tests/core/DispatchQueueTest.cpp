// The dispatch queue's delayed work: a start, a cancel, and work that never begins after it.

#include "platform/DispatchQueue.h"
#include "platform/backend/UiBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The main queue of these tests: what is posted to it waits in a list until the test runs it,
// or, inline, runs at once on the posting thread (the timer's).
class TestMainThread final : public MainThreadExecutor {
public:
    explicit TestMainThread(bool runInline = false) : m_inline(runInline) { installUiBackend({ .mainThread = this }); }
    ~TestMainThread() override { installUiBackend({}); }

    void post(std::function<void()> fn) override
    {
        if (m_inline) {
            fn();
            return;
        }
        std::lock_guard lock(m_lock);
        m_posted.push_back(std::move(fn));
        m_changed.notify_all();
    }
    bool isMainThread() const override { return false; }

    bool waitForPosted(std::size_t count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return m_posted.size() >= count; });
    }
    void runPosted()
    {
        std::vector<std::function<void()>> posted;
        {
            std::lock_guard lock(m_lock);
            posted.swap(m_posted);
        }
        for (auto& fn : posted)
            fn();
    }

private:
    const bool m_inline;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::function<void()>> m_posted;
};

// Set from another thread; waited for with a ceiling.
class Flag {
public:
    void set()
    {
        std::lock_guard lock(m_lock);
        m_set = true;
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

DispatchQueue& background()
{
    return DispatchQueue::global(QualityOfService::Background);
}

// Submits the work for later, with the item that cancels it.
std::shared_ptr<DispatchWorkItem> after(DispatchQueue& queue, std::chrono::steady_clock::duration delay, std::function<void()> work)
{
    auto item = std::make_shared<DispatchWorkItem>(std::move(work));
    EXPECT_FALSE(queue.asyncAfter(delay, item).has_value());
    return item;
}

} // namespace

TEST(DispatchQueueDelay, WorkBeginsOnceItsTimeHasPassedOnAThreadOfItsOwn)
{
    Flag ran;
    std::atomic<int> runs = 0;
    std::thread::id ranOn;
    const auto submitted = Clock::now();
    Clock::time_point began;
    auto item = after(background(), 150ms, [&] {
        began = Clock::now();
        ranOn = std::this_thread::get_id();
        ++runs;
        ran.set();
    });
    ASSERT_TRUE(ran.wait());
    ASSERT_TRUE(DispatchQueue::waitForBackgroundWork(10s));
    EXPECT_EQ(runs, 1);
    EXPECT_GE(began - submitted, 150ms);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // Begun: too late to call off.
    EXPECT_FALSE(item->cancel());
    EXPECT_FALSE(item->isCancelled());
}

TEST(DispatchQueueDelay, CancelledWorkNeverBegins)
{
    struct Case {
        const char* name;
        bool onMainQueue;
        // Cancel once the timer has handed the item to its queue, before the queue runs it.
        bool afterTheHandOver;
    } cases[] = {
        { "background, before its time", false, false },
        { "main, before its time", true, false },
        { "main, handed over and not yet run", true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMainThread mainThread;
        DispatchQueue& queue = c.onMainQueue ? DispatchQueue::main() : background();
        std::atomic<bool> cancelledRan = false;
        Flag laterRan;
        auto cancelled = after(queue, c.afterTheHandOver ? 0ms : 100ms, [&] { cancelledRan = true; });
        // Due after the cancelled one: once it has run, the cancelled one's time has passed.
        auto later = after(queue, 200ms, [&] { laterRan.set(); });
        if (c.afterTheHandOver) {
            ASSERT_TRUE(mainThread.waitForPosted(1));
        }
        EXPECT_TRUE(cancelled->cancel());
        EXPECT_TRUE(cancelled->isCancelled());
        EXPECT_FALSE(cancelled->cancel()); // once
        if (c.onMainQueue) {
            ASSERT_TRUE(mainThread.waitForPosted(c.afterTheHandOver ? 2 : 1));
            mainThread.runPosted();
        }
        ASSERT_TRUE(laterRan.wait());
        ASSERT_TRUE(DispatchQueue::waitForBackgroundWork(10s));
        EXPECT_FALSE(cancelledRan);
        EXPECT_FALSE(later->isCancelled());
    }
}

TEST(DispatchQueueDelay, ItemsAreHandedOnInTheOrderOfTheirTimes)
{
    TestMainThread mainThread;
    std::vector<std::string> order;
    const std::pair<const char*, std::chrono::milliseconds> items[] = {
        { "300", 300ms }, { "100", 100ms }, { "first 0", 0ms }, { "200", 200ms }, { "second 0", 0ms },
    };
    for (const auto& [name, delay] : items)
        after(DispatchQueue::main(), delay, [&order, name] { order.push_back(name); });
    ASSERT_TRUE(mainThread.waitForPosted(std::size(items)));
    mainThread.runPosted();
    // Items of the same time keep the order they came in.
    EXPECT_EQ(order, (std::vector<std::string> { "first 0", "second 0", "100", "200", "300" }));
}

TEST(DispatchQueueDelay, ACancelledItemLetsGoOfWhatItHoldsAtOnce)
{
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto item = after(background(), 1h, [held = std::move(held)] { (void)held; });
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(item->cancel());
    EXPECT_TRUE(watch.expired());
}

TEST(DispatchQueueDelay, BackgroundWorkCountsADelayedItemUntilItIsCancelled)
{
    auto first = after(background(), 1h, [] { });
    auto second = after(background(), 1h, [] { });
    EXPECT_FALSE(DispatchQueue::waitForBackgroundWork(0ms));
    EXPECT_TRUE(first->cancel());
    EXPECT_FALSE(DispatchQueue::waitForBackgroundWork(0ms));
    // What a launcher run's end calls off: every item not yet begun, of every queue.
    TestMainThread mainThread;
    auto onMain = after(DispatchQueue::main(), 1h, [] { });
    EXPECT_EQ(DispatchQueue::cancelDelayedWork(), 2u);
    EXPECT_TRUE(second->isCancelled());
    EXPECT_TRUE(onMain->isCancelled());
    EXPECT_TRUE(DispatchQueue::waitForBackgroundWork(0ms));
    EXPECT_EQ(DispatchQueue::cancelDelayedWork(), 0u);
}

TEST(DispatchQueueDelay, ACancelRacingTheTimerEitherCallsTheWorkOffOrFindsItBegun)
{
    // The timer thread runs each item the moment it is due; the test cancels each about then.
    TestMainThread mainThread(/*runInline=*/true);
    constexpr int kItems = 2000;
    std::vector<std::atomic<int>> runs(kItems);
    std::vector<bool> calledOff(kItems);
    std::vector<std::shared_ptr<DispatchWorkItem>> items;
    // Each item is cancelled a few submissions after its own, about when it falls due.
    constexpr int kLag = 8;
    for (int i = 0; i < kItems + kLag; ++i) {
        if (i < kItems)
            items.push_back(after(DispatchQueue::main(), std::chrono::microseconds(0), [&runs, i] { ++runs[static_cast<std::size_t>(i)]; }));
        if (i >= kLag)
            calledOff[static_cast<std::size_t>(i - kLag)] = items[static_cast<std::size_t>(i - kLag)]->cancel();
    }
    // Whatever was not called off runs, once; nothing called off ever does.
    for (int i = 0; i < kItems; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (calledOff[at])
            continue;
        const auto deadline = Clock::now() + 10s;
        while (runs[at] == 0 && Clock::now() < deadline)
            std::this_thread::yield();
    }
    int calledOffCount = 0;
    for (int i = 0; i < kItems; ++i) {
        const auto at = static_cast<std::size_t>(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[at], calledOff[at] ? 0 : 1);
        calledOffCount += calledOff[at] ? 1 : 0;
    }
    std::cout << "items called off in the race: " << calledOffCount << " of " << kItems << "\n";
}
