/*
 * Both tray questions get a fixed no here, without asking any display server.
 */
#include "platform/qt/XEmbedTray.h"

namespace platform::qt {

bool canHaveXEmbedTray()
{
    return false;
}

bool hasXEmbedTray()
{
    return false;
}

} // namespace platform::qt
