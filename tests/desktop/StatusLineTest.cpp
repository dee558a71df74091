// The window's status line: a label in the status bar, wired as the controller's outlet
// "statusLine", that shows each server state as the controller words it.

#include "AcceptingController.h"
#include "QtTestSupport.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/QtStatusLine.h"

#include <QAccessible>
#include <QLabel>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {


class StatusLineTest : public desktoptest::WindowTest {
protected:
    std::shared_ptr<platform::StatusLine> statusLine() const
    {
        const auto found = controller->outlets.find("statusLine");
        return found == controller->outlets.end() ? nullptr : std::dynamic_pointer_cast<platform::StatusLine>(found->second);
    }

    QLabel* label() const { return window->widget()->findChild<QLabel*>(QStringLiteral("statusLine")); }
};

TEST_F(StatusLineTest, IsTheControllersOutletAndSitsInTheStatusBar)
{
    ASSERT_NE(statusLine(), nullptr);
    QLabel* shown = label();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(window->adapterFor(shown), controller->outlets.at("statusLine"));
    EXPECT_TRUE(window->widget()->statusBar()->isAncestorOf(shown));
    EXPECT_EQ(shown->accessibleName(), QStringLiteral("Server status"));

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->widget()));
    EXPECT_TRUE(shown->isVisible());
    // The label takes the bar's width, so a long failure message is not cut to a few words.
    EXPECT_GT(shown->width(), window->widget()->width() / 2);
}

struct StatusCase {
    const char* name;
    std::string text;
};

TEST_F(StatusLineTest, ShowsEveryServerStateAsWorded)
{
    const std::vector<StatusCase> cases = {
        { "not started", "Server not started" },
        { "starting", "Server starting…" },
        { "running", "Server running (process 4242, port 8000)" },
        { "ended with a code", "Server ended (exit code 3)" },
        { "ended by a signal", "Server ended (signal SIGTERM)" },
        { "failed", "Server not started: node not found" },
        { "failure naming a folder", "Server not started: no Pimlo folder at /opt/Ünïcode <b>folder</b>/pimlo-resources" },
        { "cleared", "" },
    };
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    QLabel* shown = label();
    ASSERT_NE(shown, nullptr);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        line->setStatusText(c.text);
        const QString expected = QString::fromStdString(c.text);
        EXPECT_EQ(shown->text(), expected);
        EXPECT_EQ(line->statusText(), c.text);
        // Markup from a message is shown as typed, never interpreted.
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
        // What a screen reader reads besides the name.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(shown);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Server status"));
        EXPECT_EQ(accessible->text(QAccessible::Description), expected);
    }
}

TEST_F(StatusLineTest, OutlivesItsLabelQuietly)
{
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    line->setStatusText("Server starting…");
    window.reset();
    qttest::settle();
    line->setStatusText("Server ended (exit code 0)");
    EXPECT_EQ(line->statusText(), "");
}

} // namespace
