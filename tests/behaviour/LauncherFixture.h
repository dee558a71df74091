#pragma once

#include "AppDelegate.h"
#include "ViewController.h"
#include "platform/scripted/ScriptedUi.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One launcher on the scripted UI, with a resource folder, a settings file and a home folder
// of its own in a temporary folder, and real child processes.
// The label a run begins with in the output and the Errors tab: "Server started TIME, process PID".
struct RunLabel {
    std::string time;
    std::string process;
};
std::optional<RunLabel> parseRunLabel(std::string_view label);

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The stand-in server follows this plan (JSON: see fixtures/servers/plan-server.js).
    void writePlan(const std::string& json);
    // A plan that writes these chunks, each once the test says so (writeChunks), then ends the
    // server.
    static std::string chunksPlan(const std::vector<std::string>& hexChunks, bool exitAtEnd = true);
    // Lets the stand-in server's next "await" step go on.
    void letServerGoOn();
    // Lets a chunksPlan's server write its chunks one at a time, each once the view (or the
    // Errors pane, for the standard error's) has the one before, so that each arrives as a read
    // of its own.
    enum class Stream { Output, Errors };
    bool writeChunks(std::size_t count, Stream stream = Stream::Output);
    // Whether the server still runs and was sent no signal so far: the main queue drained, it
    // answers a ping of the test's (its pong reaches the view) before it ends.
    bool serverAnswers(const std::shared_ptr<platform::Task>& process);

    // Starts the launcher as the interface description does.
    void launch(platform::scripted::LaunchOptions options = {});
    // Ends this launcher run and starts a new one on the same settings file and folders, as a
    // new process would (a fresh store object, a fresh trace).
    void relaunch();
    // Starts a server that runs until it is stopped, and waits until it runs. Further plan steps
    // (JSON objects, comma-separated) follow its first line.
    bool launchWithRunningServer(const std::string& laterSteps = "");
    // Waits until the current start's server runs and its start has been traced in full (the
    // worker traces the process id just after the server has started).
    bool waitForServerRunning(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // The Errors pane's text without the lines that begin each run's errors ("[Server started
    // 2026-12-31 18:03:07.123, process 4242]"), for the tests of the server's own text.
    std::string errorsWithoutRunLines();

    std::vector<std::string> traceLines() const;
    bool traced(const std::string& line) const;
    // Serves the main thread until the line has been traced.
    bool waitForTrace(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The index of the first trace line equal to this one, or -1.
    int traceIndex(const std::string& line) const;
    // Waits until the server of the current start has ended and its output is in the view.
    bool waitForServerEnd(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Serves the main thread until what was queued on the main queue so far has run.
    bool drainMainQueue();

    // What the stand-in server reported of its command line ("arg", "cwd", "pid" lines).
    std::vector<std::string> reportedArguments() const;
    std::string reportedValue(const std::string& key) const;

    std::shared_ptr<ViewController> controller() const { return std::dynamic_pointer_cast<ViewController>(m_app->controller()); }
    std::shared_ptr<AppDelegate> appDelegate() const { return std::dynamic_pointer_cast<AppDelegate>(m_app->delegate()); }
    platform::scripted::ScriptedApp& app() { return *m_app; }

    std::string m_root;          // the temporary folder of this test
    std::string m_resources;     // the launcher's resource folder
    std::string m_pimloResources; // .../pimlo/pimlo-resources
    std::string m_settingsFile;
    std::string m_home;
    std::string m_reportFile;
    std::string m_controlFile; // the stand-in server's FIFO, beside its plan
    std::shared_ptr<platform::UserDefaults> m_defaults;
    std::vector<std::string> m_nodeSearchFolders; // empty: the launcher's own
    // The pause before each start: short, but for the tests of the pause itself, which set
    // the launcher's own (2.0 s) before launch().
    double m_launchDelaySeconds = kShortLaunchDelaySeconds;
    static constexpr double kShortLaunchDelaySeconds = 0.001;
    static constexpr double kRealLaunchDelaySeconds = 2.0;
    // How long a stopped server's group has before SIGKILL: short, so that a server that
    // ignores the request costs little.
    std::chrono::milliseconds m_stopGracePeriod { 250 };

private:
    std::unique_ptr<platform::scripted::ScriptedApp> m_app;
    std::string m_savedCwd;
    std::string m_savedHome;
    mutable std::mutex m_traceMutex;
    std::vector<std::string> m_trace;
    int m_control = -1; // held open for writing and reading, so the server never sees its end
    int m_pings = 0;
};

std::string hex(std::string_view bytes);

// The launcher's own standard error (fd 2) goes to a file of the test's while this lives.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const std::string& path);
    ~CapturedStandardError() { restore(); }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    void restore();
    std::string bytes() const;

private:
    std::string m_path;
    int m_saved;
};
