// The one mapping of the bidi controls to markers, as the behaviour reads it in UTF-8: every
// code point goes through the UTF-8 reader as the view's per-character mapping maps it, the
// controls are exactly the twelve of Unicode's Bidi_Control property, and bytes that are no
// whole character pass unchanged.

#include "platform/BidiControls.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(BidiControls, EveryCharacterReadsInUtf8AsItMapsAndOnlyTheBidiControlsChange)
{
    const std::set<char32_t> bidiControl = { 0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                                             0x2066, 0x2067, 0x2068, 0x2069 };
    std::set<char32_t> changed;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const char32_t shown = platform::shownBidiControl(c);
        if (shown != c)
            changed.insert(c);
        // Between other text, so that no character is read past its end. NB: appended, not
        // "a" + utf8(c): GCC 12 warns at -O3 (-Wrestrict, a false positive) about that insert.
        ASSERT_EQ(platform::withBidiControlsShown(std::string("a").append(utf8(c)).append("b")),
                  std::string("a").append(utf8(shown)).append("b"))
            << std::hex << unsigned(c);
    }
    EXPECT_EQ(changed, bidiControl);
}

TEST(BidiControls, BytesThatAreNoWholeCharacterPassUnchanged)
{
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        { "the override cut before its last byte", "\xE2\x80", "\xE2\x80" },
        { "and before its second", "\xE2", "\xE2" },
        { "the Arabic letter mark cut", "\xD8", "\xD8" },
        { "a lead byte before ASCII", "\xE2\x80\x2E", "\xE2\x80\x2E" },
        { "continuation bytes alone, lead bytes in a row", "\x80\xAE\xE2\xE2", "\x80\xAE\xE2\xE2" },
        { "a lead byte, then the letter mark whole", "\xD8\xD8\x9C", "\xD8\xE2\x97\x82" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::withBidiControlsShown(c.text), c.shown);
    }
}

} // namespace
