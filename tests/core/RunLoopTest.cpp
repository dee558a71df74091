/*
 * Drives the run loop through posted work, one-shot read sources and deadlines, then checks the
 * refusals: arming from a foreign thread, and queueing work when no thread can be had. The tests
 * turn a loop themselves with runUntil or runWhileReady on the thread that owns it, so the
 * counters and vectors its callbacks touch need no lock. Limits are process-wide: the descriptor
 * limit is put back at once, the thread limit is set only in a death test's child.
 */
#include "platform/DispatchQueue.h"
#include "platform/Pipe.h"
#include "platform/RunLoop.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace platform;

TEST(RunLoop, PostedWorkRunsOnTheLoopThreadInOrder)
{
    // Taken on the test thread: current() inside the poster would give that thread's own loop.
    RunLoop& loop = RunLoop::current();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop.perform([&order, &threads, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });
    // All 100 items are posted before the loop is first turned.
    poster.join();
    // Fatal on failure, since the indexing below needs all 100 entries.
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 100; }, RunLoop::Clock::now() + std::chrono::seconds(5)));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    for (auto id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(RunLoop, ReadSourceFiresOnceAndMayBeArmedAgain)
{
    RunLoop& loop = RunLoop::current();
    auto pipe = Pipe::create();
    int fd = pipe->fileHandleForReading()->fileDescriptor();
    int fired = 0;
    loop.addReadSource(fd, [&] { ++fired; });
    ASSERT_EQ(::write(pipe->fileHandleForWriting()->fileDescriptor(), "x", 1), 1);
    loop.runWhileReady(RunLoop::Clock::now() + std::chrono::seconds(1));
    loop.runWhileReady(RunLoop::Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(fired, 1); // one-shot, although the byte is still unread
    EXPECT_FALSE(loop.hasReadSource(fd));

    // No second write is needed: the unread byte satisfies the new arming.
    loop.addReadSource(fd, [&] { ++fired; });
    loop.runWhileReady(RunLoop::Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(fired, 2);
}

TEST(RunLoop, RunUntilGivesUpAtTheDeadline)
{
    RunLoop& loop = RunLoop::current();
    // Deadline and measurement share this start; only the lower bound is checked, as a busy
    // machine may return late.
    auto start = RunLoop::Clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, start + std::chrono::milliseconds(50)));
    EXPECT_GE(RunLoop::Clock::now() - start, std::chrono::milliseconds(50));
}

#ifdef PIMLO_CHECKS
TEST(RunLoopDeathTest, ArmingAnotherThreadsLoopStopsTheProgram)
{
    // The checks of thread contracts are on in test builds: misuse stops at once, named.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RunLoop& mine = RunLoop::current();
    EXPECT_DEATH(
        {
            std::thread other([&] { mine.addReadSource(0, [] {}); });
            other.join();
        },
        "a run loop is served and armed on its own thread only");
}
#endif

TEST(RunLoop, ALoopWithoutADescriptorForItsWakeUpStillRunsWhatIsPostedToIt)
{
    // The loop is made on a thread that has no descriptor left to give it its wake-up pipe.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup takes the lowest free number. If it gives 7, then 0 to 6 are in use, and a limit of 7
    // leaves no number to hand out.
    const int lowestFree = ::dup(STDERR_FILENO);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    std::atomic<platform::RunLoop*> loop = nullptr;
    std::atomic<bool> ran = false;
    bool served = false;
    std::thread owner([&] {
        rlimit none = saved;
        // Only the soft limit drops; the hard one stays, so the thread may raise it again.
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &none);
        platform::RunLoop& own = platform::RunLoop::current();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // Published after the limit is restored, so the posting thread never runs short of
        // descriptors.
        loop = &own;
        served = own.runUntil([&] { return ran.load(); }, platform::RunLoop::Clock::now() + std::chrono::seconds(10));
    });
    while (!loop.load())
        std::this_thread::yield();
    loop.load()->perform([&] { ran = true; });
    // Joined before served is read, which is a plain bool.
    owner.join();
    EXPECT_TRUE(served);
}

namespace {

// As a user (not root, who is never short of threads) allowed no more processes or threads than
// it has: the exit code says what the queue answered.
[[noreturn]] void asyncWithoutThreads()
{
    // Group before user: once root is given up, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        std::_Exit(3);
    rlimit none {};
    ::setrlimit(RLIMIT_NPROC, &none);
    const auto error = platform::DispatchQueue::global(platform::QualityOfService::Background).async([] { std::_Exit(4); });
    std::_Exit(error && error->code == EAGAIN && error->call == "pthread_create" ? 0 : 1);
}

} // namespace

TEST(DispatchQueueDeathTest, WorkForWhichNoThreadCanBeHadIsRefusedWithTheReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(asyncWithoutThreads(), ::testing::ExitedWithCode(0), "");
}
