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

// The per-user settings store. Registered defaults answer reads of keys that hold no stored
// value and are never stored. Every method is safe to call from any thread at once.
class UserDefaults {
public:
    using Value = std::variant<std::int64_t, std::string>;

    // The one shared per-user store of the launcher. Any thread.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Points the shared store at another file; only before its first use (tests, tools).
    static void setStandardUserDefaultsFile(std::string path);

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

    void setIntegerForKey(std::int64_t value, std::string_view key);
    void setObjectForKey(std::string_view value, std::string_view key);
    // Writes the store out at once, atomically. Returns whether that worked.
    bool synchronize();

    // Where the store keeps its data.
    std::string filePath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
