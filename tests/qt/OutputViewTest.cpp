// The output view on its own: text, selection and copy, keys, find, following, what
// assistive technologies read, and texts of a size the launcher meets. Its text alone, with no
// application object, is tested in OutputTextTest.cpp.

#include "BidiCases.h"
#include "QtTestSupport.h"
#include "WidthCases.h"

#include "platform/qt/OutputView.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <optional>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputView;
using FindOutcome = OutputView::FindOutcome;

QByteArray utf8(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Runs a search to its end, through the event loop when the view searches in slices.
bool findAndWait(OutputView& view, const QString& text, bool backward)
{
    std::optional<bool> finished;
    const QMetaObject::Connection connection = QObject::connect(&view, &OutputView::findFinished, [&](bool found) { finished = found; });
    const FindOutcome outcome = view.find(text, backward);
    if (outcome == FindOutcome::Searching) {
        EXPECT_TRUE(qttest::waitUntil([&] { return finished.has_value(); })) << "the search ends";
    }
    QObject::disconnect(connection);
    return outcome == FindOutcome::Searching ? finished.value_or(false) : outcome == FindOutcome::Found;
}

// Lines of one letter, 4 KiB each, of about the size given, then the tail: a long needle of
// that letter matches far into every position before it fails.
std::string runsOf(char letter, qint64 size, const std::string& tail)
{
    std::string text;
    text.reserve(static_cast<std::size_t>(size) + tail.size() + 4096);
    while (static_cast<qint64>(text.size()) < size)
        text += std::string(4095, letter) + '\n';
    return text + tail;
}

class OutputViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(400, 200);
        view.show();
        view.activateWindow();
        view.setFocus();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    void setText(const std::string& text) { view.setUtf8(utf8(text)); }
    // The viewport point in the middle of the cell of a byte offset.
    QPoint pointAt(qint64 offset) const
    {
        const QRect cell = view.cellRect(offset);
        return QPoint(cell.left() + 1, cell.center().y());
    }
    // Paints the view into an image, as the screen would.
    void paint() { (void)view.grab(); }

    OutputView view;
};

TEST_F(OutputViewTest, KeepsTheTextExactlyAndShowsMarkupAsText)
{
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
    EXPECT_TRUE(view.focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(view.hasFocus());
}

TEST_F(OutputViewTest, MouseSelectsAndCopyPutsTheSelectionOnTheClipboard)
{
    const std::string text = "first line\nsecond wörd here\nthird\n";
    setText(text);
    const qint64 second = static_cast<qint64>(text.find("second"));
    const qint64 here = static_cast<qint64>(text.find("here"));

    // Click and drag.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, pointAt(second));
    QTest::mouseMove(view.viewport(), pointAt(here));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, pointAt(here));
    EXPECT_EQ(view.selectedText(), QStringLiteral("second wörd "));
    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("second wörd "));

    // Shift-click extends from the anchor.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, pointAt(static_cast<qint64>(text.find("third"))));
    EXPECT_EQ(view.selectedText(), QStringLiteral("second wörd here\n"));

    // Double-click selects a word, non-ASCII letters included.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, pointAt(static_cast<qint64>(text.find("rd here"))));
    EXPECT_EQ(view.selectedText(), QStringLiteral("wörd"));

    // The context menu offers the same.
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu(nullptr));
    QAction* copy = menu->findChild<QAction*>(QStringLiteral("outputCopyAction"));
    QAction* all = menu->findChild<QAction*>(QStringLiteral("outputSelectAllAction"));
    ASSERT_TRUE(copy && all);
    EXPECT_TRUE(copy->isEnabled());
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
    view.setFollowOutput(false);
    view.setSelection(0, 0);
    view.verticalScrollBar()->setValue(0);
    QTest::keyClick(&view, Qt::Key_PageDown);
    EXPECT_GT(view.verticalScrollBar()->value(), 0);
    EXPECT_GT(view.position(), 0);
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.position())));
    QTest::keySequence(&view, QKeySequence(Qt::CTRL | Qt::Key_End));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
}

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
    const auto at = [&](const char* part, std::size_t from = 0) { return static_cast<qint64>(text.find(part, from)); };
    const qint64 size = static_cast<qint64>(text.size());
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
        EXPECT_EQ(std::min(view.anchor(), view.position()), test.found ? test.matchStart : test.caret);
        if (test.found)
            EXPECT_EQ(view.selectedText(), QString::fromUtf8(utf8(text.substr(static_cast<std::size_t>(test.matchStart), utf8(test.needle.toStdString()).size()))));
        else
            EXPECT_FALSE(view.hasSelection());
    }
    // Again and again moves on to the next match each time.
    view.setSelection(0, 0);
    ASSERT_TRUE(findAndWait(view, QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta"));
    ASSERT_TRUE(findAndWait(view, QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta", 7));
    ASSERT_TRUE(findAndWait(view, QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta"));
}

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
    const qint64 size = 6 * OutputView::kFindSliceBytes;
    const std::string matchAtEnd = runsOf('a', size, std::string(1000, 'a') + "b\n");
    const qint64 endMatch = static_cast<qint64>(matchAtEnd.size()) - 1002;
    std::string acrossEdge = runsOf('a', size, "");
    const qint64 edge = 2 * OutputView::kFindSliceBytes;
    acrossEdge.replace(static_cast<std::size_t>(edge - 500), 1001, std::string(1000, 'A') + "B");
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
    ASSERT_TRUE(findAndWait(view, QStringLiteral("line 700\n"), false));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.anchor())));
}

TEST_F(OutputViewTest, ALargeViewIsSearchedInSlicesBetweenEvents)
{
    const std::string text = runsOf('x', 5 * OutputView::kFindSliceBytes, "the match\n");
    setText(text);
    view.setSelection(3, 3);
    std::vector<std::string> order;
    QObject::connect(&view, &OutputView::findFinished, [&](bool found) { order.push_back(found ? "found" : "not found"); });
    ASSERT_EQ(view.find(QStringLiteral("THE MATCH"), false), FindOutcome::Searching);
    EXPECT_TRUE(view.isFinding());
    // Work posted after the search began runs before the search ends: the loop is not held.
    QTimer::singleShot(0, [&] { order.push_back("event"); });
    EXPECT_EQ(view.anchor(), 3) << "nothing is selected before the search ends";
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isFinding(); }));
    EXPECT_EQ(order, (std::vector<std::string> { "event", "found" }));
    EXPECT_EQ(view.anchor(), static_cast<qint64>(text.size()) - 10);
    EXPECT_EQ(view.selectedText(), QStringLiteral("the match"));

    order.clear();
    ASSERT_EQ(view.find(QStringLiteral("absent"), true), FindOutcome::Searching);
    ASSERT_TRUE(qttest::waitUntil([&] { return !view.isFinding(); }));
    EXPECT_EQ(order, (std::vector<std::string> { "not found" }));
    EXPECT_EQ(view.selectedText(), QStringLiteral("the match")) << "a miss keeps the selection";
}

struct InterruptCase {
    const char* name;
    QString needle;
    std::function<void(OutputView&)> meanwhile;
    // The outcome of the search begun first; nothing when it is abandoned.
    std::optional<bool> found;
    QString selected;
};

TEST_F(OutputViewTest, WhatHappensDuringASearchNeverCorruptsIt)
{
    const std::string text = runsOf('x', 4 * OutputView::kFindSliceBytes, "needle at the end\n");
    // Enough to move the buffer, with a needle of its own.
    const std::string more = runsOf('y', 3 * OutputView::kFindSliceBytes, "needle in new output\n");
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
        const auto onFinished = QObject::connect(&view, &OutputView::findFinished, [&](bool found) { finished.push_back(found); });
        const auto onAbandoned = QObject::connect(&view, &OutputView::findAbandoned, [&] { ++abandoned; });
        ASSERT_EQ(view.find(test.needle, false), FindOutcome::Searching);
        test.meanwhile(view);
        qttest::waitUntil([&] { return !view.isFinding(); });
        qttest::settle();
        QObject::disconnect(onFinished);
        QObject::disconnect(onAbandoned);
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
    doomed->setUtf8(utf8(text));
    const QPointer<OutputView> guard(doomed);
    ASSERT_EQ(doomed->find(QStringLiteral("needle"), false), FindOutcome::Searching);
    delete doomed;
    qttest::settle();
    EXPECT_TRUE(guard.isNull());
}

TEST_F(OutputViewTest, FollowingKeepsTheEndInViewAndNotFollowingStays)
{
    QScrollBar* bar = view.verticalScrollBar();
    ASSERT_TRUE(view.followOutput());
    for (int line = 0; line < 200; ++line)
        view.appendUtf8(QByteArray("output ") + QByteArray::number(line) + '\n');
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    view.setFollowOutput(false);
    bar->setValue(5);
    for (int line = 0; line < 50; ++line)
        view.appendUtf8("more\n");
    EXPECT_EQ(bar->value(), 5);
    view.setFollowOutput(true);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(OutputViewTest, AssistiveTechnologiesReadTheText)
{
    const std::string text = "first line\nzweite Zeile: größer\nend 😀";
    setText(text);
    view.setAccessibleName(QStringLiteral("Server output"));
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_TRUE(accessible->state().multiLine);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Server output"));
    QAccessibleTextInterface* textInterface = accessible->textInterface();
    ASSERT_NE(textInterface, nullptr);
    const QString whole = QString::fromStdString(text);
    EXPECT_EQ(textInterface->characterCount(), whole.size());
    EXPECT_EQ(textInterface->text(0, textInterface->characterCount()), whole);
    const int second = static_cast<int>(whole.indexOf(QStringLiteral("zweite")));
    EXPECT_EQ(textInterface->text(second, second + 6), QStringLiteral("zweite"));

    int start = -1;
    int end = -1;
    EXPECT_EQ(textInterface->textAtOffset(second + 2, QAccessible::LineBoundary, &start, &end), QStringLiteral("zweite Zeile: größer\n"));
    EXPECT_EQ(textInterface->textAtOffset(second + 2, QAccessible::WordBoundary, &start, &end), QStringLiteral("zweite"));
    EXPECT_EQ(textInterface->textAtOffset(static_cast<int>(whole.indexOf(QStringLiteral("😀"))), QAccessible::CharBoundary, &start, &end), QStringLiteral("😀"));

    // A selection made through the interface is the view's, and back.
    const int bigger = static_cast<int>(whole.indexOf(QStringLiteral("größer")));
    textInterface->setSelection(0, bigger, bigger + 6);
    EXPECT_EQ(view.selectedText(), QStringLiteral("größer"));
    view.setSelection(0, 5);
    ASSERT_EQ(textInterface->selectionCount(), 1);
    textInterface->selection(0, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 5);
}

TEST_F(OutputViewTest, BorrowedBytesShowInPlaceAndAreNeverWritten)
{
    const std::string owner = "borrowed line one\nborrowed \u202Eline\u202C two\n";
    const std::string before = owner;
    const QByteArrayView bytes(owner.data(), static_cast<qsizetype>(owner.size()));
    view.setUtf8Borrowed(bytes);
    EXPECT_EQ(view.utf8().data(), owner.data()) << "no copy";
    EXPECT_EQ(view.lineCount(), 3);
    EXPECT_EQ(view.text().shownLine(0), QStringLiteral("borrowed line one"));
    ASSERT_TRUE(findAndWait(view, QStringLiteral("TWO"), false));
    EXPECT_EQ(view.anchor(), static_cast<qint64>(owner.find("two")));

    // Adding text moves it into the view's own buffer first.
    view.appendUtf8("more\n");
    EXPECT_NE(view.utf8().data(), owner.data());
    EXPECT_EQ(view.toUtf8(), utf8(owner + "more\n"));
    EXPECT_EQ(owner, before);

    // Replacing or clearing a borrowed text leaves its owner alone.
    view.setUtf8Borrowed(bytes);
    view.clear();
    EXPECT_EQ(view.size(), 0);
    view.setUtf8Borrowed(bytes);
    view.setUtf8("own\n");
    EXPECT_EQ(view.toUtf8(), QByteArray("own\n"));
    EXPECT_EQ(owner, before);
}

TEST_F(OutputViewTest, TheWidestLineIsAsWideAsItsCharacters)
{
    // The horizontal range is that of a line of as many ASCII letters.
    const std::vector<WidthCase> cases = widthCases();
    OutputView reference;
    reference.resize(view.QWidget::size());
    reference.show();
    for (const WidthCase& test : cases) {
        SCOPED_TRACE(test.name);
        reference.setUtf8(QByteArray(test.cells, 'x'));
        setText(test.text);
        EXPECT_EQ(view.horizontalScrollBar()->maximum(), reference.horizontalScrollBar()->maximum());
        // Added in pieces that split characters, as a pipe may.
        view.clear();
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
        const std::string text = test.line + "\r\nnext\n";
        setText(text);
        paint();
        const QString shown = view.text().shownLine(0);
        EXPECT_EQ(shown, test.shown);
        EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), isBidiControl)) << "nothing left to reorder what shows";
        EXPECT_EQ(view.text().shownLine(1), QStringLiteral("next"));

        // What is kept is the text as written; what is copied and read out, as shown.
        EXPECT_EQ(view.toUtf8(), utf8(text));
        view.selectAll();
        QApplication::clipboard()->clear();
        view.copy();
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
    const std::vector<std::pair<std::string, QString>> cases = {
        { "id: \u202Eevil\u202C ok\n", "id: " + rtl + "evil" + pop + " ok\n" },
        { "\u202Etxt.exe\n", rtl + "txt.exe\n" },
    };
    for (const auto& [text, markers] : cases) {
        SCOPED_TRACE(text);
        OutputView withControls;
        OutputView withMarkers;
        for (OutputView* other : { &withControls, &withMarkers }) {
            other->setFocusPolicy(Qt::NoFocus);
            other->resize(400, 120);
            other->show();
        }
        withControls.setUtf8(utf8(text));
        withMarkers.setUtf8(markers.toUtf8());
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
    EXPECT_EQ(view.size(), longLine.size() + 7);
    ASSERT_TRUE(findAndWait(view, QStringLiteral("after"), false));
    EXPECT_EQ(view.anchor(), longLine.size() + 1);

    // 100k lines, appended in chunks as the server writes them.
    view.clear();
    QByteArray chunk;
    qint64 expected = 0;
    for (int line = 0; line < 100000; ++line) {
        chunk += "line " + QByteArray::number(line) + " of the server's output\n";
        if (chunk.size() > 64 * 1024 || line == 99999) {
            view.appendUtf8(chunk);
            expected += chunk.size();
            chunk.clear();
        }
    }
    paint();
    EXPECT_EQ(view.size(), expected);
    EXPECT_EQ(view.lineCount(), 100001);
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    ASSERT_TRUE(findAndWait(view, QStringLiteral("line 99999 "), true));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.anchor())));
}

} // namespace
