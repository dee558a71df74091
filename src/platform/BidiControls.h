#pragma once

// The bidirectional controls (embeddings, overrides, isolates and the direction marks) and the
// visible marker each shows as, wherever a server's text is shown: U+202E in a line would
// otherwise reorder what follows it ("txt.exe" shown for "exe.txt"). One mapping for every
// reader: the output view and alerts (OutputText) and the end's notification (the behaviour).
// Each marker is one character, so a line keeps its cells.
//
// No platform type, no allocation but the text returned. Any thread.

#include <string>
#include <string_view>

namespace platform {

// ▸ for a control of the left-to-right direction, ◂ for one of the right-to-left direction,
// ◊ for one that ends an embedding or isolate or takes the direction from the text.
inline constexpr char32_t kLeftToRightMarker = 0x25B8;
inline constexpr char32_t kRightToLeftMarker = 0x25C2;
inline constexpr char32_t kPopMarker = 0x25CA;

// The marker that `c` shows as, or `c` itself where it is no bidi control.
constexpr char32_t shownBidiControl(char32_t c)
{
    switch (c) {
    case 0x200E: // LEFT-TO-RIGHT MARK
    case 0x202A: // LEFT-TO-RIGHT EMBEDDING
    case 0x202D: // LEFT-TO-RIGHT OVERRIDE
    case 0x2066: // LEFT-TO-RIGHT ISOLATE
        return kLeftToRightMarker;
    case 0x061C: // ARABIC LETTER MARK
    case 0x200F: // RIGHT-TO-LEFT MARK
    case 0x202B: // RIGHT-TO-LEFT EMBEDDING
    case 0x202E: // RIGHT-TO-LEFT OVERRIDE
    case 0x2067: // RIGHT-TO-LEFT ISOLATE
        return kRightToLeftMarker;
    case 0x202C: // POP DIRECTIONAL FORMATTING
    case 0x2068: // FIRST STRONG ISOLATE
    case 0x2069: // POP DIRECTIONAL ISOLATE
        return kPopMarker;
    default:
        return c;
    }
}

// UTF-8 text with every bidi control as its marker; everything else, invalid bytes included,
// as it is.
inline std::string withBidiControlsShown(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        // Every control is in U+0600-U+07FF (two bytes) or U+2000-U+2FFF (three bytes, E2).
        std::size_t length = 0;
        char32_t c = 0;
        if (byte(i) == 0xD8 && i + 1 < text.size() && (byte(i + 1) & 0xC0) == 0x80) {
            length = 2;
            c = (char32_t(byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        } else if (byte(i) == 0xE2 && i + 2 < text.size() && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80) {
            length = 3;
            c = 0x2000 | (char32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        }
        const char32_t marker = length ? shownBidiControl(c) : c;
        if (length == 0 || marker == c) {
            const std::size_t copied = length ? length : 1;
            shown.append(text.substr(i, copied));
            i += copied;
            continue;
        }
        // Every marker is in U+2000-U+2FFF: three bytes.
        shown += static_cast<char>(0xE0 | (marker >> 12));
        shown += static_cast<char>(0x80 | ((marker >> 6) & 0x3F));
        shown += static_cast<char>(0x80 | (marker & 0x3F));
        i += length;
    }
    return shown;
}

} // namespace platform
