#pragma once

#include "platform/Object.h"

#include <functional>
#include <memory>

namespace platform {

struct Notification;
class Application;
class ViewController;

// The application delegate's answer to a termination request.
enum class ApplicationTerminateReply { TerminateCancel = 0, TerminateNow = 1, TerminateLater = 2 };

class ApplicationDelegate : public Object {
public:
    virtual void applicationDidFinishLaunching(const Notification& notification) = 0;
    virtual void applicationWillTerminate(const Notification& notification) = 0;
    virtual ApplicationTerminateReply applicationShouldTerminate(Application& sender) = 0;
};

class Application : public Object {
public:
    static Application& sharedApplication();

    std::shared_ptr<ApplicationDelegate> delegate() const;
    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

    // Asks the delegate whether to terminate. On terminate now: applicationWillTerminate (to
    // the delegate, then posted as "NSApplicationWillTerminateNotification" to the default
    // notification centre with the application as object), then every server the launcher started that still runs is asked to terminate, then the
    // process ends inside this call. On cancel it returns and nothing changes. Any thread:
    // a request from another thread is handed to the main thread and returns at once.
    void terminate(Object* sender);

    // From now on SIGINT, SIGTERM and SIGHUP end the launcher without a question: the system
    // or the user at a terminal asked. A request that comes before the main loop runs is
    // taken when it runs; one the main thread does not take within a second (held by a bus or
    // a display that never answers) ends the servers and the process from the signal's own
    // thread. SIGPIPE is ignored: a write to a reader that has gone fails instead.
    // A standard stream the launcher was started without is opened on /dev/null first.
    // Call once, from the main thread, first thing.
    void endOnTerminationSignals();

    // Ends the launcher without asking the delegate: applicationWillTerminate, the servers'
    // end, the process's end. Main thread only.
    void terminateWithoutAsking();

private:
    void terminateOnMainThread();

    std::shared_ptr<ApplicationDelegate> m_delegate;
};

// The classes that the interface description instantiates.
struct InterfaceClasses {
    std::function<std::shared_ptr<ApplicationDelegate>()> makeApplicationDelegate;
    std::function<std::shared_ptr<ViewController>()> makeViewController;
};

// Loads the interface description (the window layout and the menu), creates the application
// delegate and the window with its controller, connects outlets and actions, and runs the
// event loop on the calling thread, which becomes the main thread. Returns only if the loop
// ends without a termination.
int ApplicationMain(int argc, char* argv[], const InterfaceClasses& classes);

} // namespace platform
