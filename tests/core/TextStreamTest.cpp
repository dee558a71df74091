#include "platform/TextStream.h"

#include <gtest/gtest.h>

using platform::StreamTextSearch;
using platform::UTF8StreamDecoder;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string decodeInPieces(const std::string& bytes, std::size_t cut)
{
    UTF8StreamDecoder decoder;
    std::string text = decoder.decode(bytes.substr(0, cut));
    text += decoder.decode(bytes.substr(cut));
    text += decoder.finish();
    return text;
}

} // namespace

TEST(UTF8StreamDecoder, CharactersSplitAtEveryByteBoundaryArriveWhole)
{
    const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d"; // a é b € c 😀 d
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(decodeInPieces(text, cut), text);
    }
}

TEST(UTF8StreamDecoder, SplitCharacterIsHeldBackUntilItsRestArrives)
{
    UTF8StreamDecoder decoder;
    EXPECT_EQ(decoder.decode("ab\xC3"), "ab");
    EXPECT_EQ(decoder.decode("\xA9" "cd\n"), "\xC3\xA9" "cd\n");
}

TEST(UTF8StreamDecoder, InvalidBytesBecomeOneReplacementPerMaximalSubpart)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        { "stray continuation", "a\x80" "b", "a" + kReplacement + "b" },
        { "byte never in UTF-8", "\xFF", kReplacement },
        { "lead without continuation", "\xC3(", kReplacement + "(" },
        { "overlong", "\xC0\xAF", kReplacement + kReplacement },
        { "surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement },
        { "beyond U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement },
        { "truncated three-byte then ASCII", "\xE2\x82" "x", kReplacement + "x" },
        { "valid text untouched", "plain \xC3\xA9 text\n", "plain \xC3\xA9 text\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UTF8StreamDecoder decoder;
        std::string text = decoder.decode(c.bytes) + decoder.finish();
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(platform::isValidUTF8(text));
    }
}

TEST(UTF8StreamDecoder, StreamEndingInsideACharacterEndsWithReplacement)
{
    UTF8StreamDecoder decoder;
    EXPECT_EQ(decoder.decode("x\xF0\x9F"), "x");
    EXPECT_EQ(decoder.finish(), kReplacement);
    EXPECT_EQ(decoder.finish(), "");
}

TEST(StreamTextSearch, FindsTheNeedleWhereverAPieceBoundaryCutsIt)
{
    const std::string needle = "**PIMLO QUIT BY USER**";
    const std::string stream = "log line\n" + needle + "\nafter\n";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        StreamTextSearch search(needle);
        bool first = search.feed(stream.substr(0, cut));
        bool second = search.feed(stream.substr(cut));
        std::size_t end = stream.find(needle) + needle.size();
        // Found exactly once: in the piece where the needle ends.
        EXPECT_EQ(first, cut >= end);
        EXPECT_EQ(second, cut < end);
    }
}

TEST(StreamTextSearch, IsCaseSensitiveAndNeedsTheWholeNeedle)
{
    for (const char* text : { "**pimlo quit by user**\n", "PIMLO QUIT BY USER\n", "*PIMLO QUIT BY USER*" }) {
        SCOPED_TRACE(text);
        StreamTextSearch search("**PIMLO QUIT BY USER**");
        EXPECT_FALSE(search.feed(text));
    }
}

TEST(StreamTextSearch, TinyPiecesStillMatch)
{
    const std::string needle = "**PIMLO QUIT BY USER**";
    StreamTextSearch search(needle);
    int hits = 0;
    for (char c : "xx" + needle + "yy")
        hits += search.feed(std::string(1, c)) ? 1 : 0;
    EXPECT_EQ(hits, 1);
}

TEST(StreamTextSearch, LocatesEveryOccurrenceOnceOverlappingOnesIncluded)
{
    const std::string needle = "**PIMLO QUIT BY USER**";
    // The needle's own "**" lets two occurrences share it.
    const std::string stream = "a" + needle + "PIMLO QUIT BY USER**b" + needle;
    std::vector<std::uint64_t> expected;
    for (std::size_t at = stream.find(needle); at != std::string::npos; at = stream.find(needle, at + 1))
        expected.push_back(at);
    ASSERT_EQ(expected.size(), 3u);
    for (std::size_t piece : { std::size_t { 1 }, std::size_t { 5 }, std::size_t { 21 }, std::size_t { 22 }, stream.size() }) {
        SCOPED_TRACE(piece);
        StreamTextSearch search(needle);
        std::vector<std::uint64_t> found;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto starts = search.feedAndLocate(std::string_view(stream).substr(at, piece));
            for (auto start : starts) {
                // Reported with the piece in which the occurrence ends.
                EXPECT_GE(start + needle.size(), at + 1);
                EXPECT_LE(start + needle.size(), at + piece);
            }
            found.insert(found.end(), starts.begin(), starts.end());
        }
        EXPECT_EQ(found, expected);
    }
}
