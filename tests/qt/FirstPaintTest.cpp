// Start-up work that waits for the window's first frame: it runs once, after a paint, and
// never for a widget that went away first.

#include "QtTestSupport.h"

#include "platform/qt/FirstPaint.h"
#include "platform/qt/LauncherApplication.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QToolButton>

#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts its own paint events, so that work run later can copy the count and show whether a paint
// came before it.
class CountingWidget final : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST(FirstPaint, WorkRunsOnceAfterTheFirstPaint)
{
    CountingWidget widget;
    widget.resize(200, 100);
    int runs = 0;
    // Starts at -1, so work that never ran fails the check below just as work that ran before a
    // paint (0) does.
    int paintsWhenRun = -1;
    platform::qt::runAfterFirstPaint(&widget, [&] {
        ++runs;
        paintsWhenRun = widget.paints;
    });
    // Gives work that was wrongly queued at once its chance to run while the widget is still
    // hidden.
    qttest::settle();
    EXPECT_EQ(runs, 0) << "ran before anything was painted";

    widget.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return runs == 1; }));
    EXPECT_GE(paintsWhenRun, 1);

    // update() only schedules a paint, so the test waits for the count to pass this mark before it
    // looks for a second run.
    const int paints = widget.paints;
    widget.update();
    ASSERT_TRUE(qttest::waitUntil([&] { return widget.paints > paints; }));
    qttest::settle();
    EXPECT_EQ(runs, 1) << "ran again on a later paint";
}

TEST(FirstPaint, WorkForAWidgetThatWentAwayNeverRuns)
{
    int runs = 0;
    {
        // The inner block destroys the widget right after show(). The counter lives outside the
        // block, so a late run would still be counted.
        auto widget = std::make_unique<CountingWidget>();
        platform::qt::runAfterFirstPaint(widget.get(), [&] { ++runs; });
        widget->show();
    }
    qttest::settle();
    EXPECT_EQ(runs, 0);
}

TEST(FirstPaint, TheMenuBarsOverflowButtonGetsItsIconOnceTheFirstFrameIsShown)
{
    auto* application = qobject_cast<platform::qt::LauncherApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    platform::qt::QtLauncherWindow window(nullptr);
    // This is the object name Qt itself gives the menu bar's extension button.
    auto* overflow = window.widget()->menuBar()->findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
    ASSERT_NE(overflow, nullptr);
    EXPECT_TRUE(overflow->icon().isNull()) << "made with the window, before its first frame";
    // Called directly instead of waiting for a paint, so the icon has to be there as soon as the
    // call returns.
    application->firstFrameShown(window.widget());
    EXPECT_FALSE(overflow->icon().isNull());
}

} // namespace
