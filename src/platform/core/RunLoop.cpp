/*
 * Runs callbacks for readable descriptors and closures posted with perform(), all on the thread
 * that serves the loop. serveOnce() is one round: poll, drain the wake pipe, run ready sources,
 * then run posted closures; runUntil() and runWhileReady() repeat it. The source list has no lock
 * and belongs to the owner thread, while the posted queue is guarded by a mutex so that other
 * threads can add to it.
 */
#include "platform/RunLoop.h"

#include "platform/Check.h"
#include "platform/core/SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

RunLoop& RunLoop::current()
{
    thread_local RunLoop loop;
    return loop;
}

RunLoop::RunLoop()
{
    // A self-pipe wakes the loop for posted closures; it works on every POSIX system. Without
    // one (no descriptor left) the loop looks for them every few milliseconds instead.
    int fds[2];
    if (sys::closeOnExecPipe(fds))
        return;
    // Both ends must not block: the drain in serveOnce() reads until the pipe is empty, and
    // perform() must not hang on a full one.
    for (int fd : fds)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_wakeRead = fds[0];
    m_wakeWrite = fds[1];
}

RunLoop::~RunLoop()
{
    if (m_wakeRead >= 0) {
        ::close(m_wakeRead);
        ::close(m_wakeWrite);
    }
}

void RunLoop::addReadSource(int fd, std::function<void()> onReady)
{
    PIMLO_CHECK(std::this_thread::get_id() == m_owner, "a run loop is served and armed on its own thread only");
    m_sources.push_back({ fd, std::move(onReady) });
}

void RunLoop::removeReadSources(int fd)
{
    PIMLO_CHECK(std::this_thread::get_id() == m_owner, "a run loop is served and armed on its own thread only");
    std::erase_if(m_sources, [fd](const Source& source) { return source.fd == fd; });
}

bool RunLoop::hasReadSource(int fd) const
{
    PIMLO_CHECK(std::this_thread::get_id() == m_owner, "a run loop is served and armed on its own thread only");
    return std::any_of(m_sources.begin(), m_sources.end(), [fd](const Source& source) { return source.fd == fd; });
}

void RunLoop::perform(std::function<void()> fn)
{
    {
        // Queued before the wake byte is written, so a loop woken by that byte finds the closure.
        std::lock_guard lock(m_postedMutex);
        m_posted.push_back(std::move(fn));
    }
    if (m_wakeWrite < 0)
        return;
    char byte = 1;
    // A full wake pipe already means "wake up"; nothing is lost when this write fails.
    [[maybe_unused]] ssize_t ignored = ::write(m_wakeWrite, &byte, 1);
}

bool RunLoop::serveOnce(int timeoutMs)
{
    std::vector<pollfd> fds;
    fds.reserve(m_sources.size() + 1);
    // Slot 0 is kept even without a pipe, since poll skips a negative descriptor; sources
    // therefore start at index 1.
    fds.push_back({ m_wakeRead, POLLIN, 0 });
    for (const Source& source : m_sources)
        fds.push_back({ source.fd, POLLIN, 0 });

    {
        std::lock_guard lock(m_postedMutex);
        if (!m_posted.empty())
            timeoutMs = 0;
    }
    if (m_wakeRead < 0 && (timeoutMs < 0 || timeoutMs > kUnwokenLookMs))
        timeoutMs = kUnwokenLookMs;

    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR)
        std::abort();

    bool ranSomething = false;
    if (ready > 0 && m_wakeRead >= 0 && (fds[0].revents & POLLIN)) {
        char buffer[256];
        while (::read(m_wakeRead, buffer, sizeof buffer) > 0) {
        }
    }

    // Sources first, in the order they were armed; a callback may arm new ones, which wait for
    // the next round.
    if (ready > 0) {
        std::vector<int> readyFds;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // Hang-ups and errors count as ready too; otherwise poll would keep returning at once
            // with no callback run.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                readyFds.push_back(fds[i].fd);
        }
        for (int fd : readyFds) {
            auto it = std::find_if(m_sources.begin(), m_sources.end(), [fd](const Source& source) { return source.fd == fd; });
            if (it == m_sources.end())
                continue; // removed by an earlier callback of this round
            // A source fires once. It is moved out and erased before the call, so the callback can
            // arm the same descriptor again or change the list.
            std::function<void()> onReady = std::move(it->onReady);
            m_sources.erase(it);
            onReady();
            ranSomething = true;
        }
    }

    std::deque<std::function<void()>> posted;
    {
        // Swapped out after the drain, so a later post leaves its byte for the next poll. Running
        // them unlocked lets a closure call perform(); what it adds waits for the next round.
        std::lock_guard lock(m_postedMutex);
        posted.swap(m_posted);
    }
    for (auto& fn : posted) {
        fn();
        ranSomething = true;
    }
    return ranSomething;
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline)
{
    PIMLO_CHECK(std::this_thread::get_id() == m_owner, "a run loop is served and armed on its own thread only");
    while (!done()) {
        int timeoutMs = -1;
        if (deadline) {
            auto now = Clock::now();
            if (now >= *deadline)
                return false;
            // Rounded up: 0.4 ms left becomes 1, where 0 would spin until the deadline. The
            // one-hour cap keeps the value within int, and the loop simply polls again.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            timeoutMs = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
        }
        serveOnce(timeoutMs);
    }
    return true;
}

void RunLoop::runWhileReady(Clock::time_point deadline)
{
    PIMLO_CHECK(std::this_thread::get_id() == m_owner, "a run loop is served and armed on its own thread only");
    // The deadline is checked between rounds only, so a slow callback can overrun it.
    while (Clock::now() < deadline) {
        if (!serveOnce(0))
            return;
    }
}

} // namespace platform
