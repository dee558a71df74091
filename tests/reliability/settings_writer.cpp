// Saves the settings in a loop until it is killed: settings_writer FILE FIRST.
// For i = FIRST, FIRST + 1, ...: pathToPimlo = settingsWriterPath(i), then port = i, each a save.
// It writes "saving" to standard output just before the first save, and "saved" once the first
// pair of saves is done.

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
    // The store reads its file on first use: read it now, so that the test's random moment
    // counts from the first save, not from the load before it.
    [[maybe_unused]] auto loaded = store.stringForKey("pathToPimlo");
    if (::write(STDOUT_FILENO, "saving\n", 7) != 7)
        return 3;
    for (std::int64_t i = std::atoll(argv[2]);; ++i) {
        store.setObjectForKey(settingsWriterPath(i), "pathToPimlo");
        store.setIntegerForKey(i, "port");
        if (i == std::atoll(argv[2]) && ::write(STDOUT_FILENO, "saved\n", 6) != 6)
            return 3;
    }
}
