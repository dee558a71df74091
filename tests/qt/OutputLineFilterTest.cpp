// The filter of lines on its own, with QtCore only: which lines of a text it passes (by a text,
// by level, by both), what they show and in which colours, read in one step or a few bytes at a time while the text grows.

#include "platform/qt/OutputSearch.h"
#include "platform/qt/OutputText.h"

#include <QString>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputLineFilter;
using platform::qt::OutputText;
using platform::qt::TextStyle;

// A colour set by "\x1b[31m" is kept as palette index 1, the code less 30, with the kIndexed flag
// on it.
constexpr quint32 kRed = TextStyle::kIndexed | 1;
constexpr quint32 kGreen = TextStyle::kIndexed | 2;
constexpr quint32 kYellow = TextStyle::kIndexed | 3;

// The two vectors run in step: entry i of each belongs to the i-th line the filter passed.
struct Shown {
    // What each line of the filter's text shows, and the foreground of its first character.
    std::vector<QString> lines;
    std::vector<quint32> firstColours;
    // Whether each shown line is what its line of the text shows.
    bool sourcesMatch = true;
};

// Feeds the chunks to a text; after each (or only after the last), reads the filter on with
// the budget until it says it is done, into a text of the filter's own.
Shown filtered(const std::vector<std::string>& chunks, OutputLineFilter& filter, qint64 budget, bool readBetweenChunks)
{
    // The filter reads source, while shownText gets only the bytes it passed and parses them from
    // nothing. A colour set on a line that was dropped therefore reaches shownText only if the
    // filter hands it on with the next passed line.
    OutputText source;
    OutputText shownText;
    const auto readAll = [&] {
        QByteArray passed;
        // more() returns true once it has read all of source, and passed gathers the bytes of
        // every turn until then. The longest text here has 200,007 bytes, so even at a byte a turn
        // the count stays well below the bound.
        for (int turns = 0; !filter.more(source, budget, passed); ++turns)
            EXPECT_LT(turns, 1'000'000) << "the filter gets on";
        shownText.append(passed);
    };
    for (const std::string& chunk : chunks) {
        source.append(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
        if (readBetweenChunks)
            readAll();
    }
    // After reading between chunks this call sees no new text, and it must then add nothing, or
    // the line counts compared below differ.
    readAll();
    Shown shown;
    // An OutputText without a byte still has one empty line, so no line passed is compared with 1,
    // not 0.
    EXPECT_EQ(filter.lineCount() == 0 ? 1 : filter.lineCount(), shownText.lineCount()) << "one line of its text per line passed";
    for (qint64 line = 0; line < filter.lineCount(); ++line) {
        shown.lines.push_back(shownText.shownLine(line));
        // A line may begin with the hidden bytes of a sequence, so the style is looked up where
        // shown text lies; the line's start stays only when the line shows nothing.
        qint64 at = shownText.lineStart(line);
        shownText.forEachShownStretch(shownText.lineStart(line), shownText.lineEnd(line), false, [&](qint64 a, qint64) {
            at = a;
            return true;
        });
        shown.firstColours.push_back(shownText.styleAt(at).foreground);
        // sourceLine() turns a shown line's number into its number in source, and both must read
        // the same there.
        if (source.shownLine(filter.sourceLine(line)) != shown.lines.back())
            shown.sourcesMatch = false;
    }
    return shown;
}

// One text and the lines expected of it, which hold however the text is read.
struct FilterCase {
    const char* name;
    std::vector<std::string> chunks;
    const char* needle;
    bool matchCase;
    OutputLineFilter::Levels levels;
    std::vector<QString> lines;
    // The first character's foreground on each line shown; empty: the view's own on every one.
    std::vector<quint32> colours = {};
};

std::vector<FilterCase> filterCases()
{
    constexpr auto kAny = OutputLineFilter::Levels::Any;
    constexpr auto kLevels = OutputLineFilter::Levels::ErrorsAndWarnings;
    // The needle starts at byte 100,001. Its row cuts the text at 90,000, so the first chunk ends
    // in a long line that does not match yet.
    const std::string longLine = "\n" + std::string(100'000, 'x') + "needle" + std::string(100'000, 'y');
    return {
        { "ASCII letters in either case", { "\nalpha one\nbeta\nALPHA two\ngAmMa" }, "alpha", false, kAny, { "alpha one", "ALPHA two" } },
        { "Match Case", { "\nalpha one\nbeta\nALPHA two" }, "alpha", true, kAny, { "alpha one" } },
        { "a miss passes nothing", { "\nalpha\nbeta" }, "delta", false, kAny, {} },
        { "the needle split across chunks", { "\nfoo er", "ror bar\nbaz" }, "error", false, kAny, { "foo error bar" } },
        { "a line that passes and then grows", { "\nerror: ", "details ", "and more\nnext line" }, "error", false, kAny, { "error: details and more" } },
        { "lines that arrive while it filters", { "\nboot\nerror one", "\nfine\n", "error two\nok" }, "error", false, kAny, { "error one", "error two" } },
        { "never across a line break", { "\nxab\ncdx" }, "bc", false, kAny, {} },
        { "a line longer than any view", { longLine.substr(0, 90'000), longLine.substr(90'000) }, "needle", false, kAny, { QString::fromStdString(longLine.substr(1)) } },
        { "coloured lines keep their colours", { "\n\x1b[31mred error\x1b[0m\nplain\n\x1b[32mgreen", " error\x1b[0m" }, "error", false, kAny, { "red error", "green error" }, { kRed, kGreen } },
        { "a colour set on a line not passed", { "\n\x1b[31mall red from here\nan error\n\x1b[0mplain error" }, "error", false, kAny, { "an error", "plain error" }, { kRed, TextStyle::kDefaultColour } },
        { "a match on what shows, across a sequence", { "\nab\x1b[1mcd\nx" }, "bc", false, kAny, { "abcd" } },
        { "never in a sequence's hidden bytes", { "\n\x1b[31mplain\x1b[0m" }, "31m", false, kAny, {} },
        { "a sequence split by a chunk's line feed, its line not passed", { "\nfirst error \x1b[3", "\n1mred line\nthird error" }, "error", false, kAny, { "first error ", "third error" }, { TextStyle::kDefaultColour, kRed } },
        { "a sequence split by a chunk's line feed, its line passed", { "\nfirst \x1b[3", "\n1mred line\nthird" }, "red", false, kAny, { "red line" }, { kRed } },
        { "levels only: level words as whole words in any case, red and yellow", { "\nINFO up\nERROR down\nWARN slow\nINFO ok\nerr: lower case\nterror is no word\n\x1b[31mdisk gone\x1b[0m\n\x1b[32mall good\x1b[0m\n\x1b[33mslow disk\x1b[0m" }, "", false, kLevels,
            { "ERROR down", "WARN slow", "err: lower case", "disk gone", "slow disk" }, { 0, 0, 0, kRed, kYellow } },
        { "levels and a text", { "\nERROR disk\nERROR net\nINFO net" }, "net", false, kLevels, { "ERROR net" } },
        { "a last line with a level only once more of it came", { "\nstarting ", "then ER", "ROR now\nok" }, "", false, kLevels, { "starting then ERROR now" } },
        { "a text on a last line with a level only later", { "\nnet is ", "down ERROR\nnet ok" }, "net", false, kLevels, { "net is down ERROR" } },
    };
}

// What passes must not depend on where steps or chunks end, so every row has the same expectation
// for each way of reading.
TEST(OutputLineFilter, PassesTheLinesThatHoldTheNeedleReadAtOnceOrAsTheTextGrows)
{
    for (const FilterCase& row : filterCases()) {
        SCOPED_TRACE(row.name);
        const QByteArray needle(row.needle);
        struct Reading {
            const char* how;
            qint64 budget;
            bool betweenChunks;
        };
        // The first budget takes any text here in one step. Reading 7 bytes at a time between
        // chunks meets last lines that are unfinished: "error: " already matches, and "details "
        // must still join it later. A byte a step puts an edge inside every needle and sequence.
        for (const Reading& reading : { Reading { "at once", qint64(1) << 30, false }, Reading { "7 bytes a step, between chunks", 7, true }, Reading { "a byte a step, after all", 1, false } }) {
            SCOPED_TRACE(reading.how);
            // A filter remembers how far it has read and which lines it passed, so each reading
            // needs a new one.
            OutputLineFilter filter(needle, row.matchCase, row.levels);
            const Shown shown = filtered(row.chunks, filter, reading.budget, reading.betweenChunks);
            EXPECT_EQ(shown.lines, row.lines);
            EXPECT_TRUE(shown.sourcesMatch) << "each shown line is its line of the text";
            // A row without colours expects the default foreground once per line, which also makes
            // the comparison check the number of lines.
            const std::vector<quint32> colours = row.colours.empty() ? std::vector<quint32>(row.lines.size(), TextStyle::kDefaultColour) : row.colours;
            EXPECT_EQ(shown.firstColours, colours);
        }
    }
}

// This is the way back from sourceLine(): from a line of the text to a place among the shown
// lines.
TEST(OutputLineFilter, TellsTheShownLineAtOrAfterALineOfTheText)
{
    OutputText text;
    text.append("\nerror a\nok\nok\nerror b\nok");
    OutputLineFilter filter("error", false);
    QByteArray passed;
    ASSERT_TRUE(filter.more(text, 1 << 20, passed));
    ASSERT_EQ(filter.lineCount(), 2);
    EXPECT_EQ(filter.sourceLine(0), 1);
    EXPECT_EQ(filter.sourceLine(1), 4);
    const std::vector<std::pair<qint64, qint64>> cases = { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 4, 1 }, { 5, 2 } };
    for (const auto& [line, shownLine] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(filter.shownLineFrom(line), shownLine);
    }
}

} // namespace
