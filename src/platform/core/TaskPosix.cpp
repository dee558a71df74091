// The POSIX process backend, for systems without pidfds or a parent-death signal (macOS):
// a thread that waits for the child's end without collecting it. The launcher's end reaches
// the server through the group watcher alone.

#include "platform/core/ProcessBackend.h"

#include "platform/core/SystemCalls.h"

#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform::process {

namespace {

class WaiterThreadWatch final : public ExitWatch {
public:
    explicit WaiterThreadWatch(pid_t pid)
    {
        int fds[2];
        if (sys::closeOnExecPipe(fds))
            return;
        int write = fds[1];
        // NB: WNOWAIT leaves the child to be collected under the task's lock, so its id stays
        // reserved until then.
        try {
            m_thread = std::thread([pid, write] {
                siginfo_t info {};
                sys::retryOnInterrupt([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
                // Closing is the report: the read end turns readable (end of file).
                ::close(write);
            });
        } catch (const std::system_error&) {
            // No thread left: no descriptor either, and the task looks every few milliseconds.
            ::close(fds[0]);
            ::close(write);
            return;
        }
        m_read = fds[0];
    }

    ~WaiterThreadWatch() override
    {
        // A child still running keeps its waiter; the waiter ends with the child.
        if (m_thread.joinable())
            m_thread.detach();
        if (m_read >= 0)
            ::close(m_read);
    }

    int descriptor() const override { return m_read; }

    // The child has been collected, so the waiter has returned or is about to.
    void finish() override
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    int m_read = -1;
    std::thread m_thread;
};

} // namespace

bool hasParentDeathSignal()
{
    return false;
}

bool armParentDeathSignal(pid_t)
{
    return true;
}

std::unique_ptr<ExitWatch> ExitWatch::start(pid_t pid)
{
    return std::make_unique<WaiterThreadWatch>(pid);
}

} // namespace platform::process
