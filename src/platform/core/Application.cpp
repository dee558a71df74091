#include "platform/Application.h"

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"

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
    if (m_delegate)
        m_delegate->applicationWillTerminate(Notification { "NSApplicationWillTerminateNotification", this });
    // Whatever path led here, a server the launcher started must not outlive it.
    Task::endAllTasks(kTerminationGracePeriod);
    if (m_end)
        m_end->endProcess();
}

} // namespace platform
