// The POSIX ways of the system-call helpers, for systems without pipe2, close_range or
// renameat2.

#include "platform/core/SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sys {

std::optional<Error> closeOnExecPipe(int fds[2])
{
    // NB: not atomic: a fork on another thread between the two calls inherits the ends. Every
    // child the launcher starts marks its descriptors close-on-exec before its exec anyway.
    if (::pipe(fds) != 0)
        return Error { "pipe", "", errno };
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return std::nullopt;
}

std::optional<Error> nonBlockingCloseOnExecPipe(int fds[2])
{
    if (auto error = closeOnExecPipe(fds))
        return error;
    for (int i = 0; i < 2; ++i)
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    return std::nullopt;
}

// Neither call is POSIX: their callers copy the bytes instead.
long teePipe(int, int, std::size_t)
{
    errno = EINVAL;
    return -1;
}

long movePipeToFile(int, int, std::size_t)
{
    errno = EINVAL;
    return -1;
}

std::optional<std::string> executablePath()
{
    // NB: POSIX has no call for it, so nothing is known here and the resource folder must be
    // given (testhooks::setResourcePath). A macOS build asks _NSGetExecutablePath (<mach-o/dyld.h>)
    // and resolves its links with realpath, in a SystemCallsMac.cpp that takes this function's
    // place; Linux reads /proc/self/exe (SystemCallsLinux.cpp).
    return std::nullopt;
}

std::optional<Error> renameWithoutReplacing(const std::string& from, const std::string& to)
{
    // NB: POSIX has no rename that refuses to replace; a macOS build would use
    // renamex_np(RENAME_EXCL), in a SystemCallsMac.cpp. A second name made with linkat fails
    // with EEXIST when the name is taken, and linkat without AT_SYMLINK_FOLLOW names a link
    // itself. A kill between linkat and unlink leaves the item under both names.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
        if (::unlink(from.c_str()) == 0)
            return std::nullopt;
        int error = errno;
        ::unlink(to.c_str());
        return Error { "rename", to, error };
    }
    if (errno == EEXIST)
        return Error { "rename", to, EEXIST };
    // A folder (it takes no second name), or a file system without hard links. Whatever else
    // stopped linkat, rename reports in its own words.
    return renameAfterLooking(from, to);
}

void forEachDescriptorFrom(int lowest, DescriptorAction action)
{
    forEveryDescriptorNumberFrom(lowest, action);
}

void setDescriptorStrategyForTesting(DescriptorStrategy) {}

} // namespace platform::sys
