/*
 * Decides what each start, stop and restart of a server may do, and leaves the acting mostly to
 * the caller, which gets the answer as a step or a decision. A start takes its number from
 * beginStart, may wait in pauseBeforeLaunch, and runs in startLaunchWorker; serverEnded then has
 * to come before workerDidFinish for the same number, which hands the stored decision on. The
 * state, the numbers and the restart count have no lock and belong to the main thread. The pause,
 * the Stop request and the process asked to end are shared with the workers under m_lock.
 */
#include "ServerRun.h"

#include "platform/BidiControls.h"
#include "platform/DispatchQueue.h"
#include "platform/Thread.h"

#include <algorithm>
#include <utility>

using platform::ServerState;

void ServerRun::setState(ServerState state)
{
    m_state = state;
    // The port and the status text stay as they were; only an empty address tells that no server
    // runs.
    if (state != ServerState::Running)
        m_address.clear();
}

std::uint64_t ServerRun::beginStart()
{
    {
        std::lock_guard lock(m_lock);
        m_stopBeforeLaunch = false;
    }
    // NB: every start calls a pending restart off, so the user's Start or Restart during the
    // wait starts one server, not two; only the policy's own start keeps the count going.
    callOffRestart();
    // The flag is used up here, so restartIsDue has to be called just before the start it is meant
    // for; a start without it sets the count back to 0.
    if (!std::exchange(m_nextStartIsRestart, false))
        m_restarts = 0;
    // Incremented before it is returned, so the first start is 1 and 0 stays free to mean "none"
    // in m_restartAfterEndOf and m_decisionOf.
    return ++m_start;
}

bool ServerRun::isStartOrStopUnderWay() const
{
    // Before the first start, m_start is 0 too: no Restart waits then.
    const bool restartWaits = m_restartAfterEndOf != 0 && m_restartAfterEndOf == m_start;
    return m_state == ServerState::Starting || m_state == ServerState::Stopping || restartWaits;
}

ServerRun::RestartStep ServerRun::restart()
{
    switch (m_state) {
    case ServerState::Starting:
        return RestartStep::Refused;
    case ServerState::Stopping:
        m_restartAfterEndOf = m_start;
        return RestartStep::StartAfterTheEnd;
    case ServerState::Running:
        // Noted before the caller stops the server, so that workerDidFinish finds the wish however
        // soon the end comes.
        m_restartAfterEndOf = m_start;
        return RestartStep::StopThenStart;
    case ServerState::NotRunning:
    case ServerState::Ended:
    case ServerState::Failed:
        break;
    }
    return RestartStep::StartNow;
}

// Matches the end against the current number: if start 3 finishes when start 4 has begun, both
// answers are false and 3's decision is dropped. A Restart that waited wins over the failure
// decision, so one end never leads to two starts.
ServerRun::WorkerEnd ServerRun::workerDidFinish(std::uint64_t start)
{
    const bool restartWaited = m_restartAfterEndOf == start;
    if (restartWaited)
        m_restartAfterEndOf = 0;
    // A start made meanwhile (the launch button, once the server had ended) is the restart.
    const bool current = start == m_start;
    WorkerEnd end { current, current && restartWaited };
    if (m_decisionOf == start) {
        if (current && !end.startAgain)
            end.afterFailure = m_decision;
        m_decisionOf = 0;
        m_decision = {};
    }
    return end;
}

// With the default policy, quick failures in a row wait 1, 2, 4, 8 and 16 s, and the sixth gives
// up, reporting 5 restarts. Were more allowed, the next wait would double to 32 s and be cut to
// 30.
ServerRun::RestartDecision ServerRun::serverEnded(std::uint64_t start, EndOfServer end)
{
    RestartDecision decision;
    if (!restartPolicy.enabled || end.askedFor || m_launcherEnds || !end.failed) {
        // Stop, a clean end or the setting off: whatever failed before is over.
        m_restarts = 0;
    } else {
        if (end.ran >= restartPolicy.longRun)
            m_restarts = 0;
        if (m_restarts >= restartPolicy.restartsInARow) {
            decision = { RestartDecision::GiveUp, {}, m_restarts };
            m_restarts = 0;
        } else {
            auto wait = restartPolicy.firstWait;
            // Doubling stops once the longest wait is reached, so a high count cannot overflow the
            // duration.
            for (int i = 0; i < m_restarts && wait < restartPolicy.longestWait; ++i)
                wait *= 2;
            ++m_restarts;
            decision = { RestartDecision::RestartAfter, std::min(wait, restartPolicy.longestWait), m_restarts };
        }
    }
    m_decisionOf = start;
    m_decision = decision;
    return decision;
}

std::optional<platform::Error> ServerRun::waitToRestart(std::chrono::steady_clock::duration wait, std::function<void()> step)
{
    // No error here does not mean that a restart is queued; isRestartPending tells.
    if (m_launcherEnds)
        return std::nullopt;
    callOffRestart();
    auto item = std::make_shared<platform::DispatchWorkItem>(std::move(step));
    if (auto error = platform::DispatchQueue::main().asyncAfter(wait, item))
        return error;
    // Kept only once the timer has taken it, so after an error no restart counts as pending.
    m_restartWait = std::move(item);
    return std::nullopt;
}

bool ServerRun::callOffRestart()
{
    if (!m_restartWait)
        return false;
    m_restartWait->cancel();
    m_restartWait.reset();
    return true;
}

void ServerRun::restartIsDue()
{
    // The item is running by now; dropped here, it is no longer reported as pending or cancelled
    // by the beginStart that follows.
    m_restartWait.reset();
    m_nextStartIsRestart = true;
}

void ServerRun::serverRuns(std::string address, std::int64_t port, std::string statusText)
{
    m_address = std::move(address);
    m_port = port;
    m_runningText = std::move(statusText);
}

namespace {

thread_local std::uint64_t t_workerStart = 0;

} // namespace

std::optional<platform::Error> ServerRun::pauseBeforeLaunch(std::chrono::steady_clock::duration pause, std::function<void()> afterThePause)
{
    auto item = std::make_shared<platform::DispatchWorkItem>(std::move(afterThePause));
    {
        // Stored before it is queued, so a Stop from another thread finds the item to cancel as
        // soon as the timer can fire.
        std::lock_guard lock(m_lock);
        m_pause = item;
    }
    // On the main queue: a thread for the launch worker is asked for after the pause, where a
    // start that can have none is told.
    return platform::DispatchQueue::main().asyncAfter(pause, std::move(item));
}

std::optional<platform::Error> ServerRun::startLaunchWorker(std::uint64_t start, std::function<void()> work)
{
    return platform::DispatchQueue::global(platform::QualityOfService::Background).async([start, work = std::move(work)] {
        t_workerStart = start;
        work();
    });
}

std::uint64_t ServerRun::workerStart()
{
    return t_workerStart;
}

void ServerRun::callOffPause()
{
    // Set first and kept: from here on serverEnded decides no restart and waitToRestart queues
    // none.
    m_launcherEnds = true;
    callOffRestart();
    std::lock_guard lock(m_lock);
    if (m_pause)
        m_pause->cancel();
}

ServerRun::Stop ServerRun::stop(const std::function<std::shared_ptr<platform::Task>()>& currentProcess)
{
    // NB: under the lock, so that the worker either sees the request once it has launched (or
    // after its pause), or has a running server here to end.
    std::lock_guard lock(m_lock);
    if (auto process = currentProcess(); process && process->isRunning()) {
        m_endAskedFor = process;
        return { StopStep::EndServer, std::move(process) };
    }
    if (!m_startPending)
        return { StopStep::NoServer, nullptr };
    m_stopBeforeLaunch = true;
    // If the pause can no longer be cancelled, the request stays set for the worker to pick up in
    // stoppedDuringPause or stoppedOnTheWay. m_startPending is left as it is in both cases.
    if (m_pause && m_pause->cancel())
        return { StopStep::NoLaunchPauseEnded, nullptr };
    return { StopStep::NoLaunch, nullptr };
}

bool ServerRun::stoppedDuringPause()
{
    std::lock_guard lock(m_lock);
    if (!m_stopBeforeLaunch)
        return false;
    m_stopBeforeLaunch = false;
    m_startPending = false;
    return true;
}

bool ServerRun::stoppedOnTheWay()
{
    std::lock_guard lock(m_lock);
    // Read and cleared in one step, so one Stop is answered once.
    return std::exchange(m_stopBeforeLaunch, false);
}

void ServerRun::noteEndAskedFor(const std::shared_ptr<platform::Task>& process)
{
    std::lock_guard lock(m_lock);
    m_endAskedFor = process;
}

bool ServerRun::wasEndAskedFor(const std::shared_ptr<platform::Task>& process) const
{
    std::lock_guard lock(m_lock);
    // The weak pointer keeps no ended process alive, and once expired it cannot match a later one
    // at the same memory address. Only the latest process noted is remembered.
    return m_endAskedFor.lock() == process;
}

void ServerRun::askToEnd(const std::shared_ptr<platform::Task>& process)
{
    if (!process)
        return;
    // Noted before the signal goes out, or a server that ends at once could be taken for one that
    // ended on its own.
    noteEndAskedFor(process);
    process->terminate();
}

void ServerRun::endServer(const std::shared_ptr<platform::Task>& process, std::chrono::milliseconds grace)
{
    process->terminate();
    // The wait polls every 10 ms on a background thread, so the caller returns at once; the
    // captured pointer keeps the process object alive until then.
    platform::DispatchQueue::global(platform::QualityOfService::Background).async([process, grace] {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (process->isRunning() && std::chrono::steady_clock::now() < deadline)
            platform::Thread::sleepForTimeInterval(0.01);
        process->kill();
    });
}

std::string ServerRun::addressForPort(std::string_view port)
{
    return "http://127.0.0.1:" + std::string(port);
}

std::string ServerRun::restartNotice(const RestartDecision& decision)
{
    using namespace std::chrono;
    switch (decision.step) {
    case RestartDecision::None:
        break;
    case RestartDecision::RestartAfter:
        // Rounded up to whole seconds: a wait of 1500 ms reads "2 s", and a short one never "0 s".
        return "\nRestarting in " + std::to_string(ceil<seconds>(decision.wait).count()) + " s.";
    case RestartDecision::GiveUp:
        // Swaps the first letter for a capital, "Not restarting: ...", so giveUpText has to begin
        // with "n".
        return "\nN" + giveUpText(decision).substr(1) + ".";
    }
    return {};
}

std::string ServerRun::giveUpText(const RestartDecision& decision)
{
    return "not restarting: it failed " + std::to_string(decision.restart) + " restarts in a row";
}

std::string ServerRun::endNotice(const platform::Task& process, std::string_view lastErrorLine)
{
    // The status is a signal number or an exit code depending on the reason, so the reason is
    // checked first.
    std::string text = process.terminationReason() == platform::TaskTerminationReason::UncaughtSignal
        ? "The server ended on signal " + platform::signalName(process.terminationStatus()) + "."
        : "The server ended with exit code " + std::to_string(process.terminationStatus()) + ".";
    // The server's words with its bidi controls as markers, as the output view shows them:
    // they must not reorder the notification's text.
    if (!lastErrorLine.empty()) {
        text += '\n';
        text += platform::withBidiControlsShown(lastErrorLine);
    }
    return text;
}
