#pragma once

#include <string>

namespace platform {

// A failed system call: which call, on what, and the error number it gave.
struct Error {
    std::string call;
    std::string subject;
    int code = 0;

    // "execve /usr/bin/node: Permission denied"
    std::string message() const;
};

} // namespace platform
