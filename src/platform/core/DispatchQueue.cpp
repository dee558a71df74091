#include "platform/DispatchQueue.h"

#include "platform/core/InstalledBackend.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

std::atomic<MainThreadExecutor*> g_mainThread { nullptr };
// Work submitted to the main queue before the UI backend installed its main thread (a
// termination signal in the first milliseconds): it runs, in order, once the loop does.
std::mutex g_earlyMutex;
std::vector<std::function<void()>> g_earlyWork;
// Once a backend has been installed and taken away again (a test's launcher run ended), work
// for the main thread has nowhere to go: it is dropped rather than handed to the next run.
bool g_backendWasInstalled = false;

std::mutex g_backgroundMutex;
std::condition_variable g_backgroundIdle;
int g_backgroundItems = 0;

void finishBackgroundItem()
{
    std::lock_guard lock(g_backgroundMutex);
    if (--g_backgroundItems == 0)
        g_backgroundIdle.notify_all();
}

} // namespace

DispatchQueue& DispatchQueue::main()
{
    static DispatchQueue& queue = *new DispatchQueue(true);
    return queue;
}

DispatchQueue& DispatchQueue::global(QualityOfService)
{
    // Every class runs on threads of its own. Lowering a thread's priority would be inherited
    // by the server it starts, so the class is not turned into a priority.
    static DispatchQueue& queue = *new DispatchQueue(false);
    return queue;
}

std::optional<Error> DispatchQueue::async(std::function<void()> work)
{
    if (m_isMain) {
        MainThreadExecutor* executor = g_mainThread.load();
        if (!executor) {
            std::lock_guard lock(g_earlyMutex);
            executor = g_mainThread.load();
            if (!executor) {
                if (!g_backendWasInstalled)
                    g_earlyWork.push_back(std::move(work));
                return std::nullopt;
            }
        }
        executor->post(std::move(work));
        return std::nullopt;
    }
    {
        std::lock_guard lock(g_backgroundMutex);
        ++g_backgroundItems;
    }
    // A thread per item: a launch worker blocks for the whole life of its server.
    try {
        std::thread([work = std::move(work)]() mutable {
            work();
            work = nullptr; // release what the item holds before it counts as finished
            finishBackgroundItem();
        }).detach();
    } catch (const std::system_error& failure) {
        finishBackgroundItem();
        return Error { "pthread_create", "", failure.code().value() };
    }
    return std::nullopt;
}

void setMainThreadExecutor(MainThreadExecutor* executor)
{
    std::lock_guard lock(g_earlyMutex);
    // NB: under the lock, so that no early item can slip in behind the ones handed on here.
    if (executor) {
        for (auto& work : g_earlyWork)
            executor->post(std::move(work));
        g_earlyWork.clear();
        g_backendWasInstalled = true;
    }
    g_mainThread.store(executor);
}

bool DispatchQueue::isMainThread()
{
    MainThreadExecutor* executor = g_mainThread.load();
    return executor && executor->isMainThread();
}

bool DispatchQueue::waitForBackgroundWork(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(g_backgroundMutex);
    return g_backgroundIdle.wait_for(lock, timeout, [] { return g_backgroundItems == 0; });
}

} // namespace platform
