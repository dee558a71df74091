#include "platform/FileHandle.h"

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/core/SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

// Enough to take a full pipe buffer in one read; more when the pipe holds more.
constexpr std::size_t kMinimumReadSize = 64 * 1024;
constexpr std::size_t kMaximumReadSize = 4 * 1024 * 1024;

} // namespace

FileHandle::FileHandle(int fileDescriptor)
    : m_fd(fileDescriptor)
{
}

FileHandle::FileHandle(int fileDescriptor, bool closeOnDealloc)
    : m_fd(fileDescriptor)
    , m_closeOnDealloc(closeOnDealloc)
{
}

std::shared_ptr<FileHandle> FileHandle::fileHandleWithStandardError()
{
    // NB: never closed by a handle going away: whatever else writes to fd 2 keeps it. Never
    // destroyed either: the copy of a server child's errors may still write through it while
    // the process exits.
    static const auto& standardError = *new std::shared_ptr<FileHandle>(std::make_shared<FileHandle>(STDERR_FILENO, false));
    return standardError;
}

FileHandle::~FileHandle()
{
    // NB: no report can be armed any more: an armed one holds the handle. Its source may be
    // going away right now, inside its run loop's own teardown, so the loop is left alone.
    if (m_fd >= 0 && m_closeOnDealloc)
        ::close(m_fd);
}

void FileHandle::waitForDataInBackgroundAndNotify()
{
    if (m_fd < 0)
        return;
    RunLoop& loop = RunLoop::current();
    if (loop.hasReadSource(m_fd))
        return; // already armed: one report per arming
    m_armedLoop = &loop;
    m_armedThread = std::this_thread::get_id();
    loop.addReadSource(m_fd, [self = shared_from_this()] {
        NotificationCenter::defaultCenter().postNotification(FileHandleDataAvailableNotification, self.get());
    });
}

std::string FileHandle::availableData()
{
    return availableDataAfter({});
}

std::string FileHandle::availableDataAfter(std::string_view prefix)
{
    return availableDataAfter(prefix, {});
}

std::string FileHandle::availableDataAfter(std::string_view prefix, std::string buffer)
{
    return availableDataAfter(prefix, std::move(buffer), 0);
}

std::string FileHandle::availableDataAfter(std::string_view prefix, std::string buffer, std::size_t count)
{
    if (m_fd < 0)
        return std::string(prefix);
    std::size_t size = count;
    if (count == 0) {
        int queued = 0;
        size = kMinimumReadSize;
        if (::ioctl(m_fd, FIONREAD, &queued) == 0 && queued > 0)
            size = std::clamp(static_cast<std::size_t>(queued), kMinimumReadSize, kMaximumReadSize);
        // NB: a string is filled only where it grows, and shortening it writes nothing: the
        // read takes as much as the buffer holds already, and writes over it.
        if (buffer.size() > prefix.size())
            size = std::min(std::max(size, buffer.size() - prefix.size()), kMaximumReadSize);
    }
    std::string data = std::move(buffer);
    data.resize(prefix.size() + size);
    prefix.copy(data.data(), prefix.size());
    std::size_t got = 0;
    // A pipe gives what it holds in one read; a count known to wait is read to its end.
    do {
        char* into = data.data() + prefix.size() + got;
        const ssize_t read = sys::retryOnInterrupt([&] { return ::read(m_fd, into, size - got); });
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    } while (count > 0 && got < size);
    data.resize(prefix.size() + got);
    return data;
}

void FileHandle::writeData(std::string_view data)
{
    if (m_fd < 0 || data.empty())
        return;
    // A failed write is nobody's to report: this is where reports would go.
    [[maybe_unused]] bool written = sys::writeAllWithoutSigpipe(m_fd, data.data(), data.size());
}

void FileHandle::closeFile()
{
    if (m_fd >= 0) {
        // NB: before the close, while the number is still ours and names no other source.
        if (m_armedLoop && m_armedThread == std::this_thread::get_id())
            m_armedLoop->removeReadSources(m_fd);
        m_armedLoop = nullptr;
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace platform
