/*
 * Works out the folder of the launcher's resources from the running executable's own path, so an
 * installation can be moved as a whole; a path set by tests takes precedence. The result is text
 * only: nothing checks that the folder exists.
 */
#include "platform/Bundle.h"

#include "platform/core/SystemCalls.h"
#include "platform/testing/TestHooks.h"

#include <string>

namespace platform {

namespace {

// Where tests put the resources instead (testhooks::setResourcePath).
std::optional<std::string>& overridePath()
{
    static std::optional<std::string>& path = *new std::optional<std::string>;
    return path;
}

} // namespace

Bundle& Bundle::mainBundle()
{
    static Bundle& bundle = *new Bundle;
    return bundle;
}

std::optional<std::string> Bundle::resourcePath() const
{
    if (const auto& given = overridePath())
        return given;
    // The executable lies in PREFIX/bin; its resources in PREFIX/share/pimlo-launcher.
    std::optional<std::string> found = sys::executablePath();
    if (!found)
        return std::nullopt;
    const std::string& executable = *found;
    std::size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string binFolder = executable.substr(0, slash);
    std::size_t parentSlash = binFolder.rfind('/');
    // "/opt/x/bin/app" gives the prefix "/opt/x"; "/bin/app" gives an empty one, hence
    // "/share/pimlo-launcher".
    std::string prefix = parentSlash == std::string::npos ? std::string() : binFolder.substr(0, parentSlash);
    return prefix + "/share/pimlo-launcher";
}

// Even an empty path counts as given. Call it before other threads ask for the path: no lock
// guards it.
void testhooks::setResourcePath(std::string path)
{
    overridePath() = std::move(path);
}

} // namespace platform
