#include "platform/DispatchQueue.h"

#include "platform/core/InstalledBackend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

void beginBackgroundItem()
{
    std::lock_guard lock(g_backgroundMutex);
    ++g_backgroundItems;
}

void endBackgroundItem()
{
    std::lock_guard lock(g_backgroundMutex);
    if (--g_backgroundItems == 0)
        g_backgroundIdle.notify_all();
}

// The items waiting for their time, earliest first (then in the order they came), and the one
// thread that hands them on. A delayed item of a background queue counts as background work
// from its submission, so a test that waits for background work waits for it too.
struct DelayedItem {
    std::shared_ptr<DispatchWorkItem> item;
    DispatchQueue* queue;
    bool background;
};
using DelayedKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

struct DelayedWork {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<DelayedKey, DelayedItem> items;
    std::uint64_t submitted = 0;
    bool threadStarted = false;
};

DelayedWork& delayedWork()
{
    // NB: never destroyed: its thread may still wait in it while the process ends.
    static DelayedWork& work = *new DelayedWork;
    return work;
}

void handOnDelayedItems()
{
    DelayedWork& delayed = delayedWork();
    std::unique_lock lock(delayed.mutex);
    for (;;) {
        if (delayed.items.empty()) {
            delayed.changed.wait(lock);
            continue;
        }
        auto first = delayed.items.begin();
        // NB: a copy: the wait lets go of the lock, and a cancel may then erase the item and
        // with it the time a reference would read.
        const std::chrono::steady_clock::time_point dueAt = first->first.first;
        if (std::chrono::steady_clock::now() < dueAt) {
            delayed.changed.wait_until(lock, dueAt);
            continue;
        }
        DelayedItem due = std::move(first->second);
        delayed.items.erase(first);
        lock.unlock();
        // A cancel that comes after this is still seen: the item checks before it begins.
        if (due.queue->async([item = due.item] { item->perform(); }))
            due.item->cancel(); // no thread for it: it never runs, and says so
        // After the queue has counted its own item, so the count never passes through zero.
        if (due.background)
            endBackgroundItem();
        lock.lock();
    }
}

// The cancelled item leaves the timer at once, with what it held and its count.
void forgetDelayedItem(const DispatchWorkItem* item)
{
    bool background = false;
    {
        DelayedWork& delayed = delayedWork();
        std::lock_guard lock(delayed.mutex);
        for (auto it = delayed.items.begin(); it != delayed.items.end(); ++it) {
            if (it->second.item.get() == item) {
                background = it->second.background;
                delayed.items.erase(it);
                break;
            }
        }
    }
    if (background)
        endBackgroundItem();
}

} // namespace

DispatchWorkItem::DispatchWorkItem(std::function<void()> work)
    : m_work(std::move(work))
{
}

bool DispatchWorkItem::cancel()
{
    Stage waiting = Stage::Waiting;
    if (!m_stage.compare_exchange_strong(waiting, Stage::Cancelled))
        return false;
    m_work = nullptr;
    forgetDelayedItem(this);
    return true;
}

bool DispatchWorkItem::isCancelled() const
{
    return m_stage == Stage::Cancelled;
}

void DispatchWorkItem::perform()
{
    Stage waiting = Stage::Waiting;
    if (!m_stage.compare_exchange_strong(waiting, Stage::Begun))
        return;
    std::function<void()> work = std::move(m_work);
    m_work = nullptr;
    work();
}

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
    beginBackgroundItem();
    // A thread per item: a launch worker blocks for the whole life of its server.
    try {
        std::thread([work = std::move(work)]() mutable {
            work();
            work = nullptr; // release what the item holds before it counts as finished
            endBackgroundItem();
        }).detach();
    } catch (const std::system_error& failure) {
        endBackgroundItem();
        return Error { "pthread_create", "", failure.code().value() };
    }
    return std::nullopt;
}

std::optional<Error> DispatchQueue::asyncAfter(std::chrono::steady_clock::duration delay, std::shared_ptr<DispatchWorkItem> item)
{
    const auto due = std::chrono::steady_clock::now() + delay;
    if (item->isCancelled())
        return std::nullopt;
    DelayedWork& delayed = delayedWork();
    {
        std::lock_guard lock(delayed.mutex);
        if (!delayed.threadStarted) {
            try {
                std::thread(handOnDelayedItems).detach();
            } catch (const std::system_error& failure) {
                // Tried again at the next item.
                return Error { "pthread_create", "", failure.code().value() };
            }
            delayed.threadStarted = true;
        }
        if (!m_isMain)
            beginBackgroundItem();
        delayed.items.emplace(DelayedKey { due, delayed.submitted++ }, DelayedItem { std::move(item), this, !m_isMain });
    }
    delayed.changed.notify_one();
    return std::nullopt;
}

std::size_t DispatchQueue::cancelDelayedWork()
{
    std::vector<std::shared_ptr<DispatchWorkItem>> waiting;
    {
        DelayedWork& delayed = delayedWork();
        std::lock_guard lock(delayed.mutex);
        for (const auto& [key, entry] : delayed.items)
            waiting.push_back(entry.item);
    }
    std::size_t cancelled = 0;
    for (const auto& item : waiting)
        cancelled += item->cancel() ? 1 : 0;
    return cancelled;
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
