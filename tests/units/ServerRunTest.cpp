// What Start, Stop and Restart do in each state, which start a late step belongs to, and the
// pause before a launch that Stop calls off.

#include "ServerRun.h"
#include "platform/DispatchQueue.h"
#include "platform/scripted/ScriptedUi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using platform::ServerState;
using Step = ServerRun::RestartStep;
using namespace std::chrono_literals;

TEST(ServerRun, RestartAndStartByState)
{
    struct Case {
        ServerState state;
        Step restart;
        bool startRefusedAfter; // Start, once Restart has been asked for
    } cases[] = {
        { ServerState::NotRunning, Step::StartNow, false },
        { ServerState::Starting, Step::Refused, true },
        { ServerState::Running, Step::StopThenStart, true },
        { ServerState::Stopping, Step::StartAfterTheEnd, true },
        { ServerState::Ended, Step::StartNow, false },
        { ServerState::Failed, Step::StartNow, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        ServerRun run;
        run.beginStart();
        run.setState(c.state);
        EXPECT_EQ(run.restart(), c.restart);
        // A Restart that waits for the end holds Start off too, whatever the state says.
        run.setState(ServerState::Ended);
        EXPECT_EQ(run.isStartOrStopUnderWay(), c.restart == Step::StopThenStart || c.restart == Step::StartAfterTheEnd);
    }
}

TEST(ServerRun, ARestartStartsAgainAfterTheEndOfItsOwnStartOnly)
{
    ServerRun run;
    const auto first = run.beginStart();
    run.setState(ServerState::Running);
    ASSERT_EQ(run.restart(), Step::StopThenStart);
    EXPECT_EQ(run.workerDidFinish(first).startAgain, true);
    EXPECT_FALSE(run.isStartOrStopUnderWay());

    // The launch button's start came between the restart's stop and its end: that start is the
    // restart, and the first start's end starts nothing, now or at the next start's end.
    const auto second = run.beginStart();
    run.setState(ServerState::Running);
    ASSERT_EQ(run.restart(), Step::StopThenStart);
    const auto third = run.beginStart();
    const auto lateEnd = run.workerDidFinish(second);
    EXPECT_FALSE(lateEnd.current);
    EXPECT_FALSE(lateEnd.startAgain);
    const auto end = run.workerDidFinish(third);
    EXPECT_TRUE(end.current);
    EXPECT_FALSE(end.startAgain);
    EXPECT_FALSE(run.isCurrent(first));
    EXPECT_TRUE(run.isCurrent(third));
}

TEST(ServerRun, AStopDuringThePauseCallsTheLaunchOff)
{
    platform::scripted::ScriptedApp app;
    ServerRun run;
    EXPECT_EQ(run.stop([] { return nullptr; }).step, ServerRun::StopStep::NoServer);

    bool afterThePause = false;
    run.beginStart();
    run.setStartPending(true);
    ASSERT_FALSE(run.pauseBeforeLaunch(1h, [&] { afterThePause = true; }).has_value());
    EXPECT_EQ(run.stop([] { return nullptr; }).step, ServerRun::StopStep::NoLaunchPauseEnded);
    // Nothing is left waiting for the pause's end.
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);
    // The steps after the pause, which no worker takes now, see the Stop once.
    EXPECT_TRUE(run.stoppedDuringPause());
    EXPECT_FALSE(run.isStartPending());
    EXPECT_FALSE(run.stoppedDuringPause());
    EXPECT_FALSE(afterThePause);
}

TEST(ServerRun, AStopOnceThePauseIsOverReachesTheLaunchWorker)
{
    platform::scripted::ScriptedApp app;
    ServerRun run;
    const auto start = run.beginStart();
    run.setStartPending(true);
    std::mutex lock;
    std::condition_variable changed;
    bool began = false;
    bool stopped = false;
    std::uint64_t workerStart = 0;
    bool stoppedSeen = false;
    const auto worker = [&] {
        std::unique_lock held(lock);
        began = true;
        workerStart = ServerRun::workerStart();
        changed.notify_all();
        changed.wait(held, [&] { return stopped; });
        stoppedSeen = run.stoppedDuringPause();
    };
    bool paused = false;
    ASSERT_FALSE(run.pauseBeforeLaunch(0ms, [&] {
        paused = true;
        EXPECT_FALSE(ServerRun::startLaunchWorker(start, worker).has_value());
    }).has_value());
    ASSERT_TRUE(app.runUntil([&] { return paused; }));
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, 10s, [&] { return began; }));
    }
    // Too late to call the pause off: the worker on its way sees the Stop instead.
    EXPECT_EQ(run.stop([] { return nullptr; }).step, ServerRun::StopStep::NoLaunch);
    {
        std::lock_guard held(lock);
        stopped = true;
    }
    changed.notify_all();
    ASSERT_TRUE(platform::DispatchQueue::waitForBackgroundWork(10s));
    EXPECT_EQ(workerStart, start);
    EXPECT_EQ(ServerRun::workerStart(), 0u); // not a launch worker
    EXPECT_TRUE(stoppedSeen);
    // The next start forgets a Stop that no worker took.
    run.setStartPending(true);
    EXPECT_EQ(run.stop([] { return nullptr; }).step, ServerRun::StopStep::NoLaunch);
    run.beginStart();
    EXPECT_FALSE(run.stoppedOnTheWay());
}
