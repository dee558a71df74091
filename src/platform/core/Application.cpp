#include "platform/Application.h"

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"
#include "platform/Trace.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace platform {

namespace {

// How long the server's group has to end on the termination signal before SIGKILL.
constexpr std::chrono::milliseconds kTerminationGracePeriod { 3000 };

} // namespace

Application& Application::sharedApplication()
{
    static Application application;
    return application;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const
{
    return m_delegate;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate)
{
    m_delegate = std::move(delegate);
}

void Application::terminate(Object*)
{
    if (!DispatchQueue::isMainThread()) {
        // The delegate's question may need a window; windows live on the main thread.
        DispatchQueue::main().async([this] { terminateOnMainThread(); });
        return;
    }
    terminateOnMainThread();
}

void Application::terminateOnMainThread()
{
    if (m_delegate && m_delegate->applicationShouldTerminate(*this) != ApplicationTerminateReply::TerminateNow)
        return;
    terminateWithoutAsking();
}

void Application::terminateWithoutAsking()
{
    if (m_delegate)
        m_delegate->applicationWillTerminate(Notification { "NSApplicationWillTerminateNotification", this });
    // Whatever path led here, a server the launcher started must not outlive it.
    Task::endAllTasks(kTerminationGracePeriod);
    if (m_end)
        m_end->endProcess();
}

} // namespace platform

namespace platform {

void Application::endOnTerminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked here, in the main thread before any other starts, so every later thread inherits
    // the mask and only the waiter below takes these signals. Children start with an empty mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([this, signals] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        trace(std::string("Launcher: ") + strsignal(received) + " received, quitting");
        DispatchQueue::main().async([this] { terminateWithoutAsking(); });
    }).detach();
}

} // namespace platform
