#pragma once

#include "platform/URL.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

class UserDefaults;
namespace testhooks {
enum class FileOperation;
void simulateFailure(UserDefaults& store, FileOperation operation, int errorNumber);
} // namespace testhooks

// The per-user settings store. The file is read once, on first use, into memory; reads answer
// from memory, then from the registered defaults, which are never stored. Every write saves the
// whole store at once through a temporary file and a rename, so the file always holds one
// complete save. A file that is a symbolic link is saved where the link leads, and the link
// stays, when what it leads to is a settings file of the launcher's (it holds one of the keys of
// LauncherSettings.h) or nothing yet; anything else a link leads to, neither it nor the link is
// moved or written: that is traced once, and the store keeps its values in memory only. A plain
// file that cannot be used is traced, kept aside under a new name and never overwritten; the
// store then starts from the defaults. A failed save is traced once and the values stay in
// memory for this process. Every method is safe to call from any thread at once.
class UserDefaults {
public:
    using Value = std::variant<std::int64_t, std::string>;

    // The one shared per-user store of the launcher. Any thread.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Points the shared store at another file; only before its first use (tests, tools).
    static void setStandardUserDefaultsFile(std::string path);
    // The file of the shared store, in use or not yet: the one set above, else
    // $XDG_CONFIG_HOME/pimlo-launcher/pimlo-launcher.conf. Reads and makes nothing. Any thread.
    static std::string standardUserDefaultsFile();

    // A store kept in the given file.
    explicit UserDefaults(std::string filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    void registerDefaults(const std::map<std::string, Value>& defaults);

    // The value as an integer: 0 when there is none or it is not a whole number.
    std::int64_t integerForKey(std::string_view key) const;
    // The value as text; nothing when there is no value.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // A stored URL text, or a file URL made from a stored absolute path; nothing otherwise.
    std::optional<URL> URLForKey(std::string_view key) const;
    // The value as a boolean: true for "true" (in any case) or a whole number other than 0;
    // false for "false", 0, anything else, or no value.
    bool boolForKey(std::string_view key) const;

    void setIntegerForKey(std::int64_t value, std::string_view key);
    // Stores 1 or 0, as the launcher's files have always held its booleans.
    void setBoolForKey(bool value, std::string_view key);
    void setObjectForKey(std::string_view value, std::string_view key);
    // Writes the store out at once, atomically, if the last save failed. Returns whether the
    // file now holds every value of the store. A failure for the reason already traced by the
    // write before it is not traced again. While writes are held it saves nothing.
    bool synchronize();

    // Until saveHeldWrites, writes change the store at once but reach the file together, in
    // one save then: the start-up's writes come after its first frame instead of before it.
    // NB: whoever holds them saves them on every way the process ends. Any thread.
    void holdWrites();
    // Saves what the writes since holdWrites left unsaved, if anything (as synchronize, with
    // its trace on failure), and saves each write at once again. Returns whether the file
    // holds every value of the store. Any thread.
    bool saveHeldWrites();

    // Where the store keeps its data.
    std::string filePath() const;

private:
    friend void testhooks::simulateFailure(UserDefaults& store, testhooks::FileOperation operation, int errorNumber);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
