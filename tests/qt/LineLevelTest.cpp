// Each line's level as the output text tells it: the level words as whole words in any case,
// the server's red and yellow, a coloured line keeping its own colour (no tint), and the same
// answer however the text arrives: in one piece, cut in two at every byte, or byte by byte.

#include "platform/qt/LevelScanner.h"
#include "platform/qt/OutputText.h"
#include "platform/qt/PreparedAppend.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::qt::LevelScanner;
using platform::qt::LineLevel;
using platform::qt::OutputText;
using platform::qt::PreparedAppend;
using platform::qt::TextStyle;

QByteArrayView bytesOf(const std::string& text)
{
    return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
}

// A line's level and tint as one letter: E an error line tinted red, W a warning line tinted
// amber, e and w the same on a line with a colour of its own (not tinted), . neither.
char letterOf(const OutputText& text, qint64 line)
{
    const LineLevel level = text.lineLevel(line);
    const bool tinted = text.lineTint(line) != LineLevel::None;
    EXPECT_TRUE(!tinted || text.lineTint(line) == level);
    switch (level) {
    case LineLevel::Error:
        return tinted ? 'E' : 'e';
    case LineLevel::Warning:
        return tinted ? 'W' : 'w';
    case LineLevel::None:
        break;
    }
    return '.';
}

std::string lettersOf(const OutputText& text)
{
    std::string letters;
    for (qint64 line = 0; line < text.lineCount(); ++line)
        letters += letterOf(text, line);
    return letters;
}

struct LevelCase {
    const char* name;
    std::string text;
    // One letter a line, as letterOf.
    std::string levels;
};

const std::vector<LevelCase>& levelCases()
{
    static const std::vector<LevelCase> cases = {
        // The words, whole, in any case.
        { "upper case error", "ERROR: disk full", "E" },
        { "lower case error", "something error happened", "E" },
        { "mixed case with a colon", "Error: listen EADDRINUSE", "E" },
        { "short form in brackets", "[ERR] no route", "E" },
        { "npm's own", "npm ERR! code ELIFECYCLE", "E" },
        { "fatal", "FATAL out of memory", "E" },
        { "critical", "Critical: cannot write", "E" },
        { "warn as a value", "level=warn msg=slow", "W" },
        { "warning", "(node:1) Warning: deprecated", "W" },
        { "warn in brackets", "[WARN] cache miss", "W" },
        { "after a tab, before a tab", "\tWARN\tx", "W" },
        { "at the very start and end", "error", "E" },
        { "both: the higher wins", "warn: error rate high", "E" },
        { "warning before fatal", "WARNING FATAL", "E" },
        // Inside a longer word, or part of one: no level.
        { "inside a word", "TERROR strikes", "." },
        { "plural errors", "0 errors found", "." },
        { "plural warnings", "compiled with 0 warnings", "." },
        { "underscore joins", "error_code=5 ERR_X", "." },
        { "digits join", "ERR42 5ERROR", "." },
        { "warned", "we warned them", "." },
        { "erroneous", "erroneous fatalistic criticality warnings", "." },
        { "non-ASCII joins", "\xC3\xA9" "error ERROR\xC3\xA9", "." },
        { "letters apart", "e r r o r", "." },
        { "no level word at all", "listening on 127.0.0.1:3000", "." },
        // Lines.
        { "levels line by line", "ok\nERROR one\nfine\nwarn two\n", ".E.W." },
        { "a carriage return before the break", "ERROR\r\nok\r\nwarning\r", "E.W" },
        { "a word at the end of one line and the start of the next", "x err\nor y", "E." },
        // What shows, not what is stored: a sequence inside a word, a word inside a sequence.
        { "a bold sequence splits the word", "ER\x1B[1mROR\x1B[0m here", "E" },
        { "a reset splits the word", "WA\x1B[0mRN", "W" },
        { "a title inside the word", "ER\x1B]0;t\x07ROR", "E" },
        { "the word only in a title", "\x1B]0;ERROR\x07 ok", "." },
        { "the word only in a string", "\x1B_WARN\x1B\\ ok", "." },
        { "a sequence joins two words into one", "T\x1B[1mERROR", "." },
        { "bold alone is not a colour", "\x1B[1mWARN\x1B[0m", "W" },
        // The server's colours.
        { "red foreground", "\x1B[31mfailed\x1B[0m ok", "e" },
        { "bright red", "\x1B[91mx", "e" },
        { "red background", "\x1B[41m \x1B[0m x", "e" },
        { "bright red background", "\x1B[101mx", "e" },
        { "yellow", "\x1B[33mslow\x1B[0m", "w" },
        { "bright yellow", "\x1B[93mslow", "w" },
        { "yellow background", "\x1B[43mslow", "w" },
        { "256-colour red", "\x1B[38;5;196mx", "e" },
        { "256-colour dark red", "\x1B[38;5;52mx", "e" },
        { "256-colour orange warns", "\x1B[38;5;208mx", "w" },
        { "256-colour yellow", "\x1B[38;5;226mx", "w" },
        { "256-colour green", "\x1B[38;5;46mERROR", "e" },
        { "256-colour grey", "\x1B[38;5;244mx", "." },
        { "256-colour pink", "\x1B[38;5;197mx", "." },
        { "24-bit red", "\x1B[38;2;255;0;0mx", "e" },
        { "24-bit amber", "\x1B[38;2;200;150;0mx", "w" },
        { "24-bit grey", "\x1B[38;2;128;128;128mx", "." },
        { "24-bit too dark to tell", "\x1B[38;2;60;0;0mx", "." },
        { "24-bit in ITU form", "\x1B[38:2::255:40:0mx", "e" },
        { "other colours tell nothing", "\x1B[32mok\x1B[34m ok\x1B[0m", "." },
        { "a coloured line keeps its colour", "\x1B[32mERROR\x1B[0m", "e" },
        { "a colour elsewhere on the line", "\x1B[36m[db]\x1B[0m warning: slow", "w" },
        { "red that shows nothing", "\x1B[31m\x1B[0mplain", "." },
        { "red carried to the next lines", "\x1B[31mstart\nnext\n\x1B[0mafter\nERROR", "ee.E" },
        { "red carried over an empty line", "\x1B[31m\n\nx\x1B[0m", "..e" },
        { "yellow then red on one line", "\x1B[33ma\x1B[31mb", "e" },
    };
    return cases;
}

TEST(LineLevelTest, EachCaseInOnePiece)
{
    for (const LevelCase& test : levelCases()) {
        SCOPED_TRACE(test.name);
        OutputText text;
        text.append(bytesOf(test.text));
        EXPECT_EQ(lettersOf(text), test.levels);
    }
}

TEST(LineLevelTest, EachCaseCutInTwoAtEveryByte)
{
    for (const LevelCase& test : levelCases()) {
        for (std::size_t cut = 1; cut < test.text.size(); ++cut) {
            SCOPED_TRACE(std::string(test.name) + ", cut at " + std::to_string(cut));
            OutputText text;
            text.append(bytesOf(test.text.substr(0, cut)));
            text.append(bytesOf(test.text.substr(cut)));
            EXPECT_EQ(lettersOf(text), test.levels);
        }
    }
}

// Read ahead as a reading thread reads them (PreparedAppend) and placed by the append, the
// pieces tell the same levels: a word that goes on across the cut, or that the cut ends, is
// joined up where they meet.
TEST(LineLevelTest, EachCaseCutInTwoOrThreeAndReadAheadAgreesWithOnePiece)
{
    const auto appendReadAhead = [](OutputText& text, const std::string& piece) {
        const auto prepared = PreparedAppend::of(piece.data(), static_cast<qint64>(piece.size()));
        text.append(bytesOf(piece), prepared.get());
    };
    for (const LevelCase& test : levelCases()) {
        const std::size_t size = test.text.size();
        for (std::size_t cut = 1; cut < size; ++cut) {
            SCOPED_TRACE(std::string(test.name) + ", cut at " + std::to_string(cut));
            OutputText text;
            appendReadAhead(text, test.text.substr(0, cut));
            appendReadAhead(text, test.text.substr(cut));
            EXPECT_EQ(lettersOf(text), test.levels);
            for (std::size_t second = cut + 1; second < size; ++second) {
                OutputText three;
                appendReadAhead(three, test.text.substr(0, cut));
                appendReadAhead(three, test.text.substr(cut, second - cut));
                appendReadAhead(three, test.text.substr(second));
                ASSERT_EQ(lettersOf(three), test.levels) << "and at " << second;
            }
        }
    }
}

// Byte by byte, what every line shows so far reads as that much of the text in one piece:
// a word at the end counts as ended until more comes.
TEST(LineLevelTest, EachCaseByteByByteAgreesWithEachPrefixInOnePiece)
{
    for (const LevelCase& test : levelCases()) {
        SCOPED_TRACE(test.name);
        OutputText text;
        for (std::size_t i = 0; i < test.text.size(); ++i) {
            text.append(bytesOf(test.text.substr(i, 1)));
            OutputText whole;
            whole.append(bytesOf(test.text.substr(0, i + 1)));
            ASSERT_EQ(lettersOf(text), lettersOf(whole)) << "after byte " << i;
        }
        EXPECT_EQ(lettersOf(text), test.levels);
    }
}

TEST(LineLevelTest, TheLastLineLevelFollowsTheWordItEndsWith)
{
    const std::vector<std::pair<std::string, char>> steps = {
        { "WARN", 'W' }, { "I", '.' }, { "NG", 'W' }, { "S", '.' }, { " err", 'E' }, { "or", 'E' }, { "s", '.' }, { "\n", '.' },
    };
    OutputText text;
    std::string sofar;
    for (const auto& [bytes, level] : steps) {
        sofar += bytes;
        SCOPED_TRACE(sofar);
        text.append(bytesOf(bytes));
        EXPECT_EQ(letterOf(text, text.lineCount() - 1), level);
    }
    EXPECT_EQ(lettersOf(text), "..");
}

// Where a word stands against the 16 bytes read at a time: at every place in a line, whole or
// joined to the byte before or after it.
TEST(LineLevelTest, AWordIsFoundAtEveryPlaceInALongLine)
{
    for (const std::string word : { "ERR", "error", "Critical", "warning" }) {
        for (std::size_t at = 0; at < 70; ++at) {
            SCOPED_TRACE(word + " at " + std::to_string(at));
            const char expected = word[0] == 'w' ? 'W' : 'E';
            const std::string before(at, ' ');
            for (const std::size_t after : { std::size_t(0), std::size_t(1), std::size_t(40) }) {
                OutputText text;
                text.append(bytesOf(before + word + std::string(after, ' ') + "\n" + before + word + std::string(after, ' ')));
                EXPECT_EQ(lettersOf(text), std::string(2, expected)) << "with " << after << " after";
                OutputText joinedBefore;
                joinedBefore.append(bytesOf(std::string(at, ' ') + "x" + word + std::string(after, ' ') + "\n"));
                EXPECT_EQ(lettersOf(joinedBefore), "..");
                OutputText joinedAfter;
                joinedAfter.append(bytesOf(before + word + "s" + std::string(after, ' ')));
                EXPECT_EQ(lettersOf(joinedAfter), ".");
            }
        }
    }
}

TEST(LineLevelTest, NextLevelLineSkipsLinesWithoutOne)
{
    std::string output;
    const std::vector<qint64> withLevels = { 3, 4, 40, 41, 97, 200 };
    for (qint64 line = 0; line <= 210; ++line) {
        const bool level = std::find(withLevels.begin(), withLevels.end(), line) != withLevels.end();
        output += (level ? (line % 2 ? "warn " : "ERROR ") : "fine ") + std::to_string(line) + "\n";
    }
    OutputText text;
    text.append(bytesOf(output));
    for (qint64 from = 0; from < text.lineCount(); ++from) {
        SCOPED_TRACE(from);
        const auto next = std::lower_bound(withLevels.begin(), withLevels.end(), from);
        EXPECT_EQ(text.nextLevelLine(from), next == withLevels.end() ? -1 : *next);
    }
    text.clear();
    text.append("ok\n");
    EXPECT_EQ(text.nextLevelLine(0), -1);
    EXPECT_EQ(lettersOf(text), "..");
}

// Every entry of the 256-colour palette, as the view paints it, against the hue ranges: the
// standard sixteen by name, the cube by hue, the greys never.
TEST(LineLevelTest, ThePalettesRedsAndYellows)
{
    const std::vector<int> reds = { 1, 9, 52, 88, 124, 160, 196, 203, 209 };
    const std::vector<int> yellows = { 3, 11, 94, 130, 136, 166, 172, 178, 184, 202, 208, 214, 220, 226, 227 };
    for (int index = 0; index < 256; ++index) {
        SCOPED_TRACE(index);
        const bool red = std::find(reds.begin(), reds.end(), index) != reds.end();
        const bool yellow = std::find(yellows.begin(), yellows.end(), index) != yellows.end();
        const LineLevel level = LevelScanner::levelOfColour(TextStyle::kIndexed | static_cast<quint32>(index));
        if (red || yellow) {
            EXPECT_EQ(level, red ? LineLevel::Error : LineLevel::Warning);
        }
        if (index >= 232 || (index < 16 && !red && !yellow)) {
            EXPECT_EQ(level, LineLevel::None);
        }
    }
    EXPECT_EQ(LevelScanner::levelOfColour(TextStyle::kDefaultColour), LineLevel::None);
}

} // namespace
