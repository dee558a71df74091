#pragma once

#include <initializer_list>
#include <string_view>

namespace platform {

// Writes one trace line on the launcher's standard output: the text, then a line feed, in a
// single write, flushed at once, so lines of different threads never interleave. Any thread.
void trace(std::string_view line);

// The same for a line of several items, which are joined by single blanks. Any thread.
void trace(std::initializer_list<std::string_view> items);

} // namespace platform
