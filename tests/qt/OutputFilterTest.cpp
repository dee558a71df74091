// The output's filter of lines in the real window on the offscreen platform: View > Filter
// and its keys, the lines shown as the output arrives, what the keyboard, the selection, the
// clipboard and assistive technologies get while it filters, what Save Output and the text
// keep, and where the output shows again once the filter is gone.

#include "QtTestSupport.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputCommands.h"
#include "platform/qt/OutputFilter.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QMap>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputCommands;
using platform::qt::OutputFilter;
using platform::qt::OutputView;
using platform::qt::QtLauncherWindow;

// Fixture that runs a real launcher window over a recording controller. Tests write output through
// the controller's text outlet, drive the filter through its action, field or setters, and then
// read what the window shows. The filter reads the text over turns of the event loop, so a test
// waits for a state before it compares lines. After a change of the filter, ask shownView() again:
// it is null whenever nothing filters.
class OutputFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_shared<qttest::RecordingController>();
        window = std::make_unique<QtLauncherWindow>(controller);
        window->widget()->resize(700, 450);
        window->show();
        window->widget()->activateWindow();
        // Focus and shortcuts go to the active window, so the keyboard checks need this wait. A
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->widget()));
        // Looked up by name as well as type, because the view with the filtered lines is an
        // OutputView too.
        output = window->widget()->findChild<OutputView*>(QStringLiteral("outputText"));
        ASSERT_NE(output, nullptr);
        filter = window->widget()->findChild<OutputFilter*>();
        ASSERT_NE(filter, nullptr);
        commands = window->widget()->findChild<OutputCommands*>();
        ASSERT_NE(commands, nullptr);
        text = std::dynamic_pointer_cast<platform::TextView>(controller->outlets.at("outputText"));
        ASSERT_NE(text, nullptr);
    }

    void TearDown() override
    {
        // The output, filter and commands pointers belong to the window's object tree, so nothing
        // may use them after this reset. The controller and the text are shared pointers and stay
        // until the fixture goes.
        window.reset();
        qttest::settle();
    }

    // Gives null for a name that no action has; the tests that trigger the result at once rely on
    // the name being right.
    QAction* action(const char* name) const { return window->widget()->findChild<QAction*>(QString::fromLatin1(name)); }
    // As the controller appends a chunk: after a line feed, then scrolled to.
    void append(const std::string& chunk)
    {
        // The line feed goes first, so the chunk's last line stays open and a later appendString
        // can continue it. It also means that a line always precedes the chunk's first one.
        text->appendString("\n" + chunk);
        text->scrollRangeToVisible({ text->length(), 0 });
    }
    // Types into the filter field as a user would, after View > Filter.
    void filterFor(const char* needle)
    {
        // The needle must not be empty unless another filter is on, since the wait below needs a
        // shown view. An ASSERT here leaves this helper alone, not the calling test.
        action("filterAction")->trigger();
        ASSERT_EQ(QApplication::focusWidget(), filter->field());
        QTest::keyClicks(filter->field(), QString::fromUtf8(needle));
        ASSERT_TRUE(qttest::waitUntil([&] { return filter->shownView() && !filter->isReading(); }));
    }
    // Every line the view shows.
    static QStringList linesOf(const OutputView* view)
    {
        // Copies the lines one by one, so keep it to small outputs.
        QStringList lines;
        for (qint64 line = 0; line < view->text().lineCount(); ++line)
            lines << view->text().shownLine(line);
        return lines;
    }
    static QString accessibleText(OutputView* view)
    {
        // A missing interface gives a null string, so the comparison fails instead of the test
        // crashing.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
        return accessible && accessible->textInterface() ? accessible->textInterface()->text(0, accessible->textInterface()->characterCount()) : QString();
    }

    std::shared_ptr<qttest::RecordingController> controller;
    std::unique_ptr<QtLauncherWindow> window;
    OutputView* output = nullptr;
    OutputFilter* filter = nullptr;
    OutputCommands* commands = nullptr;
    std::shared_ptr<platform::TextView> text;
};

TEST_F(OutputFilterTest, ViewMenuHoldsTheFilterAndTheLevelsWithKeysNoOtherActionHas)
{
    QAction* filterAction = action("filterAction");
    QAction* levels = action("levelsOnlyAction");
    ASSERT_NE(filterAction, nullptr);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(filterAction->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+F")));
    EXPECT_EQ(levels->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+E")));
    EXPECT_TRUE(levels->isCheckable());
    EXPECT_FALSE(filterAction->associatedObjects().isEmpty()) << "in a menu";
    // Every key of every action of the window, the view's standard ones included.
    QMap<QKeySequence, QString> owners;
    // Keys are collected as they are met: if two actions held Ctrl+Shift+F, the second would find
    // it in the map and the message would name both.
    for (QAction* each : window->widget()->findChildren<QAction*>()) {
        for (const QKeySequence& key : each->shortcuts()) {
            SCOPED_TRACE(key.toString().toStdString());
            EXPECT_FALSE(owners.contains(key)) << each->objectName().toStdString() << " and " << owners.value(key).toStdString();
            owners.insert(key, each->objectName());
        }
    }
    const std::vector<QKeySequence::StandardKey> viewKeys = { QKeySequence::Copy, QKeySequence::SelectAll };
    // A standard key can have several bindings on a platform. Just the two filter actions are
    // barred from them, as another action may rightly own Copy; a key without an owner equals
    // neither name and passes.
    for (const QKeySequence::StandardKey standard : viewKeys)
        for (const QKeySequence& key : QKeySequence::keyBindings(standard))
            EXPECT_FALSE(owners.value(key) == QStringLiteral("filterAction") || owners.value(key) == QStringLiteral("levelsOnlyAction")) << key.toString().toStdString();
    EXPECT_TRUE(controller->actions.empty()) << "the controller hears of neither";
}

TEST_F(OutputFilterTest, ShowsOnlyTheLinesThatHoldTheTextAndThoseThatArriveWhileItFilters)
{
    append("server started\nGET /a 200\nGET /b 404");
    append("error: disk full");
    filterFor("GET");
    OutputView* shown = filter->shownView();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    // rect() starts at 0,0, so this holds only if the shown view sits at its parent's origin with
    // the output view's full size.
    EXPECT_EQ(shown->geometry(), output->rect()) << "it covers the output view";
    EXPECT_EQ(linesOf(shown), (QStringList { "GET /a 200", "GET /b 404" }));

    // Case is ignored at first, so "get /c 200" joins the two lines shown; with the open "GET /d "
    // below that makes four.
    append("get /c 200\nnot this one");
    append("GET /d ");
    ASSERT_TRUE(qttest::waitUntil([&] { return linesOf(shown).size() == 4; }));
    // The rest of a line shown comes after it, as a split chunk would bring it.
    text->appendString("500");
    ASSERT_TRUE(qttest::waitUntil([&] { return linesOf(shown).value(3) == QStringLiteral("GET /d 500"); }));
    EXPECT_EQ(linesOf(shown), (QStringList { "GET /a 200", "GET /b 404", "get /c 200", "GET /d 500" }));

    // Matching case drops "get /c 200", which takes the four lines to three.
    filter->setMatchesCase(true);
    ASSERT_TRUE(qttest::waitUntil([&] { return filter->shownView() && linesOf(filter->shownView()).size() == 3; }));
    EXPECT_EQ(linesOf(filter->shownView()), (QStringList { "GET /a 200", "GET /b 404", "GET /d 500" }));
}

TEST_F(OutputFilterTest, SelectionCopyAndAssistiveTechnologiesGetTheLinesShownWhileTheTextStaysWhole)
{
    append("alpha error one\nbeta\ngamma error two");
    // Taken before the filter starts, to compare with the text while it filters, in the saved file
    // and after the bar closes.
    const std::string whole = text->string();
    filterFor("error");
    OutputView* shown = filter->shownView();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(accessibleText(shown), QStringLiteral("alpha error one\ngamma error two"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(shown)->text(QAccessible::Name), QStringLiteral("Filtered server output"));
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(shown)->state().invisible);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(output)->state().invisible) << "covered, it is not what a screen reader reads";

    // The output view's keyboard is the filtered view's.
    output->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(QApplication::focusWidget(), shown);
    // Emptied first, so that text left from before can't pass for this copy.
    QApplication::clipboard()->clear();
    QTest::keySequence(shown, QKeySequence::SelectAll);
    QTest::keySequence(shown, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("alpha error one\ngamma error two"));
    EXPECT_EQ(shown->selectedText(), QStringLiteral("alpha error one\ngamma error two"));

    // Find, Follow and the keys act on what shows; Save Output writes the whole text.
    EXPECT_EQ(commands->view(), shown);
    EXPECT_EQ(text->string(), whole);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("saved.txt"));
    // An empty result stands for success.
    ASSERT_EQ(commands->saveTo(path), QString());
    QFile saved(path);
    // Opened without the Text flag, so the bytes are compared with no translation of line ends.
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), whole);

    filter->closeBar();
    EXPECT_EQ(filter->shownView(), nullptr);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(output)->state().invisible);
    EXPECT_EQ(commands->view(), output);
    EXPECT_EQ(QApplication::focusWidget(), output) << "the keyboard is back on the output";
    EXPECT_EQ(text->string(), whole);
}

TEST_F(OutputFilterTest, ClearingTheFilterShowsTheWholeTextAtTheLineThatWasInView)
{
    std::string chunk;
    for (int line = 0; line < 600; ++line)
        chunk += (line > 0 ? "\n" : "") + std::string(line % 3 == 0 ? "error " : "fine ") + std::to_string(line);
    append(chunk);
    filterFor("error");
    OutputView* shown = filter->shownView();
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->lineCount(), 200);
    // What shows beside the lines (times, run dividers) reads them through their lines in the
    // whole text.
    const OutputView::LineSource& source = shown->lineSource();
    // Compares addresses: the source must point to the output's own text, not to a copy.
    ASSERT_EQ(source.text, &output->text());
    for (const qint64 line : { qint64(0), qint64(1), qint64(199) }) {
        SCOPED_TRACE(line);
        EXPECT_EQ(output->text().shownLine(source.sourceLine(line)), shown->text().shownLine(line));
        EXPECT_EQ(source.shownLineFrom(source.sourceLine(line)), line);
        EXPECT_EQ(source.shownLineFrom(source.sourceLine(line) - 1), line) << "a line not shown just before";
    }
    EXPECT_EQ(source.sourceLine(200), -1);
    // Past the last source line the answer is the count of shown lines, one beyond the last index
    // 199.
    EXPECT_EQ(source.shownLineFrom(output->lineCount()), 200);
    // The user reads the filtered lines some way up: "error 300" at the top.
    shown->verticalScrollBar()->setValue(100);
    ASSERT_EQ(shown->text().shownLine(100), QStringLiteral("error 300"));

    // Selecting all first empties the field in one edit, without passing through "erro" and
    // shorter texts. The view must be gone at once, so no wait follows.
    QTest::keyClick(filter->field(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(filter->field(), Qt::Key_Backspace);
    ASSERT_EQ(filter->shownView(), nullptr);
    const qint64 top = output->verticalScrollBar()->value();
    EXPECT_EQ(output->text().shownLine(top), QStringLiteral("error 300"));
    EXPECT_TRUE(output->isFollowPaused()) << "the user still reads older lines";
}

TEST_F(OutputFilterTest, AFilterOverALargeOutputFillsTheViewOverManyTurnsAndClearOutputBeginsItAgain)
{
    // 64 MB: a line with the text every 64 KiB, between lines that begin a match at every byte.
    std::string chunk;
    // 65516 bytes of filler and 10 to 13 for the needle line with its line feeds keep a block just
    // under 64 KiB. The filler stands on its own line and never holds "needle", so exactly 1024
    // lines match.
    const std::string filler(64 * 1024 - 20, 'n');
    for (int block = 0; block < 1024; ++block)
        chunk += "\nneedle " + std::to_string(block) + "\n" + filler;
    text->appendString(chunk);
    action("filterAction")->trigger();
    // Set in one go, not typed: a first "n" alone would match the filler lines. No event loop runs
    // before the checks below, so they see the state after the first turn.
    filter->setFilterText(QStringLiteral("needle"));
    ASSERT_NE(filter->shownView(), nullptr);
    EXPECT_TRUE(filter->isReading()) << "the first turn reads a part of the text only";
    const qint64 afterFirstTurn = filter->shownView()->lineCount();
    EXPECT_LT(afterFirstTurn, 1024);
    ASSERT_TRUE(qttest::waitUntil([&] { return !filter->isReading(); }));
    EXPECT_EQ(filter->shownView()->lineCount(), 1024);
    EXPECT_EQ(filter->shownView()->text().shownLine(1023), QStringLiteral("needle 1023"));

    // Clear Output empties the text: the filter begins again on what comes next.
    output->clear();
    append("needle again");
    // The filter text is still set, so a shown view remains; waiting for one line makes sure the
    // 1024 old ones are gone.
    ASSERT_TRUE(qttest::waitUntil([&] { return !filter->isReading() && filter->shownView()->lineCount() == 1; }));
    EXPECT_EQ(linesOf(filter->shownView()), (QStringList { "needle again" }));
}

TEST_F(OutputFilterTest, ErrorsAndWarningsOnlyNarrowsTheViewWithTheFilterTextOrWithout)
{
    // "red net" has no level word and counts through its red colour code, which the shown line
    // leaves out.
    append("INFO listening\nERROR disk full\nwarning: slow net\n\x1b[31mred net\x1b[0m\nINFO net up");
    QAction* levels = action("levelsOnlyAction");
    QTest::keySequence(window->widget(), levels->shortcut());
    ASSERT_TRUE(levels->isChecked());
    ASSERT_TRUE(qttest::waitUntil([&] { return filter->shownView() && !filter->isReading(); }));
    EXPECT_EQ(linesOf(filter->shownView()), (QStringList { "ERROR disk full", "warning: slow net", "red net" }));
    append("WARN late");
    ASSERT_TRUE(qttest::waitUntil([&] { return linesOf(filter->shownView()).size() == 4; }));
    EXPECT_EQ(linesOf(filter->shownView()).value(3), QStringLiteral("WARN late"));

    // Both filters now apply: "ERROR disk full" and "WARN late" lack "net", and "INFO net up" has
    // no level that counts.
    filterFor("net");
    EXPECT_EQ(linesOf(filter->shownView()), (QStringList { "warning: slow net", "red net" }));
    // With the levels off the text filters alone, so "INFO net up" comes in while "INFO listening"
    // stays out.
    levels->trigger();
    ASSERT_TRUE(qttest::waitUntil([&] { return filter->shownView() && !filter->isReading(); }));
    EXPECT_EQ(linesOf(filter->shownView()), (QStringList { "warning: slow net", "red net", "INFO net up" }));
    filter->closeBar();
    EXPECT_EQ(filter->shownView(), nullptr) << "neither filters now";
}

TEST_F(OutputFilterTest, EscapeClosesTheBarAndTheOutputShowsAgain)
{
    append("one\ntwo");
    filterFor("two");
    ASSERT_NE(filter->shownView(), nullptr);
    // Sent to the field, which has had the focus since filterFor().
    QTest::keyClick(filter->field(), Qt::Key_Escape);
    EXPECT_FALSE(filter->bar()->isVisible());
    EXPECT_EQ(filter->shownView(), nullptr);
    EXPECT_TRUE(filter->filterText().isEmpty());
    EXPECT_EQ(QApplication::focusWidget(), output);
}

TEST_F(OutputFilterTest, TheFindAndFilterBarsControlsStandBetweenTheOutputsPagesAndTheStatusBarsInTheKeyboardsOrder)
{
    // NB: a control made after the window goes to the order's end, behind the status bar's.
    QStringList order;
    // The focus chain is a ring, so the walk ends when it is back at the window. It holds hidden
    // widgets too, which is why the bars' controls are found without opening the bars.
    for (QWidget* widget = window->widget()->nextInFocusChain(); widget != window->widget(); widget = widget->nextInFocusChain()) {
        if (widget->focusPolicy() & Qt::TabFocus)
            order << widget->objectName();
    }
    const std::string shown = order.join(u' ').toStdString();
    const QStringList bars = { QStringLiteral("findField"), QStringLiteral("findPreviousButton"), QStringLiteral("findNextButton"),
        QStringLiteral("findCloseButton"), QStringLiteral("findMatchCaseButton"), QStringLiteral("filterField"),
        QStringLiteral("filterMatchCaseButton"), QStringLiteral("filterCloseButton") };
    const auto at = order.indexOf(bars.first());
    ASSERT_GE(at, 0) << shown;
    // The eight controls must follow each other with nothing between them that takes Tab.
    EXPECT_EQ(order.mid(at, bars.size()), bars) << shown;
    // Checked first because a missing name gives -1, which would pass the comparison below.
    EXPECT_GT(order.indexOf(QStringLiteral("errorsText")), -1) << shown;
    EXPECT_LT(order.indexOf(QStringLiteral("errorsText")), at) << "the output's pages come first: " << shown;
    // With the bars at 5 their last control is at 12, so the button must be at 13 or later; a
    // missing one gives -1 and fails.
    EXPECT_GT(order.indexOf(QStringLiteral("useFreePortButton")), at + bars.size() - 1) << "the status bar's come last: " << shown;
}

} // namespace
