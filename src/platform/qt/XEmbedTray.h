#pragma once

namespace platform::qt {

// The XEmbed system tray of an X11 desktop, looked at without Qt's tray check (which decides
// once per process whether a StatusNotifierItem host is there). The X11 variant asks the X
// server; elsewhere there is none.

// Whether the application runs on X11, where an XEmbed tray can come. Main thread only.
bool canHaveXEmbedTray();
// Whether a tray owns the display's system-tray selection now. Main thread only.
bool hasXEmbedTray();

} // namespace platform::qt
