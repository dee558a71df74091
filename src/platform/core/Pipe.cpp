/*
 * Wraps the two ends of a new close-on-exec pipe in file handles; create aborts the process if no
 * pipe can be made.
 */
#include "platform/Pipe.h"

#include "platform/core/SystemCalls.h"

#include <cstdlib>

namespace platform {

std::shared_ptr<Pipe> Pipe::create()
{
    int fds[2];
    if (sys::closeOnExecPipe(fds))
        std::abort();
    return std::shared_ptr<Pipe>(new Pipe(fds[0], fds[1]));
}

Pipe::Pipe(int readFd, int writeFd)
    : m_read(std::make_shared<FileHandle>(readFd))
    , m_write(std::make_shared<FileHandle>(writeFd))
{
}

} // namespace platform
