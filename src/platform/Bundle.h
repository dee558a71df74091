#pragma once

#include <optional>
#include <string>

namespace platform {

// The launcher application's own folders.
class Bundle {
public:
    static Bundle& mainBundle();

    // The absolute path of the launcher's resource folder, without a trailing separator:
    // "share/pimlo-launcher" beside the executable's "bin" folder, so the launcher runs from
    // the build tree and from any install prefix. Nothing when it cannot be determined.
    // Any thread.
    std::optional<std::string> resourcePath() const;
};

} // namespace platform
