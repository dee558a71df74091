// Saves the settings in a loop until it is killed: settings_writer FILE FIRST.
// For i = FIRST, FIRST + 1, ...: pathToPimlo = settingsWriterPath(i), then port = i, each a save.
// It writes "saving" to standard output just before the first save.

#include "SettingsWriterValues.h"

#include "platform/UserDefaults.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    platform::UserDefaults store(argv[1]);
    if (::write(STDOUT_FILENO, "saving\n", 7) != 7)
        return 3;
    for (std::int64_t i = std::atoll(argv[2]);; ++i) {
        store.setObjectForKey(settingsWriterPath(i), "pathToPimlo");
        store.setIntegerForKey(i, "port");
    }
}
