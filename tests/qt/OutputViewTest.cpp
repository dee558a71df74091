// The output view on its own: text, selection and copy, keys, find, following and its pause,
// wrapping, colours, what assistive technologies read, and texts of a size the launcher meets. Its text alone, with no
// application object, is tested in OutputTextTest.cpp.

#include "BidiCases.h"
#include "QtTestSupport.h"
#include "WidthCases.h"

#include "platform/qt/OutputView.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::qt::OutputView;
using FindOutcome = OutputView::FindOutcome;

// How many pixels of the image are near the colour.
int pixelsNear(const QImage& image, QColor colour)
{
    // The image is scanned pixel by pixel, with alpha left out of the comparison, so the cost
    // grows with its area; callers pass grabs of small widgets.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Distance is the sum of the three channel differences, so antialiased or slightly
            // blended pixels still count. For pure blue, (10, 10, 240) is 10 + 10 + 15 = 35 away
            // and counts; (20, 20, 235) is exactly 60 away and does not.
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) + std::abs(pixel.blue() - colour.blue()) < 60)
                ++count;
        }
    }
    return count;
}

QByteArray utf8(const std::string& text)
{
    // The length is passed along, so a NUL inside the text does not cut it short, and QByteArray
    // makes its own copy, which stays valid after the string is gone.
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Runs a search to its end, through the event loop when the view searches in slices.
bool findAndWait(OutputView& view, const QString& text, bool backward)
{
    // Empty means that no signal has come yet, which is different from a search that ended without
    // a match.
    std::optional<bool> finished;
    // Connected before find() is called, so a result cannot be missed however early it comes.
    const QMetaObject::Connection connection = QObject::connect(&view, &OutputView::findFinished, [&](bool found) { finished = found; });
    const FindOutcome outcome = view.find(text, backward);
    if (outcome == FindOutcome::Searching) {
        // A search that does not end in time is reported here and then counts as not found;
        // ASSERT_TRUE cannot be used in a function that returns a value.
        EXPECT_TRUE(qttest::waitUntil([&] { return finished.has_value(); })) << "the search ends";
    }
    // The lambda writes to a local of this function, so the connection has to go before the
    // return: the view outlives the call, and a later search would write to a dead variable.
    QObject::disconnect(connection);
    // Only a search in slices is judged by the signal; an outcome known at once is taken from the
    // return value of find().
    return outcome == FindOutcome::Searching ? finished.value_or(false) : outcome == FindOutcome::Found;
}

// Lines of one letter, 4 KiB each, of about the size given, then the tail: a long needle of
// that letter matches far into every position before it fails.
std::string runsOf(char letter, qint64 size, const std::string& tail)
{
    std::string text;
    // The loop below adds 4096 bytes a pass and may go past the size by up to 4095 bytes, so this
    // leaves room for that and for the tail without a reallocation.
    text.reserve(static_cast<std::size_t>(size) + tail.size() + 4096);
    // The runs end up as the size rounded up to a multiple of 4096: a size of 5000 gives two
    // lines, 8192 bytes. Callers that need the place of the tail therefore count back from the end
    // of the result.
    while (static_cast<qint64>(text.size()) < size)
        text += std::string(4095, letter) + '\n';
    return text + tail;
}

// Each test gets a fixture of its own, and so a new view: a changed selection, palette, font or
// follow setting does not reach the next test.
class OutputViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed size keeps the page small: tests rely on a few hundred lines being taller than
        // it and on a line of some hundred characters being wider.
        view.resize(400, 200);
        view.show();
        view.activateWindow();
        view.setFocus();
        // The mouse, focus and paint checks need a window that is really on the screen, so a test
        // stops here when it is not exposed in time.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    void setText(const std::string& text) { view.setUtf8(utf8(text)); }
    // The viewport point in the middle of the cell of a byte offset.
    QPoint pointAt(qint64 offset) const
    {
        // The point lies one pixel inside the left edge of the cell, not in its centre, so that a
        // press there puts the caret before the character. A drag to the "h" of "here" thus ends
        // just before that letter.
        const QRect cell = view.cellRect(offset);
        return QPoint(cell.left() + 1, cell.center().y());
    }
    // Paints the view into an image, as the screen would.
    void paint() { (void)view.grab(); }

    OutputView view;
};

TEST_F(OutputViewTest, KeepsTheTextExactlyAndShowsMarkupAsText)
{
    // The last text gives its length, 3 + 1 + 4 = 8 bytes, because a std::string made from the
    // bare literal would end at the NUL. None of the texts holds an escape sequence or bidi
    // control, so the selected text can be compared with the text as written.
    const std::vector<std::string> texts = {
        "", "plain", "\n", "a\nb\n", "é€😀\n", "<b>bold</b> &amp; <a href='x'>", "tab\there\r\n", std::string("nul\0byte", 8),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        setText(text);
        paint();
        EXPECT_EQ(view.toUtf8(), utf8(text));
        EXPECT_EQ(view.size(), static_cast<qint64>(text.size()));
        view.selectAll();
        // The selection comes back as UTF-16, so the bytes are decoded before they are compared;
        // size() above counts bytes.
        EXPECT_EQ(view.selectedText(), QString::fromUtf8(utf8(text)));
    }
}

TEST_F(OutputViewTest, TypingChangesNothing)
{
    setText("read only\n");
    QTest::keyClicks(&view, QStringLiteral("typed"));
    QTest::keyClick(&view, Qt::Key_Backspace);
    QTest::keyClick(&view, Qt::Key_Delete);
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.toUtf8(), QByteArray("read only\n"));
    // The policy is a set of flags, so this asks only that the Tab key can reach the view,
    // whatever else is set with it.
    EXPECT_TRUE(view.focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(view.hasFocus());
}

TEST_F(OutputViewTest, MouseSelectsAndCopyPutsTheSelectionOnTheClipboard)
{
    const std::string text = "first line\nsecond wörd here\nthird\n";
    setText(text);
    // Offsets in the view are bytes of UTF-8, as std::string::find returns them. "ö" takes two, so
    // a character count would be off by one for everything after it.
    const qint64 second = static_cast<qint64>(text.find("second"));
    const qint64 here = static_cast<qint64>(text.find("here"));

    // Click and drag.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, pointAt(second));
    QTest::mouseMove(view.viewport(), pointAt(here));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, pointAt(here));
    EXPECT_EQ(view.selectedText(), QStringLiteral("second wörd "));
    // Emptied first, so that text left from an earlier copy cannot pass for the result of this
    // one.
    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("second wörd "));

    // Shift-click extends from the anchor.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, pointAt(static_cast<qint64>(text.find("third"))));
    // The anchor is still at "second" from the drag, and the click lands before the "t" of
    // "third", so the selection now takes in the line break.
    EXPECT_EQ(view.selectedText(), QStringLiteral("second wörd here\n"));

    // Double-click selects a word, non-ASCII letters included.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, pointAt(static_cast<qint64>(text.find("rd here"))));
    // The press is on the "r", behind the two-byte "ö", so the word has to be extended backwards
    // over a non-ASCII letter to be whole.
    EXPECT_EQ(view.selectedText(), QStringLiteral("wörd"));

    // The context menu offers the same.
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu(nullptr));
    // The actions are looked up by object name, not by their text, so a changed label or
    // translation does not break the test while a renamed object does.
    QAction* copy = menu->findChild<QAction*>(QStringLiteral("outputCopyAction"));
    QAction* all = menu->findChild<QAction*>(QStringLiteral("outputSelectAllAction"));
    ASSERT_TRUE(copy && all);
    EXPECT_TRUE(copy->isEnabled());
    // Triggering the first action changes the selection that the second one copies, so the order
    // matters: the clipboard must hold the whole text and not "wörd".
    all->trigger();
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(text));

    // Ctrl+A then Ctrl+C from the keyboard.
    view.setSelection(0, 0);
    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(text));
}

// One key press: the caret starts at a byte offset with nothing selected, and anchor and position
// are expected after it. Without Shift the two are equal; with Shift the anchor stays at the
// start.
struct KeyCase {
    const char* name;
    qint64 start;
    QKeySequence keys;
    qint64 anchor;
    qint64 position;
};

TEST_F(OutputViewTest, KeysMoveTheCaretAndShiftSelects)
{
    // Lines start at 0, 6 ("é" is two bytes), 7, 10 and 22.
    const std::string text = "abcé\n\nxy\nlonger line\nend";
    setText(text);
    const qint64 size = static_cast<qint64>(text.size());
    // A column beyond the end of the target line stops at that end: down from offset 1 meets the
    // empty line and lands at 6, and up from 12, column 2 of the long line, lands at 9, the end of
    // "xy". The five lines fit in one page, so page down from column 1 goes to the last line at 22
    // + 1 = 23, and page up from 25, column 3, goes to 3.
    const std::vector<KeyCase> cases = {
        { "right", 0, QKeySequence(Qt::Key_Right), 1, 1 },
        { "right over a two-byte character", 3, QKeySequence(Qt::Key_Right), 5, 5 },
        { "left over a two-byte character", 5, QKeySequence(Qt::Key_Left), 3, 3 },
        { "left at the start", 0, QKeySequence(Qt::Key_Left), 0, 0 },
        { "down keeps the column", 1, QKeySequence(Qt::Key_Down), 6, 6 },
        { "down into a longer line", 8, QKeySequence(Qt::Key_Down), 11, 11 },
        { "up", 12, QKeySequence(Qt::Key_Up), 9, 9 },
        { "home", 15, QKeySequence(Qt::Key_Home), 10, 10 },
        { "end", 10, QKeySequence(Qt::Key_End), 21, 21 },
        { "ctrl+end", 0, QKeySequence(Qt::CTRL | Qt::Key_End), size, size },
        { "ctrl+home", 12, QKeySequence(Qt::CTRL | Qt::Key_Home), 0, 0 },
        { "page down keeps the column", 1, QKeySequence(Qt::Key_PageDown), 23, 23 },
        { "page up keeps the column", size, QKeySequence(Qt::Key_PageUp), 3, 3 },
        { "shift+right", 0, QKeySequence(Qt::SHIFT | Qt::Key_Right), 0, 1 },
        { "shift+end", 10, QKeySequence(Qt::SHIFT | Qt::Key_End), 10, 21 },
        { "shift+down", 0, QKeySequence(Qt::SHIFT | Qt::Key_Down), 0, 6 },
        { "ctrl+shift+end", 2, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_End), 2, size },
    };
    for (const KeyCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Every case starts from an empty selection of its own, so the outcome of one case has no
        // part in the next.
        view.setSelection(test.start, test.start);
        QTest::keySequence(&view, test.keys);
        EXPECT_EQ(view.anchor(), test.anchor);
        EXPECT_EQ(view.position(), test.position);
    }
}

TEST_F(OutputViewTest, PageKeysMoveAPageAndScroll)
{
    std::string text;
    for (int line = 0; line < 500; ++line)
        text += "line " + std::to_string(line) + "\n";
    setText(text);
    // Following is switched off and the bar set to the top, so that any scrolling seen afterwards
    // comes from the key alone.
    view.setFollowOutput(false);
    view.setSelection(0, 0);
    view.verticalScrollBar()->setValue(0);
    QTest::keyClick(&view, Qt::Key_PageDown);
    EXPECT_GT(view.verticalScrollBar()->value(), 0);
    EXPECT_GT(view.position(), 0);
    // The caret has to stay visible as the page moves; moving only the bar or only the caret would
    // not pass both this and the checks above.
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.position())));
    QTest::keySequence(&view, QKeySequence(Qt::CTRL | Qt::Key_End));
    // The end has to come into view although following is off: here it is the caret that takes the
    // view there.
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
}

// The search starts from an empty selection at the caret. When nothing is to be found, matchStart
// is not looked at and the caret is expected where it was.
struct FindCase {
    const char* name;
    qint64 caret;
    QString needle;
    bool backward;
    bool found;
    qint64 matchStart;
};

TEST_F(OutputViewTest, FindSelectsTheNextMatchAndGoesRound)
{
    const std::string text = "alpha beta\nGamma beta\ndelta €uro abababa\n";
    setText(text);
    // The second argument is the offset to start looking from: "beta" is at 6 and at 17, so 7
    // skips the first. The part must occur in the text, or the offset comes out as -1.
    const auto at = [&](const char* part, std::size_t from = 0) { return static_cast<qint64>(text.find(part, from)); };
    const qint64 size = static_cast<qint64>(text.size());
    // "abababa" starts at 35 and holds "aba" at 35, 37 and 39, matches that share letters. From 35
    // forward the first is taken, from 36 the one at 37, and backward from the end the one at 39.
    // The whole text searched from caret 3 is found at 0, so going round also has to accept a
    // match that starts before the caret and ends after it.
    const std::vector<FindCase> cases = {
        { "forward from the start", 0, QStringLiteral("beta"), false, true, at("beta") },
        { "forward past the first", at("beta") + 1, QStringLiteral("beta"), false, true, at("beta", 7) },
        { "forward wraps", at("delta"), QStringLiteral("beta"), false, true, at("beta") },
        { "backward", at("delta"), QStringLiteral("beta"), true, true, at("beta", 7) },
        { "backward wraps", 2, QStringLiteral("beta"), true, true, at("beta", 7) },
        { "either case of ASCII", 0, QStringLiteral("gamma"), false, true, at("Gamma") },
        { "needle in capitals", 0, QStringLiteral("DELTA €URO"), false, true, at("delta") },
        { "non-ASCII", 0, QStringLiteral("€uro"), false, true, at("€uro") },
        { "non-ASCII letters keep their case", 0, QStringLiteral("€URO"), false, true, at("€uro") },
        { "no case folding beyond ASCII", 0, QStringLiteral("Δ"), false, false, 0 },
        { "at the start", 5, QStringLiteral("alpha"), false, true, 0 },
        { "at the end", 0, QStringLiteral("aba\n"), false, true, size - 4 },
        { "at the end, backward from the end", size, QStringLiteral("abababa\n"), true, true, at("abababa") },
        { "overlapping, the first", at("abababa"), QStringLiteral("aba"), false, true, at("abababa") },
        { "overlapping, inside a match", at("abababa") + 1, QStringLiteral("aba"), false, true, at("abababa") + 2 },
        { "overlapping, backward", size, QStringLiteral("aba"), true, true, at("abababa") + 4 },
        { "a prefix repeats before the match", 0, QStringLiteral("ababa\n"), false, true, at("ababa\n") },
        { "the whole text", 3, QString::fromStdString(text), false, true, 0 },
        { "longer than the text", 0, QString::fromStdString(text + "x"), false, false, 0 },
        { "not found", 3, QStringLiteral("omega"), false, false, 3 },
        { "empty", 3, QString(), true, false, 3 },
    };
    for (const FindCase& test : cases) {
        SCOPED_TRACE(test.name);
        view.setSelection(test.caret, test.caret);
        EXPECT_EQ(findAndWait(view, test.needle, test.backward), test.found);
        // The smaller of the two ends is compared, so the case does not depend on which end of the
        // match holds the caret.
        EXPECT_EQ(std::min(view.anchor(), view.position()), test.found ? test.matchStart : test.caret);
        // The expected text is cut from the original at the needle's length in bytes, because a
        // match may differ from the needle in case: "DELTA €URO" selects "delta €uro". The lengths
        // agree since only ASCII letters are folded, and those keep their size.
        if (test.found)
            EXPECT_EQ(view.selectedText(), QString::fromUtf8(utf8(text.substr(static_cast<std::size_t>(test.matchStart), utf8(test.needle.toStdString()).size()))));
        else
            EXPECT_FALSE(view.hasSelection());
    }
    // Again and again moves on to the next match each time.
    view.setSelection(0, 0);
    // The match just selected is where the next search goes on from, so it must not be found
    // again: the anchors run 6, 17, and then 6 once more after going round.
    ASSERT_TRUE(findAndWait(view, QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta"));
    ASSERT_TRUE(findAndWait(view, QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta", 7));
    ASSERT_TRUE(findAndWait(view, QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta"));
}

// Here expected is the start of the match, or -1 when there is none, in which case the caret has
// to stay where it was.
struct LargeFindCase {
    const char* name;
    std::string text;
    QString needle;
    bool backward;
    qint64 caret;
    qint64 expected;
};

TEST_F(OutputViewTest, LongNeedleOfOneLetterOverALargeViewFindsWhatIsThere)
{
    // A 1001-character needle that matches 1000 bytes far at almost every position: what a
    // per-character search took minutes over. Several slices of text, so the search also goes
    // on from the event loop and across slice edges.
    const QString needle = QString(1000, u'a') + u'b';
    // Given in slices and not in bytes, so the text still takes several slices if the constant is
    // changed.
    const qint64 size = 6 * OutputView::kFindSliceBytes;
    const std::string matchAtEnd = runsOf('a', size, std::string(1000, 'a') + "b\n");
    // The tail is 1000 letters, the "b" and a line break, 1002 bytes in all, so the match starts
    // that far before the end.
    const qint64 endMatch = static_cast<qint64>(matchAtEnd.size()) - 1002;
    std::string acrossEdge = runsOf('a', size, "");
    const qint64 edge = 2 * OutputView::kFindSliceBytes;
    // As many bytes go in as come out, so the text keeps its length. They cover edge - 500 to edge
    // + 500 and overwrite any line break there, which would otherwise split the match. The
    // capitals make the same case test folding as well.
    acrossEdge.replace(static_cast<std::size_t>(edge - 500), 1001, std::string(1000, 'A') + "B");
    // In the absent cases the tail ends in "c" where the needle has "b", so 1000 characters agree
    // and only the last fails. The caret of endMatch + 1 lies just past the start of the only
    // match, which forces the forward search to go round.
    const std::vector<LargeFindCase> cases = {
        { "forward to the end", matchAtEnd, needle, false, 0, endMatch },
        { "backward from the end", matchAtEnd, needle, true, static_cast<qint64>(matchAtEnd.size()), endMatch },
        { "backward, going round", matchAtEnd, needle, true, 0, endMatch },
        { "forward, going round", matchAtEnd, needle, false, endMatch + 1, endMatch },
        { "either case, across a slice edge", acrossEdge, needle, false, 0, edge - 500 },
        { "either case, across a slice edge, backward", acrossEdge, needle.toUpper(), true, size, edge - 500 },
        { "absent", runsOf('a', size, std::string(1000, 'a') + "c\n"), needle, false, 7, -1 },
        { "absent, backward", runsOf('a', size, std::string(1000, 'a') + "c\n"), needle, true, 7, -1 },
    };
    for (const LargeFindCase& test : cases) {
        SCOPED_TRACE(test.name);
        setText(test.text);
        view.setSelection(test.caret, test.caret);
        EXPECT_EQ(findAndWait(view, test.needle, test.backward), test.expected >= 0);
        EXPECT_EQ(view.anchor(), test.expected >= 0 ? test.expected : test.caret);
        // The match is 1001 bytes long and the caret is expected at its end for both directions,
        // with the anchor at its start.
        EXPECT_EQ(view.position(), test.expected >= 0 ? test.expected + 1001 : test.caret);
    }
}

TEST_F(OutputViewTest, FindScrollsTheMatchIntoView)
{
    std::string text;
    for (int line = 0; line < 1000; ++line)
        text += "line " + std::to_string(line) + "\n";
    setText(text);
    view.setFollowOutput(false);
    view.setSelection(0, 0);
    view.verticalScrollBar()->setValue(0);
    // The needle includes the line break, so the match runs to the very end of its line, and that
    // line is far below the first page.
    ASSERT_TRUE(findAndWait(view, QStringLiteral("line 700\n"), false));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.anchor())));
}

TEST_F(OutputViewTest, ALargeViewIsSearchedInSlicesBetweenEvents)
{
    const std::string text = runsOf('x', 5 * OutputView::kFindSliceBytes, "the match\n");
    setText(text);
    // A caret other than 0 makes it possible to tell an untouched selection from one that was
    // reset.
    view.setSelection(3, 3);
    std::vector<std::string> order;
    // The vector is a local that the connection refers to and the view outlives it, so both
    // searches below have to be over before the test returns.
    QObject::connect(&view, &OutputView::findFinished, [&](bool found) { order.push_back(found ? "found" : "not found"); });
    // The needle is in capitals while the text is not, so case folding is checked on the path
    // through the event loop too.
    ASSERT_EQ(view.find(QStringLiteral("THE MATCH"), false), FindOutcome::Searching);
    EXPECT_TRUE(view.isFinding());
    // Work posted after the search began runs before the search ends: the loop is not held.
    QTimer::singleShot(0, [&] { order.push_back("event"); });
    EXPECT_EQ(view.anchor(), 3) << "nothing is selected before the search ends";
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isFinding(); }));
    // The order of the entries is the point: a search that ran to its end in one go would put
    // "found" before the event.
    EXPECT_EQ(order, (std::vector<std::string> { "event", "found" }));
    // The tail "the match" and its line break are 10 bytes, so the match starts 10 before the end.
    EXPECT_EQ(view.anchor(), static_cast<qint64>(text.size()) - 10);
    EXPECT_EQ(view.selectedText(), QStringLiteral("the match"));

    order.clear();
    // A miss searched backward has to go round the whole text before it can be told, and must
    // report exactly once.
    ASSERT_EQ(view.find(QStringLiteral("absent"), true), FindOutcome::Searching);
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isFinding(); }));
    EXPECT_EQ(order, (std::vector<std::string> { "not found" }));
    EXPECT_EQ(view.selectedText(), QStringLiteral("the match")) << "a miss keeps the selection";
}

// One thing done to the view after a search has begun and before the event loop runs again, with
// what the first search must then report and what is selected at the end.
struct InterruptCase {
    const char* name;
    QString needle;
    std::function<void(OutputView&)> meanwhile;
    // The outcome of the search begun first; nothing when it is abandoned.
    std::optional<bool> found;
    QString selected;
};

TEST_F(OutputViewTest, MatchesAreCountedInSlicesBetweenEventsAndOnAsTextArrives)
{
    // A match every 64 KiB over six slices' worth, one of them in another case.
    std::string text;
    qint64 matches = 0;
    while (static_cast<qint64>(text.size()) < 6 * OutputView::kCountSliceBytes) {
        text += std::string(64 * 1024 - 8, 'x') + (matches == 7 ? "NEEDLE\n" : "needle\n");
        ++matches;
    }
    setText(text);
    std::vector<qint64> seen;
    bool eventWhileCounting = false;
    QObject::connect(&view, &OutputView::matchCountChanged, [&] { seen.push_back(view.matchCount()); });
    view.setShownMatches(QStringLiteral("needle"));
    ASSERT_TRUE(view.isCountingMatches()) << "more than a slice is left for the event loop";
    EXPECT_LT(view.matchCount(), matches);
    // Work posted once the count began runs before it ends: the loop is not held.
    QTimer::singleShot(0, [&] { eventWhileCounting = view.isCountingMatches(); });
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isCountingMatches(); }));
    EXPECT_TRUE(eventWhileCounting);
    EXPECT_GE(seen.size(), 6u) << "a signal a slice";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(view.matchCount(), matches);
    // The number of each match, first and last.
    const qint64 first = static_cast<qint64>(text.find("needle"));
    const qint64 last = static_cast<qint64>(text.rfind("needle"));
    EXPECT_EQ(view.matchNumberAt(first), 1);
    EXPECT_EQ(view.matchNumberAt(first - 1), 0);
    EXPECT_EQ(view.matchNumberAt(last), matches);

    // Matching case leaves the other case out; output that arrives is counted on.
    view.setFindMatchesCase(true);
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isCountingMatches(); }));
    EXPECT_EQ(view.matchCount(), matches - 1);
    view.appendUtf8("a needle, and a need");
    view.appendUtf8("le split in two\n");
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isCountingMatches(); }));
    EXPECT_EQ(view.matchCount(), matches + 1);
    view.setShownMatches({});
    EXPECT_EQ(view.matchCount(), 0);
    EXPECT_FALSE(view.isCountingMatches());
}

TEST_F(OutputViewTest, EveryMatchOnScreenShowsOnABackgroundOfItsOwnOnLightAndDarkBases)
{
    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "on dark" : "on light");
        QPalette palette = view.palette();
        palette.setColor(QPalette::Base, dark ? QColor(20, 20, 20) : QColor(255, 255, 255));
        palette.setColor(QPalette::Text, dark ? QColor(230, 230, 230) : QColor(0, 0, 0));
        view.setPalette(palette);
        const QColor amber = dark ? QColor(0x6b, 0x52, 0x00) : QColor(0xff, 0xe0, 0x66);
        // One match with a colour sequence inside it, which shows as nothing.
        const std::string text = "a needle\nnone here\ntwo NEEDLE and nee\x1b[31mdle\n";
        setText(text);
        view.setSelection(0, 0);
        EXPECT_EQ(pixelsNear(view.grab().toImage(), amber), 0) << "none before a text is given";
        view.setShownMatches(QStringLiteral("needle"));
        // In the viewport's coordinates, as the cells are.
        const QImage image = view.viewport()->grab().toImage();
        for (const std::size_t at : { text.find("needle"), text.find("NEEDLE"), text.find("nee\x1b") }) {
            const QRect cell = view.cellRect(static_cast<qint64>(at));
            EXPECT_EQ(pixelsNear(image.copy(cell.left(), cell.top(), 2, 1), amber), 2) << at;
        }
        const QRect other = view.cellRect(static_cast<qint64>(text.find("none")));
        EXPECT_EQ(pixelsNear(image.copy(other.left(), other.top(), 2, 1), amber), 0);
        view.setShownMatches({});
        EXPECT_EQ(pixelsNear(view.grab().toImage(), amber), 0);
    }
}

TEST_F(OutputViewTest, WhatHappensDuringASearchNeverCorruptsIt)
{
    const std::string text = runsOf('x', 4 * OutputView::kFindSliceBytes, "needle at the end\n");
    // Enough to move the buffer, with a needle of its own.
    const std::string more = runsOf('y', 3 * OutputView::kFindSliceBytes, "needle in new output\n");
    // Appending leaves the offsets of the older text valid, so that search goes on, but only over
    // the text it began with. A new search, a cleared or replaced text and cancelFind() each end
    // it without a result. The replaced text holds the needle too, and still nothing may be
    // selected, since the search was for the text before it.
    const std::vector<InterruptCase> cases = {
        { "output added", QStringLiteral("needle at the end"), [&](OutputView& v) { v.appendUtf8(utf8(more)); }, true, QStringLiteral("needle at the end") },
        { "a match only in the new output is not looked for", QStringLiteral("needle in new"),
          [&](OutputView& v) { v.appendUtf8(utf8(more)); }, false, QString() },
        { "a new search", QStringLiteral("needle at the end"), [](OutputView& v) { v.find(QStringLiteral("needle at"), true); }, std::nullopt,
          QStringLiteral("needle at") },
        { "the text cleared", QStringLiteral("needle at the end"), [](OutputView& v) { v.clear(); }, std::nullopt, QString() },
        { "a new whole text", QStringLiteral("needle at the end"), [](OutputView& v) { v.setUtf8("needle at the end\n"); }, std::nullopt, QString() },
        { "abandoned", QStringLiteral("needle at the end"), [](OutputView& v) { v.cancelFind(); }, std::nullopt, QString() },
    };
    for (const InterruptCase& test : cases) {
        SCOPED_TRACE(test.name);
        setText(text);
        view.setSelection(0, 0);
        std::vector<bool> finished;
        int abandoned = 0;
        // Both signals are recorded, since a search has to end in one of them and not in both.
        const auto onFinished = QObject::connect(&view, &OutputView::findFinished, [&](bool found) { finished.push_back(found); });
        const auto onAbandoned = QObject::connect(&view, &OutputView::findAbandoned, [&] { ++abandoned; });
        // If the search were over at once, the change below would not meet a search in progress,
        // so the case stops unless it is still running.
        ASSERT_EQ(view.find(test.needle, false), FindOutcome::Searching);
        test.meanwhile(view);
        // After most of the changes that abandon a search this is true at once; it waits only
        // where a search is still going, as after an append or a new search.
        qttest::waitUntil([&] { return !view.isFinding(); });
        // Events still pending get their turn before the counts are read, so a second or late
        // signal would show.
        qttest::settle();
        // The lambdas refer to variables of this pass of the loop, so they must be disconnected
        // before those go out of scope.
        QObject::disconnect(onFinished);
        QObject::disconnect(onAbandoned);
        // This asks whether an outcome is expected, not whether it is true: the case that expects
        // false takes this branch as well.
        if (test.found) {
            EXPECT_EQ(finished, std::vector<bool> { *test.found });
            EXPECT_EQ(abandoned, 0);
        } else {
            EXPECT_EQ(abandoned, 1);
            // The search begun afterwards, if any, finishes once and by itself.
            EXPECT_LE(finished.size(), 1u);
        }
        EXPECT_EQ(view.selectedText(), test.selected);
    }

    // A view that goes while it searches takes its search with it.
    auto* doomed = new OutputView;
    // This view has no parent, so the test deletes it itself, in the middle of a search.
    doomed->setUtf8(utf8(text));
    const QPointer<OutputView> guard(doomed);
    ASSERT_EQ(doomed->find(QStringLiteral("needle"), false), FindOutcome::Searching);
    delete doomed;
    // The event loop has to run after the delete: a slice still queued for the view would be
    // carried out here, on an object that is gone.
    qttest::settle();
    EXPECT_TRUE(guard.isNull());
}

TEST_F(OutputViewTest, FollowingKeepsTheEndInViewAndNotFollowingStays)
{
    QScrollBar* bar = view.verticalScrollBar();
    // Following is on from the start, without being asked for; the loop below depends on it.
    ASSERT_TRUE(view.followOutput());
    for (int line = 0; line < 200; ++line)
        view.appendUtf8(QByteArray("output ") + QByteArray::number(line) + '\n');
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    view.setFollowOutput(false);
    // A place away from both ends, so that a jump to the top or to the bottom would be noticed.
    bar->setValue(5);
    for (int line = 0; line < 50; ++line)
        view.appendUtf8("more\n");
    EXPECT_EQ(bar->value(), 5);
    // Switching it on has to move the view to the end at once, without waiting for more output.
    view.setFollowOutput(true);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(OutputViewTest, AssistiveTechnologiesReadTheText)
{
    const std::string text = "first line\nzweite Zeile: größer\nend 😀";
    setText(text);
    view.setAccessibleName(QStringLiteral("Server output"));
    // Qt keeps and owns the interface it returns, so the test does not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    // The role is that of an editable text, so it is this state that tells a screen reader that
    // nothing can be typed.
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_TRUE(accessible->state().multiLine);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Server output"));
    QAccessibleTextInterface* textInterface = accessible->textInterface();
    ASSERT_NE(textInterface, nullptr);
    const QString whole = QString::fromStdString(text);
    // The interface counts UTF-16 units, not bytes: "größer" is 6 units but 8 bytes, and "😀" is 2
    // units but 4 bytes. Its offsets and those of the view therefore part after the first
    // non-ASCII letter.
    EXPECT_EQ(textInterface->characterCount(), whole.size());
    EXPECT_EQ(textInterface->text(0, textInterface->characterCount()), whole);
    const int second = static_cast<int>(whole.indexOf(QStringLiteral("zweite")));
    EXPECT_EQ(textInterface->text(second, second + 6), QStringLiteral("zweite"));

    int start = -1;
    int end = -1;
    EXPECT_EQ(textInterface->textAtOffset(second + 2, QAccessible::LineBoundary, &start, &end), QStringLiteral("zweite Zeile: größer\n"));
    EXPECT_EQ(textInterface->textAtOffset(second + 2, QAccessible::WordBoundary, &start, &end), QStringLiteral("zweite"));
    // The character is a surrogate pair, and both halves have to come back together: one alone is
    // not valid text.
    EXPECT_EQ(textInterface->textAtOffset(static_cast<int>(whole.indexOf(QStringLiteral("😀"))), QAccessible::CharBoundary, &start, &end), QStringLiteral("😀"));

    // A selection made through the interface is the view's, and back.
    const int bigger = static_cast<int>(whole.indexOf(QStringLiteral("größer")));
    // "größer" is at units 25 to 31, which are bytes 25 to 33 in the view, so the end has to be
    // converted and not just passed on.
    textInterface->setSelection(0, bigger, bigger + 6);
    EXPECT_EQ(view.selectedText(), QStringLiteral("größer"));
    // The first five letters are ASCII, so these offsets are the same in bytes and in UTF-16
    // units.
    view.setSelection(0, 5);
    ASSERT_EQ(textInterface->selectionCount(), 1);
    textInterface->selection(0, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 5);
}

// What a screen reader is told of text added during a frame: all of it when it is short, else its
// last lines (or characters) within the bound, read at their offsets through the interface.
TEST_F(OutputViewTest, AFramesTextInsertedEventCarriesAtMostItsLastLines)
{
    QAccessibleTextInterface* accessible = QAccessible::queryAccessibleInterface(&view)->textInterface();
    const qint64 bound = OutputView::kMaxAnnouncedBytes;
    // Three times the bound and without a line break, so there is no start of a line to cut at and
    // the cut has to fall inside the line.
    const std::string longLine(static_cast<std::size_t>(bound) * 3, 'x');
    // In the long-line case the closing "😀" takes 4 bytes, so bound - 4 letters before it fill the
    // bound exactly. In the large frame the 8 bytes of "last ä" and its break are told alone,
    // since the line of 4096 bytes before them does not fit as well.
    const struct {
        const char* name;
        std::string before;
        std::string added;
        std::string told; // what the event carries, as written
    } cases[] = {
        { "a short frame, whole", "first\n", "größer\nzwei\n", "größer\nzwei\n" },
        { "lines of a large frame", "first\n", runsOf('a', bound * 2, "last ä\n"), "last ä\n" },
        { "one long line, its last characters", "", "😀" + longLine + "😀", longLine.substr(0, static_cast<std::size_t>(bound) - 4) + "😀" },
        { "coloured lines, as shown", "", runsOf('c', bound * 2, "") + "\x1b[32mgreen\x1b[0m end\n", "green end\n" },
    };
    for (const auto& c : cases) {
        setText(c.before);
        // The size before the append is where the new text begins; nothing from before it may be
        // told again.
        const qint64 from = view.text().size();
        view.appendUtf8(utf8(c.added));
        const qint64 start = view.announcedStart(from);
        EXPECT_GE(start, from) << c.name;
        // The bound is on bytes as kept, escape sequences included, while the text told is
        // compared as shown.
        EXPECT_LE(view.text().size() - start, bound) << c.name;
        const QString told = QString::fromStdString(c.told);
        EXPECT_EQ(view.text().textBetween(start, view.text().size()), told) << c.name;
        // It is the end of the text, where the interface reads it.
        const int position = static_cast<int>(view.text().utf16FromOffset(start));
        // The offset is converted to UTF-16 units first, so that it can be added to the length of
        // the QString and compared with the interface's own count.
        EXPECT_EQ(position + told.size(), accessible->characterCount()) << c.name;
        EXPECT_EQ(accessible->text(position, accessible->characterCount()), told) << c.name;
    }
}

TEST_F(OutputViewTest, BorrowedBytesShowInPlaceAndAreNeverWritten)
{
    const std::string owner = "borrowed line one\nborrowed \u202Eline\u202C two\n";
    const std::string before = owner;
    // The view of the bytes owns nothing, so the string must live, unchanged, for as long as the
    // output view borrows it.
    const QByteArrayView bytes(owner.data(), static_cast<qsizetype>(owner.size()));
    view.setUtf8Borrowed(bytes);
    // Equal addresses show more than equal text would: the bytes are used where they are.
    EXPECT_EQ(view.utf8().data(), owner.data()) << "no copy";
    // Two line breaks make three lines, because the empty one after the last break counts too.
    EXPECT_EQ(view.lineCount(), 3);
    EXPECT_EQ(view.text().shownLine(0), QStringLiteral("borrowed line one"));
    ASSERT_TRUE(findAndWait(view, QStringLiteral("TWO"), false));
    EXPECT_EQ(view.anchor(), static_cast<qint64>(owner.find("two")));

    // Adding text moves it into the view's own buffer first.
    view.appendUtf8("more\n");
    // The append must leave the borrowed bytes behind, since they are not the view's to extend.
    EXPECT_NE(view.utf8().data(), owner.data());
    EXPECT_EQ(view.toUtf8(), utf8(owner + "more\n"));
    EXPECT_EQ(owner, before);

    // Replacing or clearing a borrowed text leaves its owner alone.
    view.setUtf8Borrowed(bytes);
    view.clear();
    EXPECT_EQ(view.size(), 0);
    view.setUtf8Borrowed(bytes);
    // Besides being checked, this leaves the view with a text of its own: the fixture's view
    // outlives the local string, so it must not still borrow from it when the test returns.
    view.setUtf8("own\n");
    EXPECT_EQ(view.toUtf8(), QByteArray("own\n"));
    EXPECT_EQ(owner, before);
}

TEST_F(OutputViewTest, TheWidestLineIsAsWideAsItsCharacters)
{
    // The horizontal range is that of a line of as many ASCII letters.
    const std::vector<WidthCase> cases = widthCases();
    // The expected range comes from a second view and not from a number, so the test does not
    // depend on the font or on the style's scroll bar.
    OutputView reference;
    // Qualified, because size() of the output view is the number of bytes and hides the widget's.
    // The two must be equally large, since the range also depends on the width of the page.
    reference.resize(view.QWidget::size());
    reference.show();
    for (const WidthCase& test : cases) {
        SCOPED_TRACE(test.name);
        reference.setUtf8(QByteArray(test.cells, 'x'));
        setText(test.text);
        EXPECT_EQ(view.horizontalScrollBar()->maximum(), reference.horizontalScrollBar()->maximum());
        // Added in pieces that split characters, as a pipe may.
        view.clear();
        // Pieces of 7 bytes fall at any point of a multi-byte character, so the width must come
        // out the same whether a character arrives whole or in two appends.
        for (std::size_t at = 0; at < test.text.size(); at += 7)
            view.appendUtf8(utf8(test.text.substr(at, 7)));
        EXPECT_EQ(view.horizontalScrollBar()->maximum(), reference.horizontalScrollBar()->maximum());
    }
}

TEST_F(OutputViewTest, BidiControlsShowAsMarkersInTheOrderWrittenAndStayInTheText)
{
    const std::vector<BidiCase> cases = bidiCases();
    for (const BidiCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The line ends in CR and LF, and the shown line is expected without either, while the
        // kept bytes still have both.
        const std::string text = test.line + "\r\nnext\n";
        setText(text);
        paint();
        const QString shown = view.text().shownLine(0);
        EXPECT_EQ(shown, test.shown);
        // Comparing with the expected text would not catch a control that is in that text too, so
        // the characters are also checked one by one.
        EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), isBidiControl)) << "nothing left to reorder what shows";
        EXPECT_EQ(view.text().shownLine(1), QStringLiteral("next"));

        // What is kept is the text as written; what is copied and read out, as shown.
        EXPECT_EQ(view.toUtf8(), utf8(text));
        view.selectAll();
        QApplication::clipboard()->clear();
        view.copy();
        // The copy goes through asRead(), the same conversion that the accessible text is held to
        // below, so what is pasted and what is read aloud agree.
        EXPECT_EQ(QApplication::clipboard()->text(), asRead(text));
        QAccessibleTextInterface* accessible = QAccessible::queryAccessibleInterface(&view)->textInterface();
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(0, accessible->characterCount()), asRead(text));
    }
}

TEST_F(OutputViewTest, ALineWithBidiControlsPaintsAsOneWithTheirMarkers)
{
    // Painted exactly as a view whose text holds the markers themselves: the override moves
    // no character.
    const QString rtl(QChar(0x25C2));
    const QString pop(QChar(0x25CA));
    // Each pair is a text with the override U+202E and its end U+202C, and the same text with the
    // two marker characters typed in their place.
    const std::vector<std::pair<std::string, QString>> cases = {
        { "id: \u202Eevil\u202C ok\n", "id: " + rtl + "evil" + pop + " ok\n" },
        { "\u202Etxt.exe\n", rtl + "txt.exe\n" },
    };
    for (const auto& [text, markers] : cases) {
        SCOPED_TRACE(text);
        OutputView withControls;
        OutputView withMarkers;
        for (OutputView* other : { &withControls, &withMarkers }) {
            // Neither view can take the focus, so the images cannot differ because one of them has
            // it.
            other->setFocusPolicy(Qt::NoFocus);
            other->resize(400, 120);
            other->show();
        }
        withControls.setUtf8(utf8(text));
        withMarkers.setUtf8(markers.toUtf8());
        // Every pixel is compared. Had the override taken effect, "evil" would be painted in
        // reverse order and the images would differ.
        EXPECT_EQ(withControls.grab().toImage(), withMarkers.grab().toImage());
    }
}

TEST_F(OutputViewTest, HugeLineAndManyLinesAppendAndPaint)
{
    // A 10 MB line: painted only where it shows, scrolled to its far end.
    const QByteArray longLine(10 * 1024 * 1024, 'x');
    view.appendUtf8(longLine);
    view.appendUtf8("\nafter\n");
    paint();
    view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum());
    paint();
    EXPECT_GT(view.horizontalScrollBar()->maximum(), 1000000);
    // The second append is 7 bytes, a break, "after" and another break, so the word starts one
    // byte past the long line.
    EXPECT_EQ(view.size(), longLine.size() + 7);
    ASSERT_TRUE(findAndWait(view, QStringLiteral("after"), false));
    EXPECT_EQ(view.anchor(), longLine.size() + 1);

    // 100k lines, appended in chunks as the server writes them.
    view.clear();
    QByteArray chunk;
    qint64 expected = 0;
    for (int line = 0; line < 100000; ++line) {
        chunk += "line " + QByteArray::number(line) + " of the server's output\n";
        // A chunk is handed over once it passes 64 KiB. The last line does so in any case, or the
        // remainder would never reach the view.
        if (chunk.size() > 64 * 1024 || line == 99999) {
            view.appendUtf8(chunk);
            expected += chunk.size();
            chunk.clear();
        }
    }
    paint();
    EXPECT_EQ(view.size(), expected);
    // Every line ends in a break, so the empty line after the last one makes it one more than were
    // written.
    EXPECT_EQ(view.lineCount(), 100001);
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    // The space after the number ends the needle at the whole number, and the match is near the
    // end of a large text, so it is the backward search that meets it first.
    ASSERT_TRUE(findAndWait(view, QStringLiteral("line 99999 "), true));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.anchor())));
}

TEST_F(OutputViewTest, ColouredOutputCopiesAndReadsAsShownAndKeepsItsBytes)
{
    // The colour and weight sequences sit around words, and the second line starts with a title
    // sequence and an erase sequence, neither of which shows. Offsets into this string count all
    // those bytes.
    const std::string text = "\x1b[32mINFO\x1b[0m server \x1b[1mready\x1b[22m\n\x1b]0;title\x07\x1b[2Kdone\n";
    setText(text);
    paint();
    EXPECT_EQ(view.toUtf8(), utf8(text)) << "the bytes as written";
    EXPECT_EQ(view.text().shownLine(0), QStringLiteral("INFO server ready"));
    EXPECT_EQ(view.text().shownLine(1), QStringLiteral("done"));

    // A selection dragged with the mouse over the first line, copied with the keyboard.
    const qint64 info = static_cast<qint64>(text.find("INFO"));
    const qint64 ready = static_cast<qint64>(text.find("ready"));
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, pointAt(info));
    // The drag ends before the fourth letter of "ready", so three of them are taken. It passes
    // over two sequences on the way, and neither may end up in the copy.
    QTest::mouseMove(view.viewport(), pointAt(ready + 3));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, pointAt(ready + 3));
    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("INFO server rea"));
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("INFO server ready\ndone\n"));

    // Read out as shown, and so is what is added later, split sequence and all.
    QAccessibleTextInterface* accessible = QAccessible::queryAccessibleInterface(&view)->textInterface();
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(0, accessible->characterCount()), QStringLiteral("INFO server ready\ndone\n"));
    // The sequence is cut after its first digit, so the view has to hold on to the unfinished part
    // until the rest arrives; the text read out must show no trace of it.
    view.appendUtf8("\x1b[3");
    view.appendUtf8("1mred\x1b[0m\n");
    EXPECT_EQ(accessible->text(0, accessible->characterCount()), QStringLiteral("INFO server ready\ndone\nred\n"));
    // Counted from the end, the line break is 1 byte, the reset 4 and "red" 3, so 8 back is the
    // "r". Code 31 is colour 1 of the indexed ones, read correctly only if both pieces were
    // joined.
    EXPECT_EQ(view.text().styleAt(view.size() - 8).foreground, platform::qt::TextStyle::kIndexed | 1u);

    // Find looks at what shows.
    view.setSelection(0, 0);
    // A bold sequence stands between the two words in the bytes, so the match is possible only on
    // the text as it shows.
    EXPECT_TRUE(findAndWait(view, QStringLiteral("server ready"), false));
    EXPECT_EQ(view.selectedText(), QStringLiteral("server ready"));
    EXPECT_FALSE(findAndWait(view, QStringLiteral("[0m"), false));
    EXPECT_FALSE(findAndWait(view, QStringLiteral("title"), false));
}

TEST_F(OutputViewTest, ColoursPaintInAPaletteForTheBaseTheyAreOn)
{
    // Background colours paint whole cells, so that each shows however thin the font.
    struct PaintCase {
        // An invalid colour stands for the standard red, whose value depends on the base; the
        // others are the same on a light and a dark base. Index 21 of the 256 is 16 + 5, the
        // strongest blue of the colour cube. Inverse swaps text and background, so the green given
        // for the text fills the cells.
        const char* name;
        std::string text;
        QColor expected;
    };
    const std::vector<PaintCase> cases = {
        { "standard red", "\x1b[41m          \x1b[0m\n", QColor() },
        { "256-colour cube", "\x1b[48;5;21m          \x1b[0m\n", QColor(0, 0, 255) },
        { "24-bit", "\x1b[48;2;255;128;0m          \x1b[0m\n", QColor(255, 128, 0) },
        { "inverse of a green text", "\x1b[7;38;2;0;200;0m          \x1b[0m\n", QColor(0, 200, 0) },
    };
    // Both bases run on the same view, so a change of palette has to take effect on a view that
    // has already painted.
    for (const bool dark : { false, true }) {
        QPalette palette = view.palette();
        palette.setColor(QPalette::Base, dark ? QColor(20, 20, 20) : QColor(255, 255, 255));
        palette.setColor(QPalette::Text, dark ? QColor(230, 230, 230) : QColor(0, 0, 0));
        view.setPalette(palette);
        // The standard red differs with the base: darker on light, lighter on dark.
        const QColor red = dark ? QColor(0xF1, 0x4C, 0x4C) : QColor(0xB2, 0x18, 0x18);
        for (const PaintCase& test : cases) {
            SCOPED_TRACE(std::string(test.name) + (dark ? " on dark" : " on light"));
            const QColor expected = test.expected.isValid() ? test.expected : red;
            setText("plain line\n" + test.text);
            const QImage image = view.grab().toImage();
            EXPECT_GE(pixelsNear(image, expected), 50) << "the cells are painted";
            // The same ten blanks without the sequence: had the colour come from anything else,
            // such as a selection or the caret, it would show here as well.
            setText("plain line\n" + std::string(10, ' ') + "\n");
            EXPECT_EQ(pixelsNear(view.grab().toImage(), expected), 0) << "and only by the sequence";
        }
        // Text in colour: the same glyphs, in their colour, where the plain text has none.
        setText("\x1b[31mXXXXXXXX\x1b[0m\n");
        // A few pixels are enough here, because thin antialiased letters hold little of their pure
        // colour; the blank cells above are filled and can be held to 50.
        EXPECT_GT(pixelsNear(view.grab().toImage(), red), 0);
    }
}

TEST_F(OutputViewTest, ScrollingUpPausesFollowingUntilTheEndShowsAgain)
{
    QScrollBar* bar = view.verticalScrollBar();
    QToolButton* jump = view.jumpToEndButton();
    ASSERT_NE(jump, nullptr);
    EXPECT_EQ(jump->accessibleName(), QStringLiteral("Jump to end"));
    for (int line = 0; line < 200; ++line)
        view.appendUtf8(QByteArray("output ") + QByteArray::number(line) + '\n');
    ASSERT_EQ(bar->value(), bar->maximum());
    // At the end there is nowhere to jump to, so the button is hidden from the start.
    EXPECT_FALSE(jump->isVisible());

    // The wheel, the bar's own moves, a key: each leaves the view where the user put it.
    const std::vector<std::pair<const char*, std::function<void()>>> moves = {
        { "wheel up", [&] {
             // An angle of 120 is one notch of a common wheel, and positive is away from the user,
             // so the view scrolls up. The event is sent straight to the viewport and is handled
             // before the call returns.
             QWheelEvent wheel(QPointF(50, 50), view.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
             QApplication::sendEvent(view.viewport(), &wheel);
         } },
        { "page up on the bar", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepSub); } },
        { "page up key", [&] { QTest::keyClick(&view, Qt::Key_PageUp); } },
    };
    for (const auto& [name, move] : moves) {
        SCOPED_TRACE(name);
        view.setFocus();
        move();
        const int reading = bar->value();
        // The rest of the case means nothing unless the move really left the end, so it stops here
        // otherwise.
        ASSERT_LT(reading, bar->maximum());
        // Two states are kept apart: the setting, which the user chose and which stays on, and the
        // pause, which comes from the scroll position and goes away by itself.
        EXPECT_TRUE(view.followOutput()) << "Follow Output stays on, paused";
        EXPECT_TRUE(view.isFollowPaused());
        EXPECT_TRUE(jump->isVisible());
        EXPECT_TRUE(view.viewport()->geometry().contains(jump->geometry())) << "over the view";
        for (int line = 0; line < 20; ++line)
            view.appendUtf8("more\n");
        EXPECT_EQ(bar->value(), reading) << "the lines read stay in place";

        // Back at the end by hand: following again, the button gone.
        bar->setValue(bar->maximum());
        // Reaching the end is enough to resume, even by a plain change of the bar's value; nothing
        // has to be called for it.
        EXPECT_FALSE(view.isFollowPaused());
        EXPECT_FALSE(jump->isVisible());
        view.appendUtf8("newest\n");
        EXPECT_EQ(bar->value(), bar->maximum());
    }

    // The button takes the view to the end, from the mouse or from the keyboard (Tab, Space).
    for (const bool keyboard : { false, true }) {
        SCOPED_TRACE(keyboard ? "keyboard" : "mouse");
        // Moving the bar away from the end pauses again, which brings back the button that the
        // previous pass made disappear.
        bar->setValue(10);
        ASSERT_TRUE(jump->isVisible());
        if (keyboard) {
            view.setFocus();
            QTest::keyClick(&view, Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), jump) << "Tab reaches it from the view";
            QTest::keyClick(jump, Qt::Key_Space);
            // The button hides once the end shows, so the focus has to be handed back or the next
            // key would not reach the output.
            EXPECT_EQ(QApplication::focusWidget(), &view) << "the keyboard goes back to the output";
        } else {
            QTest::mouseClick(jump, Qt::LeftButton);
        }
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_FALSE(view.isFollowPaused());
        EXPECT_FALSE(jump->isVisible());
        view.appendUtf8("after the jump\n");
        // An append after the jump shows that following has really resumed and that the view was
        // not just moved once.
        EXPECT_EQ(bar->value(), bar->maximum());
    }

    // With Follow Output off nothing pauses: the view stays wherever it is, as before.
    view.setFollowOutput(false);
    bar->setValue(10);
    // The same move that paused before does not count as a pause now, since there is no following
    // to interrupt.
    EXPECT_FALSE(view.isFollowPaused());
    EXPECT_FALSE(jump->isVisible());
    view.appendUtf8("unfollowed\n");
    EXPECT_EQ(bar->value(), 10);
}

TEST_F(OutputViewTest, LongLinesWrapOnlyWhenAskedAndTheEndStillShows)
{
    // 100 lines, every tenth of them 600 characters long, the last one long too.
    std::string text;
    for (int line = 0; line < 100; ++line)
        text += line % 10 == 9 ? std::string(600, 'a' + static_cast<char>(line / 10)) + "\n" : "short " + std::to_string(line) + "\n";
    text += std::string(450, 'z');
    setText(text);
    QScrollBar* horizontal = view.horizontalScrollBar();
    QScrollBar* vertical = view.verticalScrollBar();
    EXPECT_FALSE(view.wrapLongLines()) << "off by default";
    EXPECT_GT(horizontal->maximum(), 0);
    // The text does not end in a break, so its end is also the end of the last long line.
    const qint64 farEnd = view.size();
    // Taken before wrapping is switched on, to have the place of the character on its single long
    // row to compare with later.
    const QRect unwrapped = view.cellRect(static_cast<qint64>(text.find('b')) + 500);

    view.setWrapLongLines(true);
    paint();
    EXPECT_EQ(horizontal->maximum(), 0) << "nothing to scroll sideways";
    EXPECT_EQ(vertical->value(), vertical->maximum()) << "still at the end";
    // The last line's end shows, on a row of its own below its start.
    const QRect end = view.cellRect(farEnd);
    EXPECT_TRUE(view.viewport()->rect().contains(end.center()));
    EXPECT_GT(end.top(), view.cellRect(static_cast<qint64>(text.rfind('\n')) + 1).top());
    // The way from offset to cell and back has to give the same offset, here at the end of the
    // text, where no character follows.
    EXPECT_EQ(view.offsetAt(QPoint(end.left(), end.center().y())), farEnd);
    // A long line above takes several rows, each starting at the left margin.
    vertical->setValue(static_cast<int>(view.text().lineOf(static_cast<qint64>(text.find('b')))));
    const qint64 b = static_cast<qint64>(text.find('b'));
    const QRect first = view.cellRect(b);
    const QRect later = view.cellRect(b + 500);
    EXPECT_GT(later.top(), first.top());
    // In a row of its own the character is near the left, while unwrapped it lay 500 cells to the
    // right of its line's start.
    EXPECT_LT(later.left(), unwrapped.left());
    EXPECT_TRUE(view.viewport()->rect().contains(later.center()));
    // The point is moved from the centre to just inside the left edge, so that it stands for the
    // character itself and not for the place after it.
    EXPECT_EQ(view.offsetAt(later.center() - QPoint(later.width() / 2 - 1, 0)), b + 500);
    // Down and up go by the rows as they show, in the same column.
    const qint64 columns = view.offsetAt(QPoint(first.left(), first.center().y() + first.height())) - b;
    ASSERT_GT(columns, 10);
    view.setFocus();
    view.setSelection(b + 3, b + 3);
    QTest::keyClick(&view, Qt::Key_Down);
    // Row by row inside one line, the caret moves on by a whole row of characters: from b + 3 to b
    // + 3 + columns, and then by as many again.
    EXPECT_EQ(view.position(), b + 3 + columns);
    QTest::keyClick(&view, Qt::Key_Down);
    EXPECT_EQ(view.position(), b + 3 + 2 * columns);
    QTest::keyClick(&view, Qt::Key_Up);
    EXPECT_EQ(view.position(), b + 3 + columns);
    view.setSelection(b, b);
    QTest::keyClick(&view, Qt::Key_Up);
    // From the first row of a long line, up leaves the line, and the short line above has a single
    // row to land on.
    EXPECT_EQ(view.text().lineOf(view.position()), view.text().lineOf(b) - 1) << "the line above, one row";
    // Painted across the rows: the row that holds the later character shows its letters.
    const QImage rows = view.viewport()->grab().toImage();
    // The full width of the viewport at the height of the later row, so letters are found wherever
    // in the row they lie.
    const QRect laterRow(0, later.top(), view.viewport()->width(), later.height());
    EXPECT_GT(pixelsNear(rows.copy(laterRow), view.palette().color(QPalette::Text)), 20);

    // Following and a match found keep working wrapped.
    EXPECT_TRUE(findAndWait(view, QStringLiteral("zzz"), false));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.position()).center()));
    // The search may have left the view away from the end, where following is paused, so the end
    // is shown again before the append.
    view.scrollToEnd();
    view.appendUtf8("\n" + QByteArray(900, 'y'));
    EXPECT_EQ(vertical->value(), vertical->maximum());
    // The new line is 900 characters and takes several rows, so its last row has to show, not just
    // its first.
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.size()).center()));

    view.setWrapLongLines(false);
    EXPECT_GT(horizontal->maximum(), 0);
    EXPECT_EQ(view.cellRect(b + 500).top(), view.cellRect(b).top()) << "one row again";
}

TEST_F(OutputViewTest, ALongLinesLettersStayOnTheirCellsAtEveryFontSize)
{
    // Sizes whose glyphs advance by a fraction of a pixel more or less than the cell's width.
    view.resize(1500, 200);
    // The half point is there because sizes are not always whole numbers, and each size rounds its
    // glyph widths differently.
    for (const qreal points : { 8.0, 9.0, 10.0, 11.0, 13.5 }) {
        SCOPED_TRACE(points);
        QFont font = view.font();
        font.setPointSizeF(points);
        view.setFont(font);
        // One hundred wide letters make a small error add up: 0.3 pixels too many for each would
        // put the last one about 30 pixels off its cell.
        view.setUtf8(QByteArray(100, 'W'));
        const QRect last = view.cellRect(99);
        const QImage image = view.viewport()->grab().toImage();
        // The rightmost pixel of the row with ink on it, antialiased or not.
        int right = -1;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = last.top(); y <= last.bottom(); ++y) {
                // The letters are dark on a light base, so less than half lightness is ink. As x
                // only grows, the last hit is the rightmost one.
                if (image.pixelColor(x, y).lightness() < 128)
                    right = x;
            }
        }
        EXPECT_GE(right, last.left()) << "the last letter reaches its cell";
        // One pixel over the edge is allowed, for the soft rim of an antialiased letter.
        EXPECT_LE(right, last.right() + 1) << "and goes no further";
    }
}

// Counts the paints of a widget.
class PaintCounter final : public QObject {
public:
    // Qt drops an event filter when the object is destroyed, so a counter may go before the widget
    // that it watches.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the widget: it is counted, but still painted as usual.
        return false;
    }
};

TEST_F(OutputViewTest, AFloodPaintsAtMostOncePerFrame)
{
    view.appendUtf8("before\n");
    // Paints left from showing the view and from the first append are done with before the counter
    // is installed.
    qttest::settle();
    PaintCounter counter(view.viewport());
    QElapsedTimer clock;
    clock.start();
    // Appends as the main queue hands them over, each with the events that came in before it.
    constexpr int kAppends = 300;
    int paintsAtLastAppend = 0;
    for (int chunk = 0; chunk < kAppends; ++chunk) {
        view.appendUtf8("\x1b[32mline\x1b[0m " + QByteArray::number(chunk) + '\n');
        // Read after the append and before the events run, so that any paint counted beyond this
        // number came after the last append.
        paintsAtLastAppend = counter.paints;
        QCoreApplication::processEvents();
        EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum()) << "following keeps up at once";
    }
    const qint64 elapsed = clock.elapsed();
    // A frame each kFrameMilliseconds at most, and the first one at once.
    EXPECT_LE(counter.paints, elapsed / OutputView::kFrameMilliseconds + 2) << kAppends << " appends in " << elapsed << " ms";
    // The last append is painted, in the frame after it at the latest.
    EXPECT_TRUE(qttest::waitUntil([&] { return counter.paints > paintsAtLastAppend; }));
    // The last line is the empty one after the final break, so the newest output is the line
    // before it, without its colour sequences.
    EXPECT_EQ(view.text().shownLine(view.lineCount() - 2), QStringLiteral("line 299"));
}

TEST_F(OutputViewTest, TheScrollBarIsPaintedAgainOnlyWhenItsLookChanges)
{
    // A flood grows the range at every frame while the handle stays at the bottom: the bar is
    // not painted again. Whatever the changes, the screen shows the bar as it is.
    QScrollBar* bar = view.verticalScrollBar();
    // Wider than the view, so that the horizontal bar shows too.
    std::string lines;
    // Up to 199 dots follow the number, which makes the longest lines far wider than the 400
    // pixels of the view.
    for (int i = 0; i < 5000; ++i)
        lines += "line " + std::to_string(i) + std::string(i % 200, '.') + '\n';
    view.appendUtf8(utf8(lines));
    // Longer than a frame, so that the paint put off by the append has been done before counting
    // starts.
    QTest::qWait(OutputView::kFrameMilliseconds + 4);
    qttest::settle();
    PaintCounter counter(bar);
    PaintCounter across(view.horizontalScrollBar());
    ASSERT_TRUE(view.horizontalScrollBar()->isVisible());
    // A frame apart, as a flood's appends are painted.
    for (int chunk = 0; chunk < 20; ++chunk) {
        // Twenty short lines on top of 5000 grow the range by 0.4 percent, less than a pixel on a
        // bar no taller than 200, and they do not change the widest line.
        view.appendUtf8("more\n");
        QTest::qWait(OutputView::kFrameMilliseconds + 4);
    }
    qttest::settle();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(counter.paints, 0) << "the handle did not move";
    EXPECT_EQ(across.paints, 0) << "nor did the horizontal one";

    // What the screen shows of the bar (the offscreen platform's window contents), against the
    // bar painted anew as it is now.
    const auto expectShownAsItIs = [&](const char* what) {
        SCOPED_TRACE(what);
        qttest::settle();
        // The bar's place is mapped to the view's window, because that is what the screen grab is
        // measured from.
        const QPoint at = bar->mapTo(&view, QPoint(0, 0));
        const QImage shown = view.screen()->grabWindow(view.winId(), at.x(), at.y(), bar->width(), bar->height()).toImage();
        const QImage fresh = bar->grab().toImage();
        // Images in different formats do not compare as equal, so both are brought to the same one
        // first, which also leaves alpha out.
        EXPECT_EQ(shown.convertToFormat(QImage::Format_RGB32), fresh.convertToFormat(QImage::Format_RGB32));
    };
    expectShownAsItIs("following");
    const int paintsBefore = counter.paints;
    bar->setValue(bar->maximum() / 2);
    expectShownAsItIs("scrolled to the middle");
    EXPECT_GT(counter.paints, paintsBefore);
    bar->setValue(bar->minimum());
    expectShownAsItIs("at the top");
    // The smallest move there is, where the handle may shift by less than a pixel: whether or not
    // the bar is painted again, the screen has to match.
    bar->setValue(bar->minimum() + 1);
    expectShownAsItIs("one line down");
    // The range about doubles while the value stays, so here the handle does change in size and
    // place without the user having moved it.
    view.appendUtf8(utf8(lines));
    expectShownAsItIs("the range grown under a paused view");
    bar->setValue(bar->maximum());
    expectShownAsItIs("back at the end");
    // A taller view changes both the bar's height and the share of the text on a page; the lambda
    // reads the bar's size at each call, so it compares the new one.
    view.resize(400, 300);
    expectShownAsItIs("a taller page");
}

} // namespace

TEST_F(OutputViewTest, AFrameThatFindsTheOutputsFileCutShortShowsTheLostLinesMarkedInTheNext)
{
    // The view's file, in a cache folder of the test's on a disk, cut short from outside.
    QTemporaryDir cache(QDir::currentPath() + QStringLiteral("/cache-XXXXXX"));
    ASSERT_TRUE(cache.isValid());
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    std::string log;
    for (int line = 0; log.size() < 3u * 1024 * 1024; ++line)
        log += "line " + std::to_string(line) + " of the log\n";
    view.appendUtf8(utf8(log));
    qputenv("XDG_CACHE_HOME", savedCache);
    ASSERT_TRUE(view.text().isInFile());
    // The unnamed file this process holds there, once the writer has put the log in it.
    QString file;
    const QString folder = QDir(cache.path()).canonicalPath() + QStringLiteral("/pimlo-launcher/");
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd).startsWith(folder))
            file = QStringLiteral("/proc/self/fd/") + fd;
    }
    ASSERT_FALSE(file.isEmpty());
    const auto fileSize = [&] {
        struct stat info {};
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? static_cast<qint64>(info.st_size) : -1;
    };
    ASSERT_TRUE(qttest::waitUntil([&] { return fileSize() == static_cast<qint64>(log.size()); }));
    // And once the text's first page is the file's (the writer maps what it wrote once the
    // appends rest; until then those bytes are in memory, and a cut takes nothing of them).
    const auto firstPageFromTheFile = [&] {
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (!maps.open(QIODevice::ReadOnly))
            return false;
        const auto at = reinterpret_cast<quintptr>(view.utf8().data());
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            const QList<QByteArray> range = fields.value(0).split('-');
            bool ok = false;
            if (range.size() == 2 && range[0].toULongLong(&ok, 16) <= at && ok && at < range[1].toULongLong(&ok, 16) && ok)
                return line.contains(QFile::encodeName(folder).chopped(1));
        }
        return false;
    };
    ASSERT_TRUE(qttest::waitUntil(firstPageFromTheFile));
    view.verticalScrollBar()->setValue(0);
    ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 0), 0);

    paint(); // reads the first lines: zeros now, and the launcher lives on
    EXPECT_TRUE(view.text().hasLostBytes());
    EXPECT_TRUE(qttest::waitUntil([&] { return !view.text().isInFile(); })) << "the next frame comes by itself";
    EXPECT_FALSE(view.text().hasLostBytes());
    EXPECT_TRUE(view.utf8().startsWith("\xEF\xBF\xBD")) << "the first line shows as lost";
    EXPECT_EQ(view.lineCount(), static_cast<qint64>(std::count(log.begin(), log.end(), '\n')) + 1);
    view.appendUtf8("after\n");
    EXPECT_TRUE(view.utf8().endsWith("\nafter\n"));
    EXPECT_EQ(view.size(), static_cast<qint64>(log.size() + 6));
}
