#pragma once

// A stand-in for the launcher's controller that takes every outlet the window offers, so a
// test sees all that the backend wires, the status line included.

#include "platform/ViewController.h"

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

} // namespace desktoptest
