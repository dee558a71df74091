#include "ViewController.h"

#include "AppDelegate.h"
#include "platform/Alert.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/FileHandle.h"
#include "platform/FileManager.h"
#include "platform/LauncherSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/OpenPanel.h"
#include "platform/Pasteboard.h"
#include "platform/Thread.h"
#include "platform/Trace.h"
#include "platform/UserNotificationCenter.h"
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

constexpr std::string_view kQuitLine = "**PIMLO QUIT BY USER**";
constexpr std::int64_t kLowestPort = 1;
constexpr std::int64_t kHighestPort = 65535;
// How much of one error line is kept for lastErrorLine: enough for any message worth telling.
constexpr std::size_t kErrorLineLimit = 4096;
// Output waiting for the main thread beyond which the launch worker waits before it adds more
// (and so reads no more: the server's writes wait), so that one append step stays short. A
// worker faster than the main thread would otherwise hand over ever larger steps, each one
// stalling the main thread longer. The wait is bounded: a main thread that serves no steps (the
// launcher's end) never holds the worker and the server for longer than that.
constexpr std::size_t kPendingOutputLimit = 1024 * 1024;
constexpr auto kPendingOutputWait = std::chrono::milliseconds(100);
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

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

bool isIn(char c, unsigned char lowest, unsigned char highest)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= lowest && byte <= highest;
}

// Where the escape sequence that starts at `at` (an ESC) ends: a CSI's parameters and final
// byte, a string (OSC, DCS, …) up to its terminator, another escape's intermediates and final.
// A sequence cut short by something that cannot belong to it ends before that.
std::size_t endOfEscape(std::string_view text, std::size_t at)
{
    std::size_t i = at + 1;
    if (i == text.size())
        return i;
    const char kind = text[i];
    if (kind == '[') {
        for (++i; i < text.size() && isIn(text[i], 0x20, 0x3F); ++i) { }
        return i < text.size() && isIn(text[i], 0x40, 0x7E) ? i + 1 : i;
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\a')
                return i + 1;
            if (text[i] == '\x1B')
                return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
        }
        return i;
    }
    for (; i < text.size() && isIn(text[i], 0x20, 0x2F); ++i) { }
    return i < text.size() && isIn(text[i], 0x30, 0x7E) ? i + 1 : i;
}

// Text as a terminal shows it: without colour or any other escape sequence, and without
// control characters but the tab (C1 ones included). Servers colour their errors; a
// notification would show the sequences as boxes and bracket codes.
std::string shownText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\x1B') {
            i = endOfEscape(text, i);
        } else if ((isIn(c, 0x00, 0x1F) && c != '\t') || c == '\x7F') {
            ++i;
        } else if (c == '\xC2' && i + 1 < text.size() && isIn(text[i + 1], 0x80, 0x9F)) {
            i += 2;
        } else {
            shown += c;
            ++i;
        }
    }
    return shown;
}

std::shared_ptr<AppDelegate> appDelegate()
{
    return std::dynamic_pointer_cast<AppDelegate>(platform::Application::sharedApplication().delegate());
}

// The start whose server this launch worker runs; 0 on any other thread.
thread_local std::uint64_t t_workerStart = 0;

} // namespace

// What one capture keeps of its own stream: the read end it reads (each handler stays with
// the pipe its capture created), the character split at a chunk's end, and the quit line
// split across chunks.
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
        { std::string(setting::pathToPimlo.key), std::string(setting::pathToPimlo.defaultValue) } });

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
    m_startPending = true;
    showServerStatus("Server starting…");
    const std::uint64_t start = beginServerStart();
    auto error = platform::DispatchQueue::global(platform::QualityOfService::Background).async([self = shared_from_this(), delay = launchDelaySeconds, start] {
        t_workerStart = start;
        platform::Thread::sleepForTimeInterval(delay);
        if (!self->startStoppedDuringPause())
            self->launchNodeAsProcess();
        self->launchWorkerDidFinish();
    });
    if (error) {
        // No thread for the launch worker: reported as a start that failed, here.
        m_startPending = false;
        showServerStatus("Server not started: " + error->message());
        trace("runNode: could not start the launch worker: " + error->message());
        // The end of a start that had no worker, as its worker would have told it.
        t_workerStart = start;
        launchWorkerDidFinish();
        t_workerStart = 0;
        platform::runStandardAlert("Couldn't start NODE: " + error->message());
    }
    trace("************* END runNode");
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
        m_startPending = false;
        showServerStatus("Server not started: no Pimlo folder at " + pimloResources);
        return;
    }

    platform::FileManager::defaultManager().changeCurrentDirectoryPath(pimloResources);

    std::string nodePath = findPathToACommand("node");
    if (nodePath.empty()) {
        m_startPending = false;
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
    auto capture = captureStandardOutputAndRouteToTextView(process);
    auto errorCapture = captureStandardErrorAndRouteToErrorsView(process);

    // Whatever the system could not give for the start (a pipe, a thread, a process, the group
    // watcher's lifeline) is reported the same way.
    std::optional<platform::Error> error = errorCapture->failure();
    if (!error)
        error = process->launch();
    if (error) {
        capture->end();
        errorCapture->drainAndEnd(kErrorCaptureEndWait);
        // The path exists but is not a program that can run: say so, and stay usable.
        m_startPending = false;
        showServerStatus("Server not started: " + error->message());
        trace("launchNodeAsProcess: could not start [" + nodePath + "]: " + error->message());
        platform::DispatchQueue::main().async([nodePath, reason = error->message()] {
            platform::runStandardAlert("Couldn't start NODE at [" + nodePath + "]: " + reason);
        });
        return;
    }
    m_startPending = false;
    trace("launchNodeAsProcess: about to launch process with id=" + std::to_string(process->processIdentifier()));
    showServerStatus("Server running (process " + std::to_string(process->processIdentifier()) + ", port " + arguments[4] + ")");
    serverDidLaunch(process, arguments[4]);

    process->waitUntilExit();
    // A child of the server may hold the pipe for ever: the end of the server is the end.
    capture->end();
    errorCapture->drainAndEnd(kErrorCaptureEndWait);
    if (process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal || process->terminationStatus() != 0)
        bringErrorsToFrontIfAny();
    if (process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal)
        showServerStatus("Server ended (signal " + platform::signalName(process->terminationStatus()) + ")");
    else
        showServerStatus("Server ended (exit code " + std::to_string(process->terminationStatus()) + ")");
    serverDidEnd(process);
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
// Server output capture

std::shared_ptr<OutputCapture> ViewController::captureStandardOutputAndRouteToTextView(const std::shared_ptr<platform::Task>& process)
{
    outputPipe = platform::Pipe::create();
    process->setStandardOutput(outputPipe);

    auto capture = std::make_shared<OutputCapture>(kQuitLine);
    capture->start(outputPipe->fileHandleForReading(), {
        .bytes = nullptr,
        .chunk = [self = shared_from_this()](std::string chunkText, bool completesQuitLine) {
            self->handleChunk(std::move(chunkText), completesQuitLine);
        },
        // A character cut off by the end shows as U+FFFD; it belongs to the text it ended, so
        // no line feed comes before it.
        .end = [self = shared_from_this()](std::string rest) {
            if (!rest.empty())
                self->queueForOutputView(std::move(rest));
        },
        // A line feed before every chunk.
        .beforeEachChunk = "\n",
    });
    return capture;
}

std::shared_ptr<OutputCapture> ViewController::captureStandardErrorAndRouteToErrorsView(const std::shared_ptr<platform::Task>& process)
{
    errorPipe = platform::Pipe::create();
    process->setStandardError(errorPipe);
    {
        // The last line told is this server's from here on; the pane's text and its count of
        // lines go on from the last server's.
        std::lock_guard lock(m_pendingErrorsLock);
        m_serverWroteErrors = false;
        m_errorLine.clear();
        m_errorLineCut = false;
        m_lastErrorLine.clear();
    }

    // No quit line here: only standard output speaks for the server.
    auto capture = std::make_shared<OutputCapture>();
    capture->startOnOwnThread(errorPipe->fileHandleForReading(), {
        // Whatever read the launcher's standard error before still gets every byte, as it comes.
        .bytes = [](std::string_view bytes) { platform::FileHandle::fileHandleWithStandardError()->writeData(bytes); },
        .chunk = [self = shared_from_this()](std::string chunkText, bool) {
            if (!chunkText.empty())
                self->queueForErrorsView(std::move(chunkText));
        },
        .end = [self = shared_from_this()](std::string rest) {
            if (!rest.empty())
                self->queueForErrorsView(std::move(rest));
        },
        .beforeEachChunk = {},
    });
    return capture;
}

std::string ViewController::lastErrorLine() const
{
    std::lock_guard lock(m_pendingErrorsLock);
    if (std::string shown = shownText(m_errorLine); !isBlank(shown))
        return shown;
    return m_lastErrorLine;
}

void ViewController::noteErrorLines(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t lineFeed = text.find('\n');
        const std::string_view piece = text.substr(0, lineFeed);
        if (!m_errorLineCut) {
            std::size_t room = std::min(piece.size(), kErrorLineLimit - m_errorLine.size());
            if (room < piece.size()) {
                // Cut on a character's first byte, so the line kept stays UTF-8; what follows
                // of this line is not kept, or the line would have a gap.
                while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80)
                    --room;
                m_errorLineCut = true;
            }
            m_errorLine.append(piece.substr(0, room));
        }
        m_errorLineStarted = m_errorLineStarted || !piece.empty();
        if (lineFeed == std::string_view::npos)
            return;
        ++m_errorLineCount;
        if (std::string shown = shownText(m_errorLine); !isBlank(shown))
            m_lastErrorLine = std::move(shown);
        m_errorLine.clear();
        m_errorLineCut = false;
        m_errorLineStarted = false;
        text.remove_prefix(lineFeed + 1);
    }
}

void ViewController::queueForErrorsView(std::string text)
{
    bool queueStep = false;
    {
        std::lock_guard lock(m_pendingErrorsLock);
        noteErrorLines(text);
        m_pendingErrors += text;
        m_serverWroteErrors = true;
        queueStep = !std::exchange(m_errorsAppendQueued, true);
    }
    if (queueStep) {
        platform::DispatchQueue::main().async([self = shared_from_this()] {
            std::string pending;
            std::uint64_t lineCount = 0;
            {
                std::lock_guard lock(self->m_pendingErrorsLock);
                pending.swap(self->m_pendingErrors);
                self->m_errorsAppendQueued = false;
                // A line being written counts as one.
                lineCount = self->m_errorLineCount + (self->m_errorLineStarted ? 1 : 0);
            }
            self->appendToErrorsView(pending, lineCount);
        });
    }
}

void ViewController::appendToErrorsView(const std::string& text, std::uint64_t lineCount)
{
    if (!errorsText)
        return;
    errorsText->appendString(text);
    errorsText->scrollRangeToVisible({ errorsText->length(), 0 });
    errorsText->setTitle("Errors (" + std::to_string(lineCount) + ")");
    if (!errorsText->isPaneShown())
        errorsText->showPane();
}

void ViewController::bringErrorsToFrontIfAny()
{
    bool wroteErrors = false;
    {
        std::lock_guard lock(m_pendingErrorsLock);
        wroteErrors = m_serverWroteErrors;
    }
    if (!wroteErrors)
        return;
    // After the appends queued before it, so the pane shows the whole text when it comes up.
    platform::DispatchQueue::main().async([self = shared_from_this()] {
        if (self->errorsText)
            self->errorsText->bringToFront();
    });
}

void ViewController::handleChunk(std::string lineFedText, bool completesQuitLine)
{
    if (completesQuitLine)
        runQuitSteps(std::string_view(lineFedText).substr(1));
    queueForOutputView(std::move(lineFedText));
}

void ViewController::queueForOutputView(std::string text)
{
    // While an append step is queued, later text joins it: a server that writes a byte at a time
    // must not flood the main queue with a closure per byte. The text is the same either way.
    bool queueStep = false;
    {
        std::unique_lock lock(m_pendingOutputLock);
        if (!platform::DispatchQueue::isMainThread())
            m_pendingOutputTaken.wait_for(lock, kPendingOutputWait, [this] { return m_pendingOutput.size() < kPendingOutputLimit; });
        // The first text after a hand-over is taken as it is; only what joins it is copied.
        if (m_pendingOutput.empty())
            m_pendingOutput = std::move(text);
        else
            m_pendingOutput += text;
        queueStep = !std::exchange(m_appendQueued, true);
    }
    if (queueStep) {
        platform::DispatchQueue::main().async([self = shared_from_this()] {
            std::string pending;
            {
                std::lock_guard lock(self->m_pendingOutputLock);
                pending.swap(self->m_pendingOutput);
                self->m_appendQueued = false;
            }
            self->m_pendingOutputTaken.notify_all();
            self->appendToOutputView(pending);
        });
    }
}

void ViewController::runQuitSteps(std::string_view chunkText)
{
    trace(chunkText);
    if (auto delegate = appDelegate())
        delegate->setBQuitDirect(true);
    if (auto process = myproc()) {
        noteEndAskedFor(process);
        process->terminate();
    }
    platform::Application::sharedApplication().terminate(this);
}

void ViewController::showServerStatus(std::string text)
{
    platform::DispatchQueue::main().async([self = shared_from_this(), text = std::move(text)] {
        if (auto line = self->statusLine.lock())
            line->setStatusText(text);
    });
}

void ViewController::appendToOutputView(const std::string& text)
{
    if (!outputText)
        return;
    outputText->appendString(text);
    outputText->scrollRangeToVisible({ outputText->length(), 0 });
}

// ---------------------------------------------------------------------------------------
// Open in browser and copy output

void ViewController::launchPimlo(platform::Object*)
{
    auto process = myproc();
    if (m_startPending && !(process && process->isRunning())) {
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
    if (m_serverState == platform::ServerState::Running)
        showRunningStatus();
}

// ---------------------------------------------------------------------------------------
// Quit control

void ViewController::quitClickedWithSender(platform::Object*)
{
    if (auto process = myproc()) {
        noteEndAskedFor(process);
        process->terminate();
    }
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
    if (auto process = myproc()) {
        noteEndAskedFor(process);
        process->terminate();
    }
    platform::Application::sharedApplication().terminate(this);
}

// ---------------------------------------------------------------------------------------
// The server's state, the Server menu and the end noticed

namespace {

std::string serverAddressForPort(std::string_view port)
{
    return "http://127.0.0.1:" + std::string(port);
}

// What the desktop's notification says of a server's end.
std::string endDescription(const platform::Task& process)
{
    if (process.terminationReason() == platform::TaskTerminationReason::UncaughtSignal)
        return "The server ended on signal " + platform::signalName(process.terminationStatus()) + ".";
    return "The server ended with exit code " + std::to_string(process.terminationStatus()) + ".";
}

} // namespace

void ViewController::prepareServerState()
{
    // A server's end while the launcher ends is the launcher's doing, whichever way it ends.
    platform::NotificationCenter::defaultCenter().addObserverForName("NSApplicationWillTerminateNotification",
        &platform::Application::sharedApplication(), [weak = weak_from_this()](const platform::Notification&) {
            if (auto self = weak.lock())
                self->m_launcherEnding = true;
        });
    setServerState(platform::ServerState::NotRunning);
}

void ViewController::setServerState(platform::ServerState state)
{
    using platform::ServerState;
    m_serverState = state;
    if (state != ServerState::Running)
        m_serverAddress.clear();
    if (auto status = serverStatus.lock())
        status->setServerState(state, m_serverAddress);

    const bool idle = state == ServerState::NotRunning || state == ServerState::Ended || state == ServerState::Failed;
    const bool running = state == ServerState::Running;
    const std::pair<std::weak_ptr<platform::MenuItem>*, bool> items[] = {
        { &startServerItem, idle },
        // Stop during the pause means that no server starts.
        { &stopServerItem, running || state == ServerState::Starting },
        { &restartServerItem, idle || running },
        { &copyAddressItem, running },
        { &openServerAddressItem, running },
    };
    for (const auto& [item, enabled] : items) {
        if (auto menuItem = item->lock())
            menuItem->setEnabled(enabled);
    }
}

std::uint64_t ViewController::beginServerStart()
{
    {
        std::lock_guard lock(m_serverLock);
        m_stopBeforeLaunch = false;
    }
    setServerState(platform::ServerState::Starting);
    return ++m_serverStart;
}

bool ViewController::startStoppedDuringPause()
{
    std::lock_guard lock(m_serverLock);
    if (!m_stopBeforeLaunch)
        return false;
    m_stopBeforeLaunch = false;
    m_startPending = false;
    trace("launchNodeAsProcess: stopped before the server started");
    showServerStatus("Server not started: stopped during its start");
    return true;
}

void ViewController::onMainThreadForStart(std::uint64_t start, std::function<void(ViewController&)> step)
{
    platform::DispatchQueue::main().async([self = shared_from_this(), start, step = std::move(step)] {
        if (start == self->m_serverStart)
            step(*self);
    });
}

void ViewController::serverDidLaunch(const std::shared_ptr<platform::Task>& process, const std::string& port)
{
    bool stopNow = false;
    {
        std::lock_guard lock(m_serverLock);
        stopNow = std::exchange(m_stopBeforeLaunch, false);
    }
    if (stopNow) {
        // Stop came while this server was on its way.
        noteEndAskedFor(process);
        endServer(process);
        return;
    }
    onMainThreadForStart(t_workerStart, [port, text = "Server running (process " + std::to_string(process->processIdentifier()) + ", port " + port + ")"](ViewController& self) {
        // A Stop already under way keeps its state.
        if (self.m_serverState != platform::ServerState::Starting)
            return;
        self.m_serverAddress = serverAddressForPort(port);
        self.m_serverPort = std::stoll(port);
        self.m_runningText = text;
        self.setServerState(platform::ServerState::Running);
        self.showRunningStatus();
    });
}

void ViewController::serverDidEnd(const std::shared_ptr<platform::Task>& process)
{
    bool asked = false;
    {
        std::lock_guard lock(m_serverLock);
        asked = m_endAskedFor.lock() == process;
    }
    const std::string lastErrorLine = this->lastErrorLine();
    const bool failed = process->terminationReason() == platform::TaskTerminationReason::UncaughtSignal
        || process->terminationStatus() != 0;
    const auto state = !asked && failed ? platform::ServerState::Failed : platform::ServerState::Ended;
    onMainThreadForStart(t_workerStart, [state](ViewController& self) { self.setServerState(state); });
    if (asked)
        return;

    std::string text = endDescription(*process);
    if (!lastErrorLine.empty())
        text += "\n" + lastErrorLine;
    platform::DispatchQueue::main().async([self = shared_from_this(), text = std::move(text)] {
        if (self->m_launcherEnding)
            return;
        auto& center = platform::UserNotificationCenter::defaultUserNotificationCenter();
        center.deliverNotification({ "Pimlo server ended", text });
        center.requestUserAttention();
    });
}

void ViewController::launchWorkerDidFinish()
{
    platform::DispatchQueue::main().async([self = shared_from_this(), start = t_workerStart] {
        using platform::ServerState;
        const bool restart = self->m_restartAfterEndOf == start;
        if (restart)
            self->m_restartAfterEndOf = 0;
        // A start made meanwhile (the launch button, once the server had ended) is the restart.
        if (start != self->m_serverStart)
            return;
        // No server came of this start: none could be found or started, or Stop came first.
        if (self->m_serverState == ServerState::Starting || self->m_serverState == ServerState::Stopping)
            self->setServerState(ServerState::NotRunning);
        if (restart)
            self->runNode();
    });
}

void ViewController::noteEndAskedFor(const std::shared_ptr<platform::Task>& process)
{
    std::lock_guard lock(m_serverLock);
    m_endAskedFor = process;
}

void ViewController::endServer(const std::shared_ptr<platform::Task>& process)
{
    process->terminate();
    // The launcher stays, so nobody else would end a group that ignores the request.
    platform::DispatchQueue::global(platform::QualityOfService::Background).async([process, grace = stopGracePeriod] {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (process->isRunning() && std::chrono::steady_clock::now() < deadline)
            platform::Thread::sleepForTimeInterval(0.01);
        process->kill();
    });
}

void ViewController::showRunningStatus(std::string_view addition)
{
    std::string text = m_runningText;
    if (myPort != m_serverPort)
        text += "; port " + decimal(myPort) + " applies at the next start";
    if (!addition.empty())
        text += "; " + std::string(addition);
    if (auto line = statusLine.lock())
        line->setStatusText(text);
}

void ViewController::startServer(platform::Object* sender)
{
    using platform::ServerState;
    // Before the first start, m_serverStart is 0 too: no Restart waits then.
    const bool restartPending = m_restartAfterEndOf != 0 && m_restartAfterEndOf == m_serverStart;
    if (m_serverState == ServerState::Starting || m_serverState == ServerState::Stopping || restartPending) {
        trace("startServer: a start or a stop is under way");
        return;
    }
    if (auto process = myproc(); process && process->isRunning()) {
        trace("startServer: the server is already running");
        return;
    }
    launchPimlo(sender);
}

void ViewController::stopServer(platform::Object*)
{
    std::shared_ptr<platform::Task> process;
    {
        // NB: under the lock, so that the worker either sees the request once it has launched
        // (or after its pause), or has a running server here to end.
        std::lock_guard lock(m_serverLock);
        process = myproc();
        if (process && process->isRunning()) {
            m_endAskedFor = process;
        } else if (m_startPending) {
            process.reset();
            m_stopBeforeLaunch = true;
        } else {
            trace("stopServer: no server is running");
            return;
        }
    }
    trace("stopServer: ending the server");
    setServerState(platform::ServerState::Stopping);
    showServerStatus("Server stopping…");
    if (process)
        endServer(process);
}

void ViewController::restartServer(platform::Object* sender)
{
    using platform::ServerState;
    switch (m_serverState) {
    case ServerState::Starting:
        trace("restartServer: a start is already under way");
        return;
    case ServerState::Stopping:
        m_restartAfterEndOf = m_serverStart;
        trace("restartServer: the server starts again once it has ended");
        return;
    case ServerState::Running:
        trace("restartServer: ending the server, then starting it again");
        m_restartAfterEndOf = m_serverStart;
        stopServer(sender);
        return;
    case ServerState::NotRunning:
    case ServerState::Ended:
    case ServerState::Failed:
        trace("restartServer: no server is running, starting one");
        runNode();
        return;
    }
}

void ViewController::copyAddress(platform::Object*)
{
    if (m_serverState != platform::ServerState::Running) {
        trace("copyAddress: no server is running");
        return;
    }
    auto& pasteboard = platform::Pasteboard::generalPasteboard();
    pasteboard.declareTypes({ platform::PasteboardTypeString });
    if (pasteboard.setStringForType(m_serverAddress, platform::PasteboardTypeString))
        showRunningStatus("address copied");
}

void ViewController::openServerAddress(platform::Object*)
{
    if (m_serverState != platform::ServerState::Running) {
        trace("openServerAddress: no server is running");
        return;
    }
    trace("openServerAddress: opening [" + m_serverAddress + "]");
    if (auto url = platform::URL::URLWithString(m_serverAddress))
        platform::Workspace::sharedWorkspace().openURL(*url);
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
    { "copyAddressItem", "MenuItem", [](ViewController& c, const auto& o) { c.copyAddressItem = as<platform::MenuItem>(o); } },
    { "openServerAddressItem", "MenuItem", [](ViewController& c, const auto& o) { c.openServerAddressItem = as<platform::MenuItem>(o); } },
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
    { "SetPathToPIMLO", &ViewController::SetPathToPIMLO },
    { "setport", &ViewController::setport },
    // The Quit menu item's outlet and action share its name.
    { "quitClicked", &ViewController::quitClickedWithSender },
    { "startServer", &ViewController::startServer },
    { "stopServer", &ViewController::stopServer },
    { "restartServer", &ViewController::restartServer, platform::ActionRole::RestartServer },
    { "copyAddress", &ViewController::copyAddress, platform::ActionRole::CopyServerAddress },
    { "openServerAddress", &ViewController::openServerAddress, platform::ActionRole::OpenServerAddress },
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
