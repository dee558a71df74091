#include "platform/core/SystemCalls.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace platform::sys {

namespace {

// A name set for this process only, with what the launcher was started with.
struct OwnSetting {
    const char* name = nullptr; // "NAME=", never freed
    std::size_t nameLength = 0;
    const char* original = nullptr; // "NAME=value" as started, never freed; none if unset
};

constexpr std::size_t kOwnSettingsMax = 4;
OwnSetting g_ownSettings[kOwnSettingsMax];
std::size_t g_ownSettingCount = 0;

} // namespace

void setEnvironmentForThisProcessOnly(const char* name, const std::string& value)
{
    const std::size_t length = std::strlen(name);
    OwnSetting* setting = nullptr;
    for (std::size_t i = 0; i < g_ownSettingCount; ++i) {
        if (g_ownSettings[i].nameLength == length + 1 && std::strncmp(g_ownSettings[i].name, name, length) == 0)
            setting = &g_ownSettings[i];
    }
    if (!setting) {
        if (g_ownSettingCount == kOwnSettingsMax)
            std::abort(); // a programmer's error: the table is for a handful of names
        setting = &g_ownSettings[g_ownSettingCount];
        std::string entry = std::string(name) + "=";
        setting->name = ::strdup(entry.c_str());
        setting->nameLength = entry.size();
        if (const char* started = std::getenv(name))
            setting->original = ::strdup((entry + started).c_str());
        // Counted only once whole: a fork on another thread sees it complete or not at all.
        ++g_ownSettingCount;
    }
    ::setenv(name, value.c_str(), 1);
}

void restoreEnvironmentForChild()
{
    for (std::size_t i = 0; i < g_ownSettingCount; ++i) {
        const OwnSetting& setting = g_ownSettings[i];
        char** kept = environ;
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, setting.name, setting.nameLength) != 0)
                *kept++ = *entry;
            else if (setting.original)
                *kept++ = const_cast<char*>(setting.original);
        }
        if (kept)
            *kept = nullptr;
    }
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = retryOnInterrupt([&] { return ::write(fd, bytes, size); });
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Set to non-blocking by whoever shares the descriptor: wait until it takes more.
            pollfd ready { fd, POLLOUT, 0 };
            if (retryOnInterrupt([&] { return ::poll(&ready, 1, -1); }) < 0)
                return false;
            continue;
        }
        if (written < 0)
            return false;
        if (written == 0) {
            // Nothing taken and no error (a file system out of room may answer so): never loop.
            errno = ENOSPC;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void openMissingStandardStreams()
{
    for (int stream : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        // Only EBADF means the number is closed. With 0 and 2 closed, 0 is opened for reading, 1
        // is skipped and 2 is opened for writing.
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, since those below it are open by now.
        const int opened = retryOnInterrupt([&] { return ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY); });
        if (opened >= 0 && opened != stream) {
            ::dup2(opened, stream);
            ::close(opened);
        }
    }
}

bool writeAllWithoutSigpipe(int fd, const void* data, std::size_t size)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // A SIGPIPE already pending for another reason is left alone.
    sigset_t pending;
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);

    bool written = writeAll(fd, data, size);
    // Kept because the signal calls below may change errno before the caller reads it.
    int error = errno;
    if (!written && error == EPIPE && !wasPending && !sigismember(&previous, SIGPIPE)) {
        // NB: the signal raised by the write is directed at this thread, so this takes exactly it.
        const timespec noWait {};
        retryOnInterrupt([&] { return ::sigtimedwait(&pipeSignal, nullptr, &noWait); });
    }
    // Comes after the signal is taken: unblocked while still pending, SIGPIPE would be delivered
    // here.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

std::optional<Error> renameAfterLooking(const std::string& from, const std::string& to)
{
    // lstat, so that even a dangling link at the new name counts as taken.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0)
        return Error { "rename", to, EEXIST };
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Error { "rename", to, errno };
    return std::nullopt;
}

void forEveryDescriptorNumberFrom(int lowest, DescriptorAction action)
{
    rlimit limit {};
    long highest = 1024;
    // Without a finite limit 1024 stands. The bound is exclusive: from 3 with a limit of 1024, the
    // loop visits 3 to 1023.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = static_cast<long>(limit.rlim_cur);
    if (highest > (1L << 20))
        highest = 1L << 20;
    for (long fd = lowest; fd < highest; ++fd) {
        if (action == DescriptorAction::Close)
            ::close(static_cast<int>(fd));
        else
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

} // namespace platform::sys
