/*
 * Makes a system pipe and wraps each end in a shared FileHandle of its own.
 */
#include "platform/Pipe.h"

#include "platform/core/SystemCalls.h"

namespace platform {

std::shared_ptr<Pipe> Pipe::create()
{
    int fds[2];
    // Failure still gives a Pipe, not null: both handles get -1 and the error is kept in it.
    if (auto error = sys::closeOnExecPipe(fds))
        return std::shared_ptr<Pipe>(new Pipe(-1, -1, std::move(error)));
    return std::shared_ptr<Pipe>(new Pipe(fds[0], fds[1], std::nullopt));
}

Pipe::Pipe(int readFd, int writeFd, std::optional<Error> error)
    : m_read(std::make_shared<FileHandle>(readFd))
    , m_write(std::make_shared<FileHandle>(writeFd))
    , m_error(std::move(error))
{
}

} // namespace platform
