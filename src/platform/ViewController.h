#pragma once

#include "platform/Controls.h"
#include "platform/Object.h"

#include <memory>
#include <string_view>
#include <vector>

namespace platform {

// An outlet: its name in the window layout and the kind of control it takes ("TextView",
// "TextField", "PathCell", "PathControl", "MenuItem", "StatusLine", "ServerStatus").
struct OutletDescription {
    std::string_view name;
    std::string_view controlClass;
};

// What an action does for the views that offer it outside the window's layout (the tray
// icon's menu): they know the action by its role and send it by the name the controller's
// table gives it.
enum class ActionRole {
    OpenServerAddress,
    CopyServerAddress,
    StopServer,
    RestartServer,
    UseFreePort, // the port offered after a start failed on a taken one
};

// The controller of a window's view. The interface description creates it, connects its
// outlets and actions by name, then tells it when the view has loaded and each time it is
// shown. Main thread only.
class ViewController : public Object {
public:
    virtual void viewDidLoad() {}
    virtual void viewDidAppear() {}

    std::shared_ptr<View> view() const { return m_view; }
    void setView(std::shared_ptr<View> view) { m_view = std::move(view); }

    // The outlets and the actions this controller has, by the names the window layout gives
    // them: the one table that every backend wires from and that tests hold the layout to.
    virtual std::vector<OutletDescription> outletDescriptions() const { return {}; }
    virtual std::vector<std::string_view> actionNames() const { return {}; }
    // The name of the action in that role, one of actionNames(); "" where the controller has
    // none, and a view then offers nothing for it.
    virtual std::string_view actionNameForRole(ActionRole) const { return {}; }

    // Connects the outlet of that name to a control. Returns whether the outlet exists.
    virtual bool setOutlet(std::string_view name, std::shared_ptr<Object> control);
    // Sends the action of that name. Returns whether the action exists.
    virtual bool performAction(std::string_view name, Object* sender);

private:
    std::shared_ptr<View> m_view;
};

} // namespace platform
