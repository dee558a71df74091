#pragma once

#include "platform/Error.h"
#include "platform/FileHandle.h"
#include "platform/Object.h"

#include <memory>
#include <optional>

namespace platform {

// A one-way channel: bytes written to the write end come out of the read end. Both ends are
// close-on-exec, so no child inherits them unless it is given one on purpose.
class Pipe : public Object {
public:
    // Where the system has no descriptor (or memory) left for one, a pipe without ends: its read
    // end sees the end of the stream at once, its write end takes nothing, and error() says
    // why. A task given it refuses to launch with that error. Any thread.
    static std::shared_ptr<Pipe> create();

    std::shared_ptr<FileHandle> fileHandleForReading() const { return m_read; }
    std::shared_ptr<FileHandle> fileHandleForWriting() const { return m_write; }
    // Why the pipe has no ends; nothing for a pipe that works.
    const std::optional<Error>& error() const { return m_error; }

private:
    Pipe(int readFd, int writeFd, std::optional<Error> error);
    std::shared_ptr<FileHandle> m_read;
    std::shared_ptr<FileHandle> m_write;
    std::optional<Error> m_error;
};

} // namespace platform
