#include "platform/Application.h"

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLog.h"
#include "platform/Task.h"
#include "platform/Trace.h"
#include "platform/UserDefaults.h"

#include "platform/core/InstalledBackend.h"
#include "platform/core/SystemCalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// The self-pipe of the termination signals: the handler writes the signal's number, a thread
// of ours reads it and hands the end to the main thread.
int g_signalPipe[2] = { -1, -1 };

ApplicationEnd* g_end = nullptr;

// How long the main thread has to take a termination signal's end before the signal's own
// thread ends the servers and the process: a main thread held by something outside (a bus or
// a display that never answers) must not keep the launcher and its servers alive.
constexpr std::chrono::milliseconds kMainThreadTakeTime { 1000 };
// Once the main thread has taken it: how much longer than the servers' grace period its end
// may take before the signal's thread ends the process all the same.
constexpr std::chrono::milliseconds kMainThreadEndMargin { 2000 };
// How long the end waits, once the servers are gone, for the launch worker to complete the
// runs' logs (the last bytes, the end's facts) and their threads to write them. NB: the worker
// and the logs' threads never need the main thread, which waits here.
constexpr std::chrono::milliseconds kRunLogsEndWait { 1000 };

// Who ends the launcher after a termination signal.
enum SignalEnd : int { kNoSignal, kSignalWaiting, kMainThreadEnds, kSignalThreadEnds };
std::atomic<int> g_signalEnd { kNoSignal };

void onTerminationSignal(int signal)
{
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    // Non-blocking: a full pipe already holds a request, and one is enough.
    [[maybe_unused]] ssize_t ignored = ::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

} // namespace

void setApplicationEnd(ApplicationEnd* end)
{
    g_end = end;
}

Application& Application::sharedApplication()
{
    static Application& application = *new Application;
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
    int waiting = kSignalWaiting;
    if (!g_signalEnd.compare_exchange_strong(waiting, kMainThreadEnds) && waiting == kSignalThreadEnds) {
        // A termination signal's thread is ending the launcher: the process ends there.
        for (;;)
            ::pause();
    }
    if (m_delegate)
        m_delegate->applicationWillTerminate(Notification { "NSApplicationWillTerminateNotification", this });
    // Observers learn it too: a server's end that follows is the launcher's, not news.
    NotificationCenter::defaultCenter().postNotification("NSApplicationWillTerminateNotification", this);
    // Writes the start-up held back for its first frame, if the end comes before it.
    UserDefaults::standardUserDefaults()->saveHeldWrites();
    // Whatever path led here, a server the launcher started must not outlive it.
    Task::endAllTasks(Task::kTerminationGracePeriod);
    // Returns at once when no log is open.
    RunLog::waitForWritersToFinish(kRunLogsEndWait);
    if (g_end)
        g_end->endProcess();
}

} // namespace platform

namespace platform {

void Application::endOnTerminationSignals()
{
    // A launcher started with a standard stream closed (`<&- >&- 2>&-`, a starter that closes
    // them) would give that number to the next descriptor it opens, here the signal pipe: its
    // trace or the server's errors written "to the stream" would then read as a termination
    // signal, or land in the display's connection.
    sys::openMissingStandardStreams();

    // A write to a stream whose reader has gone (`pimlo-launcher | head`, a closed pager, a
    // broken log stream) must fail, not end the launcher: its trace, Qt's messages. Children
    // get the default disposition back before they run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    if (sys::closeOnExecPipe(g_signalPipe))
        return; // the signals keep their default action: they end the launcher at once
    ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);

    // NB: no signal is blocked for this: a mask would be inherited by every process a library
    // starts (a bus daemon, a helper), which would then ignore its own termination signal.
    // A request that comes before the main loop runs waits in the pipe, then in the main
    // queue, until the loop takes it.
    std::thread([this] {
        unsigned char number = 0;
        if (sys::retryOnInterrupt([&] { return ::read(g_signalPipe[0], &number, 1); }) != 1)
            return;
        trace(std::string("Launcher: ") + strsignal(number) + " received, quitting");
        g_signalEnd.store(kSignalWaiting);
        DispatchQueue::main().async([this] { terminateWithoutAsking(); });
        std::this_thread::sleep_for(kMainThreadTakeTime);
        int waiting = kSignalWaiting;
        if (g_signalEnd.compare_exchange_strong(waiting, kSignalThreadEnds)) {
            trace("Launcher: the main thread did not answer within " + std::to_string(kMainThreadTakeTime.count())
                + " ms; ending the servers from here");
            Task::endAllTasks(Task::kTerminationGracePeriod);
            RunLog::waitForWritersToFinish(kRunLogsEndWait);
        } else {
            // The main thread ends the launcher; should that end hang, the process still ends
            // here, and the group watcher ends whatever servers are left.
            std::this_thread::sleep_for(Task::kTerminationGracePeriod + kMainThreadEndMargin);
        }
        // NB: no stdio flush: the main thread may hold a stream's lock where it is stuck. The
        // trace and the servers' errors go out unbuffered.
        ::_exit(0);
    }).detach();

    struct sigaction request {};
    request.sa_handler = onTerminationSignal;
    sigemptyset(&request.sa_mask);
    request.sa_flags = SA_RESTART;
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &request, nullptr);
}

} // namespace platform
