#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform {

// One setting of the launcher's settings store: its key in the file and what a read gives while
// the file holds none of it. The type says which UserDefaults calls read and write it:
// integerForKey and setIntegerForKey for std::int64_t, stringForKey and setObjectForKey for
// text, boolForKey and setBoolForKey for bool.
template <typename T>
struct Setting {
    std::string_view key;
    T defaultValue;
};

// Every setting the launcher keeps, the controller's and the window's, in one table. A new one
// is a row here, read and written through UserDefaults with its key (docs/architecture.md).
namespace launcherSettings {

// The server's port. NB: the controller registers it, and only then does a read give the
// default; registered defaults are never written.
inline constexpr Setting<std::int64_t> port { "port", 8000 };
// The Pimlo folder, pointed at the launcher's own at every start; registered as port is.
inline constexpr Setting<std::string_view> pathToPimlo { "pathToPimlo", "notset" };
// The folder of the last Save Output; empty, none, until the first save.
inline constexpr Setting<std::string_view> saveOutputFolder { "saveOutputFolder", "" };
// View > Wrap Long Lines. Written as 1 or 0, as every version of the launcher has; read as
// true/false or 1/0, so a file edited by hand or by QSettings works too.
inline constexpr Setting<bool> wrapLongLines { "wrapLongLines", false };
// The most the folder of the runs' logs holds, in megabytes (2^20 bytes); read at each start.
// The oldest runs go first beyond it. NB: registered as port is; a value below 1 reads as 1.
inline constexpr Setting<std::int64_t> logFolderLimitMB { "logFolderLimitMB", 200 };
// Server > Restart When It Fails; written and read as wrapLongLines is.
inline constexpr Setting<bool> restartOnFailure { "restartOnFailure", false };
// View > Show Timestamps; written and read as wrapLongLines is.
inline constexpr Setting<bool> showTimestamps { "showTimestamps", false };

// The keys of every row above. A file holding none of them is no settings file that the
// launcher wrote: the store will not write over it where a symbolic link leads.
inline constexpr std::array keys { port.key, pathToPimlo.key, saveOutputFolder.key, wrapLongLines.key, logFolderLimitMB.key, restartOnFailure.key, showTimestamps.key };

} // namespace launcherSettings

} // namespace platform
