#pragma once

#include "platform/Application.h"

#include <atomic>
#include <string_view>

// The application delegate: decides whether the launcher may end.
class AppDelegate final : public platform::ApplicationDelegate {
public:
    AppDelegate();

    void applicationDidFinishLaunching(const platform::Notification& notification) override;
    void applicationWillTerminate(const platform::Notification& notification) override;
    platform::ApplicationTerminateReply applicationShouldTerminate(platform::Application& sender) override;
    bool dialogOKCancel(std::string_view question, std::string_view text);

    // True once the server has announced that the user quit Pimlo: the launcher then ends
    // without asking. Written once, on the launch worker; read on whichever thread asks to
    // terminate.
    bool bQuitDirect() const { return m_bQuitDirect.load(); }
    void setBQuitDirect(bool flag) { m_bQuitDirect.store(flag); }

private:
    std::atomic<bool> m_bQuitDirect;
};
