/*
 * Refuses every outlet and action by returning false, whatever the arguments.
 */
#include "platform/ViewController.h"

namespace platform {

bool ViewController::setOutlet(std::string_view, std::shared_ptr<Object>)
{
    return false;
}

bool ViewController::performAction(std::string_view, Object*)
{
    return false;
}

} // namespace platform
