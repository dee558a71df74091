// The Linux ways of the system-call helpers: pipe2, close_range and renameat2, with fallbacks.

#include "platform/core/SystemCalls.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::sys {

namespace {

constexpr int kPipeCapacity = 1024 * 1024;

std::atomic<DescriptorStrategy> g_strategy { DescriptorStrategy::Best };

void act(int fd, DescriptorAction action)
{
    if (action == DescriptorAction::Close)
        ::close(fd);
    else
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The kernel's own call: Linux 5.9 for closing, 5.11 for marking.
bool closeRange(int lowest, DescriptorAction action)
{
    unsigned flags = action == DescriptorAction::MarkCloseOnExec ? CLOSE_RANGE_CLOEXEC : 0;
    return ::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, flags) == 0;
}

// The open descriptors as /proc lists them, read with raw getdents64 into a buffer on the
// stack: no allocation, so it is safe between fork and exec.
bool scanOpenDescriptors(int lowest, DescriptorAction action)
{
    int folder = static_cast<int>(retryOnInterrupt([] { return ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (folder < 0)
        return false;
    // Closing while reading the folder would shift its entries: collect first, then act.
    alignas(8) char buffer[4096];
    for (;;) {
        long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got < 0) {
            ::close(folder);
            return false;
        }
        if (got == 0)
            break;
        int pending[512];
        int count = 0;
        for (long offset = 0; offset < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            auto* entry = reinterpret_cast<Entry*>(buffer + offset);
            offset += entry->length;
            int fd = 0;
            bool number = entry->name[0] != '\0';
            for (const char* c = entry->name; *c; ++c) {
                if (*c < '0' || *c > '9') {
                    number = false;
                    break;
                }
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd >= lowest && fd != folder && count < 512)
                pending[count++] = fd;
        }
        // Marking keeps the folder's listing as it is, so it can go on; closing may not.
        for (int i = 0; i < count; ++i)
            act(pending[i], action);
        if (action == DescriptorAction::Close && count > 0)
            ::lseek(folder, 0, SEEK_SET);
    }
    ::close(folder);
    return true;
}

} // namespace

std::optional<Error> closeOnExecPipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error { "pipe2", "", errno };
    // Room for a megabyte rather than 64 KiB: a flood's writer goes on writing while the reader
    // is busy with the last chunk instead of waiting for it, and each read takes more at once.
    // Where the system allows less (fs.pipe-max-size), the pipe keeps its size.
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeCapacity);
    return std::nullopt;
}

std::optional<Error> nonBlockingCloseOnExecPipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return Error { "pipe2", "", errno };
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeCapacity);
    return std::nullopt;
}

long teePipe(int from, int to, std::size_t limit)
{
    return retryOnInterrupt([&] { return ::tee(from, to, limit, SPLICE_F_NONBLOCK); });
}

long movePipeToFile(int from, int to, std::size_t limit)
{
    return retryOnInterrupt([&] { return ::splice(from, nullptr, to, nullptr, limit, SPLICE_F_MOVE); });
}

std::optional<std::string> executablePath()
{
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<Error> renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    if (errno != EINVAL && errno != ENOSYS)
        return Error { "rename", to, errno };
    // A file system without the flag.
    return renameAfterLooking(from, to);
}

void forEachDescriptorFrom(int lowest, DescriptorAction action)
{
    // NB: an older kernel (before 5.11 for marking) answers close_range with ENOSYS or
    // EINVAL; the descriptors must go all the same.
    DescriptorStrategy strategy = g_strategy.load(std::memory_order_relaxed);
    if (strategy == DescriptorStrategy::Best && closeRange(lowest, action))
        return;
    if (strategy != DescriptorStrategy::EveryNumber && scanOpenDescriptors(lowest, action))
        return;
    forEveryDescriptorNumberFrom(lowest, action);
}

void setDescriptorStrategyForTesting(DescriptorStrategy strategy)
{
    g_strategy.store(strategy);
}

} // namespace platform::sys
