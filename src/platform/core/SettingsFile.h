#pragma once

// The settings file on disk: what is at its place, an unusable item set aside, and the atomic
// save, each through the symbolic links at the file's path. The text in it is IniFormat's.
// Internal to the core backend.
//
// A file that is a symbolic link (a settings file kept in a dotfiles checkout) is saved where
// the chain of links leads, and the links stay links. Each operation takes the error number a
// test makes it fail with, as the system would report it; 0 for none.
//
// NB: none of these may run for the same file on two threads at once; the store calls them
// under its lock.

#include "platform/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::settings {

// What is at the file's place, as a load finds it.
struct Found {
    enum class What {
        Nothing,  // no file there: the defaults, and nothing to tell
        Bytes,    // a plain file, read whole
        Unusable, // something the store cannot use: it is set aside
        Unknown,  // the place cannot be looked at: it is left as it is
    };
    What what = What::Nothing;
    // The file's bytes (Bytes).
    std::string bytes;
    // Why it cannot be used or looked at (Unusable, Unknown): "is a folder", "cannot be read
    // (open: Permission denied)", "cannot be looked at (stat: Not a directory)".
    std::string problem;
    // Where the chain of symbolic links leads when the file is one; empty when it is none.
    std::string linkedTo;
};

// A save cut short by a kill leaves its temporary file beside the file it was to replace;
// this removes those of processes that are gone, beside the file and beside the end of its
// links. NB: only a live process with that id may still be writing one.
void removeAbandonedTemporaries(const std::string& file);

// Looks at the file's place, through its links, and reads a plain file there whole; a file far
// larger than any settings file is not read, and is unusable. Nothing but a plain file is
// opened, so a FIFO or a device at its place never blocks the load.
Found look(const std::string& file, int simulatedReadError);

// Moves the unusable item at the file's place itself out of the way, to
// "<file>.unreadable-YYYYmmdd-HHMMSS" (then "-2", "-3", …), never replacing anything, before
// anything writes a fresh file there: what it holds may still matter to the user. NB: never for
// a symbolic link: what a link leads to that is no settings file is not the store's to move.
// Traces what became of it; false when it could not be kept aside, and then nothing may be
// saved over it.
bool setAside(const std::string& file, int simulatedSetAsideError);

// Replaces the file (the end of its links) with one holding exactly this text: through a
// temporary file in the same folder, fsync and a rename, so the file always holds one whole
// save; the permissions of the file replaced stay. The file's own folder is made when missing,
// a link's is not. On failure nothing has changed, and the error says which call failed on
// what.
std::optional<Error> saveAtomically(const std::string& file, std::string_view text, int simulatedSaveError);

} // namespace platform::settings
