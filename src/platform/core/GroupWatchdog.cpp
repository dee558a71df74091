#include "platform/core/GroupWatchdog.h"

#include "platform/Task.h"
#include "platform/core/SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// One request on the lifeline pipe; smaller than PIPE_BUF, so every write is whole.
struct Message {
    std::int32_t kind;
    std::int32_t value;
};
constexpr std::int32_t kWatchGroup = 1; // value: the group
constexpr std::int32_t kEndGroups = 2;  // value: the grace period in milliseconds

// How long the launcher waits for the watcher's word beyond the grace period itself.
constexpr int kAnswerMarginMs = 1000;
// How long, at most, SIGKILL is given to take the processes away.
constexpr int kKillWaitMs = 1000;
// How often a wait for the groups to end looks again. The launcher's end waits for this step
// after the last server has gone, so it is short; a look is one kill(2) per group.
constexpr long kLookAgainNs = 250'000;

// ---------------------------------------------------------------------------------------
// The watcher process. Everything below runs in a child forked from a process with threads,
// without exec: async-signal-safe calls only, no allocation, no locks.

constexpr int kCommandsFd = 0;
constexpr int kRepliesFd = 1;
constexpr int kCapacity = 4096;

long long nowMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One step of a wait. Async-signal-safe.
void pauseBeforeLookingAgain()
{
    timespec step { 0, kLookAgainNs };
    while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

struct GroupSet {
    int groups[kCapacity];
    int count = 0;

    // NB: an empty group's number may be taken by a new group later, so a group is
    // forgotten as soon as it is seen empty. A zombie leader keeps its group non-empty, and
    // its number reserved.
    void prune()
    {
        int kept = 0;
        for (int i = 0; i < count; ++i) {
            if (::kill(-groups[i], 0) == 0 || errno != ESRCH)
                groups[kept++] = groups[i];
        }
        count = kept;
    }

    void add(int group)
    {
        if (group <= 1)
            return;
        for (int i = 0; i < count; ++i) {
            if (groups[i] == group)
                return;
        }
        if (count == kCapacity)
            prune();
        if (count < kCapacity)
            groups[count++] = group;
    }

    void signalAll(int signal)
    {
        for (int i = 0; i < count; ++i)
            ::kill(-groups[i], signal);
    }

    // SIGTERM and SIGCONT, SIGKILL after the grace period. `whileWaiting` (none in the
    // watcher, where nothing may allocate) runs every few milliseconds meanwhile.
    void endAll(int graceMs, const std::function<void()>* whileWaiting = nullptr)
    {
        auto step = [&] {
            if (whileWaiting && *whileWaiting)
                (*whileWaiting)();
            prune();
        };
        prune();
        signalAll(SIGTERM);
        signalAll(SIGCONT);
        long long deadline = nowMs() + graceMs;
        for (;;) {
            step();
            if (count == 0)
                return;
            if (nowMs() >= deadline)
                break;
            pauseBeforeLookingAgain();
        }
        signalAll(SIGKILL);
        // SIGKILL acts at once; give the kernel a moment to take the processes away.
        const long long killDeadline = nowMs() + kKillWaitMs;
        while (count > 0 && nowMs() < killDeadline) {
            pauseBeforeLookingAgain();
            step();
        }
    }
};

// Constant-initialised: no guard, no allocation in the watcher.
GroupSet g_watched;

[[noreturn]] void runWatcher(int commands, int replies, int exitGraceMs)
{
    // Out of the launcher's session and group: the terminal's hang-up and Ctrl+C, and a
    // kill of the launcher's whole group, must not take the watcher with it.
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGALRM })
        ::sigaction(signal, &ignore, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Nothing of the launcher's may stay open here: not the window system's connection, and
    // above all not a server's pipe, whose end of stream would never come.
    int movedCommands = ::fcntl(commands, F_DUPFD, 16);
    int movedReplies = ::fcntl(replies, F_DUPFD, 16);
    ::dup2(movedCommands, kCommandsFd);
    ::dup2(movedReplies, kRepliesFd);
    sys::forEachDescriptorFrom(2, sys::DescriptorAction::Close);
    // Nor a mounted folder busy.
    [[maybe_unused]] int ignored = ::chdir("/");

    int pid = ::getpid();
    sys::writeAll(kRepliesFd, &pid, sizeof pid);

    GroupSet& set = g_watched;
    Message buffer[64];
    for (;;) {
        pollfd watched { kCommandsFd, POLLIN, 0 };
        int ready = ::poll(&watched, 1, 1000);
        if (ready == 0) {
            set.prune();
            continue;
        }
        if (ready < 0)
            continue;
        ssize_t got = sys::retryOnInterrupt([&] { return ::read(kCommandsFd, buffer, sizeof buffer); });
        if (got <= 0) {
            // The launcher is gone, however it ended.
            set.endAll(exitGraceMs);
            ::_exit(0);
        }
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(Message)); ++i) {
            if (buffer[i].kind == kWatchGroup) {
                set.add(buffer[i].value);
            } else if (buffer[i].kind == kEndGroups) {
                set.endAll(buffer[i].value);
                char done = 1;
                sys::writeAll(kRepliesFd, &done, 1);
            }
        }
    }
}

// Waits for `size` bytes from the watcher for at most `timeoutMs`, calling `whileWaiting`
// between looks, a quarter of a millisecond apart: the groups often wait for it (it collects
// the launcher's own children), and the launcher's end waits for the answer.
// With `settled`, which is asked after each `whileWaiting`, the wait ends (true) as soon as it
// holds, whatever has come.
bool readAnswer(int fd, void* data, std::size_t size, int timeoutMs, const std::function<void()>& whileWaiting = {},
                const std::function<bool()>& settled = {})
{
    char* bytes = static_cast<char*>(data);
    long long deadline = nowMs() + timeoutMs;
    while (size > 0) {
        long long left = deadline - nowMs();
        if (left < 0)
            return false;
        pollfd watched { fd, POLLIN, 0 };
        int wait = whileWaiting ? 0 : static_cast<int>(left);
        int ready = sys::retryOnInterrupt([&] { return ::poll(&watched, 1, wait); });
        if (ready < 0)
            return false;
        if (ready == 0) {
            if (whileWaiting) {
                whileWaiting();
                if (settled && settled())
                    return true;
                pauseBeforeLookingAgain();
            }
            continue;
        }
        ssize_t got = sys::retryOnInterrupt([&] { return ::read(fd, bytes, size); });
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool groupIsEmpty(int group)
{
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

} // namespace

GroupWatchdog& GroupWatchdog::shared()
{
    static GroupWatchdog& watchdog = *new GroupWatchdog;
    return watchdog;
}

std::optional<Error> GroupWatchdog::prepareForLaunch(int* descriptor)
{
    *descriptor = -1;
    std::lock_guard lock(m_mutex);
    if (!watcherAliveLocked()) {
        if (auto error = startWatcherLocked())
            return error;
    }
    // A copy of the caller's own: a watcher replaced meanwhile cannot leave it a number that
    // names something else by then.
    *descriptor = ::fcntl(m_commands, F_DUPFD_CLOEXEC, 3);
    if (*descriptor < 0)
        return Error { "fcntl", "the group watcher's lifeline", errno };
    return std::nullopt;
}

void GroupWatchdog::announceFromChild(int descriptor, int group)
{
    if (descriptor < 0)
        return;
    // The watcher may be gone: the write must not end the child through SIGPIPE, whose
    // disposition the child resets to the default afterwards anyway.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    Message message { kWatchGroup, group };
    sys::writeAll(descriptor, &message, sizeof message);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

void GroupWatchdog::remember(int group)
{
    std::lock_guard lock(m_mutex);
    pruneLocked();
    if (std::find(m_groups.begin(), m_groups.end(), group) == m_groups.end())
        m_groups.push_back(group);
}

std::vector<int> GroupWatchdog::trackedGroups()
{
    std::lock_guard lock(m_mutex);
    pruneLocked();
    return m_groups;
}

int GroupWatchdog::watcherProcessForTesting()
{
    std::lock_guard lock(m_mutex);
    return watcherAliveLocked() ? m_watcherPid : 0;
}

void GroupWatchdog::endAllGroups(std::chrono::milliseconds gracePeriod, const std::function<void()>& whileWaiting)
{
    std::lock_guard lock(m_mutex);
    pruneLocked();
    if (m_groups.empty())
        return;
    if (watcherAliveLocked() && endThroughWatcherLocked(gracePeriod, whileWaiting)) {
        pruneLocked();
        return;
    }
    // No watcher: the watcher's own steps, from here.
    auto groups = std::make_unique<GroupSet>();
    for (int group : m_groups)
        groups->add(group);
    groups->endAll(static_cast<int>(gracePeriod.count()), &whileWaiting);
    pruneLocked();
}

bool GroupWatchdog::endThroughWatcherLocked(std::chrono::milliseconds gracePeriod, const std::function<void()>& whileWaiting)
{
    int graceMs = static_cast<int>(gracePeriod.count());
    const int answerWaitMs = graceMs + kAnswerMarginMs + kKillWaitMs;
    for (; m_owedAnswers > 0; --m_owedAnswers) {
        char owed = 0;
        if (!readAnswer(m_replies, &owed, 1, answerWaitMs)) {
            closeWatcherLocked();
            return false;
        }
    }
    Message message { kEndGroups, graceMs };
    if (!sys::writeAllWithoutSigpipe(m_commands, &message, sizeof message))
        return false;
    // Done once every group is seen empty from here too: the launcher's end need not wait for
    // the watcher's next look and its answer (each a wake-up on a busy machine) after the last
    // server has gone. The answer is then read before the next end's.
    bool sawThemEnd = false;
    const auto allEmpty = [this, &sawThemEnd] {
        sawThemEnd = std::all_of(m_groups.begin(), m_groups.end(), groupIsEmpty);
        return sawThemEnd;
    };
    char done = 0;
    if (!readAnswer(m_replies, &done, 1, answerWaitMs, whileWaiting, allEmpty)) {
        closeWatcherLocked(); // it no longer answers: a new one next time
        return false;
    }
    if (sawThemEnd)
        ++m_owedAnswers;
    return true;
}

bool GroupWatchdog::watcherAliveLocked()
{
    if (m_commands < 0)
        return false;
    // The watcher holds the other end of the answers: a hang-up there means it is gone.
    pollfd watched { m_replies, POLLIN, 0 };
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR))) {
        closeWatcherLocked();
        return false;
    }
    return true;
}

void GroupWatchdog::closeWatcherLocked()
{
    if (m_commands >= 0)
        ::close(m_commands);
    if (m_replies >= 0)
        ::close(m_replies);
    m_commands = m_replies = -1;
    m_watcherPid = 0;
    m_owedAnswers = 0;
}

std::optional<Error> GroupWatchdog::startWatcherLocked()
{
    int commands[2];
    int replies[2];
    if (auto error = sys::closeOnExecPipe(commands))
        return error;
    if (auto error = sys::closeOnExecPipe(replies)) {
        ::close(commands[0]);
        ::close(commands[1]);
        return error;
    }
    int exitGraceMs = static_cast<int>(Task::kTerminationGracePeriod.count());
    pid_t middle = ::fork();
    const int forkError = errno;
    if (middle == 0) {
        // A grandchild: the middle process ends at once, so the watcher is adopted by init
        // (or the session's subreaper) and never waits as a zombie of ours.
        if (::fork() == 0)
            runWatcher(commands[0], replies[1], exitGraceMs);
        ::_exit(0);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    if (middle > 0)
        sys::retryOnInterrupt([&] { return ::waitpid(middle, nullptr, 0); });
    int pid = 0;
    if (middle < 0 || !readAnswer(replies[0], &pid, sizeof pid, 5000)) {
        ::close(commands[1]);
        ::close(replies[0]);
        // A middle process that could not fork the watcher ends at once: no answer comes.
        return middle < 0 ? Error { "fork", "the group watcher", forkError } : Error { "fork", "the group watcher", EAGAIN };
    }
    m_commands = commands[1];
    m_replies = replies[0];
    m_watcherPid = pid;
    // A watcher that replaces one that went away learns what the last one knew.
    pruneLocked();
    for (int group : m_groups) {
        Message message { kWatchGroup, group };
        sys::writeAllWithoutSigpipe(m_commands, &message, sizeof message);
    }
    return std::nullopt;
}

void GroupWatchdog::pruneLocked()
{
    std::erase_if(m_groups, groupIsEmpty);
}

} // namespace platform
