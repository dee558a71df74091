#pragma once

// Small helpers for system-call idioms the core backend repeats. Internal to the core backend.

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace platform::sys {

// Runs a call again while a signal interrupts it (-1 with EINTR). Async-signal-safe.
template<typename Call>
auto retryOnInterrupt(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// A pipe whose two ends are close-on-exec. Any thread.
std::optional<Error> closeOnExecPipe(int fds[2]);

// A pipe for copying what another pipe holds without reading it (teePipe): both ends
// close-on-exec and non-blocking, with as much room as the system gives a process (1 MiB at
// most). Any thread.
std::optional<Error> nonBlockingCloseOnExecPipe(int fds[2]);
// Copies up to `limit` bytes of what the pipe `from` holds into the pipe `to`, without taking
// them from `from` and without copying them in memory (Linux: tee); never waits. The count
// copied, 0 at the end of `from`'s stream, or -1 with errno: EAGAIN when `to` is full or
// `from` is empty, EINVAL where they are not pipes or the system has no such call.
long teePipe(int from, int to, std::size_t limit);
// Moves up to `limit` bytes from the pipe `from` into the file `to` at its position, without
// a copy in this process (Linux: splice). The count, or -1 with errno: EINVAL where the file
// or the system cannot take them this way.
long movePipeToFile(int from, int to, std::size_t limit);

// Opens /dev/null on each of the standard streams 0, 1 and 2 the process was started without.
// Call before anything else opens a descriptor. Main thread.
void openMissingStandardStreams();

// The running program's own file, links resolved; nothing if the system does not say.
std::optional<std::string> executablePath();

// Writes all of the bytes unless the descriptor fails; returns whether all were written, with
// errno set when not (ENOSPC where a write took nothing). A descriptor that is non-blocking is
// waited for while it is full. Async-signal-safe.
bool writeAll(int fd, const void* data, std::size_t size);

// Like writeAll, but a reader that has gone (EPIPE) never raises SIGPIPE in this process,
// whatever SIGPIPE's disposition is: the signal is held back for this thread during the write
// and taken back if the write raised it. Sets errno on failure. Any thread; not for signal
// handlers.
bool writeAllWithoutSigpipe(int fd, const void* data, std::size_t size);

// Renames a file, folder or link without ever replacing what is at the new name: the error is
// EEXIST when something is there. Reported as the call "rename" on `to`, whatever calls the
// backend makes. Any thread.
std::optional<Error> renameWithoutReplacing(const std::string& from, const std::string& to);

// Renames `from` to `to` unless something is at `to` already, by looking first: where the
// system has no way to do it in one step. NB: another process may slip in between.
std::optional<Error> renameAfterLooking(const std::string& from, const std::string& to);

// Sets an environment variable for this process only: a child started through Task gets the
// value the launcher was started with instead, or none if it had none. For a handful of names.
// NB: main thread, while no other thread reads the environment.
void setEnvironmentForThisProcessOnly(const char* name, const std::string& value);
// Between fork and exec: puts back what setEnvironmentForThisProcessOnly changed, in the
// child's own copy of the environment. Async-signal-safe: it only moves pointers.
void restoreEnvironmentForChild();

// What happens to the descriptors from `lowest` up.
enum class DescriptorAction { Close, MarkCloseOnExec };

// Closes, or marks close-on-exec, every open descriptor numbered `lowest` or higher, also those
// opened by others without close-on-exec. Async-signal-safe: it runs between fork and exec.
void forEachDescriptorFrom(int lowest, DescriptorAction action);

// Every number from `lowest` up to the descriptor limit, open or not: slow with a high limit,
// but needs nothing of the system. Async-signal-safe.
void forEveryDescriptorNumberFrom(int lowest, DescriptorAction action);

// For tests: which way forEachDescriptorFrom goes. The kernel's one call where it has it; else
// a scan of the process's open descriptors; else a loop over every possible number.
enum class DescriptorStrategy { Best, Scan, EveryNumber };
void setDescriptorStrategyForTesting(DescriptorStrategy strategy);

} // namespace platform::sys
