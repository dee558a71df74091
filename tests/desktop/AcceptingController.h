#pragma once

// A stand-in for the launcher's controller that takes every outlet the window offers, so a
// test sees all that the backend wires, the status line included.

#include "QtTestSupport.h"

#include "platform/ViewController.h"
#include "platform/qt/QtLauncherWindow.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace desktoptest {

class AcceptingController final : public platform::ViewController {
public:
    bool setOutlet(std::string_view name, std::shared_ptr<platform::Object> control) override
    {
        outlets[std::string(name)] = std::move(control);
        return true;
    }
    bool performAction(std::string_view, platform::Object*) override { return true; }

    std::map<std::string, std::shared_ptr<platform::Object>> outlets;
};

// The real window, built around an accepting controller for each test.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_shared<AcceptingController>();
        window = std::make_unique<platform::qt::QtLauncherWindow>(controller);
    }

    void TearDown() override
    {
        window.reset();
        qttest::settle();
    }

    std::shared_ptr<AcceptingController> controller;
    std::unique_ptr<platform::qt::QtLauncherWindow> window;
};

} // namespace desktoptest
