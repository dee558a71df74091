// The window's own output commands: Find with its bar, Save Output, Follow Output.

#include "QtTestSupport.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputView;
using platform::qt::QtLauncherWindow;

class OutputCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_shared<qttest::RecordingController>();
        window = std::make_unique<QtLauncherWindow>(controller);
        window->show();
        window->widget()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->widget()));
        output = window->widget()->findChild<OutputView*>(QStringLiteral("outputText"));
        ASSERT_NE(output, nullptr);
        text = std::dynamic_pointer_cast<platform::TextView>(controller->outlets.at("outputText"));
        ASSERT_NE(text, nullptr);
    }

    void TearDown() override
    {
        window.reset();
        qttest::settle();
    }

    QAction* action(const char* name) const { return window->widget()->findChild<QAction*>(QString::fromLatin1(name)); }
    template <typename T>
    T* child(const char* name) const { return window->widget()->findChild<T*>(QString::fromLatin1(name)); }

    std::shared_ptr<qttest::RecordingController> controller;
    std::unique_ptr<QtLauncherWindow> window;
    OutputView* output = nullptr;
    std::shared_ptr<platform::TextView> text;
};

TEST_F(OutputCommandsTest, MenusHoldTheCommandsWithTheirStandardKeys)
{
    const std::vector<std::pair<const char*, QKeySequence::StandardKey>> cases = {
        { "findAction", QKeySequence::Find },
        { "findNextAction", QKeySequence::FindNext },
        { "findPreviousAction", QKeySequence::FindPrevious },
        { "saveOutputAction", QKeySequence::Save },
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        QAction* item = action(name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->shortcuts(), QKeySequence::keyBindings(key));
        EXPECT_FALSE(item->associatedObjects().isEmpty()) << "in a menu";
    }
    EXPECT_TRUE(action("followOutputAction")->isCheckable());
    EXPECT_TRUE(action("followOutputAction")->isChecked());
    EXPECT_TRUE(controller->actions.empty()) << "the controller hears of none of them";
}

TEST_F(OutputCommandsTest, FindBarSelectsMatchesForwardAndBackward)
{
    text->appendString("\nserver up\nlistening on 8000\nrequest /\nlistening again\n");
    const std::string whole = text->string();
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(qttest::waitUntil([&] { return field->isVisible() && field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("listening"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.find("listening")));
    EXPECT_EQ(output->selectedText(), QStringLiteral("listening"));

    QTest::keySequence(window->widget(), QKeySequence::FindNext);
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.rfind("listening")));
    QTest::keySequence(window->widget(), QKeySequence::FindNext);
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.find("listening"))) << "goes round";
    QTest::keySequence(window->widget(), QKeySequence::FindPrevious);
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.rfind("listening")));
    child<QPushButton>("findPreviousButton")->click();
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.find("listening")));

    field->setText(QStringLiteral("absent"));
    child<QPushButton>("findNextButton")->click();
    EXPECT_EQ(output->selectedText(), QStringLiteral("listening")) << "a miss keeps the selection";
    EXPECT_FALSE(child<QWidget>("findStatus")->property("text").toString().isEmpty());

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(child<QWidget>("findBar")->isVisible());
}

TEST_F(OutputCommandsTest, FindBarSaysWhileALargeOutputIsSearchedAndClosingItStopsTheSearch)
{
    std::string large;
    while (static_cast<qint64>(large.size()) < 4 * OutputView::kFindSliceBytes)
        large += "request served in 3 ms, nothing to see here\n";
    text->appendString(large + "the needle\n");
    const std::string whole = text->string();
    output->setSelection(0, 0);
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    QWidget* status = child<QWidget>("findStatus");
    ASSERT_TRUE(field && status);
    ASSERT_TRUE(qttest::waitUntil([&] { return field->hasFocus(); }));
    const auto statusText = [&] { return status->property("text").toString(); };

    QTest::keyClicks(field, QStringLiteral("needle"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(statusText(), QStringLiteral("Searching…"));
    ASSERT_TRUE(qttest::waitUntil([&] { return !output->isFinding(); }));
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.rfind("needle")));
    EXPECT_TRUE(statusText().isEmpty());

    field->setText(QStringLiteral("absent"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(statusText(), QStringLiteral("Searching…"));
    ASSERT_TRUE(qttest::waitUntil([&] { return !output->isFinding(); }));
    EXPECT_EQ(statusText(), QStringLiteral("Not found"));

    // Escape while it searches: the bar goes, and nothing is selected afterwards.
    output->setSelection(0, 0);
    field->setText(QStringLiteral("needle"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(output->isFinding());
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(child<QWidget>("findBar")->isVisible());
    EXPECT_FALSE(output->isFinding());
    qttest::settle();
    EXPECT_FALSE(output->hasSelection());
    EXPECT_TRUE(statusText().isEmpty());
}

TEST_F(OutputCommandsTest, SaveWritesExactlyTheText)
{
    text->appendString("\nline one é€😀\r\n<b>markup</b>\nbidi \u202Eevil\u202C \u2067x\u2069 \u200F\n");
    text->appendString(std::string(3 * 1024 * 1024, 'z'));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("saved.txt"));

    action("saveOutputAction")->trigger();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(qttest::waitUntil([&] { return (dialog = qttest::findTopLevel<QFileDialog>(QStringLiteral("saveOutputDialog"))) != nullptr; }));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    dialog->selectFile(path);
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(qttest::waitUntil([&] { return QFile::exists(path); }));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray content = saved.readAll();
    const std::string expected = text->string();
    EXPECT_EQ(content.size(), static_cast<qsizetype>(expected.size()));
    EXPECT_TRUE(content == QByteArray(expected.data(), static_cast<qsizetype>(expected.size())));
}

TEST_F(OutputCommandsTest, FollowToggleDecidesWhetherOutputScrollsToTheEnd)
{
    window->widget()->resize(700, 450);
    const auto appendLines = [&](int count) {
        for (int line = 0; line < count; ++line) {
            text->appendString("\noutput " + std::to_string(line));
            text->scrollRangeToVisible({ text->length(), 0 });
        }
    };
    appendLines(300);
    QScrollBar* bar = output->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());

    action("followOutputAction")->trigger();
    EXPECT_FALSE(output->followOutput());
    bar->setValue(3);
    appendLines(50);
    EXPECT_EQ(bar->value(), 3);

    action("followOutputAction")->trigger();
    EXPECT_TRUE(output->followOutput());
    appendLines(1);
    EXPECT_EQ(bar->value(), bar->maximum());
    // The view's own switch shows in the menu.
    output->setFollowOutput(false);
    EXPECT_FALSE(action("followOutputAction")->isChecked());
}

} // namespace
