// POSIX has no call that tells who listens on a port: this build says only whether something
// does, by trying to bind the port on 127.0.0.1 (the address the bundled server listens on).
// A macOS build would name the holder in a PortHolderMac.cpp in this file's place: libproc's
// proc_listpids and proc_pidinfo(PROC_PIDLISTFDS), then proc_pidfdinfo(PROC_PIDFDSOCKETINFO)
// for each socket, which gives its local port and TCP state (what `lsof -iTCP:PORT
// -sTCP:LISTEN` reads), and proc_name for the program's name.

#include "platform/PortHolder.h"

#include "platform/testing/TestHooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

bool isTaken(std::int64_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

} // namespace

PortHolder PortHolder::find(std::int64_t port)
{
    PortHolder holder;
    if (port >= 1 && port <= 65535 && isTaken(port))
        holder.kind = Kind::Unreadable;
    return holder;
}

std::int64_t PortHolder::nextFreePort(std::int64_t port)
{
    for (std::int64_t next = port + 1; next <= 65535; ++next) {
        if (next >= 1 && !isTaken(next))
            return next;
    }
    return 0;
}

void testhooks::setProcessTableRoot(std::string)
{
}

} // namespace platform
