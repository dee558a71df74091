#pragma once

// Shared pieces of the Qt backend's tests: one application with the backend installed for the
// whole run, a bounded wait that drives the event loop, and stand-ins for the behaviour
// classes that only record what the backend does to them.

#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/NotificationCenter.h"
#include "platform/ViewController.h"
#include "platform/qt/QtUi.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qttest {

using namespace std::chrono_literals;

// Runs the event loop, deferred deletes included, until condition() holds or the bound has
// passed. Returns whether it held. Main thread only.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s);

// Runs the event loop until nothing more is pending. Main thread only.
void settle();

// A control's text as it shows: without the "&" that marks its access key, "&&" as "&".
// Any thread.
QString shownText(const QString& text);

// The backend of the whole run, installed at start. Main thread only.
platform::qt::QtUi& ui();

// The visible top-level widget of that type and object name, if there is one. Main thread
// only.
template <typename T>
T* findTopLevel(const QString& objectName = {})
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* typed = qobject_cast<T*>(widget);
        if (typed && typed->isVisible() && (objectName.isEmpty() || typed->objectName() == objectName))
            return typed;
    }
    return nullptr;
}

// The application delegate of the whole run: records termination requests and refuses them,
// so that nothing a test does can end the test program.
class RecordingApplicationDelegate final : public platform::ApplicationDelegate {
public:
    void applicationDidFinishLaunching(const platform::Notification&) override {}
    void applicationWillTerminate(const platform::Notification&) override { ++willTerminateCount; }
    platform::ApplicationTerminateReply applicationShouldTerminate(platform::Application&) override
    {
        ++shouldTerminateCount;
        if (whileAsked)
            whileAsked();
        return platform::ApplicationTerminateReply::TerminateCancel;
    }

    // Runs inside applicationShouldTerminate.
    std::function<void()> whileAsked;
    int shouldTerminateCount = 0;
    int willTerminateCount = 0;
};
RecordingApplicationDelegate& applicationDelegate();

// Stands in for the launcher's controller: knows its outlets and actions by name and records
// what it is given.
class RecordingController final : public platform::ViewController {
public:
    struct SentAction {
        std::string name;
        platform::Object* sender = nullptr;
    };

    static const std::set<std::string>& knownOutletNames();
    static const std::set<std::string>& knownActionNames();

    bool setOutlet(std::string_view name, std::shared_ptr<platform::Object> control) override;
    bool performAction(std::string_view name, platform::Object* sender) override;
    void viewDidLoad() override;
    void viewDidAppear() override;

    std::map<std::string, std::shared_ptr<platform::Object>> outlets;
    std::vector<SentAction> actions;
    std::vector<std::string> events;
    // What the controller had when its view loaded.
    bool viewSetAtLoad = false;
    std::size_t outletsAtLoad = 0;
    std::shared_ptr<platform::Window> windowAtLoad;
    // Reads the window's state when the view appears.
    std::function<bool()> visibleProbe;
    bool visibleAtAppear = false;
};

// A window delegate that answers as told and records what it is asked.
class RecordingWindowDelegate final : public platform::WindowDelegate {
public:
    bool windowShouldClose(platform::Window& sender) override;
    void windowWillClose(const platform::Notification& notification) override;

    bool answer = false;
    // Runs inside windowShouldClose, before the answer.
    std::function<void()> whileAsked;
    // Reads the widget's state when told of the close.
    std::function<bool()> visibleProbe;

    int askedCount = 0;
    int willCloseCount = 0;
    platform::Window* askedSender = nullptr;
    platform::Notification lastNotification;
    bool visibleAtWillClose = false;
};

} // namespace qttest
