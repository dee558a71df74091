// Child processes on POSIX: fork and exec, a session and process group of their own, the exec's
// error sent back over a close-on-exec pipe. What goes beyond POSIX (the child's end as a
// descriptor, a parent-death signal) comes from the backend (ProcessBackend.h).

#include "platform/Task.h"

#include "platform/RunLoop.h"
#include "platform/core/GroupWatchdog.h"
#include "platform/core/ProcessBackend.h"
#include "platform/core/SystemCalls.h"
#include "platform/testing/TestHooks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// How long output still readable after the child's end is served. A grandchild that keeps the
// pipe open and keeps writing must not hold the launch worker for ever.
constexpr auto kDrainTimeLimit = std::chrono::seconds(2);

std::atomic<bool> g_parentDeathSignal { true };

std::mutex g_tasksMutex;
std::vector<std::weak_ptr<Task>>& allTasks()
{
    static auto& tasks = *new std::vector<std::weak_ptr<Task>>;
    return tasks;
}

// Every task of this process whose handle still exists.
std::vector<std::shared_ptr<Task>> liveTasks()
{
    std::lock_guard lock(g_tasksMutex);
    std::vector<std::shared_ptr<Task>> tasks;
    for (auto& weak : allTasks()) {
        if (auto task = weak.lock())
            tasks.push_back(std::move(task));
    }
    return tasks;
}


// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const char* path, char* const* argv, int stdoutFd, int stderrFd, int errorFd, int watchFd, pid_t parent,
    bool parentDeathSignal)
{
    // A fresh start whatever the launcher inherited (nohup, an IDE): default dispositions and
    // no blocked signal.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &defaultAction, nullptr);
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    // A session of its own, and so a group of its own: a termination request reaches whatever
    // the server starts, and a terminal the launcher was started from is not the server's
    // controlling terminal, so reading or writing it never stops the server (SIGTTIN,
    // SIGTTOU). As a session leader the server cannot leave its group either.
    ::setsid();
    // Before anything else runs in the group: the group is ended with the launcher, however
    // the launcher ends.
    GroupWatchdog::announceFromChild(watchFd, ::getpid());

    // Ends the server when the thread that started it goes away, the launcher killed outright
    // included. NB: it follows the creating thread, which is the launch worker: that thread
    // lives until the server has ended.
    if (parentDeathSignal && !process::armParentDeathSignal(parent))
        ::_exit(127); // the launcher died before the signal was armed

    // A descriptor given for one stream may already sit where another one goes (a launcher
    // started with its standard output closed gets a pipe at 1): each is moved above 2 first.
    int given[] = { stdoutFd, stderrFd };
    for (int& fd : given) {
        if (fd >= 0 && fd <= STDERR_FILENO && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) {
            int error = errno;
            sys::writeAll(errorFd, &error, sizeof error);
            ::_exit(127);
        }
    }
    const int targets[] = { STDOUT_FILENO, STDERR_FILENO };
    for (int i = 0; i < 2; ++i) {
        if (given[i] < 0)
            continue;
        if (::dup2(given[i], targets[i]) < 0) {
            int error = errno;
            sys::writeAll(errorFd, &error, sizeof error);
            ::_exit(127);
        }
        // Blocking writes for the child, whatever the pipe was set to.
        int flags = ::fcntl(targets[i], F_GETFL);
        if (flags >= 0)
            ::fcntl(targets[i], F_SETFL, flags & ~O_NONBLOCK);
    }
    // Nothing but 0, 1 and 2 may survive the exec, even descriptors others opened without
    // close-on-exec (the window system's, a library's).
    sys::forEachDescriptorFrom(3, sys::DescriptorAction::MarkCloseOnExec);
    // The user's environment, not what the launcher set for itself alone (its session bus).
    sys::restoreEnvironmentForChild();

    ::execv(path, argv);
    int error = errno;
    sys::writeAll(errorFd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

std::shared_ptr<Task> Task::create()
{
    std::shared_ptr<Task> task(new Task());
    std::lock_guard lock(g_tasksMutex);
    auto& tasks = allTasks();
    std::erase_if(tasks, [](const std::weak_ptr<Task>& t) { return t.expired(); });
    tasks.push_back(task);
    return task;
}

Task::~Task()
{
    std::lock_guard lock(m_mutex);
    // Dropping the handle leaves the child running; collect it if it has already ended.
    if (m_launched && !m_ended)
        reapLocked(false);
}

void Task::setLaunchPath(std::string path)
{
    std::lock_guard lock(m_mutex);
    m_launchPath = std::move(path);
}

void Task::setArguments(std::vector<std::string> arguments)
{
    std::lock_guard lock(m_mutex);
    m_arguments = std::move(arguments);
}

void Task::setStandardOutput(std::shared_ptr<Pipe> pipe)
{
    std::lock_guard lock(m_mutex);
    m_standardOutput = std::move(pipe);
}

void Task::setStandardError(std::shared_ptr<Pipe> pipe)
{
    std::lock_guard lock(m_mutex);
    m_standardError = std::move(pipe);
}

std::optional<Error> Task::launch()
{
    std::optional<Error> error;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& pipe : { m_standardOutput, m_standardError }) {
            if (pipe && pipe->error() && !error)
                error = pipe->error();
        }
    }
    // NB: outside this task's lock, since ending all groups takes the watchdog's lock and
    // then the tasks' locks.
    int watchFd = -1;
    if (!error)
        error = GroupWatchdog::shared().prepareForLaunch(&watchFd);
    if (!error)
        error = launchAnnouncingTo(watchFd);
    if (watchFd >= 0)
        ::close(watchFd);
    if (error) {
        // No child holds the pipes' other ends: their readers see the end of the stream.
        std::lock_guard lock(m_mutex);
        for (const auto& pipe : { m_standardOutput, m_standardError }) {
            if (pipe && !m_launched)
                pipe->fileHandleForWriting()->closeFile();
        }
        return error;
    }
    // Tracked until the group is empty, whatever becomes of this handle.
    GroupWatchdog::shared().remember(processIdentifier());
    return std::nullopt;
}

std::optional<Error> Task::launchAnnouncingTo(int watchFd)
{
    std::lock_guard lock(m_mutex);
    if (m_launched)
        return Error { "launch", m_launchPath, EALREADY };

    // Everything the child needs is prepared before fork: it may not allocate.
    std::vector<std::string> argvStrings;
    argvStrings.push_back(m_launchPath);
    argvStrings.insert(argvStrings.end(), m_arguments.begin(), m_arguments.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int stdoutFd = m_standardOutput ? m_standardOutput->fileHandleForWriting()->fileDescriptor() : -1;
    int stderrFd = m_standardError ? m_standardError->fileHandleForWriting()->fileDescriptor() : -1;

    int errorPipe[2];
    if (auto error = sys::closeOnExecPipe(errorPipe))
        return error;
    bool parentDeathSignal = g_parentDeathSignal.load();

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return Error { "fork", "", error };
    }
    if (pid == 0)
        execChild(m_launchPath.c_str(), argv.data(), stdoutFd, stderrFd, errorPipe[1], watchFd, parent, parentDeathSignal);

    ::close(errorPipe[1]);
    // The end of this read is the exec (or the child's end): by then the child leads its own
    // session and group, and the watcher knows the group. NB: the parent must not set the
    // child's group itself, or the child's setsid would fail.
    int childError = 0;
    ssize_t got = sys::retryOnInterrupt([&] { return ::read(errorPipe[0], &childError, sizeof childError); });
    ::close(errorPipe[0]);

    // Our copies of the write ends go, or the end of the streams would never come.
    for (const auto& pipe : { m_standardOutput, m_standardError }) {
        if (pipe)
            pipe->fileHandleForWriting()->closeFile();
    }

    if (got > 0) {
        int status = 0;
        sys::retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
        return Error { "execve", m_launchPath, childError };
    }

    m_pid = pid;
    m_exitWatch = process::ExitWatch::start(pid);
    m_launched = true;
    return std::nullopt;
}

int Task::processIdentifier() const
{
    std::lock_guard lock(m_mutex);
    return m_pid;
}

bool Task::reapLocked(bool wait)
{
    if (!m_launched || m_ended)
        return m_ended;
    int status = 0;
    pid_t got = sys::retryOnInterrupt([&] { return ::waitpid(m_pid, &status, wait ? 0 : WNOHANG); });
    if (got == m_pid || (got < 0 && errno == ECHILD)) {
        m_ended = true;
        if (got == m_pid && WIFSIGNALED(status)) {
            m_reason = TaskTerminationReason::UncaughtSignal;
            m_status = WTERMSIG(status);
        } else {
            m_reason = TaskTerminationReason::Exit;
            m_status = got == m_pid ? WEXITSTATUS(status) : 0;
        }
    }
    return m_ended;
}

bool Task::isRunning() const
{
    std::lock_guard lock(m_mutex);
    // Collecting the exit here keeps the answer true to the moment of the question.
    return m_launched && !const_cast<Task*>(this)->reapLocked(false);
}

void Task::terminate()
{
    std::lock_guard lock(m_mutex);
    // NB: the child is collected only under this lock, so while it has not been collected its
    // id (and its group's) cannot belong to anyone else.
    if (!m_launched || m_ended)
        return;
    if (reapLocked(false))
        return;
    // A session leader cannot leave its group, so the group always holds the child.
    for (int signal : { SIGTERM, SIGCONT })
        ::kill(-m_pid, signal);
}

void Task::kill()
{
    std::lock_guard lock(m_mutex);
    // NB: as in terminate, the child is not collected while this lock is held.
    if (!m_launched || m_ended || reapLocked(false))
        return;
    ::kill(-m_pid, SIGKILL);
}

void Task::waitUntilExit()
{
    int exitFd;
    {
        std::lock_guard lock(m_mutex);
        if (!m_launched)
            return;
        exitFd = m_exitWatch ? m_exitWatch->descriptor() : -1;
    }
    RunLoop& loop = RunLoop::current();
    bool ended = false;
    auto check = [this, &ended] {
        std::lock_guard lock(m_mutex);
        ended = reapLocked(false);
    };
    if (exitFd >= 0) {
        // The watch turns readable when the child has ended. Its source is re-armed until
        // the exit has been collected.
        std::function<void()> onExit;
        onExit = [&] {
            check();
            if (!ended)
                loop.addReadSource(exitFd, onExit);
        };
        loop.addReadSource(exitFd, onExit);
        loop.runUntil([&] { return ended; });
        loop.removeReadSources(exitFd);
    } else {
        // No watch (very old kernels): look again every few milliseconds.
        while (!ended) {
            check();
            if (!ended)
                loop.runUntil([] { return false; }, RunLoop::Clock::now() + std::chrono::milliseconds(20));
        }
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_exitWatch)
            m_exitWatch->finish();
    }
    // Read before reporting the end: what the child wrote last is still in the pipe.
    loop.runWhileReady(RunLoop::Clock::now() + kDrainTimeLimit);
}

TaskTerminationReason Task::terminationReason() const
{
    std::lock_guard lock(m_mutex);
    return m_reason;
}

int Task::terminationStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void Task::endAllTasks(std::chrono::milliseconds gracePeriod)
{
    // Every group the launcher started, also those whose handle was dropped long ago; a
    // leader that has ended is collected meanwhile, or as a zombie it would keep its group
    // looking alive.
    std::vector<std::shared_ptr<Task>> tasks = liveTasks();
    // Leaders whose handle is gone are collected here too: nobody else would (the launcher is
    // their parent). NB: the launcher is ending, so an exit status taken here is nobody's loss.
    std::vector<int> orphanedLeaders = GroupWatchdog::shared().trackedGroups();
    std::erase_if(orphanedLeaders, [&tasks](int group) {
        return std::any_of(tasks.begin(), tasks.end(), [group](const auto& task) { return task->processIdentifier() == group; });
    });
    GroupWatchdog::shared().endAllGroups(gracePeriod, [&tasks, &orphanedLeaders] {
        for (auto& task : tasks)
            task->isRunning();
        for (int leader : orphanedLeaders)
            ::waitpid(leader, nullptr, WNOHANG);
    });
}

void testhooks::setParentDeathSignal(bool armed)
{
    g_parentDeathSignal.store(armed);
}

bool Task::hasParentDeathSignal()
{
    return process::hasParentDeathSignal();
}

void Task::terminateAllRunningTasks()
{
    std::vector<std::shared_ptr<Task>> tasks = liveTasks();
    for (auto& task : tasks)
        task->terminate();
}

} // namespace platform

namespace platform {

std::string signalName(int signal)
{
    // The ones a server's end reports; the rest by number, the same on every system.
    static const struct {
        int number;
        const char* name;
    } names[] = {
        { SIGHUP, "SIGHUP" }, { SIGINT, "SIGINT" }, { SIGQUIT, "SIGQUIT" }, { SIGILL, "SIGILL" },
        { SIGTRAP, "SIGTRAP" }, { SIGABRT, "SIGABRT" }, { SIGBUS, "SIGBUS" }, { SIGFPE, "SIGFPE" },
        { SIGKILL, "SIGKILL" }, { SIGUSR1, "SIGUSR1" }, { SIGSEGV, "SIGSEGV" }, { SIGUSR2, "SIGUSR2" },
        { SIGPIPE, "SIGPIPE" }, { SIGALRM, "SIGALRM" }, { SIGTERM, "SIGTERM" }, { SIGCHLD, "SIGCHLD" },
        { SIGCONT, "SIGCONT" }, { SIGSTOP, "SIGSTOP" }, { SIGTSTP, "SIGTSTP" }, { SIGTTIN, "SIGTTIN" },
        { SIGTTOU, "SIGTTOU" }, { SIGURG, "SIGURG" }, { SIGXCPU, "SIGXCPU" }, { SIGXFSZ, "SIGXFSZ" },
        { SIGVTALRM, "SIGVTALRM" }, { SIGPROF, "SIGPROF" }, { SIGWINCH, "SIGWINCH" }, { SIGSYS, "SIGSYS" },
    };
    for (const auto& entry : names) {
        if (entry.number == signal)
            return entry.name;
    }
    return std::to_string(signal);
}

} // namespace platform
