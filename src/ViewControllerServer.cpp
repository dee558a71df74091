// The controller's side of the server's run: the state that the status line and the Server
// menu show, the launch worker's steps as the main thread takes them (each for its own start),
// the Server menu's actions and the notice of an end nobody asked for. ServerRun decides;
// these carry its decisions out.

#include "ViewController.h"

#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/LauncherSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/Pasteboard.h"
#include "platform/PortHolder.h"
#include "platform/Trace.h"
#include "platform/URL.h"
#include "platform/UserNotificationCenter.h"
#include "platform/Workspace.h"

#include <string>
#include <utility>

using platform::trace;

namespace setting = platform::launcherSettings;

void ViewController::prepareServerState()
{
    // A server's end while the launcher ends is the launcher's doing, whichever way it ends, and
    // a start still in its pause starts none.
    platform::NotificationCenter::defaultCenter().addObserverForName("NSApplicationWillTerminateNotification",
        &platform::Application::sharedApplication(), [weak = weak_from_this()](const platform::Notification&) {
            // The flag makes serverDidEnd's main-thread steps treat any end from now on as asked
            // for and keep its notice back.
            if (auto self = weak.lock()) {
                self->m_launcherEnding = true;
                self->m_run.callOffPause();
            }
        });
    // Gives the status view and the menu items their first state, before any start.
    setServerState(platform::ServerState::NotRunning);
}

// Stores the state, then sets the status view and five menu items from it. A call with an
// unchanged state has a use too: Stop also depends on isRestartPending, so whoever begins or calls
// off a restart's wait calls this again to refresh the menu.
void ViewController::setServerState(platform::ServerState state)
{
    using platform::ServerState;
    m_run.setState(state);
    if (auto status = serverStatus.lock())
        status->setServerState(state, m_run.address());

    // Stopping is neither idle nor running, so during a stop Start, Restart and the two address
    // items are all disabled.
    const bool idle = state == ServerState::NotRunning || state == ServerState::Ended || state == ServerState::Failed;
    const bool running = state == ServerState::Running;
    const std::pair<std::weak_ptr<platform::MenuItem>*, bool> items[] = {
        { &startServerItem, idle },
        // Stop during the pause means that no server starts, during a restart's wait none either.
        { &stopServerItem, running || state == ServerState::Starting || m_run.isRestartPending() },
        { &restartServerItem, idle || running },
        { &copyAddressItem, running },
        { &openServerAddressItem, running },
    };
    for (const auto& [item, enabled] : items) {
        if (auto menuItem = item->lock())
            menuItem->setEnabled(enabled);
    }
}

// Begins a start and returns its number, by which later steps are matched to it. The free port
// offered after an earlier failure is withdrawn first, since it may not apply to this start.
std::uint64_t ViewController::beginServerStart()
{
    offerFreePort(0);
    setServerState(platform::ServerState::Starting);
    return m_run.beginStart();
}

// Tells of a Stop that came in the pause before the launch, and returns true if there was one. The
// text goes through showStatusOfStart, so it is dropped if a newer start has taken over.
bool ViewController::startStoppedDuringPause(std::uint64_t start)
{
    if (!m_run.stoppedDuringPause())
        return false;
    trace("launchNodeAsProcess: stopped before the server started");
    showStatusOfStart(start, "Server not started: stopped during its start");
    return true;
}

// Queues a step that a worker wants done for its own start. Whether the start is still current is
// checked when the step runs, not when it is queued, so a step overtaken by a newer start does
// nothing. Steps queued from one thread run in the order they were queued.
void ViewController::onMainThreadForStart(std::uint64_t start, std::function<void(ViewController&)> step)
{
    platform::DispatchQueue::main().async([self = shared_from_this(), start, step = std::move(step)] {
        if (self->m_run.isCurrent(start))
            step(*self);
    });
}

void ViewController::serverDidLaunch(const std::shared_ptr<platform::Task>& process, const std::string& port, const TakenPort& taken)
{
    if (m_run.stoppedOnTheWay()) {
        // Stop came while this server was on its way.
        m_run.noteEndAskedFor(process);
        // Noted as asked for before the process is ended, so that serverDidEnd finds the mark and
        // does not report a failure.
        endServer(process);
        return;
    }
    std::string text = "Server running (process " + std::to_string(process->processIdentifier()) + ", port " + port + ")";
    // The running text keeps the holder of a port found taken, as after a failure.
    if (!taken.explanation.empty())
        text += "; " + taken.explanation;
    // The worker's start is read here, on the calling thread, and everything the step needs is
    // copied into it.
    onMainThreadForStart(ServerRun::workerStart(), [port, text = std::move(text), freePort = taken.freePort](ViewController& self) {
        // A Stop already under way keeps its state.
        if (self.m_run.state() != platform::ServerState::Starting)
            return;
        // Must come before setServerState, which passes on m_run.address(), and before
        // showRunningStatus, which reads the running text and port. The port has to be numeric
        // text, as std::stoll throws on anything else.
        self.m_run.serverRuns(ServerRun::addressForPort(port), std::stoll(port), text);
        self.setServerState(platform::ServerState::Running);
        self.showRunningStatus();
        // Zero means that there is no port to offer.
        if (freePort != 0)
            self.offerFreePort(freePort);
    });
}

// Takes the server's end in up to three main-thread steps: the first sets the state and decides on
// a restart, the second offers a free port, the third posts the notice. An end that was asked for
// stops after the first. The restart itself waits for launchWorkerDidFinish.
void ViewController::serverDidEnd(const std::shared_ptr<platform::Task>& process, std::chrono::steady_clock::duration ran, std::string endText,
                                  const TakenPort& taken)
{
    const bool asked = m_run.wasEndAskedFor(process);
    const std::string lastErrorLine = this->lastErrorLine();
    // A signal or a non-zero exit status counts as failing, even for an end that was asked for;
    // the state then still becomes Ended. An unasked end with status 0 is Ended too, but gets a
    // notice.
    const bool failed = process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal
        || process->terminationStatus() != 0;
    const auto state = !asked && failed ? platform::ServerState::Failed : platform::ServerState::Ended;
    const std::uint64_t start = ServerRun::workerStart();
    // The notice below says what the end decided of a restart; the main queue keeps the order.
    auto restart = std::make_shared<ServerRun::RestartDecision>();
    // The launcher's ending is looked at here, on the main thread when the step runs, so a quit
    // that began after the server's end still counts as asking for it.
    onMainThreadForStart(start, [state, start, asked, failed, ran, restart, endText = std::move(endText)](ViewController& self) {
        self.setServerState(state);
        self.m_endText = endText;
        // Goes through a duration of double, so that fractions survive: 0.5 becomes half a second,
        // not zero.
        const auto seconds = [](double value) {
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
        };
        // The waits are copied into the policy just before serverEnded uses it, so a change to the
        // controller's fields applies from the next failure on.
        self.m_run.restartPolicy.firstWait = seconds(self.restartFirstWaitSeconds);
        self.m_run.restartPolicy.longestWait = seconds(self.restartLongestWaitSeconds);
        *restart = self.m_run.serverEnded(start, { asked || self.m_launcherEnding, failed, ran });
    });
    if (asked)
        return;

    std::string text = ServerRun::endNotice(*process, lastErrorLine);
    if (!taken.explanation.empty()) {
        std::string sentence = taken.explanation + ".";
        // The explanation starts with "port", as explainTakenPort writes it for use after a
        // semicolon. Here it stands as a sentence: "port 8080 is in use by…" becomes "Port 8080 is
        // in use by…". Another opening word there would be spoilt by this line.
        sentence.front() = 'P';
        text += "\n" + sentence;
    }
    platform::UserNotification notification = serverNotification("Pimlo server ended", std::move(text));
    if (failed)
        notification.urgency = platform::UserNotificationUrgency::Critical;
    // Put in front of the others, so the actions read Use Port, Restart, Show Window.
    if (taken.freePort != 0) {
        notification.actions.insert(notification.actions.begin(),
            { std::string(actionNameForRole(platform::ActionRole::UseFreePort)), "Use Port " + std::to_string(taken.freePort) });
    }
    // Also run with port 0, which hides the menu item.
    onMainThreadForStart(start, [port = taken.freePort](ViewController& self) { self.offerFreePort(port); });
    // Not tied to the start, unlike the steps before it: the notice is posted even if a newer
    // start has begun. By now the first step has filled in the restart decision, unless it was
    // skipped as out of date.
    platform::DispatchQueue::main().async([self = shared_from_this(), restart, notification = std::move(notification)]() mutable {
        if (self->m_launcherEnding)
            return;
        notification.informativeText += ServerRun::restartNotice(*restart);
        auto& center = platform::UserNotificationCenter::defaultUserNotificationCenter();
        center.deliverNotification(notification);
        center.requestUserAttention();
    });
}

platform::UserNotification ViewController::serverNotification(std::string title, std::string text) const
{
    // One on the desktop for the launcher: each takes the last one's place.
    platform::UserNotification notification(std::move(title), std::move(text));
    notification.identifier = "server";
    // serverDidEnd inserts at the front of this list when it has a port to offer.
    notification.actions = {
        { std::string(actionNameForRole(platform::ActionRole::RestartServer)), "Restart" },
        { std::string(platform::UserNotification::kShowWindowAction), "Show Window" },
    };
    return notification;
}

// The last step of a start, queued after those of serverDidLaunch and serverDidEnd. A server that
// ran has therefore already set Ended or Failed, and a state still at Starting or Stopping shows
// that none did.
void ViewController::launchWorkerDidFinish(std::uint64_t start)
{
    platform::DispatchQueue::main().async([self = shared_from_this(), start] {
        using platform::ServerState;
        const ServerRun::WorkerEnd end = self->m_run.workerDidFinish(start);
        if (!end.current)
            return;
        // No server came of this start: none could be found or started, or Stop came first.
        if (self->m_run.state() == ServerState::Starting || self->m_run.state() == ServerState::Stopping)
            self->setServerState(ServerState::NotRunning);
        // A Restart that had to wait for the old server's end gets its new server here.
        if (end.startAgain)
            self->runNode();
        using Decision = ServerRun::RestartDecision;
        if (end.afterFailure.step == Decision::RestartAfter) {
            trace("launchWorkerDidFinish: restart " + std::to_string(end.afterFailure.restart) + " of the server that failed");
            self->countDownToRestart(end.afterFailure.wait, true);
        } else if (end.afterFailure.step == Decision::GiveUp) {
            // The state stays as the end left it; only the status line says that no further
            // restart comes.
            trace("launchWorkerDidFinish: not restarting the server: it failed " + std::to_string(end.afterFailure.restart) + " restarts in a row");
            if (auto line = self->statusLine.lock())
                line->setStatusText(self->m_endText + "; " + ServerRun::giveUpText(end.afterFailure));
        }
    });
}

// Shows the seconds left and calls itself again through m_run's timer until none remain. Only the
// first call passes begins as true.
void ViewController::countDownToRestart(std::chrono::steady_clock::duration remaining, bool begins)
{
    using namespace std::chrono;
    // A wait of zero starts the server at once, without a countdown. The wait is marked as over
    // before the new start begins.
    if (remaining <= steady_clock::duration::zero()) {
        m_run.restartIsDue();
        runNode();
        return;
    }
    // Whole seconds left, rounded up; the next step when one fewer is left.
    const auto seconds = ceil<std::chrono::seconds>(remaining);
    if (auto line = statusLine.lock())
        line->setStatusText(m_endText + "; restarting in " + std::to_string(seconds.count()) + " s");
    // The first step takes the odd fraction, the later ones a full second. With 2.5 s left the
    // line says 3 and the step is 2.5 - 2 = 0.5 s; then 2.0 s says 2, 1.0 s says 1, and 0 starts
    // the server.
    const auto step = remaining - (seconds - std::chrono::seconds(1));
    auto error = m_run.waitToRestart(step, [self = shared_from_this(), next = remaining - step] { self->countDownToRestart(next); });
    // Without a timer no further call comes, so the status line must replace the countdown it has
    // just shown.
    if (error) {
        trace("launchWorkerDidFinish: no restart: " + error->message());
        if (auto line = statusLine.lock())
            line->setStatusText(m_endText + "; not restarting: " + error->message());
    }
    // Stop calls the wait off. NB: once, not at every second: the state's followers (the tray)
    // hear of each call.
    if (begins)
        setServerState(m_run.state());
}

// Gives the same grace period to both ways of stopping: directly from stopServer, and from
// serverDidLaunch when Stop came before there was a process to end.
void ViewController::endServer(const std::shared_ptr<platform::Task>& process)
{
    ServerRun::endServer(process, stopGracePeriod);
}

// Builds the whole line anew from the running text, so an addition such as "address copied" lasts
// only until the next status. Callers make sure that the state is Running.
void ViewController::showRunningStatus(std::string_view addition)
{
    std::string text = m_run.runningText();
    // The port set in the launcher may differ from the one the server was started with: running on
    // 8080 with 8081 set adds "port 8081 applies at the next start".
    if (myPort != m_run.port())
        text += "; port " + std::to_string(myPort) + " applies at the next start";
    if (!addition.empty())
        text += "; " + std::string(addition);
    // A warning left from an earlier start is not cleared, only passed over here.
    if (m_logWarningStart == m_run.currentStart() && !m_logWarning.empty())
        text += "; " + m_logWarning;
    if (auto line = statusLine.lock())
        line->setStatusText(text);
}

// Checks for itself that a start is possible, since useFreePort calls it whatever the Start item's
// state.
void ViewController::startServer(platform::Object* sender)
{
    if (m_run.isStartOrStopUnderWay()) {
        trace("startServer: a start or a stop is under way");
        return;
    }
    if (auto process = myproc(); process && process->isRunning()) {
        trace("startServer: the server is already running");
        return;
    }
    launchPimlo(sender);
}

// Handles a waiting restart first, then leaves it to m_run.stop to say what there is to end:
// nothing, a process, a start still in its pause, or a server on its way, which serverDidLaunch
// ends when it arrives.
void ViewController::stopServer(platform::Object*)
{
    using Step = ServerRun::StopStep;
    // During a restart's wait there is no process, only a timer to call off. The state itself does
    // not change; setting it again disables Stop.
    if (m_run.callOffRestart()) {
        trace("stopServer: the restart is called off");
        setServerState(m_run.state());
        if (auto line = statusLine.lock())
            line->setStatusText("Server stopped");
        return;
    }
    const ServerRun::Stop stop = m_run.stop([this] { return myproc(); });
    if (stop.step == Step::NoServer) {
        trace("stopServer: no server is running");
        return;
    }
    trace("stopServer: ending the server");
    // Set before the process is ended. A serverDidLaunch step still in the queue then finds the
    // state no longer Starting and does not turn it back to Running.
    setServerState(platform::ServerState::Stopping);
    showServerStatus("Server stopping…");
    if (stop.step == Step::EndServer)
        endServer(stop.process);
    // Queued after "Server stopping…", so that the text about the server not started replaces it
    // and not the other way round.
    if (stop.step == Step::NoLaunchPauseEnded) {
        // No launch worker comes for this start: its steps after the pause are taken here.
        platform::DispatchQueue::main().async([self = shared_from_this(), start = m_run.currentStart()] {
            self->startStoppedDuringPause(start);
            // Takes the state from Stopping back to NotRunning, and starts again if a restart was
            // asked for meanwhile.
            self->launchWorkerDidFinish(start);
        });
    }
}

void ViewController::restartServer(platform::Object* sender)
{
    switch (m_run.restart()) {
    case ServerRun::RestartStep::Refused:
        trace("restartServer: a start is already under way");
        return;
    case ServerRun::RestartStep::StartAfterTheEnd:
        trace("restartServer: the server starts again once it has ended");
        return;
    // Only the stop happens here; launchWorkerDidFinish starts the next server once this one's
    // worker is done, so the two never overlap.
    case ServerRun::RestartStep::StopThenStart:
        trace("restartServer: ending the server, then starting it again");
        stopServer(sender);
        return;
    case ServerRun::RestartStep::StartNow:
        trace("restartServer: no server is running, starting one");
        runNode();
        return;
    }
}

// Flips the choice in the policy that decides at the next failure, in the stored settings and in
// the menu's check mark, so that the three agree.
void ViewController::restartWhenItFails(platform::Object*)
{
    const bool enabled = !m_run.restartPolicy.enabled;
    m_run.restartPolicy.enabled = enabled;
    defaults->setBoolForKey(enabled, setting::restartOnFailure.key);
    defaults->synchronize();
    if (auto item = restartWhenItFailsItem.lock())
        item->setChecked(enabled);
    trace(std::string("restartWhenItFails: ") + (enabled ? "on" : "off"));
    // Turned off during a wait: the restart waited for does not come.
    if (!enabled && m_run.callOffRestart()) {
        // The state is unchanged, but Stop is no longer needed and gets disabled; the status line
        // goes back to the plain end text without its countdown.
        setServerState(m_run.state());
        if (auto line = statusLine.lock())
            line->setStatusText(m_endText);
    }
}

void ViewController::copyAddress(platform::Object*)
{
    if (m_run.state() != platform::ServerState::Running) {
        trace("copyAddress: no server is running");
        return;
    }
    auto& pasteboard = platform::Pasteboard::generalPasteboard();
    pasteboard.declareTypes({ platform::PasteboardTypeString });
    // The line confirms the copy only if the pasteboard took the text.
    if (pasteboard.setStringForType(m_run.address(), platform::PasteboardTypeString))
        showRunningStatus("address copied");
}

void ViewController::openServerAddress(platform::Object*)
{
    if (m_run.state() != platform::ServerState::Running) {
        trace("openServerAddress: no server is running");
        return;
    }
    trace("openServerAddress: opening [" + m_run.address() + "]");
    // An address that does not parse as a URL opens nothing.
    if (auto url = platform::URL::URLWithString(m_run.address()))
        platform::Workspace::sharedWorkspace().openURL(*url);
}

// ---------------------------------------------------------------------------------------
// A taken port

ViewController::TakenPort ViewController::explainTakenPort(std::int64_t port)
{
    // Looks the holder up at the time of the call, so a port given up in the meantime counts as
    // held by nobody.
    const platform::PortHolder holder = platform::PortHolder::find(port);
    TakenPort taken;
    const std::string portText = "port " + std::to_string(port) + " is in use by ";
    switch (holder.kind) {
    // Returns an empty explanation and port 0, which callers take as nothing to tell and nothing
    // to offer.
    case platform::PortHolder::Kind::Nobody:
        return taken;
    case platform::PortHolder::Kind::Process:
        taken.explanation = portText + holder.programName + " (process " + std::to_string(holder.processIdentifier) + ")";
        break;
    case platform::PortHolder::Kind::Unreadable:
        // Another user's process, whose descriptors the system keeps from this one.
        taken.explanation = portText + "a process that the launcher cannot read";
        // A negative id means that the owner is not known either, and is left out.
        if (holder.userIdentifier >= 0)
            taken.explanation += " (user id " + std::to_string(holder.userIdentifier) + ")";
        break;
    }
    // The port is only found, not reserved: another program can still take it before the user
    // accepts the offer.
    taken.freePort = platform::PortHolder::nextFreePort(port);
    return taken;
}

// Remembers the port that useFreePort will take and shows it in the menu; 0 withdraws the offer.
// The number is kept even if the menu item is gone, as the notice's action may ask for it too.
void ViewController::offerFreePort(std::int64_t port)
{
    m_freePort = port;
    if (auto item = useFreePortItem.lock()) {
        if (port != 0)
            item->setTitle("&Use Port " + std::to_string(port));
        item->setHidden(port == 0);
    }
}

void ViewController::useFreePort(platform::Object* sender)
{
    auto field = myportval.lock();
    // Without an offer or without the port field there is nothing to carry out.
    if (m_freePort == 0 || !field)
        return;
    const std::int64_t port = m_freePort;
    // As the user would: the port in the field, Set Port, Start.
    field->setStringValue(std::to_string(port));
    // setport reads the field, so the text has to be in place first. The server is started only if
    // myPort then equals the offered port; if it was not taken over, a start would use the old
    // one.
    setport(sender);
    if (myPort == port)
        startServer(sender);
}
