#pragma once

#include "ErrorLineReader.h"
#include "OutputCapture.h"
#include "PendingText.h"
#include "ServerRun.h"
#include "platform/Controls.h"
#include "platform/Error.h"
#include "platform/Pipe.h"
#include "platform/RunLog.h"
#include "platform/ServerStatus.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"
#include "platform/UserNotificationCenter.h"
#include "platform/ViewController.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The controller of the launcher window and the owner of all launcher state.
class ViewController final : public platform::ViewController,
                             public platform::WindowDelegate,
                             public std::enable_shared_from_this<ViewController> {
public:
    ViewController();

    // Fields, in the documented order. The outlets are connected by the window layout.
    std::string myPathToPimlo;
    std::string myPathToNode;
    std::atomic<std::int64_t> myPort = 0; // written on the main thread, read by the launch worker too
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<platform::Pipe> outputPipe;
    // The server process, shared by the main thread and the launch worker. Any thread.
    std::shared_ptr<platform::Task> myproc() const;
    void setMyproc(std::shared_ptr<platform::Task> process);
    bool isRunning = false;
    std::weak_ptr<platform::MenuItem> quitClicked;
    std::weak_ptr<platform::TextField> myportval;
    std::weak_ptr<platform::PathControl> mypathpimlo;
    std::weak_ptr<platform::PathCell> mypath;
    std::shared_ptr<platform::TextView> outputText;
    // The server's standard error, in a pane of its own beside the output view.
    std::shared_ptr<platform::TextPane> errorsText;
    std::shared_ptr<platform::Pipe> errorPipe;
    // The server's state at the foot of the window; says nothing in the output or the trace.
    std::weak_ptr<platform::StatusLine> statusLine;
    // The server's state for every view that follows it (the status line, the tray icon).
    std::weak_ptr<platform::ServerStatus> serverStatus;
    // The Server menu's items, each named for the action it sends.
    std::weak_ptr<platform::MenuItem> startServerItem;
    std::weak_ptr<platform::MenuItem> stopServerItem;
    std::weak_ptr<platform::MenuItem> restartServerItem;
    std::weak_ptr<platform::MenuItem> restartWhenItFailsItem;
    std::weak_ptr<platform::MenuItem> copyAddressItem;
    std::weak_ptr<platform::MenuItem> openServerAddressItem;
    // Server > Use Port N, there after a server failed on a port another process holds.
    std::weak_ptr<platform::MenuItem> useFreePortItem;

    // The pause before each server start, in seconds. Tests shorten it.
    double launchDelaySeconds = 2.0;
    // The wait before the first restart of a server that failed, doubled for each restart in a
    // row up to the longest. Tests shorten them.
    double restartFirstWaitSeconds = 1.0;
    double restartLongestWaitSeconds = 30.0;
    // How long a server that Stop or Restart ends has for the termination signal before its
    // group gets SIGKILL. Tests shorten it.
    std::chrono::milliseconds stopGracePeriod = platform::Task::kTerminationGracePeriod;
    // Where findPathToACommand looks, in order. Tests point it elsewhere.
    std::vector<std::string> nodeSearchFolders = { "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/" };
    // The folder of every run's log; empty: platform::RunLog::defaultFolder() at each start.
    // Tests point it elsewhere.
    std::string logFolder;

    // Start-up and showing.
    void viewDidLoad() override;
    void viewDidAppear() override;

    // Server launch.
    void runNode();
    std::string findPathToACommand(std::string_view starg);

    // Server output capture: a pipe for the server's standard output, read from now on by the
    // returned capture on the calling thread (the launch worker).
    // Its bytes go into the run's log too, when there is one.
    std::shared_ptr<OutputCapture> captureStandardOutputAndRouteToTextView(const std::shared_ptr<platform::Task>& process,
        const std::shared_ptr<platform::RunLog>& log = nullptr);
    // Opened by a launch worker once its server runs and the run's beginning is on its way to
    // the views (beginRunInViews). Any thread.
    class RunBegins {
    public:
        void open();
        // Waits until it is open, for at most `timeout`.
        void waitUntilOpen(std::chrono::milliseconds timeout);

    private:
        std::mutex m_lock;
        std::condition_variable m_opened;
        bool m_open = false;
    };
    // Server error capture: a pipe for the server's standard error, read from now on by the
    // returned capture on a thread of its own; every byte goes on to the launcher's own
    // standard error as it comes, and its text to the errors pane. With `runBegins`, no text
    // goes to the pane before it opens, so the pane's line for the run comes first.
    std::shared_ptr<OutputCapture> captureStandardErrorAndRouteToErrorsView(const std::shared_ptr<platform::Task>& process,
        const std::shared_ptr<platform::RunLog>& log = nullptr, std::shared_ptr<RunBegins> runBegins = nullptr);
    // The last line with more than blanks that the server of the current or last start wrote to
    // standard error (the line it is writing included), as a terminal shows it: without its
    // line end, escape sequences and other control characters; "" when none. Any thread.
    std::string lastErrorLine() const;

    // Actions of the window and the menu.
    void launchPimlo(platform::Object* sender);
    void copyToClipboard(platform::Object* sender);
    void SetPathToPIMLO(platform::Object* sender);
    void setport(platform::Object* sender);
    void quitClickedWithSender(platform::Object* sender);
    // File > Open Log Folder: the folder of the runs' logs, made if it is not there, in the
    // desktop's file manager.
    void openLogFolder(platform::Object* sender);
    // Empties the view in front, the errors' pane or the output view, so that Copy Output and
    // the pane's count go on from nothing; what arrives after it follows as ever.
    void clearOutput(platform::Object* sender);

    // The Server menu; a tray menu sends the same actions by name, whatever the items show.
    void startServer(platform::Object* sender);
    void stopServer(platform::Object* sender);
    void restartServer(platform::Object* sender);
    void copyAddress(platform::Object* sender);
    void openServerAddress(platform::Object* sender);
    // Server > Restart When It Fails: the setting turned over.
    void restartWhenItFails(platform::Object* sender);
    // The port offered after a failure on a taken one: set as the port field and Set Port set
    // it (setport), then the server started as Start starts it.
    void useFreePort(platform::Object* sender);

    // Window delegate.
    bool windowShouldClose(platform::Window& sender) override;
    void windowWillClose(const platform::Notification& notification) override;

    std::vector<platform::OutletDescription> outletDescriptions() const override;
    std::vector<std::string_view> actionNames() const override;
    std::string_view actionNameForRole(platform::ActionRole role) const override;
    bool setOutlet(std::string_view name, std::shared_ptr<platform::Object> control) override;
    bool performAction(std::string_view name, platform::Object* sender) override;

private:
    // After the pause of that start, on the main thread: its launch worker, on a thread of its
    // own, and what a start that can have none tells (status, trace, alert).
    void startLaunchWorker(std::uint64_t start);
    void launchWorkerDidNotStart(std::uint64_t start, const platform::Error& error);
    void launchNodeAsProcess();
    // The chunk handler, on the launch worker: the quit steps when the quit line ends in this
    // chunk, then the append step queued on the main queue. The chunk's text comes with the
    // line feed that goes before it.
    void handleChunk(std::string lineFedText, bool completesQuitLine);
    void runQuitSteps(std::string_view chunkText);
    // Hands text to the append step, from the launch worker; text queued while a step is
    // pending joins it.
    void queueForOutputView(std::string text);
    // The append step, on the main thread: the text at the end of the view, with what was read
    // ahead of each piece (if anything), then scrolled to.
    void appendToOutputView(const std::vector<std::string>& pieces, const std::vector<std::unique_ptr<platform::PreparedText>>& prepared);
    // Shows the server's state on the main thread, from any thread. On a launch worker the text
    // is its start's: a late one of an earlier start never covers what a newer start shows.
    void showServerStatus(std::string text);
    void showStatusOfStart(std::uint64_t start, std::string text);
    // Hands error text to the errors pane, from the error capture's thread; text queued while
    // a step is pending joins it.
    void queueForErrorsView(std::string text);
    // On the main thread: the text at the end of the pane, its count of lines in its title;
    // the pane shows from the first error on.
    void appendToErrorsView(const std::vector<std::string>& pieces, const std::vector<std::unique_ptr<platform::PreparedText>>& prepared);
    // Queues the step that takes the errors' text to the pane; while standard output floods,
    // it waits for a frame's time (16 ms) since the last one.
    void queueErrorsStep();
    void takeErrorsStep();
    // The pane's title tells its count of lines: at once, or, within a frame's time (16 ms)
    // of the last one, the count as it is then (each title lays the tab bar out and paints it
    // and the pane's frame again: in a flood, at every append step). Main thread only.
    void showErrorCountSoon();
    void showErrorCount();
    // At the end of a server that failed: the errors pane comes to the front if it wrote any.
    void bringErrorsToFrontIfAny();
    // From the launch worker once its server runs, before it reads any of the server's output:
    // the output view's divider for the run, and the line the errors pane's text of the run
    // begins with ("[Server started 2026-12-31 18:03:07.123, process 4242]"), whose count of
    // lines begins again; then `runBegins` opens.
    void beginRunInViews(int processIdentifier, RunBegins& runBegins);

    // The server's state, for its followers (the status line, the tray) and the Server menu.
    // Main thread only.
    void prepareServerState();
    void setServerState(platform::ServerState state);
    // Numbers the start that runNode hands to a launch worker, on the main thread.
    std::uint64_t beginServerStart();
    // After the pause of that start: whether Stop came during it; if so, no server starts.
    bool startStoppedDuringPause(std::uint64_t start);
    // On the launch worker: its server runs, on that port; its server has ended; the worker is
    // done (a Restart waits for that).
    // Why a server that failed may have: another process holds its port.
    struct TakenPort {
        std::string explanation; // "port 8000 is in use by python3 (process 4242)"; "": not taken
        std::int64_t freePort = 0; // the first port above it that nothing listens on; 0: none
    };
    // `taken`: who held the port as the server was launched, if anyone did.
    void serverDidLaunch(const std::shared_ptr<platform::Task>& process, const std::string& port, const TakenPort& taken);
    // `endText` is what the status line said of the end, `ran` how long the server ran.
    void serverDidEnd(const std::shared_ptr<platform::Task>& process, std::chrono::steady_clock::duration ran, std::string endText,
                      const TakenPort& taken);
    // The launcher's notification of its server: the last one's replacement on the desktop, with
    // Restart and Show Window.
    platform::UserNotification serverNotification(std::string title, std::string text) const;
    // On the launch worker.
    static TakenPort explainTakenPort(std::int64_t port);
    // Shows the free port as Server > Use Port N (and its button), or nothing for 0. Main
    // thread only.
    void offerFreePort(std::int64_t port);
    void launchWorkerDidFinish(std::uint64_t start);
    // Runs the closure on the main thread if the start it belongs to is still the current one.
    void onMainThreadForStart(std::uint64_t start, std::function<void(ViewController&)> step);
    // SIGTERM to the server's group, SIGKILL after stopGracePeriod. Any thread.
    void endServer(const std::shared_ptr<platform::Task>& process);
    // Restart when it fails, on the main thread: the status line counts the wait down a second at
    // a time, then the server starts again through runNode.
    // `begins`: the wait begins, and Stop is enabled for it.
    void countDownToRestart(std::chrono::steady_clock::duration remaining, bool begins = false);
    // The running server's status text, with what the user should know about it.
    void showRunningStatus(std::string_view addition = {});

    // The log of the run about to start, on the launch worker: its folder and limit as they are
    // now; nothing where the system has no thread for it.
    std::shared_ptr<platform::RunLog> openRunLog(const std::string& nodePath, const std::vector<std::string>& arguments);
    // What went wrong with that start's log, once: on the launcher's standard error, and in the
    // status line while its server runs. Any thread.
    void warnOfRunLog(std::uint64_t start, std::string warning);
    std::string logFolderPath() const;

    // The starts, the state, Stop and Restart.
    ServerRun m_run;
    std::atomic<bool> m_launcherEnding = false;
    // What the status line said of the current start's server's end. Main thread only.
    std::string m_endText;
    std::int64_t m_freePort = 0; // what Use Port N offers; 0: nothing. Main thread only.

    mutable std::mutex m_myprocLock;
    std::shared_ptr<platform::Task> m_myproc;
    // Output the worker has handed over and the main thread has not yet appended; while 4 MB
    // of it waits, the worker waits (up to 100 ms at a time) before it adds more. Its pieces
    // are read ahead while they wait, so a step of 4 MB costs the main thread a few ms, and a
    // megabyte held a plain flood to the steps' cadence (1 GB: 1.3-1.5x the time).
    PendingText m_pendingOutput { 4 * 1024 * 1024, std::chrono::milliseconds(100) };
    // Error text the capture has handed over and the main thread has not yet appended; held
    // back as the output is, so that a flood of errors takes the main thread no longer a step.
    PendingText m_pendingErrors { 1024 * 1024, std::chrono::milliseconds(100) };
    // What the errors pane's title counts, on the main thread: the lines ended and whether one
    // is being written.
    std::uint64_t m_errorLineCount = 0;
    bool m_errorLineStarted = false;
    // The current run's line, whether the pane has shown it, and whether the pane's text ends
    // within a line. Main thread only.
    std::string m_errorsRunLine;
    bool m_errorsRunLineShown = false;
    bool m_errorsEndWithinLine = false;
    // When a title last told the count (none since the pane was emptied: the next one shows at
    // once), and whether a later one is queued.
    std::chrono::steady_clock::time_point m_errorCountShownAt {};
    // When the output's and the errors' last append steps ran; main thread only.
    std::chrono::steady_clock::time_point m_outputStepAt {};
    std::chrono::steady_clock::time_point m_errorsStepAt {};
    bool m_errorCountQueued = false;
    // The last error line of the current or last start's server, and whether it wrote any.
    ErrorLineReader m_errorLines;
    // What the current start's log could not do; main thread only.
    std::uint64_t m_logWarningStart = 0;
    std::string m_logWarning;
};
