#pragma once

#include <string>
#include <string_view>

namespace platform {

class FileManager {
public:
    static FileManager& defaultManager();

    // Whether an item exists at the path, a final symbolic link followed; isDirectory, when
    // given, tells whether it is a folder. Any thread.
    bool fileExistsAtPath(std::string_view path, bool* isDirectory = nullptr) const;
    // Changes the current directory of the whole process. Any thread.
    bool changeCurrentDirectoryPath(std::string_view path);
    std::string currentDirectoryPath() const;
};

// Joins with exactly one separator between the two.
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
// Expands a leading "~" (alone or followed by "/") to the home folder.
std::string stringByExpandingTildeInPath(std::string_view path);
// The user's home folder as an absolute path without a trailing separator.
std::string homeDirectory();

} // namespace platform
