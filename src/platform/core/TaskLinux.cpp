// The Linux process backend: a pidfd for the child's end, and the parent-death signal.

#include "platform/core/ProcessBackend.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::process {

namespace {

// NB: a pidfd names the process, not its id: it can never stand for a process that merely
// reused the id. It turns readable at the child's end and does not collect it.
class PidfdWatch final : public ExitWatch {
public:
    explicit PidfdWatch(pid_t pid) : m_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidfdWatch() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int descriptor() const override { return m_fd; } // -1 before Linux 5.3

private:
    int m_fd;
};

} // namespace

bool hasParentDeathSignal()
{
    return true;
}

bool armParentDeathSignal(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return ::getppid() == parent;
}

std::unique_ptr<ExitWatch> ExitWatch::start(pid_t pid)
{
    return std::make_unique<PidfdWatch>(pid);
}

} // namespace platform::process
