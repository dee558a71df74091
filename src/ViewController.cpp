#include "ViewController.h"

#include "AppDelegate.h"
#include "platform/Alert.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/FileHandle.h"
#include "platform/FileManager.h"
#include "platform/LauncherSettings.h"
#include "platform/OpenPanel.h"
#include "platform/Pasteboard.h"
#include "platform/Trace.h"
#include "platform/Workspace.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

using platform::trace;

namespace {

// Every setting's key and default, as the launcher's one table has them.
namespace setting = platform::launcherSettings;

constexpr std::int64_t kLowestPort = 1;
constexpr std::int64_t kHighestPort = 65535;
// How long the launch worker waits for the error capture's end beyond the time it drains.
constexpr auto kErrorCaptureEndWait = OutputCapture::kDrainTimeLimit + std::chrono::seconds(1);

// Decimal text: no grouping, no leading zeros, "-" only for a negative value.
std::string decimal(std::int64_t value)
{
    return std::to_string(value);
}

// The port text a user typed: a whole number with blanks around it allowed.
std::optional<std::int64_t> parsePort(std::string_view text)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (value < kLowestPort || value > kHighestPort)
        return std::nullopt;
    return value;
}

} // namespace

ViewController::ViewController()
    : defaults(platform::UserDefaults::standardUserDefaults())
{
}

std::shared_ptr<platform::Task> ViewController::myproc() const
{
    std::lock_guard lock(m_myprocLock);
    return m_myproc;
}

void ViewController::setMyproc(std::shared_ptr<platform::Task> process)
{
    std::lock_guard lock(m_myprocLock);
    m_myproc = std::move(process);
}

// ---------------------------------------------------------------------------------------
// Start-up

void ViewController::viewDidLoad()
{
    platform::ViewController::viewDidLoad();

    showServerStatus("Server not started");
    prepareServerState();
    defaults->registerDefaults({ { std::string(setting::port.key), setting::port.defaultValue },
        { std::string(setting::pathToPimlo.key), std::string(setting::pathToPimlo.defaultValue) },
        { std::string(setting::logFolderLimitMB.key), setting::logFolderLimitMB.defaultValue } });

    m_run.restartPolicy.enabled = defaults->boolForKey(setting::restartOnFailure.key);
    if (auto item = restartWhenItFailsItem.lock())
        item->setChecked(m_run.restartPolicy.enabled);

    myPort = defaults->integerForKey(setting::port.key);
    defaults->setIntegerForKey(myPort, setting::port.key);
    defaults->synchronize();

    if (auto field = myportval.lock())
        field->setStringValue(decimal(myPort));

    // An undeterminable resource folder gives a folder path that the check below refuses.
    std::string folderPath = platform::Bundle::mainBundle().resourcePath().value_or("") + "/pimlo";
    trace("DidLoad: pathToPimlo=[" + folderPath + "]");

    defaults->setObjectForKey(folderPath, setting::pathToPimlo.key);
    defaults->synchronize();

    if (auto cell = mypath.lock())
        cell->setObjectValue(platform::URL::fileURLWithPath(folderPath));

    bool isDirectory = false;
    bool exists = platform::FileManager::defaultManager().fileExistsAtPath(folderPath + "/pimlo-resources", &isDirectory);
    if (exists && isDirectory)
        runNode();
    else
        platform::runStandardAlert("[" + folderPath + "] doesn't seem to be a PIMLO folder. Please configure.");

    auto process = myproc();
    if (!process)
        trace("viewDidLoad: myproc is nil");
    else if (process->isRunning())
        trace("viewDidLoad: myproc is running");
    else
        trace("viewDidLoad: myproc is not running");

    if (auto window = view() ? view()->window() : nullptr)
        window->center();
}

void ViewController::viewDidAppear()
{
    if (auto window = view() ? view()->window() : nullptr)
        window->setDelegate(weak_from_this());
}

// ---------------------------------------------------------------------------------------
// Server launch

void ViewController::runNode()
{
    trace("************* BEGIN runNode");
    std::string pathToPimlo = defaults->stringForKey(setting::pathToPimlo.key).value_or(std::string(setting::pathToPimlo.defaultValue));
    trace({ "launchNodeAsProcess: pathToPimlo=", pathToPimlo });

    if (pathToPimlo == "notset") {
        trace("!!! pathToPimlo:  NO FIND: [" + pathToPimlo + "]");
        trace("Please run Launcher Setup");
        platform::runStandardAlert("PIMLO folder not set. Please click in PIMLO folder URL.");
        return;
    }

    isRunning = true;
    m_run.setStartPending(true);
    showServerStatus("Server starting…");
    const std::uint64_t start = beginServerStart();
    // No thread waits out the pause: Stop during it calls the start off.
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(launchDelaySeconds));
    if (auto error = m_run.pauseBeforeLaunch(pause, [self = shared_from_this(), start] { self->startLaunchWorker(start); }))
        launchWorkerDidNotStart(start, *error);
    trace("************* END runNode");
}

void ViewController::startLaunchWorker(std::uint64_t start)
{
    auto error = m_run.startLaunchWorker(start, [self = shared_from_this(), start] {
        if (!self->startStoppedDuringPause(start))
            self->launchNodeAsProcess();
        self->launchWorkerDidFinish(start);
    });
    if (error)
        launchWorkerDidNotStart(start, *error);
}

void ViewController::launchWorkerDidNotStart(std::uint64_t start, const platform::Error& error)
{
    // No thread for the launch worker (or its pause): reported as a start that failed, here.
    m_run.setStartPending(false);
    showStatusOfStart(start, "Server not started: " + error.message());
    trace("runNode: could not start the launch worker: " + error.message());
    // The end of a start that had no worker, as its worker would have told it.
    launchWorkerDidFinish(start);
    platform::runStandardAlert("Couldn't start NODE: " + error.message());
}

namespace {

// What a server says when its port is taken: the bundled one "port 8000 is already in use",
// Node's own error "address already in use".
constexpr std::string_view kPortInUse = "already in use";
// The last bytes of this launch worker's server's standard output: a server that fails on a
// taken port says so as it ends, so these are looked at once, at its end, never each chunk on the
// output's way. Launch worker only.
constexpr std::size_t kOutputTailKept = 4096;
thread_local std::string t_outputTail;

void keepOutputTail(std::string_view text)
{
    if (text.size() >= kOutputTailKept) {
        t_outputTail.assign(text.substr(text.size() - kOutputTailKept));
        return;
    }
    t_outputTail.append(text);
    // Trimmed now and then, not at every small write.
    if (t_outputTail.size() > 2 * kOutputTailKept)
        t_outputTail.erase(0, t_outputTail.size() - kOutputTailKept);
}

} // namespace

// The chunk handler, on the launch worker: the output's last bytes kept, the quit steps, then
// the append step.
void ViewController::handleChunk(std::string lineFedText, bool completesQuitLine)
{
    keepOutputTail(lineFedText);
    if (completesQuitLine)
        runQuitSteps(std::string_view(lineFedText).substr(1));
    queueForOutputView(std::move(lineFedText));
}

void ViewController::launchNodeAsProcess()
{
    trace("************* BEGIN launchNodeAsProcess");
    std::string pathToPimlo = defaults->stringForKey(setting::pathToPimlo.key).value_or(std::string(setting::pathToPimlo.defaultValue));
    trace({ "launchNodeAsProcess: pathToPimlo=", pathToPimlo });

    std::string pimloFolder = platform::stringByExpandingTildeInPath(
        platform::stringByAppendingPathComponent(platform::Bundle::mainBundle().resourcePath().value_or(""), "/pimlo"));
    std::string pimloResources = pimloFolder + "/pimlo-resources";

    bool isDirectory = false;
    if (!platform::FileManager::defaultManager().fileExistsAtPath(pimloResources, &isDirectory) || !isDirectory) {
        trace("!!! pathToPimlo:  NO FIND: [" + pimloResources + "]");
        trace("Please run Launcher Setup");
        m_run.setStartPending(false);
        showServerStatus("Server not started: no Pimlo folder at " + pimloResources);
        return;
    }

    platform::FileManager::defaultManager().changeCurrentDirectoryPath(pimloResources);

    std::string nodePath = findPathToACommand("node");
    if (nodePath.empty()) {
        m_run.setStartPending(false);
        showServerStatus("Server not started: node not found");
        platform::DispatchQueue::main().async([] { platform::runStandardAlert("Couldn't find NODE command, exiting"); });
        return;
    }
    trace("launchNodeAsProcess: Found open at [" + nodePath + "]");

    std::string homeDir = platform::homeDirectory();
    trace({ "homeDir=", homeDir });

    std::vector<std::string> arguments = {
        "pimlo-server", "--dir", homeDir, "--port", decimal(myPort), "--configdir", homeDir + "/Library/Application Support/pimlo",
    };

    auto process = platform::Task::create();
    setMyproc(process);
    trace("launchNodeAsProcess: about to launch process with id=" + std::to_string(process->processIdentifier()));

    process->setLaunchPath(nodePath);
    process->setArguments(arguments);
    // Opened before the captures, which write into it from their first byte on; it writes
    // nothing before the server runs.
    auto log = openRunLog(nodePath, arguments);
    auto capture = captureStandardOutputAndRouteToTextView(process, log);
    auto runBegins = std::make_shared<RunBegins>();
    auto errorCapture = captureStandardErrorAndRouteToErrorsView(process, log, runBegins);

    // Whatever the system could not give for the start (a pipe, a thread, a process, the group
    // watcher's lifeline) is reported the same way.
    std::optional<platform::Error> error = errorCapture->failure();
    t_outputTail.clear();
    // A port already taken is told now, while the server starts: it will most likely say so and
    // fail. NB: here on the worker, as close to the launch as can be (the lookup reads the
    // system's tables, milliseconds the main thread must not wait, and a holder that came or went
    // during the pause counts); the start goes on all the same, the server itself reports the clash.
    TakenPort takenAtStart;
    if (!error)
        takenAtStart = explainTakenPort(std::stoll(arguments[4]));
    if (!error)
        error = process->launch();
    if (error) {
        capture->end();
        errorCapture->drainAndEnd(kErrorCaptureEndWait);
        // The path exists but is not a program that can run: say so, and stay usable.
        m_run.setStartPending(false);
        showServerStatus("Server not started: " + error->message());
        trace("launchNodeAsProcess: could not start [" + nodePath + "]: " + error->message());
        platform::DispatchQueue::main().async([nodePath, reason = error->message()] {
            platform::runStandardAlert("Couldn't start NODE at [" + nodePath + "]: " + reason);
        });
        return;
    }
    m_run.setStartPending(false);
    const auto launchedAt = std::chrono::steady_clock::now();
    trace("launchNodeAsProcess: about to launch process with id=" + std::to_string(process->processIdentifier()));
    showServerStatus("Server running (process " + std::to_string(process->processIdentifier()) + ", port " + arguments[4] + ")"
        + (takenAtStart.explanation.empty() ? "" : "; " + takenAtStart.explanation));
    if (log)
        log->didLaunch(process->processIdentifier());
    beginRunInViews(process->processIdentifier(), *runBegins);
    serverDidLaunch(process, arguments[4], takenAtStart);

    process->waitUntilExit();
    // A child of the server may hold the pipe for ever: the end of the server is the end.
    capture->end();
    errorCapture->drainAndEnd(kErrorCaptureEndWait);
    if (log) {
        log->didEnd(process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal ? platform::RunLog::EndReason::UncaughtSignal
                                                                                                    : platform::RunLog::EndReason::Exit,
            process->terminationStatus());
    }
    if (process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal || process->terminationStatus() != 0)
        bringErrorsToFrontIfAny();
    const bool failed = process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal
        || process->terminationStatus() != 0;
    std::string endText;
    if (m_run.wasEndAskedFor(process))
        endText = "Server stopped"; // the user's doing: how it went is no news
    else if (process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal)
        endText = "Server ended (signal " + platform::signalName(process->terminationStatus()) + ")";
    else
        endText = "Server ended (exit code " + std::to_string(process->terminationStatus()) + ")";
    // A server that fails at its start on a port another process holds says only that the port
    // is in use: the launcher tells who holds it.
    TakenPort taken;
    const bool saidPortInUse = t_outputTail.find(kPortInUse) != std::string::npos
        || lastErrorLine().find(kPortInUse) != std::string::npos;
    if (failed && saidPortInUse && !m_run.wasEndAskedFor(process))
        taken = explainTakenPort(std::stoll(arguments[4]));
    if (!taken.explanation.empty())
        endText += "; " + taken.explanation;
    showServerStatus(endText);
    serverDidEnd(process, std::chrono::steady_clock::now() - launchedAt, std::move(endText), taken);
    trace("************* END launchNodeAsProcess");
}

std::string ViewController::findPathToACommand(std::string_view starg)
{
    for (const std::string& folder : nodeSearchFolders) {
        std::string candidate = folder + std::string(starg);
        if (platform::FileManager::defaultManager().fileExistsAtPath(candidate)) {
            trace("findPathToACommand: Path to [" + std::string(starg) + "] = [" + candidate + "]");
            return candidate;
        }
    }
    trace("findPathToACommand: NOFIND [" + std::string(starg) + "]");
    return {};
}

// ---------------------------------------------------------------------------------------
// Open in browser and copy output

void ViewController::launchPimlo(platform::Object*)
{
    auto process = myproc();
    if (m_run.isStartPending() && !(process && process->isRunning())) {
        // The server of an earlier start is still on its way; a second one must never start.
        trace("launchPimlo: a start is already under way");
        return;
    }

    if (!process) {
        isRunning = false;
        trace("launchPimlo: myproc is nil");
    } else if (process->isRunning()) {
        isRunning = true;
        trace("launchPimlo: myproc is already running");
    } else {
        isRunning = false;
        trace("launchPimlo: myproc is not running");
    }

    if (!isRunning) {
        runNode();
        return;
    }

    trace("button: launchPimlo: NODE already running, opening URL");
    platform::runStandardAlert("PIMLO seems to be already running, launching browser:");
    if (auto url = platform::URL::URLWithString("http://127.0.0.1:" + decimal(myPort)))
        platform::Workspace::sharedWorkspace().openURL(*url);
}

void ViewController::copyToClipboard(platform::Object*)
{
    if (!outputText)
        return;
    platform::runStandardAlert(outputText->string());
    auto& pasteboard = platform::Pasteboard::generalPasteboard();
    pasteboard.declareTypes({ platform::PasteboardTypeString });
    pasteboard.setStringForType(outputText->string(), platform::PasteboardTypeString);
}

// ---------------------------------------------------------------------------------------
// Folder and port settings

void ViewController::SetPathToPIMLO(platform::Object*)
{
    auto before = defaults->URLForKey(setting::pathToPimlo.key);
    trace({ "ConfigureLauncher: BEFORE pathToPimlo WAS =[", before ? before->absoluteString() : std::string("notset"), "]" });

    auto panel = platform::OpenPanel::create();
    panel->setCanChooseFiles(false);
    panel->setCanChooseDirectories(true);
    panel->setAllowsMultipleSelection(false);
    panel->setTitle("Select PIMLO folder and click Open");
    // The chooser opens in the folder that holds the current Pimlo folder, so that it and its
    // neighbours are in view, with the Pimlo folder itself selected: Open at once keeps it.
    if (before) {
        std::string folder = before->path();
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (const std::size_t slash = folder.rfind('/'); slash != std::string::npos) {
            panel->setDirectoryURL(platform::URL::fileURLWithPath(folder.substr(0, slash == 0 ? 1 : slash)));
            if (folder.size() > 1)
                panel->setSelectedURL(platform::URL::fileURLWithPath(folder));
        }
    }

    panel->beginWithCompletionHandler([self = shared_from_this(), panel](platform::ModalResponse result) {
        if (result != platform::ModalResponseOK || panel->URLs().empty()) {
            trace("Canceled browsing");
            return;
        }
        const platform::URL& chosen = panel->URLs().front();
        trace({ "ConfigureLauncher: Selected file = [", chosen.description(), "]" });
        trace({ "ConfigureLauncher: saving pathToPimlo as URL TO =[", chosen.description(), "]" });
        self->defaults->setObjectForKey(chosen.path(), setting::pathToPimlo.key);
        self->defaults->synchronize();
        if (auto cell = self->mypath.lock())
            cell->setURL(chosen);
    });
}

void ViewController::setport(platform::Object*)
{
    auto field = myportval.lock();
    if (!field)
        return;
    auto port = parsePort(field->stringValue());
    if (!port) {
        // A port the server cannot use would only give a dead address and a failed start.
        platform::runStandardAlert("The port must be a whole number from " + decimal(kLowestPort) + " to "
                                   + decimal(kHighestPort) + ".");
        field->setStringValue(decimal(myPort));
        return;
    }
    myPort = *port;
    defaults->setIntegerForKey(myPort, setting::port.key);
    defaults->synchronize();
    if (m_run.state() == platform::ServerState::Running)
        showRunningStatus();
}

// ---------------------------------------------------------------------------------------
// Quit control

void ViewController::quitClickedWithSender(platform::Object*)
{
    m_run.askToEnd(myproc());
    trace("quitClicked called");
    platform::Application::sharedApplication().terminate(this);
}

bool ViewController::windowShouldClose(platform::Window&)
{
    trace("ViewController: windowShouldClose called, DENYING!!");
    return false;
}

void ViewController::windowWillClose(const platform::Notification&)
{
    trace("ViewController: windowWillClose called");
    m_run.askToEnd(myproc());
    platform::Application::sharedApplication().terminate(this);
}

// ---------------------------------------------------------------------------------------
// Wiring by name, as the window layout names outlets and actions

namespace {

// The outlets and actions, each once: the layout names them, the backends wire from here.
struct Outlet {
    std::string_view name;
    std::string_view controlClass;
    void (*connect)(ViewController& controller, const std::shared_ptr<platform::Object>& control);
};

template<typename Control>
std::shared_ptr<Control> as(const std::shared_ptr<platform::Object>& control)
{
    return std::dynamic_pointer_cast<Control>(control);
}

const Outlet kOutlets[] = {
    { "quitClicked", "MenuItem", [](ViewController& c, const auto& o) { c.quitClicked = as<platform::MenuItem>(o); } },
    { "myportval", "TextField", [](ViewController& c, const auto& o) { c.myportval = as<platform::TextField>(o); } },
    { "mypathpimlo", "PathControl", [](ViewController& c, const auto& o) { c.mypathpimlo = as<platform::PathControl>(o); } },
    { "mypath", "PathCell", [](ViewController& c, const auto& o) { c.mypath = as<platform::PathCell>(o); } },
    { "outputText", "TextView", [](ViewController& c, const auto& o) { c.outputText = as<platform::TextView>(o); } },
    { "errorsText", "TextPane", [](ViewController& c, const auto& o) { c.errorsText = as<platform::TextPane>(o); } },
    { "statusLine", "StatusLine", [](ViewController& c, const auto& o) { c.statusLine = as<platform::StatusLine>(o); } },
    { "serverStatus", "ServerStatus", [](ViewController& c, const auto& o) { c.serverStatus = as<platform::ServerStatus>(o); } },
    { "startServerItem", "MenuItem", [](ViewController& c, const auto& o) { c.startServerItem = as<platform::MenuItem>(o); } },
    { "stopServerItem", "MenuItem", [](ViewController& c, const auto& o) { c.stopServerItem = as<platform::MenuItem>(o); } },
    { "restartServerItem", "MenuItem", [](ViewController& c, const auto& o) { c.restartServerItem = as<platform::MenuItem>(o); } },
    { "restartWhenItFailsItem", "MenuItem", [](ViewController& c, const auto& o) { c.restartWhenItFailsItem = as<platform::MenuItem>(o); } },
    { "copyAddressItem", "MenuItem", [](ViewController& c, const auto& o) { c.copyAddressItem = as<platform::MenuItem>(o); } },
    { "openServerAddressItem", "MenuItem", [](ViewController& c, const auto& o) { c.openServerAddressItem = as<platform::MenuItem>(o); } },
    { "useFreePortItem", "MenuItem", [](ViewController& c, const auto& o) { c.useFreePortItem = as<platform::MenuItem>(o); } },
};

struct Action {
    std::string_view name;
    void (ViewController::*send)(platform::Object* sender);
    // The role a view outside the layout (the tray icon's menu) offers it in, if any.
    std::optional<platform::ActionRole> role = std::nullopt;
};

const Action kActions[] = {
    { "launchPimlo", &ViewController::launchPimlo },
    { "copyToClipboard", &ViewController::copyToClipboard },
    { "clearOutput", &ViewController::clearOutput },
    { "SetPathToPIMLO", &ViewController::SetPathToPIMLO },
    { "setport", &ViewController::setport },
    // The Quit menu item's outlet and action share its name.
    { "quitClicked", &ViewController::quitClickedWithSender },
    { "openLogFolder", &ViewController::openLogFolder },
    { "startServer", &ViewController::startServer },
    { "stopServer", &ViewController::stopServer, platform::ActionRole::StopServer },
    { "restartServer", &ViewController::restartServer, platform::ActionRole::RestartServer },
    { "restartWhenItFails", &ViewController::restartWhenItFails },
    { "copyAddress", &ViewController::copyAddress, platform::ActionRole::CopyServerAddress },
    { "openServerAddress", &ViewController::openServerAddress, platform::ActionRole::OpenServerAddress },
    { "useFreePort", &ViewController::useFreePort, platform::ActionRole::UseFreePort },
};

} // namespace

std::vector<platform::OutletDescription> ViewController::outletDescriptions() const
{
    std::vector<platform::OutletDescription> outlets;
    for (const Outlet& outlet : kOutlets)
        outlets.push_back({ outlet.name, outlet.controlClass });
    return outlets;
}

std::vector<std::string_view> ViewController::actionNames() const
{
    std::vector<std::string_view> names;
    for (const Action& action : kActions)
        names.push_back(action.name);
    return names;
}

std::string_view ViewController::actionNameForRole(platform::ActionRole role) const
{
    for (const Action& action : kActions) {
        if (action.role == role)
            return action.name;
    }
    return {};
}

bool ViewController::setOutlet(std::string_view name, std::shared_ptr<platform::Object> control)
{
    for (const Outlet& outlet : kOutlets) {
        if (outlet.name == name) {
            outlet.connect(*this, control);
            return true;
        }
    }
    return false;
}

bool ViewController::performAction(std::string_view name, platform::Object* sender)
{
    for (const Action& action : kActions) {
        if (action.name == name) {
            (this->*action.send)(sender);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
