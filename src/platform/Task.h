#pragma once

#include "platform/Error.h"
#include "platform/Object.h"
#include "platform/Pipe.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace process {
class ExitWatch;
}

enum class TaskTerminationReason { NotEnded, Exit, UncaughtSignal };

// The short name of a signal ("SIGTERM"), or its number when it has none.
std::string signalName(int signal);

// A child process, started without a shell from an executable path and separate arguments,
// in a session and process group of its own. Standard input, environment and current directory
// are the launcher's; standard output and standard error too unless a pipe is given for them.
// Dropping a handle does not stop its process. Every method is safe from any thread.
class Task : public Object, public std::enable_shared_from_this<Task> {
public:
    static std::shared_ptr<Task> create();
    ~Task() override;

    void setLaunchPath(std::string path);
    void setArguments(std::vector<std::string> arguments);
    // The pipe whose write end becomes the child's standard output. The launcher's copy of
    // that write end is closed once the child has started, so the end of the stream comes
    // when the child (and whatever it started) lets go of it.
    void setStandardOutput(std::shared_ptr<Pipe> pipe);
    // The same for the child's standard error.
    void setStandardError(std::shared_ptr<Pipe> pipe);

    // Starts the child. Reports at once, as an error, a child that could not be started (an
    // executable that is missing, not executable, or not a program); no child is left then.
    std::optional<Error> launch();

    // 0 before the launch.
    int processIdentifier() const;
    // True from the launch until the child has ended.
    bool isRunning() const;
    // Sends the termination signal to the child's process group (the child and whatever it
    // started), then SIGCONT so that a stopped process can act on it. Harmless before the
    // launch and after the end. It can never reach a process that merely reused the id.
    void terminate();
    // Sends SIGKILL to the child's process group, for a group that did not end on the
    // termination signal in time. Harmless before the launch and after the end; like
    // terminate it can never reach a process that merely reused the id.
    void kill();
    // Blocks until the child has ended while serving the calling thread's run loop, so
    // reports armed on this thread (output of the child) are handled during the wait. Once the
    // child has ended, what is still readable right away is served too, for a bounded time,
    // before it returns: output written just before the end is not lost.
    void waitUntilExit();

    TaskTerminationReason terminationReason() const;
    // The exit code, or the number of the signal that ended the child.
    int terminationStatus() const;

    // How long a server's group has to end on the termination signal before SIGKILL, when
    // the launcher ends.
    static constexpr std::chrono::milliseconds kTerminationGracePeriod { 3000 };

    // Asks every child launched by this process that still runs to terminate. Any thread.
    static void terminateAllRunningTasks();
    // For the launcher's end: every process group a child was started in that is not empty
    // yet — also where the handle is gone and only what the child started is left — gets the
    // termination signal; whatever of them still runs after the grace period gets SIGKILL.
    // Returns once all are gone, and never later than the grace period (plus the moment
    // SIGKILL takes). Any thread.
    // The same happens when the launcher ends without calling this (killed, crashed): a
    // watcher process ends the groups then, with kTerminationGracePeriod.
    static void endAllTasks(std::chrono::milliseconds gracePeriod);

    // Whether this build's process backend has a parent-death signal at all.
    static bool hasParentDeathSignal();

private:
    Task() = default;
    // The launch, the child telling the watcher on watchFd about its group (-1: no watcher).
    std::optional<Error> launchAnnouncingTo(int watchFd);
    // Collects the child's exit if it has ended; under m_mutex.
    bool reapLocked(bool wait);

    mutable std::mutex m_mutex;
    std::string m_launchPath;
    std::vector<std::string> m_arguments;
    std::shared_ptr<Pipe> m_standardOutput;
    std::shared_ptr<Pipe> m_standardError;
    int m_pid = 0;
    std::unique_ptr<process::ExitWatch> m_exitWatch;
    bool m_launched = false;
    bool m_ended = false;
    TaskTerminationReason m_reason = TaskTerminationReason::NotEnded;
    int m_status = 0;
};

} // namespace platform
