// The output view's text on its own, with QtCore only and no application object: bytes kept
// exactly, lines, cells and columns, moves, UTF-16 offsets, what a line shows, borrowed bytes,
// the matcher and Find, in one step or in many.

#include "BidiCases.h"
#include "WidthCases.h"
#include "platform/qt/OutputFileStore.h"
#include "platform/qt/OutputStoreFile.h"
#include "platform/qt/OutputText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

using platform::qt::EscapeScanner;
using platform::qt::FoldedMatcher;
using platform::qt::OutputText;
using platform::qt::OutputFileStore;
namespace storefile = platform::qt::storefile;
using FindOutcome = OutputText::FindOutcome;
using Range = std::pair<qint64, qint64>;

// The view points into the string, so the string must outlive it unchanged. A temporary such as a
// substr() lasts until the end of the call it is passed to, which is enough for append() but not
// for borrow(), which goes on reading the owner's bytes. The length is given, so NUL bytes count
// too.
QByteArrayView bytesOf(const std::string& text)
{
    return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
}

// An owned copy, for comparing with toUtf8() and for decoding with Qt. The length is given because
// a NUL byte would otherwise end the text early.
QByteArray utf8(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// True for bytes of the form 10xxxxxx, the second and later bytes of a UTF-8 character. "é" is C3
// A9: C3 & C0 is C0, so it starts a character; A9 & C0 is 80, so it continues one.
bool isContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Only A to Z change. Bytes of non-ASCII characters fall outside that range and stay as they are,
// so a search treats "É" and "é" as different.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Find as the view defines it, by brute force: ASCII letters in either case; forward, the
// first match that starts at the selection's end or later, else the first; backward, the last
// that ends at the selection's start or earlier, else the last. The start, if any.
std::optional<qint64> modelFind(const std::string& text, const std::string& needle, qint64 selectionStart, qint64 selectionEnd, bool backward)
{
    // Every start in rising order, overlapping matches included: "aa" in "aaaa" gives 0, 1 and 2.
    // The choices below depend on this order.
    std::vector<qint64> starts;
    // The sum stands on the left because text.size() - needle.size() would wrap round, being
    // unsigned, for a needle longer than the text. An empty needle matches nowhere.
    for (std::size_t at = 0; !needle.empty() && at + needle.size() <= text.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; same && i < needle.size(); ++i)
            same = asciiLower(text[at + i]) == asciiLower(needle[i]);
        if (same)
            starts.push_back(static_cast<qint64>(at));
    }
    if (starts.empty())
        return std::nullopt;
    const auto length = static_cast<qint64>(needle.size());
    // "aba" in "abababa" starts at 0, 2 and 4. Forward with the selection ending at 3 gives 4;
    // ending at 5, no start is left, so the search goes round to 0.
    if (!backward) {
        for (const qint64 start : starts)
            if (start >= selectionEnd)
                return start;
        return starts.front();
    }
    // The whole match must lie before the selection. For "aba" in "abababa", a selection starting
    // at 5 gives 2, as 2 + 3 is 5; one starting at 2 has no match before it and goes round to 4.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it)
        if (*it + length <= selectionStart)
            return *it;
    return starts.back();
}

// Runs a search to its end, budget bytes a step. The match, if any; how many steps it took.
std::optional<Range> findAll(OutputText& text, const std::string& needle, qint64 selectionStart, qint64 selectionEnd, bool backward,
                                                  qint64 budget, int* steps = nullptr)
{
    // Set before the search begins, so that a search that cannot begin reports no steps instead of
    // the count of an earlier call.
    if (steps)
        *steps = 0;
    if (!text.beginFind(bytesOf(needle), backward, selectionStart, selectionEnd))
        return std::nullopt;
    // Only Found and NotFound leave the loop. A step that made no progress and still answered
    // Searching would keep the test here for good.
    for (;;) {
        const OutputText::FindStep step = text.findMore(budget);
        // The step that brings the outcome is counted as well, so a search that ends at once took
        // one step.
        if (steps)
            ++*steps;
        if (step.outcome == FindOutcome::Found)
            return Range(step.start, step.end);
        if (step.outcome == FindOutcome::NotFound)
            return std::nullopt;
    }
}

// Lines of one letter, 4 KiB each, of about the size given, then the tail.
std::string runsOf(char letter, qint64 size, const std::string& tail)
{
    // Each round adds 4096 bytes: 4095 letters and a line feed. A size that is a multiple of 4096
    // is therefore met exactly and the tail starts at that offset; any other size is passed by
    // less than one line, which the extra 4096 bytes reserved allow for.
    std::string text;
    text.reserve(static_cast<std::size_t>(size) + tail.size() + 4096);
    while (static_cast<qint64>(text.size()) < size)
        text += std::string(4095, letter) + '\n';
    return text + tail;
}

TEST(OutputTextTest, NeedsNoApplicationObject)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr) << "this program makes none, so nothing here may need one";
    OutputText text;
    text.append("first line\nsecond line\n");
    // The break after "second line" opens a third, empty line. In UTF-16 the text is 11 + 12 = 23
    // units, breaks included, and the second line starts at 11, where the match is expected.
    EXPECT_EQ(text.lineCount(), 3);
    EXPECT_EQ(text.shownLine(1), QStringLiteral("second line"));
    EXPECT_EQ(text.utf16Length(), 23);
    const std::optional<Range> match = findAll(text, "SECOND", 0, 0, false, 4);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->first, 11);
}

TEST(OutputTextTest, KeepsTheBytesExactlyHoweverTheyAreAdded)
{
    // The text with a NUL is built with its length, 8, as a plain literal would end at the NUL.
    // The texts with "\r" alone show that it is kept as a byte but does not end a line.
    const std::vector<std::string> texts = {
        "", "plain", "\n", "a\nb\n", "é€😀\n", "<b>bold</b> &amp; <a href='x'>", "tab\there\r\n", std::string("nul\0byte", 8), "a\rb\r\r\n\n",
    };
    for (const std::string& expected : texts) {
        SCOPED_TRACE(expected);
        // A text has one line more than it has line feeds, so an empty text has one line, and one
        // that ends in a break has an empty last line.
        const qint64 lines = 1 + static_cast<qint64>(std::count(expected.begin(), expected.end(), '\n'));
        OutputText whole;
        whole.append(bytesOf(expected));
        // In pieces that split characters, as a pipe may.
        OutputText pieces;
        // Three bytes at a time, "é€😀\n" comes as C3 A9 E2, 82 AC F0, 9F 98 80 and 0A: both the
        // euro sign and the smiley are cut, and both must come out whole.
        for (std::size_t at = 0; at < expected.size(); at += 3)
            pieces.append(bytesOf(expected.substr(at, 3)));
        for (const OutputText* text : { &whole, &pieces }) {
            EXPECT_EQ(text->toUtf8(), utf8(expected));
            EXPECT_EQ(text->utf8(), bytesOf(expected));
            EXPECT_EQ(text->size(), static_cast<qint64>(expected.size()));
            EXPECT_EQ(text->isEmpty(), expected.empty());
            EXPECT_EQ(text->toPlainText(), QString::fromUtf8(utf8(expected)));
            EXPECT_EQ(text->lineCount(), lines);
        }
    }

    // Cleared, it is one empty line, and takes text again.
    OutputText text;
    text.append("some\ntext\n");
    // Clearing has to reset the line index, the widest line and the UTF-16 count along with the
    // bytes. The append after it shows that none of the old text is counted on.
    text.clear();
    EXPECT_EQ(text.size(), 0);
    EXPECT_EQ(text.lineCount(), 1);
    EXPECT_EQ(text.maxCells(), 0);
    EXPECT_EQ(text.utf16Length(), 0);
    text.append("again");
    EXPECT_EQ(text.toUtf8(), QByteArray("again"));
    EXPECT_EQ(text.maxCells(), 5);
}

TEST(OutputTextTest, LinesEndAtTheirBreakAndHideACarriageReturnBeforeIt)
{
    // Lines start at 0, 5, 6, 10 and 12.
    const std::string bytes = "one\r\n\ntwo\n\r\n\rx\r";
    OutputText text;
    text.append(bytesOf(bytes));
    ASSERT_EQ(text.lineCount(), 5);
    const std::vector<qint64> starts = { 0, 5, 6, 10, 12 };
    // A line's end is the offset of its line feed, and its shown end lies one earlier if a "\r"
    // stands just before that. The first line ends at 4 and shows to 3. The last has no line feed,
    // so its "\r" at 14 is shown and both ends are 15, the size.
    const std::vector<qint64> ends = { 4, 5, 9, 11, 15 };
    const std::vector<qint64> shownEnds = { 3, 5, 9, 10, 15 };
    for (qint64 line = 0; line < text.lineCount(); ++line) {
        SCOPED_TRACE(line);
        const auto index = static_cast<std::size_t>(line);
        EXPECT_EQ(text.lineStart(line), starts[index]);
        EXPECT_EQ(text.lineEnd(line), ends[index]);
        EXPECT_EQ(text.shownLineEnd(line), shownEnds[index]) << "a \"\\r\" shows only when no break follows it";
        // The end with the break is where the next line starts. The last line has no break, so
        // there it is the size of the text.
        EXPECT_EQ(text.lineBreakEnd(line), line + 1 < text.lineCount() ? starts[index + 1] : text.size());
        // The end is included: the offset of a line feed still belongs to the line it ends, and on
        // the last line the offset just past the text belongs to that line too.
        for (qint64 offset = text.lineStart(line); offset <= text.lineEnd(line); ++offset) {
            EXPECT_EQ(text.lineOf(offset), line);
            EXPECT_EQ(text.lineRangeAt(offset), Range(starts[index], ends[index]));
        }
    }
    EXPECT_EQ(text.shownLine(0), QStringLiteral("one"));
    EXPECT_EQ(text.shownLine(3), QString()) << "a line of only \"\\r\" shows empty";
    EXPECT_EQ(text.shownLine(4), QStringLiteral("\u240Dx\u240D")) << "a \"\\r\" elsewhere shows as its picture";
    // Out of range, the nearest.
    EXPECT_EQ(text.lineRangeAt(-5), Range(0, 4));
    EXPECT_EQ(text.lineRangeAt(1000), Range(12, 15));
    EXPECT_EQ(text.shownLine(-1), QStringLiteral("one"));
}

struct ColumnCase {
    const char* name;
    std::string line;
    // The column of each character's first byte, and of the line's end.
    std::vector<qint64> columns;
};

TEST(OutputTextTest, ColumnsCountCharactersAndTabsRunToTheNextStop)
{
    // Tab stops are every eight columns and a tab takes at least one: from column 2 it runs to 8,
    // and from column 8, already a stop, to 16. In this test a character counts as one column
    // however many bytes it has, so the tab after "é" starts at column 1.
    const std::vector<ColumnCase> cases = {
        { "ASCII", "abc", { 0, 1, 2, 3 } },
        { "two, three and four bytes", "é€😀x", { 0, 1, 2, 3, 4 } },
        { "a tab at the start", "\tx", { 0, 8, 9 } },
        { "a tab after text", "ab\tc", { 0, 1, 2, 8, 9 } },
        { "a tab on a stop", "abcdefgh\ti", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 16, 17 } },
        { "two tabs", "\t\t", { 0, 8, 16 } },
        { "a tab after a wide character", "é\t", { 0, 1, 8 } },
    };
    for (const ColumnCase& test : cases) {
        SCOPED_TRACE(test.name);
        OutputText text;
        // The line under test stands between two others, so its start is 6 and not 0. A column
        // counted from the start of the text, or a lookup running past the break, would show.
        text.append(bytesOf("first\n" + test.line + "\nlast"));
        const qint64 start = text.lineStart(1);
        std::vector<qint64> columns;
        std::vector<qint64> offsets;
        for (qint64 offset = start; offset <= text.lineEnd(1); ++offset) {
            // The expected columns are listed for the first byte of each character, so offsets
            // inside a character are passed over. The line's end has no character and is asked for
            // as well.
            if (offset < text.lineEnd(1) && isContinuation(text.utf8()[offset]))
                continue;
            columns.push_back(text.columnOf(offset));
            offsets.push_back(offset);
        }
        EXPECT_EQ(columns, test.columns);
        // Each character's own column finds it back.
        for (std::size_t i = 0; i < offsets.size(); ++i)
            EXPECT_EQ(text.offsetAtColumn(1, test.columns[i]), offsets[i]);
        // Past the end of the line, its end.
        EXPECT_EQ(text.offsetAtColumn(1, 1000), text.lineEnd(1));
    }

    // Inside a tab the nearer edge wins; half way, the tab's start.
    OutputText text;
    text.append("ab\tc");
    // The tab covers columns 2 to 8, so its middle is 5. Column 4 is two from the left edge and
    // four from the right; 5 is three from both, and the tie goes left; 6 is nearer the right
    // edge, offset 3.
    EXPECT_EQ(text.offsetAtColumn(0, 4), 2);
    EXPECT_EQ(text.offsetAtColumn(0, 5), 2);
    EXPECT_EQ(text.offsetAtColumn(0, 6), 3);
    EXPECT_EQ(text.offsetAtColumn(0, 7), 3);
}

TEST(OutputTextTest, TheWidestLineIsAsWideAsItsCharacters)
{
    const std::vector<WidthCase> cases = widthCases();
    for (const WidthCase& test : cases) {
        SCOPED_TRACE(test.name);
        OutputText text;
        text.append(bytesOf(test.text));
        // The widest line is worked out as bytes arrive. The same text in pieces of 1, 7 and 64
        // bytes must give the same width, so a character still incomplete at the end of one append
        // has to be completed by the next.
        EXPECT_EQ(text.maxCells(), test.cells);
        // Added in pieces that split characters, as a pipe may.
        for (const std::size_t piece : { 1u, 7u, 64u }) {
            SCOPED_TRACE(piece);
            OutputText pieces;
            // With a piece of 1 every character of several bytes is split between all its bytes; 7
            // and 64 cut at varying places.
            for (std::size_t at = 0; at < test.text.size(); at += piece)
                pieces.append(bytesOf(test.text.substr(at, piece)));
            EXPECT_EQ(pieces.maxCells(), test.cells);
        }
    }
}

struct MoveCase {
    const char* name;
    qint64 from;
    qint64 lines;
    qint64 to;
};

TEST(OutputTextTest, MovesByCharacterAndLineKeepToCharactersAndColumns)
{
    // Lines start at 0, 6 ("é" is two bytes), 7, 10 and 22.
    const std::string bytes = "abcé\n\nxy\nlonger line\nend";
    OutputText text;
    text.append(bytesOf(bytes));
    const qint64 size = text.size();
    EXPECT_EQ(text.nextCharacter(0), 1);
    EXPECT_EQ(text.nextCharacter(3), 5) << "over a two-byte character";
    EXPECT_EQ(text.previousCharacter(5), 3);
    EXPECT_EQ(text.previousCharacter(0), 0);
    // Moves stop at the ends of the text, and an offset outside it is brought back to the nearest
    // end instead of being refused.
    EXPECT_EQ(text.nextCharacter(size), size);
    EXPECT_EQ(text.nextCharacter(size + 3), size);
    EXPECT_EQ(text.previousCharacter(-1), 0);

    // Up and down keep to the column the move began in, as the view's keys do.
    const std::vector<MoveCase> cases = {
        { "down keeps the column", 1, 1, 6 },
        { "down into a longer line", 8, 1, 11 },
        { "up", 12, -1, 9 },
        { "a page down, to the last line", 1, 100, 23 },
        { "a page up, to the first line", size, -100, 3 },
        { "down from the last line goes to the end", 23, 1, size },
        { "up from the first line goes to the start", 2, -1, 0 },
        { "no move", 12, 0, 12 },
    };
    // Past the last or first line, a move stops on that line and keeps its column: 100 lines down
    // from offset 1 gives 22 + 1 = 23. Only when it begins on the last or first line does it go to
    // the very end or start of the text.
    for (const MoveCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The caller passes the column to aim for; it is not taken from the offset. That lets a
        // run of moves pass through short lines without losing the column it began in.
        EXPECT_EQ(text.offsetLinesAway(test.from, test.lines, text.columnOf(test.from)), test.to);
    }
    // A column kept from a longer line ends on a shorter one at its end.
    EXPECT_EQ(text.offsetLinesAway(12, -1, 9), 9);
    // Going back down with the same column 9: the line starts at 10, so the move lands at 19,
    // although offset 9 itself is only in column 2 of its line.
    EXPECT_EQ(text.offsetLinesAway(9, 1, 9), 19);
}

struct WordCase {
    const char* name;
    qint64 at;
    std::string word;
};

TEST(OutputTextTest, WordsAreLettersDigitsAndAnyNonAsciiCharacter)
{
    const std::string bytes = "first line\nsecond wörd here\nthird_2 (x)";
    OutputText text;
    text.append(bytesOf(bytes));
    // The byte offset of the first place where the part occurs. A part not in the text would give
    // npos, which turns into -1, so the parts must be spelled as in the text.
    const auto at = [&](const char* part) { return static_cast<qint64>(bytes.find(part)); };
    const qint64 size = text.size();

    EXPECT_EQ(text.nextWordEnd(0), at(" line"));
    // From a blank, the move first passes what is no word's and then goes to the end of the word
    // after it: from 5 to 10, the end of "line" in the first line.
    EXPECT_EQ(text.nextWordEnd(at(" line")), at("\nsecond"));
    EXPECT_EQ(text.nextWordEnd(at("wörd")), at(" here"));
    EXPECT_EQ(text.nextWordEnd(at("third")), at(" (x)")) << "'_' and digits belong to a word";
    EXPECT_EQ(text.nextWordEnd(at("x)")), at(")"));
    // No word follows the last bracket, so the move goes to the end of the text.
    EXPECT_EQ(text.nextWordEnd(at(")")), size);
    EXPECT_EQ(text.previousWordStart(at(" here")), at("wörd"));
    // Going back crosses the line break: from 11, the start of "second", to 6, the start of "line"
    // in the line above.
    EXPECT_EQ(text.previousWordStart(at("second")), at("line"));
    EXPECT_EQ(text.previousWordStart(at("line")), 0);
    EXPECT_EQ(text.previousWordStart(0), 0);

    // What a double click takes.
    const std::vector<WordCase> cases = {
        { "inside a word with a non-ASCII letter", at("rd here"), "wörd" },
        { "at a word's start", at("wörd"), "wörd" },
        { "right after a word", at(" here"), "wörd" },
        { "on a character that is no word's", at("(x)"), "(" },
        { "at the very start", 0, "first" },
        { "at the end", size, "" },
    };
    for (const WordCase& test : cases) {
        SCOPED_TRACE(test.name);
        // An offset inside a word or touching either of its ends takes the whole word. With no
        // word at or before it, as on "(" after a blank, it takes that one character, and at the
        // end of the text after ")" it takes an empty range.
        const auto [start, end] = text.wordRangeAt(test.at);
        EXPECT_EQ(text.textBetween(start, end), QString::fromStdString(test.word));
        // The range must include the offset asked for. Right after "wörd" the offset equals the
        // end of the range, which is why both comparisons allow equality.
        EXPECT_LE(start, test.at);
        EXPECT_GE(end, test.at);
    }
    EXPECT_TRUE(text.isWordByte(at("ö"))) << "any non-ASCII character counts as a letter";
    EXPECT_FALSE(text.isWordByte(at(" ")));
}

TEST(OutputTextTest, Utf16OffsetsOfAGrowingLogWithColouredLinesHereAndThere)
{
    // Runs of plain lines, of coloured ones, a sequence cut by a line feed and one split
    // between two appends; the offsets are asked for after every append, as a screen reader
    // asks at every frame, and checked against the text as shown.
    const std::vector<std::string> pieces = {
        "plain 😀 line\nanother\n",
        "\x1b[31mred\x1b[0m line\n\x1b[32mgreen\x1b[0m\n",
        "plain again €\n", "\x1b[3", "4mblue",
        " cont\x1b[0m\n\x1b]0;title\x07shown\nlast plain line ö\n",
        "\x1b[1mbold\nover two lines\x1b[0m\n", "tail without a break",
    };
    // One text is used for all pieces, so an index filled by the questions after one append has to
    // be carried on correctly by the next. A text built anew each time would not test that.
    OutputText text;
    std::string bytes;
    for (const std::string& piece : pieces) {
        text.append(bytesOf(piece));
        bytes += piece;
        SCOPED_TRACE(bytes);
        // Counts the UTF-16 units of all lines before the current one, from the shown text with
        // its breaks. The first line, "plain 😀 line", takes 16 bytes with its break but 14 units,
        // so the second must start at 14.
        qint64 expected = 0;
        for (qint64 line = 0; line < text.lineCount(); ++line) {
            ASSERT_EQ(text.utf16FromOffset(text.lineStart(line)), expected) << "line " << line;
            expected += text.textBetween(text.lineStart(line), text.lineBreakEnd(line)).size();
        }
        // The total must agree with the sum over the lines and with the length of the whole text
        // taken in one piece, where hidden sequences add nothing.
        EXPECT_EQ(text.utf16Length(), expected);
        EXPECT_EQ(text.utf16Length(), text.textBetween(0, text.size()).size());
    }
}

TEST(OutputTextTest, Utf16OffsetsCountAsAssistiveTechnologiesDo)
{
    const std::string bytes = "first line\nzweite Zeile: größer\nend 😀\n€";
    const QString whole = QString::fromStdString(bytes);
    OutputText text;
    text.append(bytesOf(bytes));
    EXPECT_EQ(text.utf16Length(), whole.size());
    for (qint64 offset = 0; offset <= text.size(); ++offset) {
        if (offset < text.size() && isContinuation(bytes[static_cast<std::size_t>(offset)]))
            continue;
        SCOPED_TRACE(offset);
        // Qt decodes everything before the offset, and the length of the result is the expected
        // count. The smiley thus adds four to the offset but two to the count. The way back from
        // that count must give the same offset.
        const qint64 utf16 = QString::fromUtf8(utf8(bytes.substr(0, static_cast<std::size_t>(offset)))).size();
        EXPECT_EQ(text.utf16FromOffset(offset), utf16);
        EXPECT_EQ(text.offsetFromUtf16(utf16), offset);
    }
    const qint64 bigger = static_cast<qint64>(bytes.find("größer"));
    // The word has six characters in eight bytes, as "ö" and "ß" take two each; textBetween()
    // works with byte offsets.
    EXPECT_EQ(text.textBetween(bigger, bigger + 8), QStringLiteral("größer"));
    // Out of range, the nearest; a count inside a surrogate pair goes to the character's end.
    EXPECT_EQ(text.utf16FromOffset(-3), 0);
    EXPECT_EQ(text.utf16FromOffset(text.size() + 3), whole.size());
    EXPECT_EQ(text.offsetFromUtf16(-3), 0);
    EXPECT_EQ(text.offsetFromUtf16(whole.size() + 10), text.size());
    const qint64 smiley = static_cast<qint64>(bytes.find("😀"));
    // The smiley is four bytes and two units. One unit past its start lies between the two
    // surrogates, where no byte offset corresponds, so the answer is the end of the character and
    // not its middle.
    EXPECT_EQ(text.offsetFromUtf16(text.utf16FromOffset(smiley) + 1), smiley + 4);
    // A range whose end lies before its start gives an empty text.
    EXPECT_EQ(text.textBetween(20, 10), QString());

    // Text added after the index was filled is counted too.
    text.append("\nmore 😀\n");
    // The added text has nine units: a break, "more" and a blank, two for the smiley, and a break.
    // The index was filled by the questions above, so a count kept from before the append would be
    // too small.
    EXPECT_EQ(text.utf16Length(), whole.size() + 9);
    EXPECT_EQ(text.offsetFromUtf16(whole.size() + 1), static_cast<qint64>(bytes.size()) + 1);

    // Long lines are counted eight bytes at a time: every kind of character at every place in
    // a word of eight.
    for (std::size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        // The block added below is 30 bytes and 16 units, so a line with shift 3 has 273 bytes and
        // must count 3 + 9 * 16 = 147 units. A tab counts as one unit, as no columns are involved
        // here.
        std::string line(shift, 'a');
        for (int i = 0; i < 9; ++i)
            line += "😀€ö x😀\t😀😀𝄞é";
        OutputText one;
        one.append(bytesOf(line));
        const qint64 expected = QString::fromStdString(line).size();
        EXPECT_EQ(one.utf16Length(), expected);
        EXPECT_EQ(one.utf16FromOffset(static_cast<qint64>(line.size())), expected);
    }
}

TEST(OutputTextTest, Utf16LengthsOfLongLinesAtEveryAlignment)
{
    // Counted many bytes a step, in sums that are emptied now and then: every length around a
    // step and a sum, from every place in a step, in characters of every width; those of two
    // UTF-16 units alone fill a sum fastest.
    const std::vector<std::vector<std::string>> mixes = { { "😀" }, { "😀", "𝄞", "😀", "é", "€", "x", "😀" }, { "é" }, { "x" } };
    for (const std::vector<std::string>& characters : mixes) {
        for (const std::size_t count : { 1, 15, 16, 17, 250, 251, 252, 253, 256, 300, 1000, 2100 }) {
            for (std::size_t shift = 0; shift < 16; ++shift) {
                SCOPED_TRACE(std::to_string(count) + " characters of " + characters[1 % characters.size()] + " after "
                             + std::to_string(shift) + " bytes");
                std::string line(shift, 'a');
                for (std::size_t i = 0; i < count; ++i)
                    line += characters[i % characters.size()];
                OutputText one;
                one.append(bytesOf(line));
                ASSERT_EQ(one.utf16Length(), QString::fromStdString(line).size());
            }
        }
    }
}

TEST(OutputTextTest, Utf16OffsetsAskedAsTheTextGrowsMatchTheShownTextWhereverAnAppendCuts)
{
    // Once asked for, the offsets are counted from each append's bytes: every place an append
    // can cut a sequence, a character or a "\r\n", asked for after every append and at the end.
    const std::vector<std::string> texts = {
        "a\r\n\x1b[31mred\r\n\x1b[0mé\r\n",
        "\x1b]0;title over\r\nthe break\x07shown 😀\r\nend",
        "\x1b[1mbold\x1b[0\r\nm€\n\x1b[",
        "\x1b[31m\r\n\r\n\x1b[0m\n",
    };
    for (const std::string& whole : texts) {
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            SCOPED_TRACE(::testing::PrintToString(whole) + " cut at " + std::to_string(cut));
            OutputText text;
            text.append(bytesOf(whole.substr(0, cut)));
            // A character cut at the end is counted as it will be once whole.
            if (!isContinuation(whole[cut])) {
                ASSERT_EQ(text.utf16Length(), text.textBetween(0, text.size()).size());
            }
            text.utf16Length();
            text.append(bytesOf(whole.substr(cut)));
            for (qint64 line = 0; line < text.lineCount(); ++line)
                ASSERT_EQ(text.utf16FromOffset(text.lineStart(line)), text.textBetween(0, text.lineStart(line)).size()) << "line " << line;
            ASSERT_EQ(text.utf16Length(), text.textBetween(0, text.size()).size());
        }
    }
}

TEST(OutputTextTest, Utf16OffsetsOfAThousandLinesAddedPieceByPiece)
{
    // Many blocks of lines, coloured ones and long ones among them, one coloured across two
    // lines, added in pieces that cut lines and characters; asked for after every piece, at
    // every line's start and in its middle, both ways.
    std::string bytes;
    for (int line = 0; line < 1000; ++line) {
        if (line % 97 == 5)
            bytes += "\x1b[1mbold over\n";
        bytes += std::to_string(line) + (line % 7 == 0 ? " \x1b[31mred\x1b[0m" : " plain")
            + (line % 11 == 0 ? " 😀€ö" : "") + (line % 173 == 0 ? std::string(70000, 'w') : "") + "\x1b[0m\n";
    }
    OutputText text;
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 7 % 40000 + 1) {
        text.append(bytesOf(bytes.substr(at, piece)));
        if (piece < 10000 && at + piece < bytes.size())
            continue;
        SCOPED_TRACE(text.size());
        qint64 expected = 0;
        for (qint64 line = 0; line < text.lineCount(); ++line) {
            const qint64 start = text.lineStart(line);
            ASSERT_EQ(text.utf16FromOffset(start), expected) << "line " << line;
            const QString shown = text.textBetween(start, text.lineBreakEnd(line));
            if (line + 1 < text.lineCount()) {
                ASSERT_EQ(text.offsetFromUtf16(expected), start) << "line " << line;
            }
            const qint64 middle = text.offsetFromUtf16(expected + shown.size() / 2);
            ASSERT_EQ(text.utf16FromOffset(middle), expected + text.textBetween(start, middle).size()) << "line " << line;
            expected += shown.size();
        }
        ASSERT_EQ(text.utf16Length(), expected);
    }
}

// Read ahead as a reading thread reads them (PreparedAppend), pieces placed by the append make
// the text that the same bytes in one piece make: its lines, each line's cells and the widest,
// levels, styles and UTF-16 offsets, wherever the pieces are cut: in a character, a tab's line,
// a word, a line feed's "\r", a sequence.
TEST(OutputTextTest, PiecesReadAheadMakeTheTextOfOnePieceWhereverTheyAreCut)
{
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "lines of every length", "a\n\nlonger line\nthe longest line of all here\nshort\nlast" },
        { "tabs on the first line and after", "ab\tc\t\td\n\tx\n12345678\ty\nz\t" },
        { "characters of two to four bytes", "\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC\xF0\x9F\x98\x80 wide\n\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" },
        { "a carriage return before each break", "one\r\ntwo error\r\n\r\nthree" },
        { "the widest line comes first", "a very long line that is widest\nshort\nx\n" },
        { "a colour carried over plain lines", "\x1B[31mred\nstill red\n\nplain? no\x1B[0m\nplain\n" },
        { "a sequence across lines", "a\x1B[3\n1mb\nc\x1B]0;title\nmore\x07d\n" },
        { "level words at the cuts", "error\nxWARN warning\nERR\nfatalx critical" },
        { "coloured lines, each reset", "a\n\x1B[31mERROR\x1B[0m one\n\x1B[33mwarn\x1B[0m\ttwo\n\x1B[32mok\x1B[0m\n\x1B[1mthree\n" },
        { "a colour set on one line and reset lines later", "x\n\x1B[41mred from here\nstill\n\x1B[0mplain\nlast\n" },
        { "a title over a line break between coloured lines", "x\n\x1B[34mblue\x1B[0m\n\x1B]0;one\ntwo\x07seen\n\x1B[31mred\n" },
        { "a CSI left open at a line's end", "x\n\x1B[3\n1mred\nmore\n" },
    };
    // Each piece read ahead from what was read of the pieces before (as a stream's reader
    // does), or from nothing (as after pieces it did not see): the append checks which.
    EscapeScanner::State readerState;
    bool fromNothing = false;
    const auto appendReadAhead = [&](OutputText& text, const std::string& piece) {
        EscapeScanner::State fresh;
        const auto prepared = platform::qt::PreparedAppend::of(piece.data(), static_cast<qint64>(piece.size()), fromNothing ? fresh : readerState);
        text.append(bytesOf(piece), prepared.get());
    };
    const auto expectSame = [](const OutputText& text, const OutputText& whole) {
        ASSERT_EQ(text.utf8(), whole.utf8());
        ASSERT_EQ(text.lineCount(), whole.lineCount());
        EXPECT_EQ(text.maxCells(), whole.maxCells());
        EXPECT_EQ(text.utf16Length(), whole.utf16Length());
        for (qint64 line = 0; line < whole.lineCount(); ++line) {
            SCOPED_TRACE(line);
            EXPECT_EQ(text.lineStart(line), whole.lineStart(line));
            EXPECT_EQ(text.lineCells(line), whole.lineCells(line));
            EXPECT_EQ(text.lineLevel(line), whole.lineLevel(line));
            EXPECT_EQ(text.lineTint(line), whole.lineTint(line));
            EXPECT_EQ(text.shownLine(line), whole.shownLine(line));
            EXPECT_EQ(text.styleAtLineStart(line), whole.styleAtLineStart(line));
            EXPECT_EQ(text.utf16FromOffset(whole.lineStart(line)), whole.utf16FromOffset(whole.lineStart(line)));
        }
        for (qint64 offset = 0; offset < whole.size(); ++offset)
            ASSERT_EQ(text.styleAt(offset), whole.styleAt(offset)) << "at " << offset;
    };
    for (const Case& test : cases) {
        OutputText whole;
        whole.append(bytesOf(test.text));
        const std::size_t size = test.text.size();
        for (std::size_t cut = 0; cut <= size; ++cut) {
            for (const bool nothing : { false, true }) {
                SCOPED_TRACE(std::string(test.name) + ", cut at " + std::to_string(cut) + (nothing ? ", read from nothing" : ""));
                fromNothing = nothing;
                readerState = {};
                OutputText text;
                appendReadAhead(text, test.text.substr(0, cut));
                appendReadAhead(text, test.text.substr(cut));
                expectSame(text, whole);
                // After a piece the reader did not see.
                readerState = {};
                OutputText after;
                after.append(bytesOf(test.text.substr(0, cut)));
                appendReadAhead(after, test.text.substr(cut));
                expectSame(after, whole);
            }
        }
    }
}

// Start and end are byte offsets from the start of the line, the others are columns. The start
// column is that of the first character taken, which lies before the first column asked for when a
// tab reaches across it.
struct SpanCase {
    const char* name;
    std::string line;
    qint64 firstColumn;
    qint64 columns;
    qint64 start;
    qint64 end;
    qint64 startColumn;
    QString shown;
};

TEST(OutputTextTest, OnlyTheCharactersInTheColumnsShownAreTaken)
{
    const std::vector<SpanCase> cases = {
        { "from the start", "abcdefghij", 0, 4, 0, 4, 0, QStringLiteral("abcd") },
        { "from inside", "abcdefghij", 3, 4, 3, 7, 3, QStringLiteral("defg") },
        { "to the end", "abcdefghij", 8, 10, 8, 10, 8, QStringLiteral("ij") },
        { "past the end", "abc", 5, 4, 3, 3, 3, QString() },
        { "a tab across the first column", "a\tbcdef", 4, 2, 1, 2, 1, QString(7, u' ') },
        { "a tab after the columns", "a\tbcdef", 0, 1, 0, 1, 0, QStringLiteral("a") },
        { "wide characters", "é€😀xyz", 2, 2, 5, 10, 2, QStringLiteral("😀x") },
        { "a carriage return before the break is not shown", "ab\r", 0, 10, 0, 2, 0, QStringLiteral("ab") },
    };
    for (const SpanCase& test : cases) {
        SCOPED_TRACE(test.name);
        OutputText text;
        text.append(bytesOf("first\n" + test.line + "\nlast"));
        // The line is not the first of the text, so its start is taken off the offsets below to
        // make them comparable with the table.
        const qint64 start = text.lineStart(1);
        // In "a\tbcdef" the tab covers columns 1 to 7. Asked for two columns from 4, the span is
        // the tab alone, bytes 1 to 2, with start column 1. Asked for columns past the end of
        // "abc", it is empty at the line's end.
        const OutputText::ShownSpan span = text.shownSpan(1, test.firstColumn, test.columns);
        EXPECT_EQ(span.start - start, test.start);
        EXPECT_EQ(span.end - start, test.end);
        EXPECT_EQ(span.startColumn, test.startColumn);
        // The start column is passed on because a tab's width depends on where it begins: from
        // column 1 it becomes seven blanks, while from column 0 it would be eight.
        EXPECT_EQ(text.shownText(span.start, span.end, span.startColumn), test.shown);
    }

    // A 10 MB line, seen at its far end: a few characters are taken, not the line.
    OutputText text;
    text.append(QByteArray(10 * 1024 * 1024, 'x') + "yz\nafter\n");
    // The offset and also the column of "y", as each "x" before it is one byte and one column. The
    // span from one before it, three columns wide, is therefore "xyz" and stops at the break.
    const qint64 far = 10 * 1024 * 1024;
    const OutputText::ShownSpan span = text.shownSpan(0, far - 1, 3);
    EXPECT_EQ(span.start, far - 1);
    EXPECT_EQ(span.end, far + 2);
    EXPECT_EQ(text.shownText(span.start, span.end, span.startColumn), QStringLiteral("xyz"));
}

TEST(OutputTextTest, BidiControlsShowAsMarkersAndControlCharactersAsTheirPictures)
{
    const QString& ltr = kLeftToRightMarker;
    const QString& rtl = kRightToLeftMarker;
    const QString& pop = kPopMarker;
    // The tab case added below has a first character of two UTF-16 units but one column, so the
    // tab runs from column 1 to 8 and shows as seven blanks. Counting units would give six.
    std::vector<BidiCase> cases = bidiCases();
    // Other control characters show as their pictures beside them.
    cases.insert(cases.end(), {
        { "NUL and DEL", std::string("a\0b\x7f", 4), "a" + QString(QChar(0x2400)) + "b" + QChar(0x2421) },
        { "a tab after a character beyond the BMP", "😀\tx", QStringLiteral("😀") + QString(7, u' ') + "x" },
    });
    for (const BidiCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The break is "\r\n", so these cases also check that its "\r" gets no picture, unlike the
        // control characters inside the line.
        const std::string bytes = test.line + "\r\nnext\n";
        OutputText text;
        text.append(bytesOf(bytes));
        const QString shown = text.shownLine(0);
        EXPECT_EQ(shown, test.shown);
        // Markers must not be bidi controls themselves, or the replaced text would still be
        // reordered when drawn.
        EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), isBidiControl)) << "nothing left to reorder what shows";
        EXPECT_EQ(text.shownLine(1), QStringLiteral("next"));
        // What is kept is the text as written; what is read out, as shown.
        EXPECT_EQ(text.toUtf8(), utf8(bytes));
        EXPECT_EQ(text.textBetween(0, text.size()), asRead(bytes));
    }
    const QString written = QString::fromStdString("id: \u202Eevil\u202C \u2067ok\u2069 \u200E");
    // The override U+202E and the isolate U+2067 share the right-to-left marker, and their two
    // different ends share the pop marker. U+200E, which opens nothing, shows as the left-to-right
    // one.
    EXPECT_EQ(OutputText::withBidiControlsShown(written), "id: " + rtl + "evil" + pop + " " + rtl + "ok" + pop + " " + ltr);
    EXPECT_EQ(OutputText::withBidiControlsShown(QStringLiteral("plain\ttext\n")), QStringLiteral("plain\ttext\n")) << "only bidi controls change";
    EXPECT_EQ(OutputText::shownBidiControl(u'a'), QChar(u'a'));
}

TEST(OutputTextTest, BorrowedBytesAreReadInPlaceAndNeverWritten)
{
    const std::string owner = "borrowed line one\nborrowed \u202Eline\u202C two\n";
    const std::string before = owner;
    OutputText text;
    text.borrow(bytesOf(owner));
    // The same address, not just equal bytes: the text reads from the string itself, so the string
    // has to stay alive and unchanged for as long as it is borrowed.
    EXPECT_EQ(text.utf8().data(), owner.data()) << "no copy";
    EXPECT_EQ(text.lineCount(), 3);
    EXPECT_EQ(text.shownLine(0), QStringLiteral("borrowed line one"));
    // The second line is the widest: 9 for "borrowed ", 4 for "line", 4 for " two" and one cell
    // for each of the two markers, 19 in all.
    EXPECT_EQ(text.maxCells(), 19);
    const std::optional<Range> match = findAll(text, "TWO", 0, 0, false, 1024);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->first, static_cast<qint64>(owner.find("two")));

    // Adding text moves it into a buffer of the text's own first.
    text.append("more\n");
    EXPECT_NE(text.utf8().data(), owner.data());
    EXPECT_EQ(text.toUtf8(), utf8(owner + "more\n"));
    EXPECT_EQ(text.lineCount(), 4);
    // The string is compared with a copy made before the first borrow, so a write through the
    // borrowed pointer would show even though the text itself reads correctly.
    EXPECT_EQ(owner, before);

    // Replacing or clearing a borrowed text leaves its owner alone.
    text.borrow(bytesOf(owner));
    text.clear();
    EXPECT_EQ(text.size(), 0);
    text.borrow(bytesOf(owner));
    text.borrow(QByteArrayView());
    EXPECT_EQ(text.size(), 0) << "nothing borrowed is an empty text";
    // After a clear the text must have let go of the borrowed bytes. Otherwise this append could
    // write "own" over the start of the owner's string.
    text.borrow(bytesOf(owner));
    text.clear();
    text.append("own\n");
    EXPECT_EQ(text.toUtf8(), QByteArray("own\n"));
    EXPECT_EQ(owner, before);
}

struct MatcherCase {
    const char* name;
    std::string text;
    std::string needle;
};

TEST(FoldedMatcherTest, FindsTheSameMatchWhereverItIsStoppedAndStaysWithinTwoStepsAByte)
{
    const std::vector<MatcherCase> cases = {
        { "one letter, long needle", std::string(3000, 'a') + std::string(1000, 'A') + "b", std::string(1000, 'a') + "b" },
        { "a repeating prefix", "abababababababababac" + std::string(50, 'x'), "ababac" },
        { "a border of a border", "aabaaabaaaa aabaaabaaaa", "AABAAAA" },
        { "no letter first", "--x--x-!--x-!?", "-!?" },
        { "at the very start", "needle and more", "NEEDLE" },
        { "absent", std::string(500, 'a'), std::string(20, 'a') + "b" },
    };
    for (const MatcherCase& test : cases) {
        SCOPED_TRACE(test.name);
        const auto size = static_cast<qint64>(test.text.size());
        // The brute-force search gives the expected starts: from offset 0 forward, the first match
        // in the text; from its end backward, the last.
        const std::optional<qint64> first = modelFind(test.text, test.needle, 0, 0, false);
        const std::optional<qint64> last = modelFind(test.text, test.needle, size, size, true);
        const QByteArrayView needle(test.needle.data(), static_cast<qsizetype>(test.needle.size()));
        const char* text = test.text.data();
        for (qint64 split = 0; split <= size; ++split) {
            SCOPED_TRACE(split);
            // One matcher reads the text in two calls, up to the split and from there on. What it
            // has matched at the split must carry over, or a match lying across it would be
            // missed. Offsets are counted from the start of the text in both calls.
            FoldedMatcher forward(needle, FoldedMatcher::Direction::Forward);
            qint64 found = forward.find(text, 0, split);
            // No match is a negative number, as 0 is a proper result for a match at the very
            // start.
            if (found < 0)
                found = forward.find(text, split, size);
            EXPECT_EQ(found, first.value_or(-1));
            // Steps are counted over both calls together. In the first case the text has 4001
            // bytes, so 8002 steps are allowed; beginning the comparison anew at each place would
            // take about three million.
            EXPECT_LE(forward.steps(), 2 * size);

            FoldedMatcher backward(needle, FoldedMatcher::Direction::Backward);
            // Backward the bounds run downwards: first from the end to the split, then from the
            // split to 0. The result is still the offset where the match starts.
            found = backward.find(text, size, split);
            if (found < 0)
                found = backward.find(text, split, 0);
            EXPECT_EQ(found, last.value_or(-1));
            EXPECT_LE(backward.steps(), 2 * size);
        }
    }
}

TEST(OutputTextTest, FindAgreesWithABruteForceSearchFromEveryCaretInOneStepOrMany)
{
    const std::vector<std::string> texts = {
        "a", "aaaa", "abababa", "aAbBaAbB ab", "abcabcabdabcabd", "é€uro €URO €uro", "ab\nab\r\nAB\n", "aaab aaab aab", "aabaaabaaaa",
    };
    const std::vector<std::string> needles = {
        "a", "aa", "aba", "AB", "bab", "aab", "abcabd", "aabaaaa", "€", "€URO", "b\r\nA", "zzz", "aaaaaaaaaaaaaaaaa",
    };
    // One step for the whole text, as a small view searches; and steps of a few bytes, so that
    // matches run across the edges between them.
    const std::vector<qint64> budgets = { 1024 * 1024, 1, 2, 5 };
    for (const std::string& bytes : texts) {
        OutputText text;
        text.append(bytesOf(bytes));
        for (const std::string& needle : needles) {
            for (const bool backward : { false, true }) {
                for (qint64 caret = 0; caret <= static_cast<qint64>(bytes.size()); ++caret) {
                    // A caret stands between characters, so offsets inside a character of several
                    // bytes are left out. The end of the text is a valid caret and is tried as
                    // well.
                    if (caret < static_cast<qint64>(bytes.size()) && isContinuation(bytes[static_cast<std::size_t>(caret)]))
                        continue;
                    // The caret is an empty selection, so the same offset serves as its start and
                    // its end.
                    const std::optional<qint64> expected = modelFind(bytes, needle, caret, caret, backward);
                    for (const qint64 budget : budgets) {
                        SCOPED_TRACE(bytes + " / " + needle + (backward ? " backward" : " forward") + " from " + std::to_string(caret) + " in steps of "
                                     + std::to_string(budget));
                        const auto match = findAll(text, needle, caret, caret, backward, budget);
                        ASSERT_EQ(match.has_value(), expected.has_value());
                        // The outcome ends the search by itself: no endFind() is needed after
                        // Found or NotFound, nor after a search that could not begin.
                        EXPECT_FALSE(text.isFinding()) << "the search ends with its outcome";
                        if (!expected)
                            continue;
                        EXPECT_EQ(match->first, *expected);
                        EXPECT_EQ(match->second, *expected + static_cast<qint64>(needle.size()));
                        // From the match, as Find Next and Find Previous go on.
                        const std::optional<qint64> next = modelFind(bytes, needle, match->first, match->second, backward);
                        // The match becomes the selection, so the next search starts past it and
                        // does not stay on it. With one match in the text it goes round and finds
                        // the same one again, which is why there must be a result here.
                        const auto again = findAll(text, needle, match->first, match->second, backward, budget);
                        ASSERT_TRUE(again);
                        EXPECT_EQ(again->first, next.value_or(-1));
                    }
                }
            }
        }
    }
}

TEST(OutputTextTest, FindReadsNoMoreThanItsBudgetAStep)
{
    // Each step reads at most its budget, so a search of n bytes takes at least n / budget
    // steps, and at most one more for each stretch it reads: from the caret on, then what it
    // goes round to.
    const qint64 budget = 64 * 1024;
    const std::string bytes = runsOf('x', 20 * budget, "the match\n");
    OutputText text;
    text.append(bytesOf(bytes));
    const auto size = static_cast<qint64>(bytes.size());
    int steps = 0;
    // The tail is 10 bytes after 20 full budgets, and the match needs 9 of them. So 20 steps
    // cannot reach it, but the bounds below stay loose enough for 20 or 21.
    const auto match = findAll(text, "THE MATCH", 0, 0, false, budget, &steps);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->first, size - 10);
    EXPECT_GE(steps, size / budget);
    EXPECT_LE(steps, size / budget + 1);

    // Backward from offset 3 the search reads the three bytes before the caret and then goes round
    // to the rest. Each of the two stretches may end in a step that is not full, hence two steps
    // more than size / budget at most.
    EXPECT_FALSE(findAll(text, "absent", 3, 3, true, budget, &steps));
    EXPECT_GE(steps, size / budget);
    EXPECT_LE(steps, size / budget + 2);

    // A budget of nothing still gets on.
    OutputText small;
    small.append("some text with the match");
    // findAll() calls on until there is an outcome, so with a budget of 0 the test would hang here
    // if a step did not read something all the same. "some text with " is 15 bytes long.
    const auto found = findAll(small, "the", 0, 0, false, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 15);
}

TEST(OutputTextTest, ASearchCoversTheTextAsItWasAndEndsWhenTheTextIsReplaced)
{
    // One line of the filler exactly. The old text is 16 such lines before its needle, so after
    // the first step the search is still far from any match.
    const qint64 budget = 4096;
    const std::string bytes = runsOf('x', 16 * budget, "needle at the end\n");
    // Enough to move the buffer, with a needle of its own.
    const std::string more = runsOf('y', 64 * budget, "needle in new output\n");
    // Brings the text to the state each block needs: the old bytes, and a search that has done one
    // step and is still running. The text is cleared first because the blocks share it. A failed
    // ASSERT here leaves the lambda only, and the block goes on.
    const auto start = [&](OutputText& text, const std::string& needle) {
        text.clear();
        text.append(bytesOf(bytes));
        ASSERT_TRUE(text.beginFind(bytesOf(needle), false, 0, 0));
        ASSERT_EQ(text.findMore(budget).outcome, FindOutcome::Searching);
        ASSERT_TRUE(text.isFinding());
    };
    // At least one step is taken, so this also gives an answer when no search is running; then it
    // is NotFound.
    const auto finish = [&](OutputText& text) {
        OutputText::FindStep step;
        do
            step = text.findMore(budget);
        while (step.outcome == FindOutcome::Searching);
        return step;
    };

    OutputText text;
    {
        SCOPED_TRACE("output added meanwhile");
        start(text, "needle at the end");
        // The search is in progress while the buffer grows and may move, so it has to find its
        // place by offset and not by a pointer into the old buffer. The result is an offset in the
        // text as it is now.
        text.append(bytesOf(more));
        const OutputText::FindStep step = finish(text);
        EXPECT_EQ(step.outcome, FindOutcome::Found);
        EXPECT_EQ(text.textBetween(step.start, step.end), QStringLiteral("needle at the end"));
    }
    {
        SCOPED_TRACE("a match only in the new output is not looked for");
        start(text, "needle in new");
        text.append(bytesOf(more));
        // The search is limited to the size the text had when it began. In the old text only
        // "needle " fits the needle, so the search ends without a match although the new output
        // has one.
        EXPECT_EQ(finish(text).outcome, FindOutcome::NotFound);
    }
    {
        SCOPED_TRACE("a new search");
        start(text, "needle at the end");
        // Beginning a search replaces the one under way, its direction and place included.
        // Backward from 0 nothing lies before the caret, so it goes round and comes from the end
        // of the text.
        ASSERT_TRUE(text.beginFind("needle at", true, 0, 0));
        const OutputText::FindStep step = finish(text);
        EXPECT_EQ(step.outcome, FindOutcome::Found);
        EXPECT_EQ(text.textBetween(step.start, step.end), QStringLiteral("needle at"));
    }
    {
        SCOPED_TRACE("the text cleared");
        start(text, "needle at the end");
        text.clear();
        EXPECT_FALSE(text.isFinding());
        // Without a search under way findMore() answers NotFound, so a caller that goes on
        // stepping after a clear comes to an end.
        EXPECT_EQ(text.findMore(budget).outcome, FindOutcome::NotFound);
    }
    {
        SCOPED_TRACE("a borrowed text");
        start(text, "needle at the end");
        text.borrow(bytesOf(bytes));
        // Replacing the bytes by borrowing ends the search even when they are the same as before,
        // because its offsets belonged to the text that was replaced.
        EXPECT_FALSE(text.isFinding());
    }
    {
        SCOPED_TRACE("ended");
        start(text, "needle at the end");
        text.endFind();
        EXPECT_FALSE(text.isFinding());
        EXPECT_EQ(text.findMore(budget).outcome, FindOutcome::NotFound);
    }
    {
        SCOPED_TRACE("none can match");
        start(text, "needle at the end");
        // An empty needle cannot begin a search. Callers must take the false to mean that nothing
        // is running now, not that the earlier search goes on.
        EXPECT_FALSE(text.beginFind(QByteArrayView(), false, 0, 0));
        EXPECT_FALSE(text.isFinding()) << "a search that cannot begin ends the one before";
        OutputText small;
        small.append("abc");
        EXPECT_FALSE(small.beginFind("abcd", false, 0, 0)) << "longer than the text";
        EXPECT_FALSE(small.isFinding());
    }
}

} // namespace

// --- Escape sequences

namespace platform::qt {

// Readable failures: the style as its parts.
void PrintTo(const TextStyle& style, std::ostream* out)
{
    *out << std::hex << "{fg " << style.foreground << ", bg " << style.background << ", attributes " << static_cast<int>(style.attributes) << "}";
}

} // namespace platform::qt

namespace {

using platform::qt::TextStyle;

// A palette colour: the index with a flag that tells it from a 24-bit value, so the number 3 can
// mean either.
constexpr quint32 indexed(quint32 index)
{
    return TextStyle::kIndexed | index;
}

// A 24-bit colour with red in the highest of its three bytes: the sequence for 255, 128, 0 is
// expected as 0xFF8000.
constexpr quint32 rgb(quint32 value)
{
    return TextStyle::kRgb | value;
}

TextStyle styled(quint32 foreground, quint32 background = TextStyle::kDefaultColour, quint8 attributes = 0)
{
    return TextStyle { foreground, background, attributes };
}

TextStyle with(quint8 attributes)
{
    return styled(TextStyle::kDefaultColour, TextStyle::kDefaultColour, attributes);
}

using ShownRuns = std::vector<std::pair<QString, TextStyle>>;

// The line's runs as pairs of text and style, for comparing with the table. The 1000 columns from
// 0 are more than any line in the cases shows; a longer line would be cut here and fail to match.
ShownRuns runsOf(const OutputText& text, qint64 line)
{
    ShownRuns runs;
    for (const OutputText::StyledRun& run : text.shownRuns(line, 0, 1000))
        runs.emplace_back(run.text, run.style);
    return runs;
}

struct EscapeCase {
    const char* name;
    std::string bytes;
    // What each line shows, in runs of one style.
    std::vector<ShownRuns> lines;
};

std::vector<EscapeCase> escapeCases()
{
    const TextStyle plain;
    return {
        { "no sequence", "plain text", { { { "plain text", plain } } } },
        { "a colour and its reset", "\x1b[31mred\x1b[0m plain", { { { "red", styled(indexed(1)) }, { " plain", plain } } } },
        { "bright colours", "\x1b[92mgreen\x1b[39m\x1b[103my", { { { "green", styled(indexed(10)) }, { "y", styled(0, indexed(11)) } } } },
        { "background and its default", "\x1b[44mx\x1b[49my", { { { "x", styled(0, indexed(4)) }, { "y", plain } } } },
        { "attributes on and off",
          "\x1b[1mb\x1b[22;2mf\x1b[22;3mi\x1b[23;4mu\x1b[24;7mv\x1b[27;9ms\x1b[29m.",
          { { { "b", with(TextStyle::Bold) }, { "f", with(TextStyle::Faint) }, { "i", with(TextStyle::Italic) }, { "u", with(TextStyle::Underline) },
              { "v", with(TextStyle::Inverse) }, { "s", with(TextStyle::Strikeout) }, { ".", plain } } } },
        { "several in one, then an empty reset", "\x1b[1;4;31;42mx\x1b[my",
          { { { "x", styled(indexed(1), indexed(2), TextStyle::Bold | TextStyle::Underline) }, { "y", plain } } } },
        { "256 colours", "\x1b[38;5;208mo\x1b[48;5;17mb\x1b[38:5:3mc",
          { { { "o", styled(indexed(208)) }, { "b", styled(indexed(208), indexed(17)) }, { "c", styled(indexed(3), indexed(17)) } } } },
        { "24-bit colours, with semicolons and colons", "\x1b[38;2;255;128;0mx\x1b[38:2::1:2:3my\x1b[48:2:4:5:6mz",
          { { { "x", styled(rgb(0xFF8000)) }, { "y", styled(rgb(0x010203)) }, { "z", styled(rgb(0x010203), rgb(0x040506)) } } } },
        { "a colour too short is ignored with what follows", "\x1b[38;5m\x1b[1;38;2;1mx", { { { "x", with(TextStyle::Bold) } } } },
        { "codes without a look change nothing", "\x1b[5;6;8;53;4:0mx", { { { "x", plain } } } },
        { "other CSI sequences hide", "a\x1b[2Kb\x1b[1;1Hc\x1b[?25ld\x1b[>4;1me", { { { "abcde", plain } } } },
        { "OSC ended by BEL", "\x1b]0;window title\atext", { { { "text", plain } } } },
        { "OSC 8 links ended by ST", "\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\ end", { { { "link end", plain } } } },
        { "DCS, SOS, PM and APC strings", "\x1bPq#0;2\x1b\\a\x1bXsos\x1b\\b\x1b^pm\x1b\\c\x1b_apc\x1b\\d", { { { "abcd", plain } } } },
        { "two-byte escapes and character sets", "\x1b" "7a\x1b" "8\x1b(Bb\x1b=c\x1b#8", { { { "abc", plain } } } },
        { "an escape at the end shows nothing", "text\x1b", { { { "text", plain } } } },
        { "a non-ASCII byte ends a sequence and shows", "\x1b[3\xC3\xA9!", { { { "\u00E9!", plain } } } },
        { "CAN cancels a sequence", "\x1b[31\x18x", { { { "x", plain } } } },
        { "an escape inside a sequence starts another", "\x1b[31\x1b[32mg", { { { "g", styled(indexed(2)) } } } },
        { "a tab after a hidden sequence", "\x1b[31mab\tc", { { { "ab      c", styled(indexed(1)) } } } },
        { "other control characters still show as their pictures", "\x1b[1m\x01x", { { { "\u2401x", with(TextStyle::Bold) } } } },
        { "a style goes on at the next line until reset", "\x1b[31mred\nstill red\x1b[0m\nplain\n\x1b[1mbold\n",
          { { { "red", styled(indexed(1)) } }, { { "still red", styled(indexed(1)) } }, { { "plain", plain } }, { { "bold", with(TextStyle::Bold) } }, {} } },
        { "a line break inside a sequence breaks the line, and the sequence goes on", "a\x1b[3\n1mred\x1b]0;t\nitle\x07!",
          { { { "a", plain } }, { { "red", styled(indexed(1)) } }, { { "!", styled(indexed(1)) } } } },
        { "lines wholly hidden, then one wholly shown where it ends the sequence it starts in", "\x1b]0;\nall hidden\x07\n\x1b[3\n\xC3\xA9 shown\n",
          { {}, {}, {}, { { "\u00E9 shown", plain } }, {} } },
        { "a string never ended shows again after its limit", "\x1b]0;" + std::string(OutputText::kMaxSequenceBytes - 4, 'x') + "shown",
          { { { "shown", plain } } } },
    };
}

void expectShows(const OutputText& text, const EscapeCase& test)
{
    // The line numbers below index both the text and the table, so a different count must stop the
    // comparison. It stops this function only; the calling test goes on.
    ASSERT_EQ(text.lineCount(), static_cast<qint64>(test.lines.size()));
    for (std::size_t line = 0; line < test.lines.size(); ++line) {
        SCOPED_TRACE(line);
        EXPECT_EQ(runsOf(text, static_cast<qint64>(line)), test.lines[line]);
        QString shown;
        for (const auto& run : test.lines[line])
            shown += run.first;
        EXPECT_EQ(text.shownLine(static_cast<qint64>(line)), shown);
        // The shown end is used, as the true end may lie after a "\r". The length in UTF-16 units
        // can stand for the column because the characters these cases show take one unit and one
        // cell each, and tabs are already blanks.
        EXPECT_EQ(text.columnOf(text.shownLineEnd(static_cast<qint64>(line))), shown.size()) << "hidden bytes take no cell";
    }
}

TEST(OutputTextTest, EscapeSequencesHideAndGiveTheTextAfterThemItsColoursAndAttributes)
{
    for (const EscapeCase& test : escapeCases()) {
        SCOPED_TRACE(test.name);
        OutputText whole;
        whole.append(bytesOf(test.bytes));
        expectShows(whole, test);
        EXPECT_EQ(whole.toUtf8(), utf8(test.bytes)) << "the bytes stay as written";
        EXPECT_FALSE(whole.textBetween(0, whole.size()).contains(u'\x1b')) << "no escape byte is read out";

        // Split anywhere, or one byte at a time: the same, as the parser goes on where it was.
        for (std::size_t split = 1; split < test.bytes.size(); ++split) {
            SCOPED_TRACE(split);
            OutputText parts;
            // The second append may begin anywhere in a sequence: after the escape byte, inside a
            // number or before the end of a string. The state reached with the first one must be
            // kept for it.
            parts.append(bytesOf(test.bytes.substr(0, split)));
            parts.append(bytesOf(test.bytes.substr(split)));
            expectShows(parts, test);
            EXPECT_EQ(parts.maxCells(), whole.maxCells());
            // Stops at the first split that fails, since the others would most likely repeat the
            // same failure many times over.
            if (::testing::Test::HasFailure())
                return;
        }
        OutputText bytes;
        // Each view points to a loop variable that is gone on the next turn, so the text must have
        // copied the byte by the time append() returns.
        for (const char byte : test.bytes)
            bytes.append(QByteArrayView(&byte, 1));
        expectShows(bytes, test);
        EXPECT_EQ(bytes.maxCells(), whole.maxCells());
    }
}

TEST(OutputTextTest, EachLineKeepsItsRunsWhereStylesAndLinesAreTooManyToShare)
{
    // Lines kept as they are read as the text arrives: alike ones share one record, but a log
    // of more colours than the table of styles holds (each line its own 24-bit colour), or of
    // lines with more runs than a shared record holds, keeps them in full.
    std::string bytes;
    std::vector<ShownRuns> expected;
    for (int i = 0; i < 20000; ++i) {
        const quint32 colour = static_cast<quint32>(i) * 2654435761u % 0x1000000u;
        const std::string word = "line " + std::to_string(i);
        bytes += "\x1b[38;2;" + std::to_string(colour >> 16) + ";" + std::to_string(colour >> 8 & 0xFF) + ";" + std::to_string(colour & 0xFF) + "m" + word
            + "\x1b[0m tail\n";
        expected.push_back({ { QString::fromStdString(word), styled(rgb(colour)) }, { QStringLiteral(" tail"), TextStyle() } });
    }
    for (int i = 0; i < 300; ++i) {
        ShownRuns line;
        for (int word = 0; word < 40; ++word) {
            const int code = 31 + (i + word) % 7;
            bytes += "\x1b[" + std::to_string(code) + "mw" + std::to_string(word) + (word % 3 == 0 ? "\x1b[1m!\x1b[22m" : "!");
            line.emplace_back(QStringLiteral("w") + QString::number(word), styled(indexed(static_cast<quint32>(code - 30))));
            if (word % 3 == 0)
                line.emplace_back(QStringLiteral("!"), styled(indexed(static_cast<quint32>(code - 30)), TextStyle::kDefaultColour, TextStyle::Bold));
            else
                line.back().first += u'!';
        }
        bytes += "\x1b[0m\n";
        expected.push_back(line);
    }
    expected.emplace_back();
    // In pieces that end anywhere in a line or a sequence.
    OutputText text;
    for (std::size_t at = 0; at < bytes.size(); at += 777)
        text.append(bytesOf(bytes.substr(at, 777)));
    ASSERT_EQ(text.lineCount(), static_cast<qint64>(expected.size()));
    EXPECT_EQ(text.escapeLineCount(), text.lineCount() - 1);
    for (qint64 line = 0; line < text.lineCount(); ++line) {
        ASSERT_EQ(runsOf(text, line), expected[static_cast<std::size_t>(line)]) << "line " << line;
        if (line < 20000) {
            const qint64 word = static_cast<qint64>(bytes.find('m', static_cast<std::size_t>(text.lineStart(line)))) + 1;
            ASSERT_EQ(text.styleAt(word), expected[static_cast<std::size_t>(line)][0].second) << "line " << line;
        }
    }
}

TEST(OutputTextTest, HiddenBytesTakeNoCellNoMoveNoUnitAndNoMatch)
{
    // "warn: " in yellow, "disk" bold, then the rest plain: the sequences sit between
    // characters, one inside the word that Find looks for.
    const std::string bytes = "\x1b[33mwarn:\x1b[0m di\x1b[1msk\x1b[0m full\nnext\n";
    const std::string shown = "warn: disk full\nnext\n";
    OutputText text;
    text.append(bytesOf(bytes));
    EXPECT_EQ(text.maxCells(), 15);
    EXPECT_EQ(text.escapeLineCount(), 1);
    // The offsets used below: the yellow sequence is 0 to 4, "warn:" 5 to 9, the reset 10 to 13,
    // the blank 14, "di" 15 and 16, the bold sequence 17 to 20, "s" 21 and "k" 22.
    const qint64 warn = 5;
    const qint64 colon = static_cast<qint64>(bytes.find(':'));
    const qint64 space = colon + 5;
    const qint64 k = static_cast<qint64>(bytes.find('k'));
    EXPECT_TRUE(text.isHidden(0));
    EXPECT_TRUE(text.isHidden(colon + 1));
    EXPECT_FALSE(text.isHidden(warn));
    EXPECT_EQ(text.styleAt(warn), styled(indexed(3)));
    EXPECT_EQ(text.styleAt(k), with(TextStyle::Bold));
    EXPECT_EQ(text.styleAt(space), TextStyle());

    // Columns and moves step over the sequences as if they were not there.
    EXPECT_EQ(text.columnOf(warn), 0);
    EXPECT_EQ(text.columnOf(space), 5);
    EXPECT_EQ(text.columnOf(k), 9);
    EXPECT_EQ(text.offsetAtColumn(0, 9), k);
    // Offsets 10 to 14 are all in column 5, because the reset between them has no width. The last
    // one is chosen, so the offset is that of a shown character.
    EXPECT_EQ(text.offsetAtColumn(0, 5), space) << "before the blank, past the sequence";
    EXPECT_EQ(text.nextCharacter(0), warn + 1) << "over the first sequence and the w";
    // A move forward stops right after the character it passes, at 10, and does not run on over
    // the sequence there. The next move passes the sequence and the blank together, to 15.
    EXPECT_EQ(text.nextCharacter(colon), colon + 1);
    EXPECT_EQ(text.nextCharacter(colon + 1), space + 1) << "over the sequence and the blank after it";
    EXPECT_EQ(text.previousCharacter(space), colon);
    EXPECT_EQ(text.previousCharacter(warn + 1), warn);
    // Only hidden bytes lie before the "w", so there is no character to go back over and the move
    // ends at the start of the text.
    EXPECT_EQ(text.previousCharacter(warn), 0);

    // Assistive technologies and a copied selection get the text as shown.
    EXPECT_EQ(text.utf16Length(), static_cast<qint64>(shown.size()));
    EXPECT_EQ(text.textBetween(0, text.size()), QString::fromStdString(shown));
    EXPECT_EQ(text.textBetween(colon, k + 1), QStringLiteral(": disk"));
    // Nine units come before the "k": "warn: dis". The two sequences before "warn" and after the
    // colon, and the one inside the word, are not counted.
    EXPECT_EQ(text.utf16FromOffset(k), 9);
    EXPECT_EQ(text.offsetFromUtf16(9), k);
    // The first line has 15 units and its break one, so unit 16 is the start of the next line.
    EXPECT_EQ(text.offsetFromUtf16(16), static_cast<qint64>(bytes.find("next")));

    // Find reads what shows: a word split by a sequence matches, a sequence's own bytes never.
    for (const bool backward : { false, true }) {
        SCOPED_TRACE(backward);
        // The match runs from 15 to 23, eight bytes of which four are hidden. With a budget of 3
        // it is spread over several steps, so the matcher has to keep its place across both the
        // steps and the sequence.
        for (const qint64 budget : { 3, 1000 }) {
            const std::optional<Range> disk = findAll(text, "disk", 0, 0, backward, budget);
            ASSERT_TRUE(disk);
            EXPECT_EQ(text.textBetween(disk->first, disk->second), QStringLiteral("disk"));
            EXPECT_EQ(disk->first, static_cast<qint64>(bytes.find("di")));
            EXPECT_EQ(disk->second, k + 1);
            // These bytes do occur in the text, twice, but within sequences. A search over the raw
            // bytes would find them.
            EXPECT_FALSE(findAll(text, "[0m", 0, 0, backward, budget)) << "nothing hidden matches";
            EXPECT_FALSE(findAll(text, "33m", 0, 0, backward, budget));
        }
    }

    // Lines with sequences, one after another or apart, around a plain one.
    const std::string mixedBytes = "\x1b[31ma\x1b[0m\n\x1b[32mb\x1b[0m\nplain c\n\x1b[33md\x1b[0m\n";
    OutputText mixed;
    mixed.append(bytesOf(mixedBytes));
    EXPECT_EQ(mixed.escapeLineCount(), 3);
    EXPECT_EQ(mixed.textBetween(0, mixed.size()), QStringLiteral("a\nb\nplain c\nd\n"));
    // Two units each for the first two lines, eight for the plain one and two for the last, breaks
    // included.
    EXPECT_EQ(mixed.utf16Length(), 14);
    EXPECT_FALSE(mixed.isHidden(static_cast<qint64>(mixedBytes.find("plain"))));
    EXPECT_TRUE(mixed.isHidden(static_cast<qint64>(mixedBytes.rfind("\x1b"))));
    for (const bool backward : { false, true }) {
        // The sequence that colours "d" stands between the break and the letter, so this match
        // goes from a plain line into one with sequences. The one below goes the other way, with a
        // reset before the break.
        const std::optional<Range> across = findAll(mixed, "c\nd", 0, 0, backward, 2);
        ASSERT_TRUE(across);
        EXPECT_EQ(mixed.textBetween(across->first, across->second), QStringLiteral("c\nd"));
        // Without a match the empty Range gives 0, which is not where the "b" is, so a miss fails
        // the comparison without reading an empty optional.
        EXPECT_EQ(findAll(mixed, "b\npl", 0, 0, backward, 2).value_or(Range()).first, static_cast<qint64>(mixedBytes.find('b')));
    }
}

// --- Where the bytes are kept

TEST(OffsetIndexTest, KeepsEveryOffsetHoweverFarApart)
{
    // Gaps that fit a block's 16-bit distances, one that widens a block halfway, gaps past
    // 4 GiB, and equal offsets (empty lines' UTF-16 starts).
    struct Case {
        const char* name;
        std::vector<qint64> gaps;
    };
    const std::vector<Case> cases = {
        { "short lines", { 1, 80, 151, 0, 300 } },
        { "a long line now and then", { 100, 100, 100, 70000, 100, 100 } },
        { "lines of gigabytes", { 5'000'000'000, 1, 3, 0, 9'000'000'000 } },
        { "every line long", { 65'536 } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        platform::qt::OffsetIndex index;
        std::vector<qint64> expected { 0 };
        for (int i = 1; i < 1000; ++i) {
            expected.push_back(expected.back() + test.gaps[static_cast<std::size_t>(i) % test.gaps.size()]);
            index.push_back(expected.back());
        }
        ASSERT_EQ(index.size(), static_cast<qint64>(expected.size()));
        EXPECT_EQ(index.back(), expected.back());
        for (qint64 i = 0; i < index.size(); ++i)
            ASSERT_EQ(index[i], expected[static_cast<std::size_t>(i)]) << i;
        for (std::size_t i = 0; i < expected.size(); i += 7) {
            for (const qint64 value : { expected[i] - 1, expected[i], expected[i] + 1 }) {
                const auto upper = std::upper_bound(expected.begin(), expected.end(), value) - expected.begin();
                ASSERT_EQ(index.upperBound(value), upper) << value;
            }
        }
        index.clear();
        EXPECT_EQ(index.size(), 1);
        EXPECT_EQ(index[0], 0);
        // Cleared, it holds what a new one does, and fills again as one.
        EXPECT_EQ(index.heapBytes(), platform::qt::OffsetIndex().heapBytes());
        index.push_back(expected[1]);
        EXPECT_EQ(index.back(), expected[1]);
        EXPECT_EQ(index.upperBound(expected[1]), 2);
    }
}

namespace {

// Warnings as the text reports them, while an object lives.
class WarningLog {
public:
    // Qt has one message handler for the whole process, so the former one is kept and put back
    // when the object goes. Objects must therefore end in the reverse order of their making.
    WarningLog() { m_previous = qInstallMessageHandler(&WarningLog::handle); }
    ~WarningLog() { qInstallMessageHandler(m_previous); }
    // One list shared by all objects, as the handler is a plain function without an object. It
    // outlives them, so each test clears it after making its own.
    static std::vector<QString>& messages()
    {
        static std::vector<QString> all;
        return all;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        // Messages of other types are dropped and not passed on to the former handler while the
        // log is in place.
        if (type == QtWarningMsg)
            messages().push_back(message);
    }
    QtMessageHandler m_previous = nullptr;
};

// Lines of 0 to 299 letters, some of them coloured, so that the line states and escape lines
// are kept across the move into the file as well.
std::string logOf(qint64 size)
{
    // The same size gives the same text, and a shorter log is the beginning of a longer one. All
    // bytes are ASCII.
    std::string log;
    log.reserve(static_cast<std::size_t>(size + 400));
    for (unsigned i = 0; static_cast<qint64>(log.size()) < size; ++i) {
        if (i % 5 == 0)
            log += "\x1b[3" + std::to_string(i % 8) + "m";
        log.append((i * 7919u) % 300u, static_cast<char>('a' + i % 26));
        if (i % 5 == 0)
            log += "\x1b[0m";
        log += i % 11 == 0 ? "\r\n" : "\n";
    }
    // Cut to the exact size, so the text may end anywhere in a line, even inside a sequence or
    // between "\r" and "\n". The last line added goes past the size by at most 310 bytes, which
    // the 400 reserved above cover.
    log.resize(static_cast<std::size_t>(size));
    return log;
}

bool isRamBacked(const QString& folder)
{
    struct statfs info {};
    // A folder that cannot be asked about counts as being in memory, so the tests are skipped
    // there and do not fail for a reason of the machine's.
    return ::statfs(QFile::encodeName(folder).constData(), &info) != 0 || info.f_type == 0x01021994 || info.f_type == 0x858458f6;
}

// Whether one of this process's open files is an unnamed or removed one in the folder.
bool holdsRemovedFileIn(const QString& folder)
{
    // The links under /proc show resolved paths, so the folder's own path is resolved before the
    // two are compared.
    const QString canonical = QDir(folder).canonicalPath();
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
        // Linux adds " (deleted)" to the link of an open file that has no name in any folder. The
        // "/" after the folder keeps another folder whose name begins the same from counting.
        if (target.startsWith(canonical + QLatin1Char('/')) && target.endsWith(QStringLiteral(" (deleted)")))
            return true;
    }
    return false;
}

// The text appended in chunks of the pipe's size, beside the same text kept in memory.
void expectSameAsInMemory(const OutputText& text, const std::string& expected)
{
    ASSERT_EQ(text.size(), static_cast<qint64>(expected.size()));
    // Compared as a truth value, as a failing EXPECT_EQ would print both texts, many megabytes of
    // them.
    ASSERT_TRUE(text.utf8() == bytesOf(expected)) << "the bytes differ";
    OutputText memory;
    // An empty folder name keeps this text in memory whatever its size. The check below makes sure
    // of it; otherwise the comparison could be between two files.
    memory.setStoreFolder(QString());
    memory.append(bytesOf(expected));
    ASSERT_FALSE(memory.isInFile());
    ASSERT_EQ(text.lineCount(), memory.lineCount());
    for (qint64 line = 0; line < memory.lineCount(); ++line)
        ASSERT_EQ(text.lineStart(line), memory.lineStart(line)) << line;
    EXPECT_EQ(text.maxCells(), memory.maxCells());
    EXPECT_EQ(text.escapeLineCount(), memory.escapeLineCount());
    EXPECT_EQ(text.utf16Length(), memory.utf16Length());
    // The line before the last, as the last is empty after a break and may be cut short otherwise.
    // The text must have at least two lines, or this would be negative.
    const qint64 last = memory.lineCount() - 2;
    EXPECT_EQ(text.shownLine(last), memory.shownLine(last));
    EXPECT_EQ(text.styleAt(text.lineStart(last)), memory.styleAt(memory.lineStart(last)));
    EXPECT_EQ(text.textBetween(text.size() / 2, text.size() / 2 + 1000), memory.textBetween(memory.size() / 2, memory.size() / 2 + 1000));
}

void appendInChunks(OutputText& text, const std::string& bytes)
{
    // The cuts fall anywhere, inside sequences and between "\r" and "\n" too, so what the parser
    // knows must carry over from chunk to chunk. The last chunk is shorter if the size does not
    // divide evenly.
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
        text.append(bytesOf(bytes.substr(at, kChunk)));
}

class OutputStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT or a skip in SetUp() keeps the body of the test from running, so the
        // tests can rely on a usable folder on a disk.
        ASSERT_TRUE(m_folder.isValid());
        if (isRamBacked(m_folder.path()))
            GTEST_SKIP() << "the test's folder is in memory itself";
    }

    // Hidden and system entries are listed as well, so an empty list means that the store left no
    // name of any kind in the folder.
    QStringList filesLeft() const { return QDir(m_folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot); }

    // In the build folder: a disk, where /tmp may be tmpfs.
    QTemporaryDir m_folder { QDir::currentPath() + QStringLiteral("/store-XXXXXX") };
};

TEST_F(OutputStoreTest, ALargeTextMovesIntoAnUnnamedFileAndReadsTheSame)
{
    WarningLog warnings;
    WarningLog::messages().clear();
    // Past the threshold, and past the first mapping so that it is remapped.
    const std::string log = logOf(40 * 1024 * 1024 + 123);
    OutputText text;
    text.setStoreFolder(m_folder.path());
    text.append(bytesOf(log.substr(0, 1000)));
    EXPECT_FALSE(text.isInFile()) << "a short text stays in memory";
    appendInChunks(text, log.substr(1000));
    EXPECT_TRUE(text.isInFile());
    // The file is open but has no name: it shows among the open files, while the folder itself is
    // empty in the next check. The system frees it once it is closed.
    EXPECT_TRUE(holdsRemovedFileIn(m_folder.path()));
    EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(QLatin1Char(' ')).toStdString();
    expectSameAsInMemory(text, log);
    const std::optional<Range> match = findAll(text, "\x1b[36m", 0, 0, false, 1 << 20);
    EXPECT_FALSE(match) << "nothing hidden matches, in the file as in memory";
    EXPECT_TRUE(WarningLog::messages().empty());

    // Cleared, it is in memory again, and goes back into a file past the threshold.
    text.clear();
    EXPECT_FALSE(text.isInFile());
    // Clearing closes the file at once and does not keep it for later text; holding it open would
    // keep its disk space in use.
    EXPECT_FALSE(holdsRemovedFileIn(m_folder.path()));
    text.append("again\n");
    EXPECT_EQ(text.toUtf8(), QByteArray("again\n"));
    appendInChunks(text, log.substr(0, 2 * 1024 * 1024));
    EXPECT_TRUE(text.isInFile());
    expectSameAsInMemory(text, "again\n" + log.substr(0, 2 * 1024 * 1024));

    // Borrowed bytes move into the file too when text is added.
    const std::string borrowed = logOf(900 * 1024);
    OutputText lent;
    lent.setStoreFolder(m_folder.path());
    lent.borrow(bytesOf(borrowed));
    // With the 900 KiB lent, this makes 1100 KiB, enough for the move. The borrowed bytes have to
    // go into the file first and the added ones after them.
    lent.append(bytesOf(log.substr(0, 200 * 1024)));
    EXPECT_TRUE(lent.isInFile());
    expectSameAsInMemory(lent, borrowed + log.substr(0, 200 * 1024));
}

// File-backed pages of this process in memory, in kB.
long residentFileKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssFile:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

TEST_F(OutputStoreTest, AColouredTextInLargeAppendsReadsNoneOfItsFileBack)
{
    // Every line coloured, in appends of megabytes as a busy view gets them: the writer maps the
    // text's pages from the file while the append's bytes are still being read for their lines
    // and colours, and a read of them there would bring the file's pages into memory.
    std::string chunk;
    for (int i = 0; chunk.size() < 8 * 1024 * 1024; ++i)
        chunk += "\x1b[3" + std::to_string(1 + i % 7) + "m" + std::to_string(100000000 + i) + "\x1b[0m " + std::string(88, 'x') + "\n";
    OutputText text;
    text.setStoreFolder(m_folder.path());
    text.append("start\n");
    const long before = residentFileKb();
    for (int i = 0; i < 16; ++i)
        text.append(bytesOf(chunk));
    text.flushStore();
    ASSERT_TRUE(text.isInFile());
    const long grown = residentFileKb() - before;
    EXPECT_LT(grown, 8 * 1024) << "kB of the file read back, of " << text.size() / 1024;
    // What is read to show a line is that line.
    const qint64 line = text.lineCount() / 2;
    EXPECT_EQ(text.shownLine(line).size(), 98);
    EXPECT_FALSE(text.styleAt(text.lineStart(line) + 5).isPlain());
}

TEST_F(OutputStoreTest, Utf16OffsetsAskedAtEveryAppendReadNoneOfTheFileBack)
{
    // A screen reader asks for the end's offset at every frame of a flood: counting the text
    // there would read every byte of it back from the file's pages the writer has mapped.
    // Plain and coloured lines, one coloured over two; appends of megabytes as a busy view's.
    struct Flood {
        const char* name;
        // The line as written, or as shown (without its escape sequences).
        std::string (*line)(int, bool);
    };
    const std::vector<Flood> floods = {
        { "plain", [](int i, bool) { return std::to_string(100000000 + i) + " plain é😀 " + std::string(80, 'x') + "\n"; } },
        { "coloured", [](int i, bool written) {
             const std::string colour = written ? "\x1b[3" + std::to_string(1 + i % 7) + "m" : "";
             const std::string reset = written ? "\x1b[0m" : "";
             return colour + std::to_string(100000000 + i) + (i % 5 == 0 ? "\n" : "") + reset + " é😀 " + std::string(80, 'x') + "\n";
         } },
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        std::string chunk;
        std::string shown;
        for (int i = 0; chunk.size() < 8 * 1024 * 1024; ++i) {
            chunk += flood.line(i, true);
            shown += flood.line(i, false);
        }
        const qint64 chunkUnits = QString::fromUtf8(utf8(shown)).size();
        OutputText text;
        text.setStoreFolder(m_folder.path());
        text.append("start\n");
        ASSERT_EQ(text.utf16Length(), 6);
        const long before = residentFileKb();
        qint64 expected = 6;
        for (int i = 0; i < 16; ++i) {
            text.append(bytesOf(chunk));
            expected += chunkUnits;
            ASSERT_EQ(text.utf16Length(), expected) << "after append " << i;
        }
        text.flushStore();
        ASSERT_TRUE(text.isInFile());
        EXPECT_EQ(text.utf16Length(), expected);
        const long grown = residentFileKb() - before;
        EXPECT_LT(grown, 8 * 1024) << "kB of the file read back, of " << text.size() / 1024;
    }
}

TEST_F(OutputStoreTest, AGigabyteReadsBackByteForByte)
{
    // Chunks that differ from each other, so that a chunk read from the wrong place shows;
    // checked against the same chunks made again, not against a second gigabyte in memory.
    constexpr qint64 kTotal = qint64(1) << 30;
    constexpr qint64 kChunk = 64 * 1024;
    const std::string base = logOf(kChunk);
    // Writes the chunk's number over its first bytes. The highest is 16383, five digits, and the
    // base begins with a colour sequence of five bytes, an empty line's reset and then its break.
    // So no mark covers a line feed, and every chunk keeps the same number of lines.
    const auto chunkAt = [&](qint64 index) {
        std::string chunk = base;
        const std::string mark = std::to_string(index);
        chunk.replace(0, mark.size(), mark);
        return chunk;
    };
    OutputText text;
    text.setStoreFolder(m_folder.path());
    for (qint64 i = 0; i * kChunk < kTotal; ++i)
        text.append(bytesOf(chunkAt(i)));
    ASSERT_TRUE(text.isInFile());
    ASSERT_EQ(text.size(), kTotal);
    const qint64 linesPerChunk = static_cast<qint64>(std::count(base.begin(), base.end(), '\n'));
    // The unfinished line at the end of one chunk goes on in the next, so only the breaks add up,
    // and the one line more is counted once for the whole text and not for each of the 16384
    // chunks.
    EXPECT_EQ(text.lineCount(), 1 + linesPerChunk * (kTotal / kChunk));
    // A view of the whole text, without a copy. The text must not change while it is read, since
    // an append may move the bytes.
    const QByteArrayView all = text.utf8();
    for (qint64 i = 0; i * kChunk < kTotal; ++i)
        ASSERT_TRUE(all.sliced(i * kChunk, kChunk) == bytesOf(chunkAt(i))) << "chunk " << i;
    const qint64 last = text.lineCount() - 1;
    // The last byte belongs to the last line only if it is not a break, so this relies on the base
    // being cut inside a line.
    EXPECT_EQ(text.lineOf(kTotal - 1), last);
    EXPECT_EQ(text.lineBreakEnd(last), kTotal);
}

TEST_F(OutputStoreTest, AFailedWriteIsReportedOnceAndEveryByteIsKeptInMemory)
{
    // The file may grow to the limit only, as on a disk that fills: write() takes what fits,
    // then fails (EFBIG here, ENOSPC on a full disk: the same path).
    struct Case {
        const char* name;
        rlim_t limit;
    };
    // The first limit is met while the text is being moved. The second is met later, and its odd
    // 777 bytes make a write stop part of the way, so what did reach the file must neither be lost
    // nor doubled.
    const std::vector<Case> cases = {
        { "when the text moves into the file", 512 * 1024 },
        { "on a later chunk, part of it written", 3 * 1024 * 1024 + 777 },
    };
    const std::string log = logOf(6 * 1024 * 1024);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WarningLog warnings;
        WarningLog::messages().clear();
        OutputText text;
        text.setStoreFolder(m_folder.path());
        rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // leaves write() to fail with an error, which is what the store has to handle.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // Only the soft limit is lowered. The hard one stays, so the process may raise its limit
        // again afterwards.
        limited.rlim_cur = test.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        appendInChunks(text, log);
        // The file is written behind the appends: its writes are done under the limit too.
        text.flushStore();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Limit and signal are put back before anything is checked, so that they do not affect the
        // output of the checks or the tests that follow.
        std::signal(SIGXFSZ, previous);

        // After the failure the text must be back in memory as a whole: the bytes already written
        // to the file, those that were waiting, and those appended later.
        EXPECT_FALSE(text.isInFile());
        EXPECT_EQ(WarningLog::messages().size(), 1u);
        EXPECT_FALSE(holdsRemovedFileIn(m_folder.path())) << "the file is closed";
        expectSameAsInMemory(text, log);
        // And stays in memory, without another report.
        text.append("after\n");
        EXPECT_FALSE(text.isInFile());
        EXPECT_EQ(WarningLog::messages().size(), 1u);
        expectSameAsInMemory(text, log + "after\n");
        EXPECT_TRUE(filesLeft().isEmpty());
    }
}

TEST_F(OutputStoreTest, TheStoreReadsTheSameBytesWhileItsFileIsWrittenBehindAndWhenItMoves)
{
    // Appends of every size, read back after each one, while the writer catches up and the
    // tail's pages are mapped from the file in place; a reservation of 8 MB makes the store move
    // into a larger one four times on the way to 100 MB.
    struct Case {
        const char* name;
        qint64 reservation;
    };
    const std::vector<Case> cases = {
        { "in its first reservation", OutputFileStore::kFirstReservation },
        { "moving when its reservation is full", 8 * 1024 * 1024 },
    };
    // The size is one byte more than a whole number of 4096-byte pages, so the last page is only
    // partly filled at the end and the flush has to deal with that rest.
    const std::string log = logOf(100 * 1024 * 1024 + 4097);
    // After the first 1000 bytes the appends begin inside a page. The sizes are one byte, just
    // under a page, a page, a pipe's chunk, and stretches of many pages, one with an odd rest;
    // they repeat until the log is used up.
    const std::vector<std::size_t> steps = { 1, 4095, 4096, 65536, 1 << 20, 3 * (1 << 20) + 7, 100 };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const int fd = storefile::openUnnamedFile(QFile::encodeName(m_folder.path()));
        ASSERT_GE(fd, 0);
        const std::string first = log.substr(0, 1000);
        std::unique_ptr<OutputFileStore> store = OutputFileStore::create(fd, first.data(), 1000, 0, test.reservation);
        ASSERT_TRUE(store);
        std::size_t at = first.size();
        for (std::size_t i = 0; at < log.size(); ++i) {
            // The last append is cut to what is left of the log, so the loop ends exactly at its
            // size.
            const std::size_t step = std::min(steps[i % steps.size()], log.size() - at);
            ASSERT_TRUE(store->append(log.data() + at, static_cast<qint64>(step)));
            at += step;
            ASSERT_EQ(store->size(), static_cast<qint64>(at));
            // The newest bytes, and a stretch the writer has surely mapped from the file by now.
            ASSERT_EQ(std::memcmp(store->data() + at - step, log.data() + at - step, step), 0) << "at " << at;
            // data() is asked for again after each append, since a move into a larger reservation
            // may change the address. At most half of the text is read from the middle on, so the
            // comparison stays inside it even while it is short.
            ASSERT_EQ(std::memcmp(store->data() + at / 2, log.data() + at / 2, std::min<std::size_t>(at / 2, 4096)), 0) << "at " << at;
        }
        // Waits for the writer, so the file can be compared below. Without it the last bytes might
        // be in memory only.
        ASSERT_TRUE(store->flush());
        EXPECT_LT(store->bytesInMemory(), 4096) << "only the last page's part stays in memory";
        ASSERT_EQ(std::memcmp(store->data(), log.data(), log.size()), 0);
        // What the file holds, read apart from the mapping.
        std::string inFile(log.size(), '\0');
        // pread() takes its own offset and leaves the file's position alone. Reading through the
        // descriptor shows what was really written, where the mapping could still show memory.
        ASSERT_EQ(::pread(fd, inFile.data(), inFile.size(), 0), static_cast<ssize_t>(inFile.size()));
        EXPECT_TRUE(inFile == log);
    }
}

TEST_F(OutputStoreTest, OnceTheAppendsRestTheWrittenPagesAreMappedFromTheFileAndTheirMemoryGoesBack)
{
    // While appends come, the appending thread maps what the writer has written (and keeps its
    // memory for the next appends); when they stop, nobody appends to do it: the writer does,
    // unasked, so a flood that ends leaves in memory at most the part not handed to the writer
    // yet (under a megabyte) and a huge page's part.
    const int fd = storefile::openUnnamedFile(QFile::encodeName(m_folder.path()));
    ASSERT_GE(fd, 0);
    const std::string log = logOf(48 * 1024 * 1024 + 333);
    std::unique_ptr<OutputFileStore> store = OutputFileStore::create(fd, log.data(), 4096, 0);
    ASSERT_TRUE(store);
    for (std::size_t at = 4096; at < log.size(); at += 64 * 1024) {
        const std::size_t step = std::min<std::size_t>(64 * 1024, log.size() - at);
        ASSERT_TRUE(store->append(log.data() + at, static_cast<qint64>(step)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    constexpr qint64 kLeft = 3 * 1024 * 1024;
    while (store->bytesInMemory() > kLeft && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(store->bytesInMemory(), kLeft) << "bytes still in memory, of " << log.size();
    ASSERT_EQ(store->size(), static_cast<qint64>(log.size()));
    EXPECT_EQ(std::memcmp(store->data(), log.data(), log.size()), 0);
    // And the appends go on as before.
    ASSERT_TRUE(store->append("after\n", 6));
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(std::memcmp(store->data(), log.data(), log.size()), 0);
    EXPECT_EQ(std::memcmp(store->data() + log.size(), "after\n", 6), 0);
}

// The path through /proc of the unnamed file this process holds in the folder, as another
// process of the user can reach it.
QString removedFileIn(const QString& folder)
{
    const QString canonical = QDir(folder).canonicalPath();
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const QString path = QStringLiteral("/proc/self/fd/") + fd;
        const QString target = QFile::symLinkTarget(path);
        if (target.startsWith(canonical + QLatin1Char('/')) && target.endsWith(QStringLiteral(" (deleted)")))
            return path;
    }
    return {};
}

TEST_F(OutputStoreTest, AFileCutShortFromOutsideIsToldOnceShownAsLostAndTheOutputGoesOnInMemory)
{
    // Another process of the user cuts the file short through /proc. A read of a page past
    // the new end raises SIGBUS; the writer's next write would leave a hole of zeros there.
    struct Case {
        const char* name;
        qint64 cutTo;
        bool readAtOnce;
    };
    const std::vector<Case> cases = {
        { "cut to nothing, the whole text read at once", 0, true },
        { "cut inside a line, more output before any read", 1024 * 1024 + 12345, false },
        { "cut inside a line, read at once", 2 * 1024 * 1024 + 77, true },
    };
    const std::string log = logOf(4 * 1024 * 1024 + 321);
    const std::string more = logOf(3 * 1024 * 1024);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        WarningLog warnings;
        WarningLog::messages().clear();
        OutputText text;
        text.setStoreFolder(m_folder.path());
        appendInChunks(text, log);
        text.flushStore();
        ASSERT_TRUE(text.isInFile());
        // A screen reader has asked: the UTF-16 index is made from the bytes as they were.
        EXPECT_GT(text.utf16Length(), 0);
        const QString file = removedFileIn(m_folder.path());
        ASSERT_FALSE(file.isEmpty());
        ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), test.cutTo), 0);

        if (test.readAtOnce) {
            // What can no longer be read reads as zeros, and the launcher lives on.
            const QByteArray copy = text.toUtf8();
            EXPECT_EQ(copy.size(), static_cast<qsizetype>(log.size()));
            EXPECT_TRUE(copy.startsWith(bytesOf(log.substr(0, static_cast<std::size_t>(test.cutTo)))));
        }
        appendInChunks(text, more);
        text.append("after\n");
        text.flushStore();
        const std::string expected = log + more + "after\n";

        EXPECT_FALSE(text.isInFile());
        ASSERT_EQ(text.size(), static_cast<qint64>(expected.size()));
        const QByteArrayView bytes = text.utf8();
        // Kept: what lies before the cut, and what was still in memory or came after.
        const auto cut = static_cast<std::size_t>(test.cutTo);
        EXPECT_TRUE(bytes.first(static_cast<qsizetype>(cut)) == bytesOf(expected.substr(0, cut)));
        std::size_t lostEnd = expected.size();
        while (lostEnd > cut && bytes[static_cast<qsizetype>(lostEnd - 1)] == expected[lostEnd - 1])
            --lostEnd;
        EXPECT_GT(lostEnd, cut) << "what the file held past the cut is lost";
        EXPECT_LE(lostEnd, log.size()) << "nothing that came after the cut is lost";
        EXPECT_GE(lostEnd + 4096, log.size()) << "only the last page's part was still in memory";
        // Lost: each byte part of a U+FFFD or a '?', and every line break where it was.
        for (std::size_t at = cut; at < lostEnd; ++at) {
            const char c = bytes[static_cast<qsizetype>(at)];
            ASSERT_EQ(c == '\n', expected[at] == '\n') << "at " << at;
            ASSERT_TRUE(c == '\n' || c == '?' || c == '\xEF' || c == '\xBF' || c == '\xBD') << "at " << at;
        }
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes.toByteArray()) << "valid UTF-8";
        OutputText memory;
        memory.setStoreFolder(QString());
        memory.append(bytesOf(expected));
        ASSERT_EQ(text.lineCount(), memory.lineCount());
        for (qint64 line = 0; line < memory.lineCount(); ++line)
            ASSERT_EQ(text.lineStart(line), memory.lineStart(line)) << line;
        // What assistive technologies count reads the marked bytes, as a fresh text of them does.
        OutputText fresh;
        fresh.setStoreFolder(QString());
        fresh.append(bytes);
        EXPECT_EQ(text.utf16Length(), fresh.utf16Length());
        // Told once, with how much was lost and where.
        ASSERT_EQ(WarningLog::messages().size(), 1u);
        const std::string warning = WarningLog::messages().front().toStdString();
        EXPECT_NE(warning.find(std::to_string(lostEnd - cut) + " bytes of the output were lost, from byte " + std::to_string(cut)),
            std::string::npos) << warning;
        std::cout << test.name << ": " << warning << "\n";
        // And the output goes on, in memory, without another word.
        text.append("later\n");
        EXPECT_TRUE(text.utf8().endsWith("after\nlater\n"));
        EXPECT_EQ(WarningLog::messages().size(), 1u);
        EXPECT_FALSE(text.isInFile());
        EXPECT_TRUE(removedFileIn(m_folder.path()).isEmpty()) << "the file is closed";
    }
}

TEST_F(OutputStoreTest, AFolderInMemoryIsRefusedAndTheTextStaysInMemory)
{
    const QString shm = QStringLiteral("/dev/shm");
    if (!QDir(shm).exists() || !isRamBacked(shm))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    QTemporaryDir inMemory(shm + QStringLiteral("/pimlo-store-XXXXXX"));
    ASSERT_TRUE(inMemory.isValid());
    WarningLog warnings;
    WarningLog::messages().clear();
    const std::string log = logOf(3 * 1024 * 1024);
    // Two ways to stay in memory: a folder that is in memory itself, where a file would save
    // nothing, and no folder at all. The 3 MiB are well past the size at which the texts above
    // move into a file.
    for (const QString& folder : { inMemory.path(), QString() }) {
        OutputText text;
        text.setStoreFolder(folder);
        appendInChunks(text, log);
        EXPECT_FALSE(text.isInFile());
        expectSameAsInMemory(text, log);
    }
    EXPECT_TRUE(QDir(inMemory.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(WarningLog::messages().empty()) << "a refusal is by design, not a failure";
}

} // namespace

} // namespace
