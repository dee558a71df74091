#pragma once

#include "platform/Controls.h"
#include "platform/Pipe.h"
#include "platform/Task.h"
#include "platform/TextStream.h"
#include "platform/UserDefaults.h"
#include "platform/ViewController.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The controller of the launcher window and the owner of all launcher state.
class ViewController final : public platform::ViewController,
                             public platform::WindowDelegate,
                             public std::enable_shared_from_this<ViewController> {
public:
    ViewController();

    // Fields, in the documented order. The outlets are connected by the window layout.
    std::string myPathToPimlo;
    std::string myPathToNode;
    std::atomic<std::int64_t> myPort = 0; // written on the main thread, read by the launch worker too
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<platform::Pipe> outputPipe;
    // The server process, shared by the main thread and the launch worker. Any thread.
    std::shared_ptr<platform::Task> myproc() const;
    void setMyproc(std::shared_ptr<platform::Task> process);
    bool isRunning = false;
    std::weak_ptr<platform::MenuItem> quitClicked;
    std::weak_ptr<platform::TextField> myportval;
    std::weak_ptr<platform::PathControl> mypathpimlo;
    std::weak_ptr<platform::PathCell> mypath;
    std::shared_ptr<platform::TextView> outputText;
    // The server's state at the foot of the window; says nothing in the output or the trace.
    std::weak_ptr<platform::StatusLine> statusLine;

    // The pause before each server start, in seconds. Tests shorten it.
    double launchDelaySeconds = 2.0;
    // Where findPathToACommand looks, in order. Tests point it elsewhere.
    std::vector<std::string> nodeSearchFolders = { "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/" };

    // Start-up and showing.
    void viewDidLoad() override;
    void viewDidAppear() override;

    // Server launch.
    void runNode();
    std::string findPathToACommand(std::string_view starg);

    // Server output capture.
    void captureStandardOutputAndRouteToTextView(const std::shared_ptr<platform::Task>& process);

    // Actions of the window and the menu.
    void launchPimlo(platform::Object* sender);
    void copyToClipboard(platform::Object* sender);
    void SetPathToPIMLO(platform::Object* sender);
    void setport(platform::Object* sender);
    void quitClickedWithSender(platform::Object* sender);

    // Window delegate.
    bool windowShouldClose(platform::Window& sender) override;
    void windowWillClose(const platform::Notification& notification) override;

    bool setOutlet(std::string_view name, std::shared_ptr<platform::Object> control) override;
    bool performAction(std::string_view name, platform::Object* sender) override;

private:
    // One capture's view of its own pipe's stream.
    struct Capture;

    void launchNodeAsProcess();
    void handleChunk(const std::shared_ptr<Capture>& capture);
    // Ends a capture: at the end of its stream, or when its server has ended while a child of
    // the server still holds the pipe. What was held back is shown; the read end and the
    // registration go.
    void endCapture(const std::shared_ptr<Capture>& capture);
    void runQuitSteps(const std::string& chunkText);
    void appendToOutputView(const std::string& chunkText);
    // Shows the server's state on the main thread, from any thread.
    void showServerStatus(std::string text);

    mutable std::mutex m_myprocLock;
    std::shared_ptr<platform::Task> m_myproc;
    // Set while a start has been handed to the launch worker and its server is not yet
    // launched, so a second press in that window does not start a second server.
    std::atomic<bool> m_startPending = false;
    // The capture that the last captureStandardOutputAndRouteToTextView set up; launch worker only.
    std::shared_ptr<Capture> m_newestCapture;
};
