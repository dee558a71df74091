#pragma once

#include "OutputCapture.h"
#include "platform/Controls.h"
#include "platform/Pipe.h"
#include "platform/ServerStatus.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"
#include "platform/ViewController.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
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
    std::weak_ptr<platform::MenuItem> copyAddressItem;
    std::weak_ptr<platform::MenuItem> openServerAddressItem;

    // The pause before each server start, in seconds. Tests shorten it.
    double launchDelaySeconds = 2.0;
    // How long a server that Stop or Restart ends has for the termination signal before its
    // group gets SIGKILL. Tests shorten it.
    std::chrono::milliseconds stopGracePeriod = platform::Task::kTerminationGracePeriod;
    // Where findPathToACommand looks, in order. Tests point it elsewhere.
    std::vector<std::string> nodeSearchFolders = { "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/" };

    // Start-up and showing.
    void viewDidLoad() override;
    void viewDidAppear() override;

    // Server launch.
    void runNode();
    std::string findPathToACommand(std::string_view starg);

    // Server output capture: a pipe for the server's standard output, read from now on by the
    // returned capture on the calling thread (the launch worker).
    std::shared_ptr<OutputCapture> captureStandardOutputAndRouteToTextView(const std::shared_ptr<platform::Task>& process);
    // Server error capture: a pipe for the server's standard error, read from now on by the
    // returned capture on a thread of its own; every byte goes on to the launcher's own
    // standard error as it comes, and its text to the errors pane.
    std::shared_ptr<OutputCapture> captureStandardErrorAndRouteToErrorsView(const std::shared_ptr<platform::Task>& process);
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

    // The Server menu; a tray menu sends the same actions by name, whatever the items show.
    void startServer(platform::Object* sender);
    void stopServer(platform::Object* sender);
    void restartServer(platform::Object* sender);
    void copyAddress(platform::Object* sender);
    void openServerAddress(platform::Object* sender);

    // Window delegate.
    bool windowShouldClose(platform::Window& sender) override;
    void windowWillClose(const platform::Notification& notification) override;

    std::vector<platform::OutletDescription> outletDescriptions() const override;
    std::vector<std::string_view> actionNames() const override;
    std::string_view actionNameForRole(platform::ActionRole role) const override;
    bool setOutlet(std::string_view name, std::shared_ptr<platform::Object> control) override;
    bool performAction(std::string_view name, platform::Object* sender) override;

private:
    void launchNodeAsProcess();
    // The chunk handler, on the launch worker: the quit steps when the quit line ends in this
    // chunk, then the append step queued on the main queue. The chunk's text comes with the
    // line feed that goes before it.
    void handleChunk(std::string lineFedText, bool completesQuitLine);
    void runQuitSteps(std::string_view chunkText);
    // Hands text to the append step, from the launch worker; text queued while a step is
    // pending joins it.
    void queueForOutputView(std::string text);
    // The append step, on the main thread: the text at the end of the view, then scrolled to.
    void appendToOutputView(const std::string& text);
    // Shows the server's state on the main thread, from any thread.
    void showServerStatus(std::string text);
    // Hands error text to the errors pane, from the error capture's thread; text queued while
    // a step is pending joins it.
    void queueForErrorsView(std::string text);
    // Counts the lines of error text and keeps the last one; under m_pendingErrorsLock.
    void noteErrorLines(std::string_view text);
    // On the main thread: the text at the end of the pane, its count of lines in its title;
    // the pane shows from the first error on.
    void appendToErrorsView(const std::string& text, std::uint64_t lineCount);
    // At the end of a server that failed: the errors pane comes to the front if it wrote any.
    void bringErrorsToFrontIfAny();

    // The server's state, for its followers (the status line, the tray) and the Server menu.
    // Main thread only.
    void prepareServerState();
    void setServerState(platform::ServerState state);
    // Numbers the start that runNode hands to a launch worker, on the main thread.
    std::uint64_t beginServerStart();
    // On the launch worker, after the pause: whether Stop came during it; if so, no server
    // starts.
    bool startStoppedDuringPause();
    // On the launch worker: its server runs, on that port; its server has ended; the worker is
    // done (a Restart waits for that).
    void serverDidLaunch(const std::shared_ptr<platform::Task>& process, const std::string& port);
    void serverDidEnd(const std::shared_ptr<platform::Task>& process);
    void launchWorkerDidFinish();
    // Runs the closure on the main thread if the start it belongs to is still the current one.
    void onMainThreadForStart(std::uint64_t start, std::function<void(ViewController&)> step);
    // The user asked this server to end (Stop, Restart, Quit, the window's close, the quit
    // line): its end is no news. Any thread.
    void noteEndAskedFor(const std::shared_ptr<platform::Task>& process);
    // SIGTERM to the server's group, SIGKILL after stopGracePeriod. Any thread.
    void endServer(const std::shared_ptr<platform::Task>& process);
    // The running server's status text, with what the user should know about it.
    void showRunningStatus(std::string_view addition = {});

    // Main thread only.
    platform::ServerState m_serverState = platform::ServerState::NotRunning;
    std::uint64_t m_serverStart = 0; // the latest start runNode made
    std::string m_serverAddress;     // while a server runs
    std::int64_t m_serverPort = 0;   // the port that server was started with
    std::string m_runningText;
    std::uint64_t m_restartAfterEndOf = 0; // the start whose server's end a Restart waits for; 0: none
    std::atomic<bool> m_launcherEnding = false;

    std::mutex m_serverLock;
    // Stop came while a start was in its pause: the worker starts no server.
    bool m_stopBeforeLaunch = false;
    std::weak_ptr<platform::Task> m_endAskedFor;

    mutable std::mutex m_myprocLock;
    std::shared_ptr<platform::Task> m_myproc;
    // Set while a start has been handed to the launch worker and its server is not yet
    // launched, so a second press in that window does not start a second server.
    std::atomic<bool> m_startPending = false;
    // Output the worker has queued and the main thread has not yet appended.
    std::mutex m_pendingOutputLock;
    std::string m_pendingOutput;
    bool m_appendQueued = false;
    // Notified when the main thread has taken the pending output.
    std::condition_variable m_pendingOutputTaken;
    // Error text the capture has queued and the main thread has not yet appended, and what is
    // known of its lines: those ended, the one being written, the last one that was not blank.
    mutable std::mutex m_pendingErrorsLock;
    std::string m_pendingErrors;
    bool m_errorsAppendQueued = false;
    bool m_serverWroteErrors = false;
    std::uint64_t m_errorLineCount = 0;
    std::string m_errorLine; // its first 4 KB at most
    bool m_errorLineCut = false;
    bool m_errorLineStarted = false;
    std::string m_lastErrorLine;
};
