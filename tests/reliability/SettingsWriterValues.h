#pragma once

#include <cstdint>
#include <string>

// The values the settings writer saves, in this order for each i: pathToPimlo, then port. The
// path's length changes with i, so a file cut short or mixed from two saves cannot pass.
inline std::string settingsWriterPath(std::int64_t i)
{
    return "/pimlo/" + std::to_string(i) + "/" + std::string(static_cast<std::size_t>(i % 3000), static_cast<char>('a' + i % 26));
}
