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
#include <vector>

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

namespace {

using Decision = ServerRun::RestartDecision;

// One server's end, after a start by the user or by the policy's own restart.
struct EndCase {
    const char* name;
    bool startedByPolicy; // the start before this end was the restart the last row asked for
    bool askedFor;        // Stop, Restart, Quit, the quit line, the window's close
    bool failed;          // a non-zero status or a signal
    std::chrono::seconds ran;
    Decision::Step step;
    std::chrono::seconds wait;
    int restart;
};

// Plays the ends in order on one run and holds each decision, and what workerDidFinish hands on,
// to its row.
void playEnds(ServerRun& run, const std::vector<EndCase>& ends)
{
    for (const EndCase& c : ends) {
        SCOPED_TRACE(c.name);
        if (c.startedByPolicy)
            run.restartIsDue();
        const auto start = run.beginStart();
        run.setState(c.failed && !c.askedFor ? ServerState::Failed : ServerState::Ended);
        const Decision decision = run.serverEnded(start, { c.askedFor, c.failed, c.ran });
        EXPECT_EQ(decision.step, c.step);
        EXPECT_EQ(decision.restart, c.restart);
        if (c.step == Decision::RestartAfter) {
            EXPECT_EQ(decision.wait, std::chrono::steady_clock::duration(c.wait));
        }
        const auto end = run.workerDidFinish(start);
        EXPECT_TRUE(end.current);
        EXPECT_FALSE(end.startAgain);
        EXPECT_EQ(end.afterFailure.step, c.step);
        EXPECT_EQ(end.afterFailure.restart, c.restart);
    }
}

} // namespace

TEST(ServerRun, AServerThatFailsStartsAgainAfterAWaitThatDoublesUntilItGivesUp)
{
    constexpr bool user = false;
    constexpr bool policy = true;
    constexpr auto brief = 1s;
    ServerRun run;
    run.restartPolicy.enabled = true;
    playEnds(run, {
        { "exit 0", user, false, false, brief, Decision::None, 0s, 0 },
        { "exit 1", user, false, true, brief, Decision::RestartAfter, 1s, 1 },
        { "a signal", policy, false, true, brief, Decision::RestartAfter, 2s, 2 },
        { "exit 1 again", policy, false, true, brief, Decision::RestartAfter, 4s, 3 },
        { "exit 1 after a run of a minute", policy, false, true, 60s, Decision::RestartAfter, 1s, 1 },
        { "exit 1 after 59 s", policy, false, true, 59s, Decision::RestartAfter, 2s, 2 },
        { "Stop", policy, true, false, brief, Decision::None, 0s, 0 },
        { "exit 1 after the user's start", user, false, true, brief, Decision::RestartAfter, 1s, 1 },
        { "the quit line (a signal, asked for)", policy, true, true, brief, Decision::None, 0s, 0 },
        { "exit 1, counting from the start", user, false, true, brief, Decision::RestartAfter, 1s, 1 },
        { "restart 2 fails", policy, false, true, brief, Decision::RestartAfter, 2s, 2 },
        { "the user's Start during the wait, then exit 1", user, false, true, brief, Decision::RestartAfter, 1s, 1 },
        { "restart 2 fails again", policy, false, true, brief, Decision::RestartAfter, 2s, 2 },
        { "restart 3 fails", policy, false, true, brief, Decision::RestartAfter, 4s, 3 },
        { "restart 4 fails", policy, false, true, brief, Decision::RestartAfter, 8s, 4 },
        { "restart 5 fails", policy, false, true, brief, Decision::RestartAfter, 16s, 5 },
        { "the fifth failed restart in a row", policy, false, true, brief, Decision::GiveUp, 0s, 5 },
        { "exit 1 after the user's start once it gave up", user, false, true, brief, Decision::RestartAfter, 1s, 1 },
    });
}

TEST(ServerRun, TheWaitBeforeARestartStopsGrowingAtItsLongest)
{
    ServerRun run;
    run.restartPolicy = { .enabled = true, .firstWait = 10s, .longestWait = 30s };
    playEnds(run, {
        { "exit 1", false, false, true, 1s, Decision::RestartAfter, 10s, 1 },
        { "restart 1 fails", true, false, true, 1s, Decision::RestartAfter, 20s, 2 },
        { "restart 2 fails", true, false, true, 1s, Decision::RestartAfter, 30s, 3 },
        { "restart 3 fails", true, false, true, 1s, Decision::RestartAfter, 30s, 4 },
    });
}

TEST(ServerRun, NoRestartWhileTheSettingIsOffOrTheLauncherEnds)
{
    ServerRun off;
    playEnds(off, { { "exit 1, the setting off", false, false, true, 1s, Decision::None, 0s, 0 } });

    platform::scripted::ScriptedApp app;
    ServerRun ending;
    ending.restartPolicy.enabled = true;
    ending.callOffPause();
    playEnds(ending, { { "exit 1 while the launcher ends", false, false, true, 1s, Decision::None, 0s, 0 } });
    EXPECT_FALSE(ending.waitToRestart(1ms, [] { ADD_FAILURE() << "a restart while the launcher ends"; }).has_value());
    EXPECT_FALSE(ending.isRestartPending());
}

TEST(ServerRun, AStartOrStopCallsThePendingRestartOff)
{
    platform::scripted::ScriptedApp app;
    ServerRun run;
    run.restartPolicy.enabled = true;
    ASSERT_FALSE(run.waitToRestart(1h, [] { ADD_FAILURE() << "the restart ran"; }).has_value());
    EXPECT_TRUE(run.isRestartPending());
    // The user's start during the wait is the one start: the wait is over.
    run.beginStart();
    EXPECT_FALSE(run.isRestartPending());
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);

    ASSERT_FALSE(run.waitToRestart(1h, [] { ADD_FAILURE() << "the restart ran"; }).has_value());
    EXPECT_TRUE(run.callOffRestart());
    EXPECT_FALSE(run.callOffRestart());
    EXPECT_EQ(platform::DispatchQueue::cancelDelayedWork(), 0u);
}
