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
// A policy that starts a server again after an end (a restart after a failure) belongs in
// workerDidFinish, where a Restart that waited for the end is answered.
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

    struct WorkerEnd {
        bool current;    // the start is still the current one
        bool startAgain; // and a server starts again now
    };
    // The launch worker of that start is done: its server has ended, or none came of it.
    WorkerEnd workerDidFinish(std::uint64_t start);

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
    // The launcher ends: a start in its pause starts no server.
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

private:
    // Main thread only.
    platform::ServerState m_state = platform::ServerState::NotRunning;
    std::uint64_t m_start = 0;            // the latest start
    std::uint64_t m_restartAfterEndOf = 0; // the start whose server's end a Restart waits for; 0: none
    std::string m_address;
    std::int64_t m_port = 0;
    std::string m_runningText;

    std::atomic<bool> m_startPending = false;
    mutable std::mutex m_lock;
    std::shared_ptr<platform::DispatchWorkItem> m_pause; // the current start's
    bool m_stopBeforeLaunch = false;
    std::weak_ptr<platform::Task> m_endAskedFor;
};
