#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* PasteboardTypeString = "public.utf8-plain-text";

// The desktop's clipboard. Main thread only.
class Pasteboard {
public:
    static Pasteboard& generalPasteboard();

    // Empties the pasteboard and announces the types that will follow.
    void declareTypes(const std::vector<std::string>& types);
    // Puts text on the pasteboard under a declared type. Returns whether that worked.
    bool setStringForType(std::string_view text, std::string_view type);
    std::optional<std::string> stringForType(std::string_view type) const;
};

} // namespace platform
