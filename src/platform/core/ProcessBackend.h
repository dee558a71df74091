#pragma once

// What a child process needs from the system beyond POSIX, one file per backend
// (TaskLinux.cpp, TaskPosix.cpp). Internal to the core backend.

#include <memory>
#include <sys/types.h>

namespace platform::process {

// Whether this backend ends a child when the thread that started it goes away.
bool hasParentDeathSignal();

// Between fork and exec, in the child: arms the parent-death signal where the backend has
// one. Returns false when the launcher (`parent`) is gone already. Async-signal-safe.
bool armParentDeathSignal(pid_t parent);

// A descriptor that turns readable once the child has ended; the child is not collected by it.
class ExitWatch {
public:
    // Right after the fork, in the launcher. Any thread.
    static std::unique_ptr<ExitWatch> start(pid_t pid);
    virtual ~ExitWatch() = default;
    // -1 when none could be had: the waiter looks again every few milliseconds.
    virtual int descriptor() const = 0;
    // Once the child has been collected: whatever the watch holds goes.
    virtual void finish() {}
};

} // namespace platform::process
