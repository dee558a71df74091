/*
 * Holds the parts of the system-call helpers that need only POSIX: complete writes, filling
 * missing standard streams, a rename that looks first, and a sweep over descriptor numbers. The
 * SIGPIPE-free write wraps the plain write loop in a temporary change of the thread's signal mask.
 * The rename and the sweep are what the platform-specific helpers fall back on. Nothing is kept
 * between calls.
 */
#include "platform/core/SystemCalls.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sys {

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
        // A write may take only part: 4 of 10 bytes taken leaves 6 for the next round.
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
