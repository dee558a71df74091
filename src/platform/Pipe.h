#pragma once

#include "platform/FileHandle.h"
#include "platform/Object.h"

#include <memory>

namespace platform {

// A one-way channel: bytes written to the write end come out of the read end. Both ends are
// close-on-exec, so no child inherits them unless it is given one on purpose.
class Pipe : public Object {
public:
    // Aborts when the system has no descriptors left: nothing can run without them.
    static std::shared_ptr<Pipe> create();

    std::shared_ptr<FileHandle> fileHandleForReading() const { return m_read; }
    std::shared_ptr<FileHandle> fileHandleForWriting() const { return m_write; }

private:
    Pipe(int readFd, int writeFd);
    std::shared_ptr<FileHandle> m_read;
    std::shared_ptr<FileHandle> m_write;
};

} // namespace platform
