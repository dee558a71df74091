#include "platform/qt/OutputStoreFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace platform::qt::storefile {

bool isOnDisk(const QByteArray&)
{
    // POSIX has no way to tell a folder in memory from one on a disk: keep the text in memory.
    return false;
}

int openUnnamedFile(const QByteArray& folder)
{
    QByteArray name = folder + "/output-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return -1;
    ::unlink(name.constData());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

} // namespace platform::qt::storefile
