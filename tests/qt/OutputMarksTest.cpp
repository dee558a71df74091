// What the output text keeps beside its bytes and is no part of them: when each stretch arrived
// (the times a gutter shows for its lines) and where each run begins, with QtCore only.

#include "platform/qt/OutputText.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputText;

struct Append {
    std::string bytes;
    qint64 at; // milliseconds since the epoch
};

// As the view appends: the time first, for the bytes from the end on.
void appendAt(OutputText& text, const Append& append)
{
    text.marks().arrived(text.size(), append.at);
    text.append(QByteArrayView(append.bytes.data(), static_cast<qsizetype>(append.bytes.size())));
}

std::vector<qint64> lineTimes(const OutputText& text)
{
    std::vector<qint64> times;
    for (qint64 line = 0; line < text.lineCount(); ++line)
        times.push_back(text.arrivalOfLine(line));
    return times;
}

TEST(OutputMarksTest, LinesOfOneAppendShareItsTimeAndALineKeepsTheTimeItBeganWith)
{
    const struct {
        const char* name;
        std::vector<Append> appends;
        std::vector<qint64> times; // each line's; -1: none shown
    } cases[] = {
        { "a line feed before each chunk, as the launcher puts it",
          { { "\nlistening\nready\n", 1000 }, { "\nGET /\n", 1250 } },
          { -1, 1000, 1000, -1, 1250, -1 } },
        { "a line cut in two by the line feed before the next chunk: each part its chunk's",
          { { "\nlis", 1000 }, { "\ntening\n", 1250 } },
          { -1, 1000, 1250, -1 } },
        { "a line that goes on in the next append keeps the time it began with",
          { { "lis", 1000 }, { "tening\nready\n", 1250 } },
          { 1000, 1250, -1 } },
        { "appends within one millisecond share it",
          { { "\na", 7 }, { "\nb", 7 }, { "\nc", 8 } },
          { -1, 7, 7, 8 } },
        { "a clock set back keeps the last time until it has caught up",
          { { "\na\n", 5000 }, { "\nb\n", 4000 }, { "\nc\n", 5001 } },
          { -1, 5000, -1, 5000, -1, 5001, -1 } },
        { "the server's own empty lines show none",
          { { "\na\n\n\nb\n", 10 } },
          { -1, 10, -1, -1, 10, -1 } },
        { "escape sequences and a carriage return are something on a line",
          { { "\x1b[31m\r\n", 3 } },
          { 3, -1 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputText text;
        EXPECT_EQ(text.arrivalOfLine(0), -1) << "no arrival yet";
        for (const Append& append : c.appends)
            appendAt(text, append);
        EXPECT_EQ(lineTimes(text), c.times);
    }
}

TEST(OutputMarksTest, AFloodOfTinyAppendsTakesAnEntryAMillisecondAtMostAndEveryLineItsTime)
{
    // A million appends of one line each over 1000 milliseconds, and 64 KiB appends after them,
    // each in a millisecond of its own: the times of all of them, read back from the compact
    // table, across its checkpoints.
    OutputText text;
    constexpr int kMilliseconds = 1000;
    constexpr int kPerMillisecond = 1000;
    const qint64 start = 1'767'225'600'000; // 2026-01-01
    for (int ms = 0; ms < kMilliseconds; ++ms) {
        for (int i = 0; i < kPerMillisecond; ++i)
            appendAt(text, { "\nx", start + ms });
    }
    EXPECT_EQ(text.marks().arrivalCount(), kMilliseconds);
    EXPECT_LT(text.marks().heapBytes(), 8 * kMilliseconds) << "a few bytes an entry";
    const std::string big(64 * 1024, 'y');
    for (int i = 0; i < 100; ++i)
        appendAt(text, { "\n" + big, start + kMilliseconds + 3 * i });
    EXPECT_EQ(text.marks().arrivalCount(), kMilliseconds + 100);

    const qint64 tiny = qint64(kMilliseconds) * kPerMillisecond;
    ASSERT_EQ(text.lineCount(), tiny + 100 + 1);
    for (qint64 line = 1; line <= tiny; line += 997)
        ASSERT_EQ(text.arrivalOfLine(line), start + (line - 1) / kPerMillisecond) << "line " << line;
    for (qint64 i = 0; i < 100; ++i)
        ASSERT_EQ(text.arrivalOfLine(tiny + 1 + i), start + kMilliseconds + 3 * i);
}

TEST(OutputMarksTest, DividersAndTimesGoWithTheText)
{
    OutputText text;
    appendAt(text, { "\nfirst run\n", 100 });
    text.marks().addDivider(text.size(), QStringLiteral("Server started, process 2"));
    appendAt(text, { "\nsecond run\n", 200 });
    ASSERT_EQ(text.marks().dividers().size(), 1u);
    EXPECT_EQ(text.marks().dividers()[0].offset, qint64(std::string("\nfirst run\n").size()));
    EXPECT_EQ(text.marks().dividers()[0].label, QStringLiteral("Server started, process 2"));
    // None of it is in the text.
    EXPECT_EQ(text.toUtf8(), QByteArray("\nfirst run\n\nsecond run\n"));

    text.clear();
    EXPECT_TRUE(text.marks().dividers().empty());
    EXPECT_EQ(text.marks().arrivalCount(), 0);
    appendAt(text, { "\nafter the clear\n", 300 });
    EXPECT_EQ(lineTimes(text), (std::vector<qint64> { -1, 300, -1 }));
}

} // namespace
