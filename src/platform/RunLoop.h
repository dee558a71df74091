#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

namespace platform {

// The event loop of one thread: one-shot read sources and closures posted from any thread.
// It runs only while its thread serves it (runUntil, runWhileReady).
class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    // The calling thread's loop, made on first use.
    static RunLoop& current();

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Calls onReady once, on this loop's thread, when fd can be read or has hung up. The
    // source is gone before onReady runs, so onReady may arm it again. Loop's thread only.
    void addReadSource(int fd, std::function<void()> onReady);
    // Drops every source of fd without calling it. Loop's thread only.
    void removeReadSources(int fd);

    // Runs fn on this loop's thread, after what was posted before it, and wakes the loop.
    // Any thread.
    void perform(std::function<void()> fn);

    // Serves sources and posted closures until done() holds or the deadline passes; done()
    // is checked before each wait. Returns whether done() held. Loop's thread only.
    // NB: any source callback or posted closure of this thread may run inside this call.
    bool runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = {});

    // Serves sources that are ready now and posted closures, without waiting for anything,
    // until nothing is ready or the deadline passes. Loop's thread only.
    void runWhileReady(Clock::time_point deadline);

    // Whether a source is armed for fd. Loop's thread only.
    bool hasReadSource(int fd) const;

private:
    // Waits at most timeoutMs (-1: no limit) and dispatches what is ready. Returns whether
    // anything ran.
    bool serveOnce(int timeoutMs);

    struct Source {
        int fd;
        std::function<void()> onReady;
    };
    // The thread the loop belongs to: the one that made it.
    std::thread::id m_owner = std::this_thread::get_id();
    std::vector<Source> m_sources;
    std::mutex m_postedMutex;
    std::deque<std::function<void()>> m_posted;
    // -1 where no pipe could be had: the loop then waits at most kUnwokenLookMs at a time.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    static constexpr int kUnwokenLookMs = 10;
};

} // namespace platform
