#include "platform/LocalTime.h"

#include <cstdio>
#include <ctime>

namespace platform {

std::string localDateAndTime(std::chrono::system_clock::time_point when)
{
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(when);
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wholeSeconds);
    std::tm local {};
    // NB: localtime_r, not localtime: its result is the caller's, so any thread may ask.
    ::localtime_r(&seconds, &local);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char thousandths[8];
    std::snprintf(thousandths, sizeof thousandths, ".%03d", static_cast<int>((milliseconds - wholeSeconds).count()));
    return std::string(text, length) + thousandths;
}

} // namespace platform
