// The POSIX ways of the system-call helpers, for systems without pipe2 or close_range.

#include "platform/core/SystemCalls.h"

#include <fcntl.h>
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

std::optional<std::string> executablePath()
{
    // NB: POSIX has no call for it. /proc where the system has one; a macOS build asks
    // _NSGetExecutablePath (or CFBundle for the resource folder) in a file of its own.
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

void forEachDescriptorFrom(int lowest, DescriptorAction action)
{
    forEveryDescriptorNumberFrom(lowest, action);
}

void setDescriptorStrategyForTesting(DescriptorStrategy) {}

} // namespace platform::sys
