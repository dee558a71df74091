// The control adapters on their own widgets.

#include "QtTestSupport.h"

#include "platform/qt/QtControls.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>

#include <gtest/gtest.h>

namespace {

using platform::qt::QtPathCell;
using platform::qt::QtTextField;
using platform::qt::QtTextView;

std::size_t utf16Length(const std::string& utf8)
{
    return static_cast<std::size_t>(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).size());
}

class TextViewTest : public ::testing::Test {
protected:
    QPlainTextEdit edit;
    QtTextView view { &edit };
};

struct AppendCase {
    const char* name;
    std::string before;
    std::string added;
};

TEST_F(TextViewTest, AppendAddsExactlyTheGivenText)
{
    const std::vector<AppendCase> cases = {
        { "line feed then text", "", "\nabc" },
        { "line feed on empty", "", "\n" },
        { "line feed after text", "started", "\n" },
        { "text after a line feed", "started\n", "listening" },
        { "several lines", "a\n", "one\ntwo\n\nthree\n" },
        { "non-ASCII", "x", "é€😀" },
        { "markup stays text", "", "<b>x</b> &amp; <img src=http://127.0.0.1:9/x>" },
        { "no-break space and tab", "a", "\u00a0b\tc" },
        { "nothing", "kept", "" },
    };
    for (const AppendCase& test : cases) {
        SCOPED_TRACE(test.name);
        view.setString(test.before);
        view.appendString(test.added);
        const std::string expected = test.before + test.added;
        EXPECT_EQ(view.string(), expected);
        EXPECT_EQ(view.length(), utf16Length(expected));
    }
}

TEST_F(TextViewTest, AppendAddsNoParagraphOfItsOwn)
{
    view.appendString("\nabc");
    EXPECT_EQ(edit.document()->blockCount(), 2);
    EXPECT_EQ(edit.document()->firstBlock().text(), QString());
    EXPECT_EQ(edit.document()->lastBlock().text(), QStringLiteral("abc"));
    view.appendString("def");
    EXPECT_EQ(edit.document()->blockCount(), 2);
    EXPECT_EQ(edit.document()->lastBlock().text(), QStringLiteral("abcdef"));
}

TEST_F(TextViewTest, LengthCountsUtf16Units)
{
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        { "", 0 }, { "abc", 3 }, { "a\nb", 3 }, { "é", 1 }, { "€", 1 }, { "😀", 2 }, { "é€😀\n", 5 },
    };
    for (const auto& [text, length] : cases) {
        SCOPED_TRACE(text);
        view.setString(text);
        EXPECT_EQ(view.length(), length);
        view.setString("");
        view.appendString(text);
        EXPECT_EQ(view.length(), length);
    }
}

struct ChunksCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
};

TEST_F(TextViewTest, ChunkedAppendsReadAsTheWholeText)
{
    const std::vector<ChunksCase> cases = {
        { "plain chunks", { "lis", "ten", "ing\n", "on 8080\n" }, "listening\non 8080\n" },
        { "two-byte character split", { "caf\xC3", "\xA9!" }, "café!" },
        { "four-byte character in single bytes", { "\xF0", "\x9F", "\x98", "\x80", "." }, "😀." },
        { "split then more splits", { "\xE2\x82", "\xAC\xE2", "\x82\xAC" }, "€€" },
        { "CRLF in one chunk", { "a\r\nb\r\n" }, "a\nb\n" },
        { "CRLF split between chunks", { "a\r", "\nb" }, "a\nb" },
        { "CR then LF alone", { "a\r", "\n", "b" }, "a\nb" },
        { "lone CR", { "a\r", "b" }, "a\nb" },
        { "LF LF after CR", { "a\r", "\n\nb" }, "a\n\nb" },
    };
    for (const ChunksCase& test : cases) {
        SCOPED_TRACE(test.name);
        view.setString("");
        for (const std::string& chunk : test.chunks)
            view.appendString(chunk);
        EXPECT_EQ(view.string(), test.expected);
        EXPECT_EQ(view.length(), utf16Length(test.expected));
    }
}

TEST_F(TextViewTest, SetStringReplacesEverythingAndForgetsPendingInput)
{
    view.appendString("old\nlines\xC3");
    view.setString("new");
    EXPECT_EQ(view.string(), "new");
    view.appendString("\r");
    view.setString("fresh");
    // The "\n" is not the second half of a break that setString removed.
    view.appendString("\nnext");
    EXPECT_EQ(view.string(), "fresh\nnext");
}

TEST_F(TextViewTest, AppendLeavesTheUsersSelectionAlone)
{
    const std::string first = "first line\nsecond line\n";
    const int end = static_cast<int>(first.size());
    // Anchor, then position, of the user's selection.
    const std::vector<std::pair<int, int>> cases = { { 0, end }, { end, 0 }, { 6, 10 }, { 3, end }, { 0, 0 } };
    for (const auto& [anchor, position] : cases) {
        SCOPED_TRACE(std::to_string(anchor) + ".." + std::to_string(position));
        view.setString(first);
        QTextCursor selection(edit.document());
        selection.setPosition(anchor);
        selection.setPosition(position, QTextCursor::KeepAnchor);
        edit.setTextCursor(selection);
        view.appendString("more output\n");
        view.scrollRangeToVisible({ view.length(), 0 });
        EXPECT_EQ(edit.textCursor().anchor(), anchor);
        EXPECT_EQ(edit.textCursor().position(), position);
        EXPECT_EQ(view.string(), first + "more output\n");
    }
}

TEST_F(TextViewTest, KeepingTheSelectionLeavesTheScrollPositionAlone)
{
    edit.resize(300, 120);
    edit.show();
    std::string text;
    for (int line = 0; line < 100; ++line)
        text += "line " + std::to_string(line) + "\n";
    view.setString(text);
    QTextCursor selection(edit.document());
    selection.setPosition(static_cast<int>(text.size()) - 3);
    selection.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    edit.setTextCursor(selection);
    edit.verticalScrollBar()->setValue(10);
    view.appendString("more\n");
    EXPECT_EQ(edit.verticalScrollBar()->value(), 10);
}

TEST_F(TextViewTest, ScrollBringsTheRangeIntoView)
{
    edit.resize(300, 120);
    edit.show();
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "line " + std::to_string(line) + "\n";
    view.setString(text);
    QScrollBar* bar = edit.verticalScrollBar();
    QTextCursor selection(edit.document());
    selection.setPosition(2);
    selection.setPosition(7, QTextCursor::KeepAnchor);
    edit.setTextCursor(selection);

    view.scrollRangeToVisible({ view.length(), 0 });
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    view.scrollRangeToVisible({ 0, 0 });
    EXPECT_EQ(bar->value(), 0);

    const std::size_t middle = text.find("line 100\n");
    view.scrollRangeToVisible({ middle, 8 });
    QTextCursor cursor(edit.document());
    cursor.setPosition(static_cast<int>(middle));
    EXPECT_TRUE(edit.viewport()->rect().contains(edit.cursorRect(cursor)));
    EXPECT_NE(bar->value(), bar->maximum());
    EXPECT_EQ(edit.textCursor().anchor(), 2) << "the selection stays";
    EXPECT_EQ(edit.textCursor().position(), 7);
}

TEST_F(TextViewTest, OutputFollowedToTheEndStaysAtTheBottom)
{
    edit.resize(300, 120);
    edit.show();
    QScrollBar* bar = edit.verticalScrollBar();
    for (int line = 0; line < 100; ++line) {
        view.appendString("output " + std::to_string(line) + "\n");
        view.scrollRangeToVisible({ view.length(), 0 });
        ASSERT_EQ(bar->value(), bar->maximum()) << "after line " << line;
    }
    EXPECT_GT(bar->maximum(), 0);
    // The end is what shows.
    QTextCursor last(edit.document());
    last.movePosition(QTextCursor::End);
    last.movePosition(QTextCursor::PreviousBlock);
    EXPECT_TRUE(edit.viewport()->rect().contains(edit.cursorRect(last)));
}

TEST(TextFieldTest, TextRoundTripsAsUtf8)
{
    QLineEdit edit;
    QtTextField field(&edit);
    for (const std::string text : { "", "8080", "é€😀", "<b>1</b>" }) {
        SCOPED_TRACE(text);
        field.setStringValue(text);
        EXPECT_EQ(edit.text(), QString::fromStdString(text));
        EXPECT_EQ(field.stringValue(), text);
    }
    edit.setText(QStringLiteral("  42 ports"));
    EXPECT_EQ(field.stringValue(), "  42 ports");
    EXPECT_EQ(field.integerValue(), 42);
}

TEST(PathCellTest, ShowsThePlainPathAndKeepsTheUrl)
{
    QLineEdit display;
    QtPathCell cell(&display);
    EXPECT_FALSE(cell.url().has_value());

    const platform::URL folder = platform::URL::fileURLWithPath("/tmp/pimlo folder/é");
    cell.setURL(folder);
    EXPECT_EQ(display.text(), QStringLiteral("/tmp/pimlo folder/é"));
    ASSERT_TRUE(cell.url().has_value());
    EXPECT_EQ(*cell.url(), folder);

    const std::optional<platform::URL> web = platform::URL::URLWithString("http://127.0.0.1:8080/");
    ASSERT_TRUE(web.has_value());
    cell.setObjectValue(*web);
    EXPECT_EQ(display.text(), QStringLiteral("http://127.0.0.1:8080/"));
    EXPECT_EQ(*cell.url(), *web);
}

TEST(ControlAdaptersTest, DoNothingOnceTheirWidgetIsGone)
{
    auto* edit = new QPlainTextEdit;
    auto* line = new QLineEdit;
    auto* display = new QLineEdit;
    QtTextView view(edit);
    QtTextField field(line);
    QtPathCell cell(display);
    view.setString("before");
    cell.setURL(platform::URL::fileURLWithPath("/tmp"));
    delete edit;
    delete line;
    delete display;

    view.appendString("after");
    view.setString("again");
    view.scrollRangeToVisible({ 0, 3 });
    EXPECT_EQ(view.string(), "");
    EXPECT_EQ(view.length(), 0u);
    EXPECT_EQ(view.widget(), nullptr);
    field.setStringValue("1");
    EXPECT_EQ(field.stringValue(), "");
    cell.setURL(platform::URL::fileURLWithPath("/var"));
    EXPECT_FALSE(cell.url().has_value());
}

} // namespace
