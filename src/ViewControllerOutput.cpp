// The controller's side of the server's two streams: the captures that read them, the hand-over
// of their text to the main thread, the views it ends in, and the quit line's steps.

#include "ViewController.h"

#include "AppDelegate.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/DispatchWorkItem.h"
#include "platform/FileHandle.h"
#include "platform/LocalTime.h"
#include "platform/Trace.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

using platform::trace;

namespace {

constexpr std::string_view kQuitLine = "**PIMLO QUIT BY USER**";
// A frame's time: a count that changes faster than this is not read anyway.
constexpr std::chrono::milliseconds kErrorCountInterval { 16 };

std::shared_ptr<AppDelegate> appDelegate()
{
    return std::dynamic_pointer_cast<AppDelegate>(platform::Application::sharedApplication().delegate());
}

} // namespace

std::shared_ptr<OutputCapture> ViewController::captureStandardOutputAndRouteToTextView(const std::shared_ptr<platform::Task>& process,
    const std::shared_ptr<platform::RunLog>& log)
{
    outputPipe = platform::Pipe::create();
    process->setStandardOutput(outputPipe);

    auto capture = std::make_shared<OutputCapture>(kQuitLine);
    // What the view reads of a flood's pieces alone is read while they wait for the main thread.
    m_pendingOutput.prepareWith(outputText ? outputText->makePreparer() : nullptr);
    std::function<void(std::string_view)> toLog;
    std::function<std::size_t(int, std::size_t)> teeToLog;
    if (log) {
        toLog = [log](std::string_view bytes) { log->appendOutput(bytes); };
        teeToLog = [log](int readEnd, std::size_t limit) { return log->teeOutput(readEnd, limit); };
    }
    capture->start(outputPipe->fileHandleForReading(), {
        // The bytes as the server wrote them, before decoding and without the view's line feeds:
        // taken from the pipe where the system can, without a copy, else copied.
        .bytes = std::move(toLog),
        .takeBytes = std::move(teeToLog),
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
        // Read into the memory of text the view has taken.
        .spareBuffer = [self = shared_from_this()] { return self->m_pendingOutput.spare(); },
    });
    return capture;
}

std::shared_ptr<OutputCapture> ViewController::captureStandardErrorAndRouteToErrorsView(const std::shared_ptr<platform::Task>& process,
    const std::shared_ptr<platform::RunLog>& log, std::shared_ptr<RunBegins> runBegins)
{
    errorPipe = platform::Pipe::create();
    process->setStandardError(errorPipe);
    // The last line told is this server's from here on; the pane's text and its count of
    // lines go on from the last server's.
    m_errorLines.restart();

    // No quit line here: only standard output speaks for the server.
    auto capture = std::make_shared<OutputCapture>();
    // As the output's: a flood of errors is read ahead while it waits, so that while standard
    // output floods too the pane's step a frame takes the main thread from it as little as can be.
    m_pendingErrors.prepareWith(errorsText ? errorsText->makePreparer() : nullptr);
    capture->startOnOwnThread(errorPipe->fileHandleForReading(), {
        // Whatever read the launcher's standard error before still gets every byte, as it comes.
        // So does the run's log, also after the server's end while a child of it still writes.
        .bytes = [log](std::string_view bytes) {
            platform::FileHandle::fileHandleWithStandardError()->writeData(bytes);
            if (log)
                log->appendErrors(bytes);
        },
        .chunk = [self = shared_from_this(), runBegins](std::string chunkText, bool) {
            if (chunkText.empty())
                return;
            // NB: the server writes nothing before it runs, and the worker opens this as soon
            // as it does: a moment at most, and only before the run's first text.
            if (runBegins)
                runBegins->waitUntilOpen(std::chrono::seconds(1));
            self->queueForErrorsView(std::move(chunkText));
        },
        .end = [self = shared_from_this(), runBegins](std::string rest) {
            if (!rest.empty()) {
                if (runBegins)
                    runBegins->waitUntilOpen(std::chrono::seconds(1));
                self->queueForErrorsView(std::move(rest));
            }
            // The last text and count show before the end of the server is told.
            platform::DispatchQueue::main().async([self] {
                if (self->m_pendingErrors.isStepQueued())
                    self->takeErrorsStep();
                if (self->m_errorCountQueued)
                    self->showErrorCount();
            });
        },
        .beforeEachChunk = {},
        // Read into the memory of text the pane has taken.
        .spareBuffer = [self = shared_from_this()] { return self->m_pendingErrors.spare(); },
    });
    return capture;
}

std::string ViewController::lastErrorLine() const
{
    return m_errorLines.lastLine();
}

void ViewController::queueForErrorsView(std::string text)
{
    m_errorLines.read(text);
    if (m_pendingErrors.add(std::move(text)))
        queueErrorsStep();
}

void ViewController::queueErrorsStep()
{
    platform::DispatchQueue::main().async([self = shared_from_this()] {
        // Standard output first: while it floods, errors are taken once a frame, so that a
        // flood of them takes the main thread, and the machine, from the output a step a frame
        // (their capture waits meanwhile, and their writer with it); the pane keeps up again
        // once the output pauses.
        const auto now = std::chrono::steady_clock::now();
        const auto sinceErrors = now - self->m_errorsStepAt;
        if (now - self->m_outputStepAt < kErrorCountInterval && sinceErrors < kErrorCountInterval) {
            auto item = std::make_shared<platform::DispatchWorkItem>([weak = self->weak_from_this()] {
                if (auto later = weak.lock())
                    later->takeErrorsStep();
            });
            if (!platform::DispatchQueue::main().asyncAfter(kErrorCountInterval - sinceErrors, item))
                return;
        }
        self->takeErrorsStep();
    });
}

void ViewController::takeErrorsStep()
{
    std::vector<std::unique_ptr<platform::PreparedText>> prepared;
    std::vector<std::string> pieces = m_pendingErrors.takePieces(prepared);
    // A step taken early (at the capture's end) leaves nothing for the one that was waiting.
    if (pieces.empty())
        return;
    m_errorsStepAt = std::chrono::steady_clock::now();
    appendToErrorsView(pieces, prepared);
    m_pendingErrors.giveBack(std::move(pieces));
}

void ViewController::appendToErrorsView(const std::vector<std::string>& pieces, const std::vector<std::unique_ptr<platform::PreparedText>>& prepared)
{
    for (const std::string& text : pieces) {
        // A line being written counts as one.
        m_errorLineCount += ErrorLineReader::lineFeedCount(text);
        const std::size_t lastLineFeed = text.rfind('\n');
        m_errorLineStarted = lastLineFeed == std::string::npos ? m_errorLineStarted || !text.empty() : lastLineFeed + 1 < text.size();
    }
    if (!errorsText)
        return;
    if (!m_errorsRunLineShown && !m_errorsRunLine.empty()) {
        errorsText->appendString((m_errorsEndWithinLine ? "\n" : "") + m_errorsRunLine + "\n");
        m_errorsRunLineShown = true;
    }
    // Piece by piece, as the output view's text.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].empty())
            m_errorsEndWithinLine = pieces[i].back() != '\n';
        errorsText->appendPrepared(pieces[i], i < prepared.size() ? prepared[i].get() : nullptr);
    }
    errorsText->scrollRangeToVisible({ errorsText->length(), 0 });
    showErrorCountSoon();
    if (!errorsText->isPaneShown())
        errorsText->showPane();
}

void ViewController::RunBegins::open()
{
    {
        std::lock_guard lock(m_lock);
        m_open = true;
    }
    m_opened.notify_all();
}

void ViewController::RunBegins::waitUntilOpen(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    m_opened.wait_for(lock, timeout, [this] { return m_open; });
}

void ViewController::beginRunInViews(int processIdentifier, RunBegins& runBegins)
{
    const std::string label = "Server started " + platform::localDateAndTime(std::chrono::system_clock::now()) + ", process "
        + std::to_string(processIdentifier);
    // NB: queued before the worker reads the server's output, so the divider goes before the
    // run's first text; and before the error capture hands any over (runBegins).
    platform::DispatchQueue::main().async([self = shared_from_this(), label] {
        if (self->outputText)
            self->outputText->addDivider(label);
        self->m_errorsRunLine = "[" + label + "]";
        self->m_errorsRunLineShown = false;
        // The pane's count is the run's.
        self->m_errorLineCount = 0;
        self->m_errorLineStarted = false;
        if (self->errorsText && self->errorsText->isPaneShown()) {
            self->showErrorCount();
            // The run's first count is news: told at once.
            self->m_errorCountShownAt = {};
        }
    });
    runBegins.open();
}

void ViewController::showErrorCountSoon()
{
    if (m_errorCountQueued)
        return;
    const auto since = std::chrono::steady_clock::now() - m_errorCountShownAt;
    if (since >= kErrorCountInterval) {
        showErrorCount();
        return;
    }
    m_errorCountQueued = true;
    auto item = std::make_shared<platform::DispatchWorkItem>([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->m_errorCountQueued)
            self->showErrorCount();
    });
    if (platform::DispatchQueue::main().asyncAfter(kErrorCountInterval - since, item))
        showErrorCount();
}

void ViewController::showErrorCount()
{
    m_errorCountQueued = false;
    m_errorCountShownAt = std::chrono::steady_clock::now();
    if (errorsText)
        errorsText->setTitle("Errors (" + std::to_string(m_errorLineCount + (m_errorLineStarted ? 1 : 0)) + ")");
}

void ViewController::bringErrorsToFrontIfAny()
{
    if (!m_errorLines.hasRead())
        return;
    // After the appends queued before it, so the pane shows the whole text when it comes up.
    platform::DispatchQueue::main().async([self = shared_from_this()] {
        if (self->errorsText)
            self->errorsText->bringToFront();
    });
}

void ViewController::queueForOutputView(std::string text)
{
    // While an append step is queued, later text joins it: a server that writes a byte at a time
    // must not flood the main queue with a closure per byte.
    if (m_pendingOutput.add(std::move(text))) {
        platform::DispatchQueue::main().async([self = shared_from_this()] {
            self->m_outputStepAt = std::chrono::steady_clock::now();
            std::vector<std::unique_ptr<platform::PreparedText>> prepared;
            std::vector<std::string> pieces = self->m_pendingOutput.takePieces(prepared);
            self->appendToOutputView(pieces, prepared);
            self->m_pendingOutput.giveBack(std::move(pieces));
        });
    }
}

void ViewController::runQuitSteps(std::string_view chunkText)
{
    trace(chunkText);
    if (auto delegate = appDelegate())
        delegate->setBQuitDirect(true);
    m_run.askToEnd(myproc());
    platform::Application::sharedApplication().terminate(this);
}

void ViewController::showServerStatus(std::string text)
{
    showStatusOfStart(ServerRun::workerStart(), std::move(text));
}

void ViewController::showStatusOfStart(std::uint64_t start, std::string text)
{
    // Start 0: the main thread's own text, which is always the current one's.
    platform::DispatchQueue::main().async([self = shared_from_this(), start, text = std::move(text)] {
        if (start != 0 && !self->m_run.isCurrent(start))
            return;
        if (auto line = self->statusLine.lock())
            line->setStatusText(text);
    });
}

void ViewController::appendToOutputView(const std::vector<std::string>& pieces, const std::vector<std::unique_ptr<platform::PreparedText>>& prepared)
{
    if (!outputText)
        return;
    // Piece by piece: the view's text is the same as from their concatenation, which a flood's
    // megabytes would cost a copy.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        outputText->appendPrepared(pieces[i], prepared[i].get());
    outputText->scrollRangeToVisible({ outputText->length(), 0 });
}

void ViewController::clearOutput(platform::Object*)
{
    if (errorsText && errorsText->isPaneShown() && errorsText->isInFront()) {
        errorsText->setString({});
        m_errorLineCount = 0;
        m_errorLineStarted = false;
        // Only what arrives after the clear: the run's line stays gone.
        m_errorsEndWithinLine = false;
        showErrorCount();
        // What comes next is told at once: a count that starts again is news.
        m_errorCountShownAt = {};
        return;
    }
    // NB: only the view: the quit line is looked for in each chunk as it arrives, never in the
    // view's text, so a clear cannot hide it.
    if (outputText)
        outputText->setString({});
}
