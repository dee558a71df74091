#include "platform/TextStream.h"

#include <gtest/gtest.h>

using platform::StreamTextSearch;
using platform::UTF8StreamDecoder;

namespace {

// U+FFFD in UTF-8, the character that takes the place of bytes that cannot be decoded.
const std::string kReplacement = "\xEF\xBF\xBD";

// cut must not exceed bytes.size(), or substr throws. At 0 and at bytes.size() one of the two
// pieces is empty, so a loop over both ends also tries an empty decode.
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
    // The literal is broken up because a hex escape takes in all hex digits that follow it: the b
    // after \xA9 would become part of the escape. The text has 13 bytes, so the loop tries 14
    // cuts.
    const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d"; // a é b € c 😀 d
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(decodeInPieces(text, cut), text);
    }
}

TEST(UTF8StreamDecoder, SplitCharacterIsHeldBackUntilItsRestArrives)
{
    UTF8StreamDecoder decoder;
    // \xC3 begins a two-byte character, so it stays in the decoder. The \xA9 of the next call
    // completes it, and the whole character comes out ahead of "cd".
    EXPECT_EQ(decoder.decode("ab\xC3"), "ab");
    EXPECT_EQ(decoder.decode("\xA9" "cd\n"), "\xC3\xA9" "cd\n");
}

TEST(UTF8StreamDecoder, InvalidBytesBecomeOneReplacementPerMaximalSubpart)
{
    // A beginning that could still have become a character counts as one error, so \xE2\x82 gives
    // one replacement. \xA0 cannot follow \xED, so the three bytes of the surrogate row give one
    // each.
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
    // The two held bytes are one unfinished character and give one replacement. finish also clears
    // them, so the second call has nothing left to report.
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
        // The needle starts at 9 and is 22 bytes long, so end is 31. With the cut at 31 the first
        // piece holds it whole; with the cut at 30 its last byte comes with the second piece,
        // which must then report it.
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
    // No piece holds more than one byte of the needle, so a match can only come from what the
    // search remembers. The trailing "yy" shows that a hit is not reported again.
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
    // Going on by one byte, not by the needle's length, finds overlaps too. The starts are 1, 21
    // and 44: the first occurrence covers bytes 1 to 22, and the second begins at its closing
    // asterisks.
    for (std::size_t at = stream.find(needle); at != std::string::npos; at = stream.find(needle, at + 1))
        expected.push_back(at);
    ASSERT_EQ(expected.size(), 3u);
    for (std::size_t piece : { std::size_t { 1 }, std::size_t { 5 }, std::size_t { 21 }, std::size_t { 22 }, stream.size() }) {
        SCOPED_TRACE(piece);
        StreamTextSearch search(needle);
        std::vector<std::uint64_t> found;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The returned starts count from the beginning of the stream, not of the piece. substr
            // shortens the last piece to what is left.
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

TEST(UTF8StreamDecoder, OwnBufferGivesTheSameTextAsAViewWhereverThePieceIsCut)
{
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "ASCII longer than a word", "0123456789abcdef 0123456789abcdef\n" },
        { "characters of every width", "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d and some plain text after" },
        { "invalid bytes among ASCII", "plain \xFF text \xC0\xAF more \xED\xA0\x80 and \xE2\x82 cut" },
        { "cut off at the end", "a line long enough for words \xF0\x9F\x98" },
    };
    for (const Case& c : cases) {
        for (const std::string prefix : { "", "\n" }) {
            for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
                SCOPED_TRACE(testing::Message() << c.name << ", prefix " << prefix.size() << ", cut " << cut);
                // This decoder is fed without the prefix, which is put in front of each result
                // instead. So a character completed by the second piece must come out after that
                // piece's prefix, not before it.
                UTF8StreamDecoder viewed;
                std::string expected = prefix + viewed.decode(std::string_view(c.bytes).substr(0, cut));
                expected += prefix + viewed.decode(std::string_view(c.bytes).substr(cut));
                expected += viewed.finish();

                UTF8StreamDecoder owned;
                std::string text = owned.decode(prefix + c.bytes.substr(0, cut), prefix.size());
                text += owned.decode(prefix + c.bytes.substr(cut), prefix.size());
                text += owned.finish();
                EXPECT_EQ(text, expected);
            }
        }
    }
}

TEST(UTF8StreamDecoder, ValidBufferIsHandedBackWithoutACopy)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t from;
        std::string text;
    } cases[] = {
        { "ASCII", std::string(200, 'a'), 0, std::string(200, 'a') },
        // NB: appended, not "\n" + std::string(…): GCC 12 warns (-Wrestrict, a false positive) at
        // -O3 about the insert that operator+ makes of a literal before a string.
        { "after a prefix", std::string("\n").append(100, 'b').append("\xE6\xBC\xA2"), 1,
          std::string("\n").append(100, 'b').append("\xE6\xBC\xA2") },
        { "a character cut off at the end", std::string(100, 'c') + "\xE6\xBC", 0, std::string(100, 'c') },
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        UTF8StreamDecoder decoder;
        const char* storage = c.bytes.data();
        std::string text = decoder.decode(std::move(c.bytes), c.from);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(static_cast<const void*>(text.data()), static_cast<const void*>(storage));
    }
}

TEST(UTF8StreamDecoder, ABytePastASCIIIsFoundAtEveryPlaceInAWord)
{
    // Runs of ASCII are tested several bytes at a time: a character, an invalid byte or a cut
    // character at each offset within and across those steps must still be seen there.
    const std::string ascii(40, 'x');
    // A row whose text equals its bytes is valid UTF-8; the checks below use that comparison to
    // tell the two kinds of rows apart.
    struct Insert {
        const char* name;
        std::string bytes;
        std::string text;
    } inserts[] = {
        { "two-byte character", "\xC3\xA9", "\xC3\xA9" },
        { "three-byte character", "\xE6\xBC\xA2", "\xE6\xBC\xA2" },
        { "invalid byte", "\xFF", kReplacement },
        { "stray continuation", "\x80", kReplacement },
    };
    for (const Insert& insert : inserts) {
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            SCOPED_TRACE(testing::Message() << insert.name << " at " << at);
            const std::string bytes = ascii.substr(0, at) + insert.bytes + ascii.substr(at);
            const std::string expected = ascii.substr(0, at) + insert.text + ascii.substr(at);
            UTF8StreamDecoder viewed;
            EXPECT_EQ(viewed.decode(std::string_view(bytes)) + viewed.finish(), expected);
            UTF8StreamDecoder owned;
            EXPECT_EQ(owned.decode(std::string(bytes)) + owned.finish(), expected);
            EXPECT_EQ(platform::isValidUTF8(bytes), insert.text == insert.bytes);
            // Cut off by the piece's end right there: held back, then ended by the stream's end.
            if (insert.text == insert.bytes) {
                UTF8StreamDecoder cut;
                // The first byte of a valid insert only begins a character. With at = 5 the piece
                // is five x and that byte: decode gives the five x, and finish gives one
                // replacement.
                const std::string shortened = ascii.substr(0, at) + insert.bytes.substr(0, 1);
                EXPECT_EQ(cut.decode(std::string(shortened)), ascii.substr(0, at));
                EXPECT_EQ(cut.finish(), kReplacement);
            }
        }
    }
}

namespace {

// What the decoder makes of the bytes given one at a time: no piece is long enough for more
// than a sequence at a time, so this is the decoder's own rules without the checks of many
// bytes at once.
std::string decodeByteByByte(const std::string& bytes)
{
    UTF8StreamDecoder decoder;
    std::string text;
    for (char c : bytes)
        text += decoder.decode(std::string_view(&c, 1));
    return text + decoder.finish();
}

} // namespace

TEST(UTF8StreamDecoder, EachRuleHoldsAtEveryPlaceInAndAcrossBlocksOfBytes)
{
    // Every edge of a rule: a second byte at each end of its lead's range and just past it,
    // leads that no sequence has, continuations missing, stray or one too many, a character
    // cut off. Each goes at every offset of a text longer than two blocks of the vector check,
    // in ASCII and among characters, and the text is cut there too.
    const std::string sequences[] = {
        "\xC2\x80", "\xDF\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xC2\xC2\x80", "\xC2\x80\x80",
        "\xE0\xA0\x80", "\xE0\x9F\xBF", "\xE1\x80\x80", "\xEC\xBF\xBF", "\xED\x9F\xBF", "\xED\xA0\x80",
        "\xEE\x80\x80", "\xEF\xBF\xBF", "\xE2\x82", "\xE2(\xAC", "\xE2\x82\xAC\xAC",
        "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF1\x80\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF0\x9F\x98", "\xFE", "\xFF", "\x80", "\xBF",
    };
    const std::string backgrounds[] = {
        std::string(80, 'x'),
        // Two-, three- and four-byte characters throughout, so that every block holds some.
        "a\xC3\xA9" "b\xE6\xBC\xA2" "c\xF0\x9F\x98\x80" "d\xC3\xA9\xC3\xA9" "e\xE6\xBC\xA2\xE6\xBC\xA2" "f\xF0\x9F\x98\x80" "ghij\xC3\xA9" "klmnop\xE6\xBC\xA2" "qrstuv",
    };
    for (const std::string& background : backgrounds) {
        for (const std::string& sequence : sequences) {
            for (std::size_t at = 0; at <= background.size(); ++at) {
                SCOPED_TRACE(testing::Message() << "sequence " << testing::PrintToString(sequence) << " at " << at << " of " << background.size());
                const std::string bytes = background.substr(0, at) + sequence + background.substr(at);
                const std::string expected = decodeByteByByte(bytes);
                UTF8StreamDecoder viewed;
                std::string text = viewed.decode(std::string_view(bytes));
                EXPECT_EQ(text + viewed.finish(), expected);
                UTF8StreamDecoder owned;
                text = owned.decode("\n" + bytes, 1);
                EXPECT_EQ(text + owned.finish(), "\n" + expected);
                EXPECT_EQ(platform::isValidUTF8(bytes), expected == bytes);
                const std::string cut = background.substr(0, at) + sequence;
                UTF8StreamDecoder ended;
                text = ended.decode(std::string_view(cut));
                EXPECT_EQ(text + ended.finish(), decodeByteByByte(cut));
            }
        }
    }
}

TEST(UTF8StreamDecoder, AMixedTextDecodesAsItsBytesOneAtATimeInPiecesOfAnySize)
{
    // A server's kind of text (lines of all lengths, characters past ASCII every few dozen
    // bytes) with a broken byte now and then, in pieces of many sizes, each of them its own
    // buffer after a line feed as the capture reads it.
    std::uint32_t seed = 7;
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const char* const characters[] = { "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xE0\xA0\x80" };
    const char* const broken[] = { "\xFF", "\x80", "\xC3", "\xE6\xBC", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF" };
    std::string bytes;
    while (bytes.size() < 200'000) {
        const unsigned length = next() % 301;
        for (unsigned i = 0; i < length; ++i) {
            const unsigned r = next() % 1000;
            if (r < 30)
                bytes += characters[r % 5];
            else if (r < 31)
                bytes += broken[next() % 7];
            else
                bytes += static_cast<char>(32 + next() % 95);
        }
        bytes += '\n';
    }
    const std::string expected = decodeByteByByte(bytes);
    ASSERT_NE(expected, bytes);
    for (const std::size_t piece : { std::size_t(1) << 16, std::size_t(4099), std::size_t(100), std::size_t(35) }) {
        SCOPED_TRACE(piece);
        UTF8StreamDecoder decoder;
        std::string text;
        std::string buffer;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // A line feed in front, as the capture reads each chunk in after it.
            buffer.assign(1, '\n');
            buffer.append(bytes, at, piece);
            text += decoder.decode(std::move(buffer), 1).substr(1);
        }
        text += decoder.finish();
        EXPECT_TRUE(text == expected);
    }
}

TEST(StreamTextSearch, FindsTheNeedleAmongNearMissesInPiecesOfAnySize)
{
    const std::string quit = "**PIMLO QUIT BY USER**";
    struct Case {
        const char* name;
        std::string needle;
        std::string stream;
    } cases[] = {
        // The needle's first and last byte is all over the text, and so are its beginnings.
        { "asterisks everywhere", quit, "*a*b**c***" + quit + "***PIMLO QUIT BY USER*" + "**PIMLO QUIT" + quit + "****" },
        { "the needle's last byte everywhere", quit, std::string(60, '*') + quit + std::string(30, '*') + "*PIMLO QUIT BY USER**" },
        { "the needle's other bytes everywhere", quit, "PPP**P" + std::string(30, 'P') + quit + "P*P" + "**PIMLO QUIT BY USER*" + quit },
        { "one byte over and over", "aaab", "aaaaaaabaaabaaaaaab" + std::string(20, 'a') + "b" },
        { "a space between", "a b", "a a b ab a  b a b" },
        { "a needle of repeats", "aaa", std::string(25, 'a') + "b" + std::string(4, 'a') },
        { "a one-byte needle", "*", "a*b**c" },
        // Every byte of the needle next to every other, so that each distance the search moves on
        // by is taken from each place.
        { "the needle's own bytes in and around it", quit,
            "R**PIMLO QUIT BY USE" + quit + "RUSER**" + quit.substr(5) + quit + "R" + quit + "**" + quit + "YB ER**R*" + quit },
        { "a needle with no byte of its own", "abab", "abababbabaababab" },
        { "a needle whose probe comes again", "xyzxyq", "xyzxyzxyqxyxyqxyzxyq" },
        { "several in one stretch of sixteen places, and across stretches", "abab",
            "xab" + std::string("abababab") + std::string(13, 'x') + "abab" + std::string(30, 'b') + "ababab" + std::string(17, 'a') },
        // The quit line after every number of bytes up to two stretches, among the bytes its
        // probe and its neighbour are, which the search looks at first.
        { "after every number of near misses", quit, [&] {
             std::string stream;
             for (int k = 0; k < 34; ++k)
                 stream += std::string("R*ER**R").substr(0, static_cast<std::size_t>(k % 7)) + std::string(static_cast<std::size_t>(k), 'R') + quit;
             return stream;
         }() },
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> expected;
        for (std::size_t at = c.stream.find(c.needle); at != std::string::npos; at = c.stream.find(c.needle, at + 1))
            expected.push_back(at);
        ASSERT_FALSE(expected.empty()) << c.name;
        for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            StreamTextSearch located(c.needle);
            StreamTextSearch answered(c.needle);
            std::vector<std::uint64_t> found;
            for (std::size_t at = 0; at < c.stream.size(); at += piece) {
                const std::string_view text = std::string_view(c.stream).substr(at, piece);
                auto starts = located.feedAndLocate(text);
                EXPECT_EQ(answered.feed(text), !starts.empty());
                found.insert(found.end(), starts.begin(), starts.end());
            }
            EXPECT_EQ(found, expected);
        }
    }
}
