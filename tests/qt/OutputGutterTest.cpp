// What the output view shows beside its text without it being any part of it, in the real
// window on the offscreen platform: View > Show Timestamps (each line's arrival time in a gutter,
// the setting kept) and the dividers where a server run begins, also in the filter's view.

#include "QtTestSupport.h"

#include "platform/LauncherSettings.h"
#include "platform/UserDefaults.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputFilter.h"
#include "platform/qt/OutputGutter.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputFilter;
using platform::qt::OutputGutter;
using platform::qt::OutputText;
using platform::qt::OutputView;
using platform::qt::QtLauncherWindow;

class OutputGutterTest : public ::testing::Test {
protected:
    void SetUp() override { makeWindow(); }

    void TearDown() override
    {
        window.reset();
        qttest::settle();
    }

    void makeWindow()
    {
        window.reset();
        qttest::settle();
        controller = std::make_shared<qttest::RecordingController>();
        window = std::make_unique<QtLauncherWindow>(controller);
        window->widget()->resize(700, 450);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->widget()));
        output = window->widget()->findChild<OutputView*>(QStringLiteral("outputText"));
        ASSERT_NE(output, nullptr);
        text = std::dynamic_pointer_cast<platform::TextView>(controller->outlets.at("outputText"));
        ASSERT_NE(text, nullptr);
    }

    QAction* action(const char* name) const { return window->widget()->findChild<QAction*>(QString::fromLatin1(name)); }
    // As the controller appends a chunk: after a line feed, then scrolled to.
    void append(const std::string& chunk)
    {
        text->appendString("\n" + chunk);
        text->scrollRangeToVisible({ text->length(), 0 });
    }
    // Waits for the clock's next millisecond, so that what comes next arrives in one of its own.
    static void nextMillisecond()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(qttest::waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > now; }));
    }
    static QString accessibleText(OutputView* view)
    {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
        return accessible && accessible->textInterface() ? accessible->textInterface()->text(0, accessible->textInterface()->characterCount()) : QString();
    }
    // Whether the gutter paints anything but its background in the row of a line on screen.
    static bool gutterPaintsIn(OutputGutter* gutter, const OutputView::LineOnScreen& line, int lineHeight)
    {
        const QImage image = gutter->grab().toImage();
        const QRgb background = image.pixel(0, 0);
        for (int y = static_cast<int>(line.y); y < line.y + lineHeight && y < image.height(); ++y) {
            // The separator at the right edge aside.
            for (int x = 0; x < image.width() - 2; ++x) {
                if (image.pixel(x, y) != background)
                    return true;
            }
        }
        return false;
    }

    std::shared_ptr<qttest::RecordingController> controller;
    std::unique_ptr<QtLauncherWindow> window;
    OutputView* output = nullptr;
    std::shared_ptr<platform::TextView> text;
};

TEST_F(OutputGutterTest, ShowTimestampsPutsEachLinesArrivalBesideItAndNothingOfTheTextChanges)
{
    QAction* show = action("showTimestampsAction");
    ASSERT_NE(show, nullptr);
    EXPECT_TRUE(window->widget()->findChild<QMenu*>(QStringLiteral("viewMenu"))->actions().contains(show));
    EXPECT_EQ(qttest::shownText(show->text()), QStringLiteral("Show Timestamps"));
    EXPECT_TRUE(show->isCheckable());
    EXPECT_FALSE(show->isChecked()) << "off by default";
    EXPECT_FALSE(output->showTimestamps());

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    append("listening on 8000\nready\n");
    nextMillisecond();
    append("GET / 200\n");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QByteArray bytes = output->toUtf8();
    const QString read = accessibleText(output);
    const int textLeft = output->viewport()->x();
    const QRect firstCell = output->cellRect(1);

    show->trigger();
    qttest::settle();
    ASSERT_TRUE(output->showTimestamps());
    auto* gutter = output->findChild<OutputGutter*>(QStringLiteral("timestampGutter"));
    ASSERT_TRUE(gutter && gutter->isVisible());
    // Beside the text: the viewport moves over by the gutter, the text's own geometry stays.
    EXPECT_EQ(output->viewport()->x(), textLeft + gutter->width());
    EXPECT_EQ(gutter->geometry().right() + 1, output->viewport()->x());
    EXPECT_EQ(output->cellRect(1), firstCell);
    // None of it in the text, what assistive technologies read, or what is copied.
    EXPECT_EQ(output->toUtf8(), bytes);
    EXPECT_EQ(text->string(), bytes.toStdString());
    EXPECT_EQ(accessibleText(output), read);
    output->selectAll();
    EXPECT_EQ(output->selectedText(), read);

    // Lines of one chunk share its time; the next chunk's is later; empty lines show none.
    const OutputText& shown = output->text();
    ASSERT_EQ(shown.lineCount(), 6); // "", listening, ready, "", GET, ""
    EXPECT_EQ(shown.arrivalOfLine(1), shown.arrivalOfLine(2));
    EXPECT_GE(shown.arrivalOfLine(1), before);
    EXPECT_GT(shown.arrivalOfLine(4), shown.arrivalOfLine(1));
    EXPECT_LE(shown.arrivalOfLine(4), after);
    for (const qint64 empty : { 0, 3, 5 })
        EXPECT_EQ(shown.arrivalOfLine(empty), -1) << "line " << empty;
    EXPECT_EQ(platform::qt::arrivalTimeText(shown.arrivalOfLine(4)),
              QDateTime::fromMSecsSinceEpoch(shown.arrivalOfLine(4)).toString(QStringLiteral("HH:mm:ss.zzz")));
    // What the gutter paints: a time in the rows of lines with text, nothing in the others.
    const std::vector<OutputView::LineOnScreen> lines = output->linesOnScreen();
    ASSERT_GE(lines.size(), 6u);
    const int lineHeight = QFontMetrics(output->font()).lineSpacing();
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(gutterPaintsIn(gutter, lines[i], lineHeight), shown.arrivalOfLine(lines[i].line) >= 0) << "line " << lines[i].line;

    // Off again: the gutter goes and the text is where it was.
    show->trigger();
    qttest::settle();
    EXPECT_FALSE(output->showTimestamps());
    EXPECT_FALSE(gutter->isVisible());
    EXPECT_EQ(output->viewport()->x(), textLeft);
}

TEST_F(OutputGutterTest, ShowTimestampsIsKeptForTheNextStartAndHoldsForTheErrorsPaneToo)
{
    const QString settingsFile = QString::fromStdString(platform::UserDefaults::standardUserDefaultsFile());
    const auto saved = [&] { return QSettings(settingsFile, QSettings::IniFormat).value(QString::fromLatin1(platform::launcherSettings::showTimestamps.key.data())); };
    ASSERT_FALSE(action("showTimestampsAction")->isChecked()) << "off as the test begins";
    for (const bool on : { true, false }) {
        SCOPED_TRACE(on ? "on" : "off");
        action("showTimestampsAction")->trigger();
        EXPECT_EQ(output->showTimestamps(), on);
        EXPECT_EQ(saved().toInt(), on ? 1 : 0);
        makeWindow();
        EXPECT_EQ(action("showTimestampsAction")->isChecked(), on);
        EXPECT_EQ(output->showTimestamps(), on);
    }

    // One setting for both views: the errors pane shows them while in front, the output after.
    auto pane = std::dynamic_pointer_cast<platform::TextPane>(controller->outlets.at("errorsText"));
    auto* errors = window->widget()->findChild<OutputView*>(QStringLiteral("errorsText"));
    ASSERT_TRUE(pane && errors);
    pane->appendString("Error: boom\n");
    pane->bringToFront();
    qttest::settle();
    action("showTimestampsAction")->trigger();
    EXPECT_TRUE(errors->showTimestamps());
    window->widget()->findChild<QTabWidget*>(QStringLiteral("outputTabs"))->setCurrentWidget(output);
    EXPECT_TRUE(output->showTimestamps());
    action("showTimestampsAction")->trigger();
    EXPECT_FALSE(output->showTimestamps());
    EXPECT_EQ(saved().toInt(), 0);
}

TEST_F(OutputGutterTest, ARunsDividerShowsAboveItsFirstLineAndInTheFiltersViewOfTheLines)
{
    append("old run: listening\n");
    text->addDivider("Server started 2026-12-31 18:03:07.123, process 4242");
    append("new run: listening\n");
    append("new run: GET / 200\n");
    qttest::settle();
    const QByteArray bytes = output->toUtf8();
    EXPECT_EQ(bytes, QByteArray("\nold run: listening\n\nnew run: listening\n\nnew run: GET / 200\n")) << "no part of the text";

    // On the line the line feed before the run's first chunk makes, through it.
    std::vector<platform::qt::DividerOnScreen> shown = platform::qt::dividersOnScreen(*output, output->linesOnScreen());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].line, 2);
    EXPECT_TRUE(shown[0].onEmptyLine);
    EXPECT_EQ(shown[0].label, QStringLiteral("Server started 2026-12-31 18:03:07.123, process 4242"));

    // A run whose text comes after a line cut short: above its first line, which has text.
    append("half a line");
    text->addDivider("Server started 2026-12-31 18:04:00.000, process 4243");
    append("third run\n");
    qttest::settle();
    shown = platform::qt::dividersOnScreen(*output, output->linesOnScreen());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(output->text().shownLine(shown[1].line), QStringLiteral("third run"));
    EXPECT_FALSE(shown[1].onEmptyLine);

    // Scrolled past, a divider is not on screen.
    for (int i = 0; i < 200; ++i)
        append("line " + std::to_string(i) + "\n");
    qttest::settle();
    EXPECT_TRUE(platform::qt::dividersOnScreen(*output, output->linesOnScreen()).empty());

    // The filter's view of the lines shows the divider above the first line it keeps of the run,
    // and each line's own time from the output's text.
    output->verticalScrollBar()->setValue(0);
    action("showTimestampsAction")->trigger();
    auto* filter = window->widget()->findChild<OutputFilter*>();
    ASSERT_NE(filter, nullptr);
    filter->setFilterText(QStringLiteral("GET"));
    ASSERT_TRUE(qttest::waitUntil([&] { return filter->shownView() && !filter->isReading(); }));
    OutputView* filtered = filter->shownView();
    ASSERT_EQ(filtered->text().shownLine(0), QStringLiteral("new run: GET / 200"));
    filtered->verticalScrollBar()->setValue(0);
    shown = platform::qt::dividersOnScreen(*filtered, filtered->linesOnScreen());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].line, 0);
    EXPECT_FALSE(shown[0].onEmptyLine);
    EXPECT_EQ(shown[0].label, QStringLiteral("Server started 2026-12-31 18:03:07.123, process 4242"));
    EXPECT_TRUE(filtered->showTimestamps()) << "as the output view";
    EXPECT_EQ(filtered->marksText().arrivalOfLine(filtered->marksLine(0)), output->text().arrivalOfLine(5));
    EXPECT_EQ(output->toUtf8().left(bytes.size()), bytes);
}

} // namespace
