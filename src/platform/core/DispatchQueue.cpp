#include "platform/DispatchQueue.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {

MainThreadExecutor* g_mainThread = nullptr;

std::mutex g_backgroundMutex;
std::condition_variable g_backgroundIdle;
int g_backgroundItems = 0;

} // namespace

DispatchQueue& DispatchQueue::main()
{
    static DispatchQueue queue(true);
    return queue;
}

DispatchQueue& DispatchQueue::global(QualityOfService)
{
    // Every class runs on threads of its own. Lowering a thread's priority would be inherited
    // by the server it starts, so the class is not turned into a priority.
    static DispatchQueue queue(false);
    return queue;
}

void DispatchQueue::async(std::function<void()> work)
{
    if (m_isMain) {
        assert(g_mainThread && "the UI backend installs the main thread first");
        g_mainThread->post(std::move(work));
        return;
    }
    {
        std::lock_guard lock(g_backgroundMutex);
        ++g_backgroundItems;
    }
    // A thread per item: a launch worker blocks for the whole life of its server.
    std::thread([work = std::move(work)]() mutable {
        work();
        work = nullptr; // release what the item holds before it counts as finished
        std::lock_guard lock(g_backgroundMutex);
        if (--g_backgroundItems == 0)
            g_backgroundIdle.notify_all();
    }).detach();
}

void DispatchQueue::setMainThreadExecutor(MainThreadExecutor* executor)
{
    g_mainThread = executor;
}

bool DispatchQueue::isMainThread()
{
    return g_mainThread && g_mainThread->isMainThread();
}

bool DispatchQueue::waitForBackgroundWork(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(g_backgroundMutex);
    return g_backgroundIdle.wait_for(lock, timeout, [] { return g_backgroundItems == 0; });
}

} // namespace platform
