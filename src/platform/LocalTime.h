#pragma once

#include <chrono>
#include <string>

namespace platform {

// The local date and time of a moment, to the millisecond: "2026-12-31 18:03:07.123". Any
// thread.
std::string localDateAndTime(std::chrono::system_clock::time_point when);

} // namespace platform
