#include "platform/qt/OutputStoreFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform::qt::storefile {

bool isOnDisk(const QByteArray& folder)
{
    // From linux/magic.h.
    constexpr long kTmpfsMagic = 0x01021994;
    constexpr long kRamfsMagic = 0x858458f6;
    struct statfs info {};
    if (::statfs(folder.constData(), &info) != 0)
        return false;
    const auto type = static_cast<long>(info.f_type);
    return type != kTmpfsMagic && type != kRamfsMagic;
}

int openUnnamedFile(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // No unnamed files on this file system: a named one, its name gone at once.
    QByteArray name = folder + "/output-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(name.constData());
    return named;
}

} // namespace platform::qt::storefile
