#pragma once

// The settings file's format: INI as QSettings reads and writes it, so files written by earlier
// versions of the launcher, by QSettings or by hand keep working. The reader and the writer of
// that one format. Internal to the core backend.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ini {

// Each key ("group/key" for a key in a group) and its value as text.
using Values = std::map<std::string, std::string, std::less<>>;

// The values of the settings file at this path, whose bytes the caller has read; or why it is
// no settings file ("is not text (…)", "cannot be parsed as INI (…)"), and then none. A value
// that QSettings reads as a list is the one text it was written as; one that is no text is
// empty. NB: QSettings takes no bytes, so the file is read again, by its path. Any thread.
std::optional<std::string> read(const std::string& path, std::string_view bytes, Values& values);

// The whole file for these values, in the form QSettings writes: keys without a group under
// [General] first, then a section per group; keys and values escaped so that QSettings reads
// back exactly the same text. Any thread.
std::string text(const Values& values);

} // namespace platform::ini
