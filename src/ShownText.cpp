#include "ShownText.h"

#include <cstddef>

namespace {

bool isIn(char c, unsigned char lowest, unsigned char highest)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= lowest && byte <= highest;
}

// Where the escape sequence that starts at `at` (an ESC) ends.
std::size_t endOfEscape(std::string_view text, std::size_t at)
{
    std::size_t i = at + 1;
    if (i == text.size())
        return i;
    const char kind = text[i];
    if (kind == '[') {
        for (++i; i < text.size() && isIn(text[i], 0x20, 0x3F); ++i) { }
        return i < text.size() && isIn(text[i], 0x40, 0x7E) ? i + 1 : i;
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\a')
                return i + 1;
            if (text[i] == '\x1B')
                return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
        }
        return i;
    }
    for (; i < text.size() && isIn(text[i], 0x20, 0x2F); ++i) { }
    return i < text.size() && isIn(text[i], 0x30, 0x7E) ? i + 1 : i;
}

} // namespace

std::string shownText(std::string_view text)
{
    // Servers colour their errors; a notification would show the sequences as boxes and
    // bracket codes.
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\x1B') {
            i = endOfEscape(text, i);
        } else if ((isIn(c, 0x00, 0x1F) && c != '\t') || c == '\x7F') {
            ++i;
        } else if (c == '\xC2' && i + 1 < text.size() && isIn(text[i + 1], 0x80, 0x9F)) {
            i += 2;
        } else {
            shown += c;
            ++i;
        }
    }
    return shown;
}
