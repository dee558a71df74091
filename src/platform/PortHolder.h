#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Who listens on a TCP port of this machine, on an address a local server's listen would
// clash with: 127.0.0.1, 0.0.0.0, ::1 or ::.
struct PortHolder {
    enum class Kind {
        Nobody,     // nothing listens there
        Process,    // processIdentifier and programName say who
        Unreadable, // something listens, but whose it is cannot be read (another user's process)
    };
    Kind kind = Kind::Nobody;
    std::int64_t processIdentifier = 0;
    std::string programName;
    // The user the listening socket belongs to, where the system tells; -1 otherwise.
    std::int64_t userIdentifier = -1;

    // Finds the holder of the port. Reads the system's tables of sockets and processes, which
    // takes milliseconds: not on the main thread. Any thread.
    static PortHolder find(std::int64_t port);
    // The first port above this one that nothing listens on; 0 when there is none up to 65535.
    // Any thread, not the main one.
    static std::int64_t nextFreePort(std::int64_t port);
};

} // namespace platform
