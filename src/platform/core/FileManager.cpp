/*
 * Wraps file-system queries, the working directory and path handling. Joining works on the text
 * alone, while tilde expansion relies on homeDirectory.
 */
#include "platform/FileManager.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

FileManager& FileManager::defaultManager()
{
    static FileManager& manager = *new FileManager;
    return manager;
}

bool FileManager::fileExistsAtPath(std::string_view path, bool* isDirectory) const
{
    struct stat info {};
    // stat() follows a final symbolic link, so a dangling link does not exist.
    if (::stat(std::string(path).c_str(), &info) != 0)
        return false;
    // Written only when the path exists; otherwise the caller's variable keeps its value.
    if (isDirectory)
        *isDirectory = S_ISDIR(info.st_mode);
    return true;
}

bool FileManager::changeCurrentDirectoryPath(std::string_view path)
{
    return ::chdir(std::string(path).c_str()) == 0;
}

std::string FileManager::currentDirectoryPath() const
{
    std::vector<char> buffer(4096);
    // ERANGE means the buffer is too small, so it doubles and tries again; any other error gives
    // an empty string.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component)
{
    while (!component.empty() && component.front() == '/')
        component.remove_prefix(1);
    std::string joined(path);
    // A lone "/" is kept, so "/" and "x" give "/x", and "a//" and "/b" give "a/b". An empty
    // component leaves "a/".
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    if (joined.empty())
        return std::string(component);
    if (joined != "/")
        joined.push_back('/');
    joined.append(component);
    return joined;
}

std::string stringByExpandingTildeInPath(std::string_view path)
{
    // "~name/x" is returned unchanged; only the current user's home is expanded.
    if (path == "~" || path.starts_with("~/"))
        return homeDirectory() + std::string(path.substr(1));
    return std::string(path);
}

std::string homeDirectory()
{
    std::string home;
    // A relative or empty HOME is ignored in favour of the password database, with "/" as the last
    // resort.
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment && fromEnvironment[0] == '/')
        home = fromEnvironment;
    else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        home = entry->pw_dir;
    else
        home.assign(1, '/'); // NB: not = "/": GCC 12 at -O3 reports a false -Wrestrict for it (GCC bug 105329)
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

} // namespace platform
