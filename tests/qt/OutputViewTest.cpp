// The output view on its own: text, selection and copy, keys, find, following, what
// assistive technologies read, and texts of a size the launcher meets.

#include "QtTestSupport.h"

#include "platform/qt/OutputView.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputView;

QByteArray utf8(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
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
    const std::string text = "alpha beta\nGamma beta\ndelta €uro\n";
    setText(text);
    const auto at = [&](const char* part, std::size_t from = 0) { return static_cast<qint64>(text.find(part, from)); };
    const std::vector<FindCase> cases = {
        { "forward from the start", 0, QStringLiteral("beta"), false, true, at("beta") },
        { "forward past the first", at("beta") + 1, QStringLiteral("beta"), false, true, at("beta", 7) },
        { "forward wraps", at("delta"), QStringLiteral("beta"), false, true, at("beta") },
        { "backward", at("delta"), QStringLiteral("beta"), true, true, at("beta", 7) },
        { "backward wraps", 2, QStringLiteral("beta"), true, true, at("beta", 7) },
        { "either case of ASCII", 0, QStringLiteral("gamma"), false, true, at("Gamma") },
        { "non-ASCII", 0, QStringLiteral("€uro"), false, true, at("€uro") },
        { "not found", 3, QStringLiteral("omega"), false, false, 3 },
        { "empty", 3, QString(), true, false, 3 },
    };
    for (const FindCase& test : cases) {
        SCOPED_TRACE(test.name);
        view.setSelection(test.caret, test.caret);
        EXPECT_EQ(view.find(test.needle, test.backward), test.found);
        EXPECT_EQ(std::min(view.anchor(), view.position()), test.matchStart);
        if (test.found)
            EXPECT_EQ(view.selectedText(), QString::fromUtf8(utf8(text.substr(static_cast<std::size_t>(test.matchStart), utf8(test.needle.toStdString()).size()))));
        else
            EXPECT_FALSE(view.hasSelection());
    }
    // Again and again moves on to the next match each time.
    view.setSelection(0, 0);
    ASSERT_TRUE(view.find(QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta"));
    ASSERT_TRUE(view.find(QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta", 7));
    ASSERT_TRUE(view.find(QStringLiteral("beta"), false));
    EXPECT_EQ(view.anchor(), at("beta"));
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
    ASSERT_TRUE(view.find(QStringLiteral("line 700\n"), false));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.anchor())));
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
    ASSERT_TRUE(view.find(QStringLiteral("after"), false));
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
    ASSERT_TRUE(view.find(QStringLiteral("line 99999 "), true));
    EXPECT_TRUE(view.viewport()->rect().contains(view.cellRect(view.anchor())));
}

} // namespace
