/*
 * Both questions go through the xcb connection that Qt already holds, so nothing is opened or
 * closed here. Without a QGuiApplication, or on another platform than X11, there is no connection
 * and both answers are false.
 */
#include "platform/qt/XEmbedTray.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform::qt {

namespace {

xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

bool canHaveXEmbedTray()
{
    return x11Connection() != nullptr;
}

bool hasXEmbedTray()
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return false;
    // The tray of the first screen, the one Qt's own tray uses on a desktop of one screen.
    static constexpr char kSelection[] = "_NET_SYSTEM_TRAY_S0";
    // The 1 is only_if_exists: when no client has named this selection yet, the reply holds
    // XCB_ATOM_NONE and no atom is made.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(kSelection)), kSelection), nullptr);
    if (!atom)
        return false;
    // The caller frees an xcb reply, so its value is copied out first.
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner)
        return false;
    const bool owned = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

} // namespace platform::qt
