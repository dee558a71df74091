#pragma once

// The system calls of the output's file-backed store, in files named for the system they need:
// Linux has unnamed files and file system types to tell a folder in memory. Elsewhere
// no folder counts as on a disk yet, so the text stays in memory until a port says otherwise.

#include <QByteArray>

#include <cstddef>

namespace platform::qt::storefile {

// Whether the folder lies on a disk, not in memory (tmpfs, ramfs): only then may the store use
// it. False when that cannot be told.
bool isOnDisk(const QByteArray& folder);
// A new file in the folder that has no name (nothing is left behind, whatever way the launcher
// ends), open for reading and writing, closed on exec; -1 with errno set.
int openUnnamedFile(const QByteArray& folder);

} // namespace platform::qt::storefile
