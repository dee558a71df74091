/*
 * Answers the application's request to end: at once if the direct-quit flag is set, otherwise as
 * the user chooses in a modal warning.
 */
#include "AppDelegate.h"

#include "platform/Alert.h"

AppDelegate::AppDelegate()
    : m_bQuitDirect(false)
{
}

void AppDelegate::applicationDidFinishLaunching(const platform::Notification&)
{
}

void AppDelegate::applicationWillTerminate(const platform::Notification&)
{
}

platform::ApplicationTerminateReply AppDelegate::applicationShouldTerminate(platform::Application&)
{
    // Tested before the dialog: ViewController::runQuitSteps sets the flag before it calls
    // terminate, so that path never asks.
    if (bQuitDirect())
        return platform::ApplicationTerminateReply::TerminateNow;
    if (dialogOKCancel("Quit PIMLO Launcher?", "Any changes not saved will be lost. To quit PIMLO use PIMLO's File/Quit menu item."))
        return platform::ApplicationTerminateReply::TerminateNow;
    return platform::ApplicationTerminateReply::TerminateCancel;
}

bool AppDelegate::dialogOKCancel(std::string_view question, std::string_view text)
{
    platform::Alert alert;
    alert.setMessageText(question);
    alert.setInformativeText(text);
    alert.setAlertStyle(platform::AlertStyle::Warning);
    // The order matters: OK, added first, is the button the result is compared with, so swapping
    // the two would make Cancel quit.
    alert.addButtonWithTitle("OK");
    alert.addButtonWithTitle("Cancel");
    return alert.runModal() == platform::AlertFirstButtonReturn;
}
