// The last error line, as a terminal shows it, however the stream is cut into reads.

#include "ErrorLineReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Whether a read may end before this byte: reads come as decoded, in whole characters.
bool startsACharacter(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::string lastLineOf(const std::vector<std::string>& reads)
{
    ErrorLineReader reader;
    for (const std::string& text : reads)
        reader.read(text);
    return reader.lastLine();
}

} // namespace

TEST(ErrorLineReader, TheLastLineWithTextIsKeptHoweverTheReadsAreCut)
{
    struct Case {
        const char* name;
        std::string text;
        std::string lastLine;
    } cases[] = {
        { "nothing", "", "" },
        { "blanks only", "  \t\r\n\n \f\v", "" },
        { "three whole lines", "one\ntwo\nthree\n", "three" },
        { "a line still being written", "one\ntwo and a half", "two and a half" },
        { "blank lines and CRLF ends are passed over", "real error\r\n\n  \t\n", "real error" },
        { "a blank line being written", "fatal\n   ", "fatal" },
        { "colour, a link and a charset choice", "\x1B[1;31mError:\x1B[0m listen \x1B]8;;http://h/\x07" "EADDRINUSE\x1B]8;;\x1B\\\n\x1B[0m\x1B(B\r\n",
          "Error: listen EADDRINUSE" },
        { "a line of sequences only being written", "fatal\n\x1B[31m", "fatal" },
        { "a DCS string up to its terminator", "\x1BPq#0;2;0;0;0\x1B\\done\n", "done" },
        { "a CSI cut short by the line's end", "warn \x1B[31\n", "warn " },
        { "a string cut short by an escape", "\x1B]0;title\x1B[1mbold\n", "bold" },
        // As on a terminal, and as the output view reads it: the sequence goes on.
        { "a control inside a sequence does not end it", "\x1B[1\r;31mError:\x1B\a(B at\n", "Error: at" },
        { "control characters but the tab, C1 ones included", "a\x07\tb\x01" "c\xC2\x9B" "d\x7F\n", "a\tbcd" },
        { "a line of exactly 4 KB is kept whole", std::string(4096, 'x') + "\n", std::string(4096, 'x') },
        { "4 KB of a long line, cut before a character that would not fit", "x" + repeated("\xC3\xA9", 2100) + "tail\n",
          "x" + repeated("\xC3\xA9", 2047) },
        { "the line after a cut one starts afresh", std::string(5000, 'y') + "\nnext", "next" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lastLineOf({ c.text }), c.lastLine);
        // Two reads, cut at every character boundary.
        for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
            if (!startsACharacter(c.text[cut]))
                continue;
            ASSERT_EQ(lastLineOf({ c.text.substr(0, cut), c.text.substr(cut) }), c.lastLine) << "cut at " << cut;
        }
        // A character per read.
        std::vector<std::string> characters;
        for (char byte : c.text) {
            if (characters.empty() || startsACharacter(byte))
                characters.emplace_back();
            characters.back() += byte;
        }
        EXPECT_EQ(lastLineOf(characters), c.lastLine);
    }
}

TEST(ErrorLineReader, ARestartForgetsTheLastServersStream)
{
    ErrorLineReader reader;
    EXPECT_FALSE(reader.hasRead());
    reader.read("");
    EXPECT_FALSE(reader.hasRead());
    reader.read("old error\nhalf a li");
    EXPECT_TRUE(reader.hasRead());
    EXPECT_EQ(reader.lastLine(), "half a li");
    reader.restart();
    EXPECT_FALSE(reader.hasRead());
    EXPECT_EQ(reader.lastLine(), "");
    // What was being written is not carried into the new stream's first line.
    reader.read("ne\n");
    EXPECT_EQ(reader.lastLine(), "ne");
}

TEST(ErrorLineReader, LineFeedsAreCountedAtEveryLengthAndPlace)
{
    // Counted sixteen bytes a step, in sums emptied every 127 steps: texts around a step and a
    // sum, from every place in a step, as dense as line feeds can be and sparser.
    for (const std::size_t every : { 1, 2, 3, 7, 16, 17, 150 }) {
        for (const std::size_t length : { 0, 1, 15, 16, 17, 31, 33, 2031, 2032, 2033, 4064, 4065, 10000 }) {
            std::string text(length + 16, 'x');
            for (std::size_t i = 0; i < text.size(); i += every)
                text[i] = '\n';
            for (std::size_t shift = 0; shift < 16; ++shift) {
                const std::string_view piece = std::string_view(text).substr(shift, length);
                ASSERT_EQ(ErrorLineReader::lineFeedCount(piece), static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n')))
                    << "every " << every << ", " << length << " bytes after " << shift;
            }
        }
    }
}
