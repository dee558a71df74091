#pragma once

#include "platform/Controls.h"
#include "platform/DispatchWorkItem.h"
#include "platform/Error.h"
#include "platform/Task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// One server at a time, through the starts that make it: which start is the current one (each
// start has a number, and a late step of an earlier start changes nothing), the state the window
// shows, what Start, Stop and Restart do in each state, and the pause before each launch. It
// decides; the controller carries the steps out and traces them.
//
// Restart when it fails: a server that ends on its own and fails is started again after a wait
// that doubles from restart to restart, and given up after a number of them in a row. The end
// decides (serverEnded), workerDidFinish hands it to the controller once the worker is done.
class ServerRun {
public:
    // ---- The starts and the state. Main thread only.

    platform::ServerState state() const { return m_state; }
    // NB: for ViewController::setServerState only, the one place that sets the state.
    void setState(platform::ServerState state);
    // Numbers a new start, the current one from now on; a Stop asked for before it is forgotten.
    std::uint64_t beginStart();
    bool isCurrent(std::uint64_t start) const { return start == m_start; }
    std::uint64_t currentStart() const { return m_start; }
    // Whether Start is refused now: a start or a stop is under way, or a Restart waits for an end.
    bool isStartOrStopUnderWay() const;

    enum class RestartStep {
        Refused,          // a start is under way
        StartAfterTheEnd, // a stop is under way; the server starts again once it has ended
        StopThenStart,    // the server runs: Stop, and start again once it has ended
        StartNow,         // no server runs
    };
    // What Restart does now; where it waits for the end of the current start's server, that is
    // kept for workerDidFinish.
    RestartStep restart();

    struct RestartDecision {
        enum Step { None, RestartAfter, GiveUp } step = None;
        std::chrono::steady_clock::duration wait {};
        int restart = 0; // which restart in a row this is (RestartAfter), or how many failed (GiveUp)
    };
    struct WorkerEnd {
        bool current;    // the start is still the current one
        bool startAgain; // and a server starts again now
        // What the server's end decided of a restart after a failure (serverEnded).
        RestartDecision afterFailure = {};
    };
    // The launch worker of that start is done: its server has ended, or none came of it.
    WorkerEnd workerDidFinish(std::uint64_t start);

    // ---- Restart when it fails. Main thread only.

    struct RestartPolicy {
        bool enabled = false;
        // The wait before the first restart, doubled for each one after it, up to the longest.
        std::chrono::steady_clock::duration firstWait = std::chrono::seconds(1);
        std::chrono::steady_clock::duration longestWait = std::chrono::seconds(30);
        // Failed restarts in a row before it gives up.
        int restartsInARow = 5;
        // A run this long was no failure to start: the count begins again.
        std::chrono::steady_clock::duration longRun = std::chrono::seconds(60);
    };
    RestartPolicy restartPolicy;

    // How the server of that start ended: asked for (Stop, Restart, Quit, the quit line, the
    // launcher's end) or on its own, failed (a non-zero status or a signal) or not, after
    // running that long. Decides whether it starts again; workerDidFinish tells.
    struct EndOfServer {
        bool askedFor;
        bool failed;
        std::chrono::steady_clock::duration ran;
    };
    RestartDecision serverEnded(std::uint64_t start, EndOfServer end);
    // Runs `step` after `wait` unless a start, Stop or the launcher's end calls it off first;
    // a wait asked for meanwhile replaces this one. The system's reason where the timer has no
    // thread.
    std::optional<platform::Error> waitToRestart(std::chrono::steady_clock::duration wait, std::function<void()> step);
    bool isRestartPending() const { return m_restartWait != nullptr; }
    // Calls the pending restart off; whether one was pending.
    bool callOffRestart();
    // The wait is over: the next start is the policy's, and the count of restarts goes on.
    void restartIsDue();

    // The current start's server runs, at that address, started with that port; the status
    // line says `statusText` of it. Kept until the state is no longer Running.
    void serverRuns(std::string address, std::int64_t port, std::string statusText);
    // "" unless a server runs.
    const std::string& address() const { return m_address; }
    std::int64_t port() const { return m_port; }
    const std::string& runningText() const { return m_runningText; }

    // ---- The start on its way, Stop and the end asked for. Any thread.

    // From the start's hand-over to its launch worker until its server is launched (or none
    // is), so that a second press in that time starts no second server.
    void setStartPending(bool pending) { m_startPending = pending; }
    bool isStartPending() const { return m_startPending; }
    // Runs `afterThePause` on the main thread once `pause` has passed, unless a Stop (or the
    // launcher's end) calls the current start off first. No thread waits meanwhile. The
    // system's reason where the timer has no thread. Main thread.
    std::optional<platform::Error> pauseBeforeLaunch(std::chrono::steady_clock::duration pause, std::function<void()> afterThePause);
    // Runs `work` on a thread of its own, the launch worker of that start; the system's reason
    // where no thread can be had. Any thread.
    static std::optional<platform::Error> startLaunchWorker(std::uint64_t start, std::function<void()> work);
    // The start whose server this launch worker runs; 0 on any other thread.
    static std::uint64_t workerStart();
    // The launcher ends: a start in its pause starts no server, a restart none either.
    void callOffPause();

    enum class StopStep {
        NoServer,           // nothing runs or is on its way
        EndServer,          // the server runs: it is to end, and its end is no news
        NoLaunch,           // a start is on its way: its worker launches no server
        NoLaunchPauseEnded, // the same, and its pause is called off: no worker comes for it
    };
    struct Stop {
        StopStep step;
        std::shared_ptr<platform::Task> process; // for EndServer
    };
    // What Stop does now. `currentProcess` is asked under the lock that the launch worker's
    // checks below take too, so either the worker sees the Stop, or the server runs here.
    Stop stop(const std::function<std::shared_ptr<platform::Task>()>& currentProcess);
    // On the launch worker, after the pause: whether a Stop came during it. If so, the start is
    // over and no server starts.
    bool stoppedDuringPause();
    // On the launch worker, once its server runs: whether a Stop came while it was on its way.
    bool stoppedOnTheWay();

    // The user asked this server to end (Stop, Restart, Quit, the window's close, the quit
    // line): its end is no news.
    void noteEndAskedFor(const std::shared_ptr<platform::Task>& process);
    bool wasEndAskedFor(const std::shared_ptr<platform::Task>& process) const;
    // The same, then the termination request to the server (none: nothing).
    void askToEnd(const std::shared_ptr<platform::Task>& process);

    // SIGTERM to the server's group, SIGKILL after `grace` if it has not ended by then: the
    // launcher stays, so nobody else would end a group that ignores the request.
    static void endServer(const std::shared_ptr<platform::Task>& process, std::chrono::milliseconds grace);

    // The address of a server started with that port: the loopback address it listens on.
    static std::string addressForPort(std::string_view port);
    // What the desktop's notification says of an end nobody asked for, with the server's last
    // error line if it wrote one, its bidi controls as markers.
    static std::string endNotice(const platform::Task& process, std::string_view lastErrorLine);
    // What the notification and the status line add of a restart after that end: "" for none.
    static std::string restartNotice(const RestartDecision& decision);
    static std::string giveUpText(const RestartDecision& decision);

private:
    // Main thread only.
    platform::ServerState m_state = platform::ServerState::NotRunning;
    std::uint64_t m_start = 0;            // the latest start
    std::uint64_t m_restartAfterEndOf = 0; // the start whose server's end a Restart waits for; 0: none
    std::string m_address;
    std::int64_t m_port = 0;
    std::string m_runningText;
    // Restart when it fails.
    int m_restarts = 0;                   // made in a row, since a user's start or a long run
    bool m_nextStartIsRestart = false;
    bool m_launcherEnds = false;
    std::uint64_t m_decisionOf = 0;       // the start whose end m_decision is; 0: none
    RestartDecision m_decision;
    std::shared_ptr<platform::DispatchWorkItem> m_restartWait;

    std::atomic<bool> m_startPending = false;
    mutable std::mutex m_lock;
    std::shared_ptr<platform::DispatchWorkItem> m_pause; // the current start's
    bool m_stopBeforeLaunch = false;
    std::weak_ptr<platform::Task> m_endAskedFor;
};
