// The control adapters on their own widgets.

#include "QtTestSupport.h"

#include "platform/qt/OutputView.h"
#include "platform/qt/QtControls.h"

#include <QLineEdit>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputView;
using platform::qt::QtPathCell;
using platform::qt::QtTextField;
using platform::qt::QtTextView;

// Checks the adapters through which platform code drives Qt widgets, each built on a bare widget
// with no launcher window around it. The tests write through an adapter or straight to its widget,
// then compare what both report, so a difference in encoding, position or state shows. The fixture
// gives each text test a new OutputView with a QtTextView over it; the field and path cell tests
// build their own pairs. The last test deletes the widgets first and then calls the adapters.
class TextViewTest : public ::testing::Test {
protected:
    OutputView edit;
    // Declared after edit, whose address it takes: the widget is built before the adapter and
    // destroyed after it.
    QtTextView view { &edit };
};

struct AppendCase {
    const char* name;
    std::string before;
    std::string added;
};

TEST_F(TextViewTest, AppendAddsExactlyTheGivenBytes)
{
    // The NUL case gives its length, 3, because a string built from that literal alone would end
    // at the leading NUL and be empty.
    const std::vector<AppendCase> cases = {
        { "line feed then text", "", "\nabc" },
        { "line feed on empty", "", "\n" },
        { "line feed after text", "started", "\n" },
        { "text after a line feed", "started\n", "listening" },
        { "several lines", "a\n", "one\ntwo\n\nthree\n" },
        { "non-ASCII", "x", "é€😀" },
        { "markup stays text", "", "<b>x</b> &amp; <img src=http://127.0.0.1:9/x>" },
        { "no-break space and tab", "a", "\u00a0b\tc" },
        { "CRLF and lone CR kept", "a\r\n", "b\rc\r" },
        { "NUL and other controls", "a", std::string("\0\x01\x7f", 3) },
        { "nothing", "kept", "" },
    };
    for (const AppendCase& test : cases) {
        SCOPED_TRACE(test.name);
        view.setString(test.before);
        view.appendString(test.added);
        const std::string expected = test.before + test.added;
        EXPECT_EQ(view.string(), expected);
        // Lengths count UTF-8 bytes, not characters: "x" and "é€😀" make 1 + 2 + 3 + 4 = 10.
        EXPECT_EQ(view.length(), expected.size());
        EXPECT_EQ(edit.toPlainText(), QString::fromUtf8(expected.data(), static_cast<qsizetype>(expected.size())));
    }
}

TEST_F(TextViewTest, AppendAddsNoLineOfItsOwn)
{
    // The leading line feed leaves an empty first line with "abc" on the second. "def" must
    // continue that line, and the last line feed opens an empty third one.
    view.appendString("\nabc");
    EXPECT_EQ(edit.lineCount(), 2);
    view.appendString("def");
    EXPECT_EQ(edit.lineCount(), 2);
    view.appendString("\n");
    EXPECT_EQ(edit.lineCount(), 3);
    EXPECT_EQ(view.string(), "\nabcdef\n");
}

struct ChunksCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
};

TEST_F(TextViewTest, ChunkedAppendsReadAsTheWholeText)
{
    // Output may be cut anywhere, even inside a character. € is the bytes E2 82 AC, so in the
    // fourth case the middle chunk both ends the first € and begins the second.
    const std::vector<ChunksCase> cases = {
        { "plain chunks", { "lis", "ten", "ing\n", "on 8080\n" }, "listening\non 8080\n" },
        { "two-byte character split", { "caf\xC3", "\xA9!" }, "café!" },
        { "four-byte character in single bytes", { "\xF0", "\x9F", "\x98", "\x80", "." }, "😀." },
        { "split then more splits", { "\xE2\x82", "\xAC\xE2", "\x82\xAC" }, "€€" },
        { "CRLF split between chunks", { "a\r", "\nb" }, "a\r\nb" },
    };
    for (const ChunksCase& test : cases) {
        SCOPED_TRACE(test.name);
        view.setString("");
        for (const std::string& chunk : test.chunks)
            view.appendString(chunk);
        // Read only after the last chunk: what shows while a character is still incomplete is left
        // open here.
        EXPECT_EQ(view.string(), test.expected);
        EXPECT_EQ(view.length(), test.expected.size());
        EXPECT_EQ(edit.toPlainText(), QString::fromStdString(test.expected));
    }
}

TEST_F(TextViewTest, SetStringReplacesEverything)
{
    // The trailing C3 is the first byte of a two-byte character. setString must forget it, or it
    // would turn up in front of the text appended below.
    view.appendString("old\nlines\xC3");
    edit.setSelection(1, 5);
    view.setString("new");
    EXPECT_EQ(view.string(), "new");
    EXPECT_FALSE(edit.hasSelection());
    view.appendString("\nnext");
    EXPECT_EQ(view.string(), "new\nnext");
}

TEST_F(TextViewTest, AppendLeavesTheUsersSelectionAlone)
{
    const std::string first = "first line\nsecond line\n";
    // The text is plain ASCII, 11 + 12 = 23 bytes, so its byte size is also the position of its
    // end.
    const qint64 end = static_cast<qint64>(first.size());
    // Anchor, then position, of the user's selection.
    const std::vector<std::pair<qint64, qint64>> cases = { { 0, end }, { end, 0 }, { 6, 10 }, { 3, end }, { 0, 0 } };
    for (const auto& [anchor, position] : cases) {
        SCOPED_TRACE(std::to_string(anchor) + ".." + std::to_string(position));
        view.setString(first);
        edit.setSelection(anchor, position);
        // A selection that touches the end is the delicate case: text inserted at 23 could carry
        // an anchor or position of 23 along with it.
        view.appendString("more output\n");
        view.scrollRangeToVisible({ view.length(), 0 });
        EXPECT_EQ(edit.anchor(), anchor);
        EXPECT_EQ(edit.position(), position);
        EXPECT_EQ(view.string(), first + "more output\n");
    }
}

TEST_F(TextViewTest, ScrollBringsTheRangeIntoView)
{
    // Small and shown, so that 200 lines overflow the view and the scroll bar gets a range.
    edit.resize(300, 120);
    edit.show();
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "line " + std::to_string(line) + "\n";
    view.setString(text);
    QScrollBar* bar = edit.verticalScrollBar();
    edit.setSelection(2, 7);

    view.scrollRangeToVisible({ view.length(), 0 });
    // Without a range, the next check would pass as 0 == 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    view.scrollRangeToVisible({ 0, 0 });
    EXPECT_EQ(bar->value(), 0);

    const std::size_t middle = text.find("line 100\n");
    view.scrollRangeToVisible({ middle, 8 });
    EXPECT_TRUE(edit.viewport()->rect().contains(edit.cellRect(static_cast<qint64>(middle))));
    // Shows that the view really left the end and did not just go back to it.
    EXPECT_NE(bar->value(), bar->maximum());
    EXPECT_EQ(edit.anchor(), 2) << "the selection stays";
    EXPECT_EQ(edit.position(), 7);
}

TEST_F(TextViewTest, FollowDecidesWhetherTheEndIsShown)
{
    edit.resize(300, 120);
    edit.show();
    QScrollBar* bar = edit.verticalScrollBar();
    for (int line = 0; line < 100; ++line) {
        // Nothing has called setFollowOutput yet, so this loop relies on a new view following its
        // output.
        view.appendString("output " + std::to_string(line) + "\n");
        view.scrollRangeToVisible({ view.length(), 0 });
        ASSERT_EQ(bar->value(), bar->maximum()) << "after line " << line;
    }
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_TRUE(edit.viewport()->rect().contains(edit.cellRect(static_cast<qint64>(view.string().rfind("output 99")))));

    // Not following: where the user scrolled stays, output or not.
    edit.setFollowOutput(false);
    bar->setValue(10);
    for (int line = 0; line < 20; ++line) {
        view.appendString("later " + std::to_string(line) + "\n");
        // The same two calls as in the first loop, so only the follow setting can account for the
        // different result.
        view.scrollRangeToVisible({ view.length(), 0 });
    }
    EXPECT_EQ(bar->value(), 10);
    EXPECT_NE(bar->value(), bar->maximum());
    // Following again goes to the end at once.
    edit.setFollowOutput(true);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(TextFieldTest, TextRoundTripsAsUtf8)
{
    QLineEdit edit;
    QtTextField field(&edit);
    // The list holds C strings, so each round builds its own std::string.
    for (const std::string text : { "", "8080", "é€😀", "<b>1</b>" }) {
        SCOPED_TRACE(text);
        field.setStringValue(text);
        EXPECT_EQ(edit.text(), QString::fromStdString(text));
        EXPECT_EQ(field.stringValue(), text);
    }
    // Set on the widget, as typing would do, to show that the adapter reads the widget's current
    // text.
    edit.setText(QStringLiteral("  42 ports"));
    EXPECT_EQ(field.stringValue(), "  42 ports");
    // The number is read past the leading spaces and up to the first character that is not a
    // digit, while the string stays whole.
    EXPECT_EQ(field.integerValue(), 42);
}

TEST(PathCellTest, ShowsThePlainPathAndKeepsTheUrl)
{
    QLineEdit display;
    QtPathCell cell(&display);
    EXPECT_FALSE(cell.url().has_value());

    const platform::URL folder = platform::URL::fileURLWithPath("/tmp/pimlo folder/é");
    cell.setURL(folder);
    // A file URL shows as a bare path, without a scheme and with the space and é unescaped; the
    // web URL below shows in full.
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
    // These widgets have no parent and are deleted by hand, so the adapters on the stack outlive
    // them.
    auto* edit = new OutputView;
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
    // Neither "before" nor the later writes are kept by the adapter: with the widget gone, the
    // text reads as empty.
    EXPECT_EQ(view.string(), "");
    EXPECT_EQ(view.length(), 0u);
    EXPECT_EQ(view.widget(), nullptr);
    field.setStringValue("1");
    EXPECT_EQ(field.stringValue(), "");
    cell.setURL(platform::URL::fileURLWithPath("/var"));
    // The URL set while the widget was alive is no longer reported either.
    EXPECT_FALSE(cell.url().has_value());
}

} // namespace
