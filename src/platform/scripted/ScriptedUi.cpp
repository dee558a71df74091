/*
 * Runs one launcher session inside a test, with in-memory objects in place of real windows and
 * controls. The constructor installs the app object itself as the UI backend; launch() then makes
 * the window, view and controls and ties them to the controller, so it has to come before the
 * accessors and performAction(). Work posted to the main thread goes into the run loop, which the
 * test serves through runUntil() or runFor(). The destructor drains that loop before it takes the
 * backend away.
 */
#include "platform/scripted/ScriptedUi.h"

#include "platform/Check.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"

namespace platform::scripted {

bool ScriptedWindow::pressCloseButton()
{
    // The delegate is held weakly: one that is gone cannot refuse, and the window closes.
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->windowShouldClose(*this))
        return false;
    closeWithoutAsking();
    return true;
}

void ScriptedWindow::closeWithoutAsking()
{
    // The delegate hears of the closing while isOpen() still says true.
    if (auto delegate = m_delegate.lock())
        delegate->windowWillClose(Notification { "NSWindowWillCloseNotification", this });
    m_open = false;
}

ScriptedApp::ScriptedApp()
    : m_mainThread(std::this_thread::get_id())
    , m_loop(RunLoop::current())
{
    // One pointer for each of the seven backend interfaces this class implements.
    installUiBackend({ this, this, this, this, this, this, this });
}

ScriptedApp::~ScriptedApp()
{
    // Nothing of this run may reach the next one: what waits for its time (a start's pause) is
    // called off, servers end, workers finish, and what they queued for the main thread runs
    // now. What runs meanwhile may start again, so ask again until all are done.
    auto deadline = RunLoop::Clock::now() + std::chrono::seconds(15);
    // Each round cancels, terminates and serves the loop before it waits, as a worker may itself
    // be waiting for the main thread. The deadline keeps a worker that never finishes from hanging
    // the test for good.
    do {
        DispatchQueue::cancelDelayedWork();
        Task::terminateAllRunningTasks();
        m_loop.runWhileReady(RunLoop::Clock::now() + std::chrono::milliseconds(20));
    } while (!DispatchQueue::waitForBackgroundWork(std::chrono::milliseconds(20)) && RunLoop::Clock::now() < deadline);
    // The last workers may have queued something after the loop was last served, so it is served
    // once more.
    m_loop.runWhileReady(RunLoop::Clock::now() + std::chrono::seconds(1));
    // The delegate, interface and controller are let go while the backend is still installed, so a
    // destructor run here can still reach it.
    Application::sharedApplication().setDelegate(nullptr);
    m_interface.reset();
    m_controller.reset();
    m_delegate.reset();
    installUiBackend({});
}

namespace {

// The showing step of the scripted window.
class ScriptedInterfaceWindow final : public InterfaceWindow {
public:
    explicit ScriptedInterfaceWindow(std::function<void()> show) : m_show(std::move(show)) {}
    void show() override { m_show(); }

private:
    std::function<void()> m_show;
};

} // namespace

void ScriptedApp::launch(const InterfaceClasses& classes, LaunchOptions options)
{
    m_window = std::make_shared<ScriptedWindow>();
    m_view = std::make_shared<ScriptedView>();

    m_interface = startInterface(classes, [this, options](std::shared_ptr<ViewController> controller) {
        // A control of the right kind for each outlet the controller names.
        m_controller = std::move(controller);
        // Every outlet is connected before viewDidLoad(), which may already use them.
        for (const OutletDescription& outlet : m_controller->outletDescriptions()) {
            std::shared_ptr<Object> control = makeControl(outlet.name, outlet.controlClass);
            PIMLO_CHECK(control, "the scripted backend has a control of every kind an outlet takes");
            PIMLO_CHECK(m_controller->setOutlet(outlet.name, control), "a controller takes the outlets it names");
        }
        m_controller->setView(m_view);
        if (options.viewInWindowWhileLoading)
            m_view->setWindow(m_window);
        m_controller->viewDidLoad();
        // Showing puts the view in its window, for the first time when viewInWindowWhileLoading is
        // false, and only then reports that it appeared.
        return std::make_unique<ScriptedInterfaceWindow>([this] {
            m_view->setWindow(m_window);
            m_controller->viewDidAppear();
        });
    });
    m_delegate = Application::sharedApplication().delegate();
}

// Each assignment both keeps the control for its accessor and returns it. A second outlet of the
// same kind gets a control of its own, and the accessor then gives the later one; menu items are
// kept by outlet name instead. An unknown class gives null, which stops launch() at its check.
std::shared_ptr<Object> ScriptedApp::makeControl(std::string_view outletName, std::string_view controlClass)
{
    if (controlClass == "TextView")
        return m_outputText = std::make_shared<ScriptedTextView>();
    if (controlClass == "TextPane")
        return m_errorsText = std::make_shared<ScriptedTextPane>();
    if (controlClass == "TextField")
        return m_portField = std::make_shared<ScriptedTextField>();
    if (controlClass == "PathCell")
        return m_pathCell = std::make_shared<ScriptedPathCell>();
    if (controlClass == "PathControl")
        return m_pathControl = std::make_shared<ScriptedPathControl>();
    if (controlClass == "MenuItem")
        return m_menuItems[std::string(outletName)] = std::make_shared<ScriptedMenuItem>();
    if (controlClass == "StatusLine")
        return m_statusLine = std::make_shared<ScriptedStatusLine>();
    if (controlClass == "ServerStatus") {
        // The status line, made before or after it, shows what it is told.
        return m_serverStatus = std::make_shared<ScriptedServerStatus>([this](ServerState state, std::string_view address) {
            if (m_statusLine)
                m_statusLine->setServerState(state, address);
        });
    }
    return nullptr;
}

bool ScriptedApp::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // The condition may depend on other threads (a trace line, a process's end) that do not wake
    // this loop, so it is looked at again every few milliseconds.
    auto deadline = RunLoop::Clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout. With 12 ms and a condition that stays false, the slices end at about 5, 10 and
    // 12 ms.
    while (!done()) {
        auto now = RunLoop::Clock::now();
        if (now >= deadline)
            return false;
        m_loop.runUntil(done, std::min(deadline, now + std::chrono::milliseconds(5)));
    }
    return true;
}

void ScriptedApp::runFor(std::chrono::milliseconds duration)
{
    m_loop.runUntil([] { return false; }, RunLoop::Clock::now() + duration);
}

void ScriptedApp::answerOpenPanel(std::size_t index, ModalResponse response, std::vector<URL> urls)
{
    PIMLO_CHECK(index < m_panels.size(), "a chooser the test answers exists");
    auto panel = m_panels[index];
    // The chooser leaves the list before it is finished, since its completion may begin another
    // one. Later choosers move down: after index 0 is answered, the former index 1 is 0.
    m_panels.erase(m_panels.begin() + static_cast<std::ptrdiff_t>(index));
    panel->finish(response, std::move(urls));
}

ScriptedMenuItem& ScriptedApp::menuItem(std::string_view outletName)
{
    auto found = m_menuItems.find(outletName);
    PIMLO_CHECK(found != m_menuItems.end(), "the controller names the menu item the test asks for");
    return *found->second;
}

void ScriptedApp::performAction(std::string_view name)
{
    m_controller->performAction(name, nullptr);
}

void ScriptedApp::post(std::function<void()> fn)
{
    m_loop.perform(std::move(fn));
}

bool ScriptedApp::isMainThread() const
{
    return std::this_thread::get_id() == m_mainThread;
}

ModalResponse ScriptedApp::runModal(const Alert& alert)
{
    PIMLO_CHECK(isMainThread(), "alerts are shown on the main thread");
    // The answerer may serve the main thread and so bring up a second alert, which grows m_alerts
    // and can move its elements. An index stays right where a reference would not: the outer alert
    // keeps 0, the nested one takes 1, and each response lands in its own record. Until then the
    // record's response is 0.
    std::size_t index = m_alerts.size();
    m_alerts.push_back({ alert.messageText(), alert.informativeText(), alert.alertStyle(), alert.buttonTitles(), 0 });
    ModalResponse response = m_answerer ? m_answerer(alert) : AlertFirstButtonReturn;
    m_alerts[index].response = response;
    return response;
}

void ScriptedApp::endProcess()
{
    // Only counted: control returns to the caller, and the test goes on.
    ++m_endCount;
}

} // namespace platform::scripted
