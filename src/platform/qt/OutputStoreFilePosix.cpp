#include "platform/qt/OutputStoreFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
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

void* growMapping(void* mapping, std::size_t oldSize, std::size_t newSize, int fd)
{
    void* grown = ::mmap(nullptr, newSize, PROT_READ, MAP_SHARED, fd, 0);
    if (grown != MAP_FAILED)
        ::munmap(mapping, oldSize);
    return grown;
}

} // namespace platform::qt::storefile
