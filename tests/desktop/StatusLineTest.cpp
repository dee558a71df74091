// The window's status line: a label in the status bar, wired as the controller's outlet
// "statusLine", that shows each server state as the controller words it and follows the
// state the controller sets on its outlet "serverStatus".

#include "AcceptingController.h"
#include "QtTestSupport.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"
#include "platform/qt/QtServerStatus.h"
#include "platform/qt/QtStatusLine.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {


// Tests the status line through its adapter and through the widgets it drives. The fixture fetches
// the adapter from the outlets the controller was given and the label from the window's widget
// tree, so a test can set a value on one side and read it on the other. Text, state and address
// are mostly set straight on the line; one test sets them on the separate server status outlet and
// expects the line to follow. Checks of visibility, size or focus need the window shown first.
class StatusLineTest : public desktoptest::WindowTest {
protected:
    std::shared_ptr<platform::StatusLine> statusLine() const
    {
        // Gives null both when the outlet was never set and when it holds another type, so the
        // tests assert on it before use. The shared pointer can outlast the window.
        const auto found = controller->outlets.find("statusLine");
        return found == controller->outlets.end() ? nullptr : std::dynamic_pointer_cast<platform::StatusLine>(found->second);
    }

    // Looked up afresh at each call; the window owns the label, so the pointer must not be kept
    // past the window's end.
    QLabel* label() const { return window->widget()->findChild<QLabel*>(QStringLiteral("statusLine")); }
};

TEST_F(StatusLineTest, IsTheControllersOutletAndSitsInTheStatusBar)
{
    ASSERT_NE(statusLine(), nullptr);
    QLabel* shown = label();
    ASSERT_NE(shown, nullptr);
    // The outlet and the label's adapter have to be one and the same object, not two that happen
    // to show the same text.
    EXPECT_EQ(window->adapterFor(shown), controller->outlets.at("statusLine"));
    EXPECT_TRUE(window->widget()->statusBar()->isAncestorOf(shown));
    EXPECT_EQ(shown->accessibleName(), QStringLiteral("Server status"));

    window->show();
    // Visibility and width mean something only once the window is on screen and its layout has
    // been applied.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->widget()));
    EXPECT_TRUE(shown->isVisible());
    // The label takes the bar's width, so a long failure message is not cut to a few words.
    EXPECT_GT(shown->width(), window->widget()->width() / 2);
}

// The text serves as both input and expected output, since the line must pass the controller's
// wording on unchanged.
struct StatusCase {
    const char* name;
    std::string text;
};

TEST_F(StatusLineTest, ShowsEveryServerStateAsWorded)
{
    // All cases run on one window in this order, so each text replaces the one before it. The
    // empty text comes last and thus shows that a long message is really cleared.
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
        // Read as UTF-8, so the ellipsis and the accented folder name must survive the way into
        // the label and, in the check of statusText(), the way back.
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

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        // Undoes the sRGB gamma curve for one channel given from 0 to 1: linear near black, a
        // power curve above. For 0x20 that is 32 / 255 = 0.125, which comes out at about 0.014.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1, and white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(StatusLineTest, AFailedServerShowsInARedThatReadsOnLightAndDarkWindows)
{
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    auto* icon = window->widget()->findChild<QLabel*>(QStringLiteral("serverStateIcon"));
    ASSERT_NE(icon, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->widget()));
    // No single red would do for both windows. The light background has a luminance of about
    // 0.913, so 4.5 to 1 needs a text of at most 0.164; the dark one has about 0.014 and needs at
    // least 0.24. The line therefore has to choose its red by the background.
    const std::pair<const char*, QPalette> palettes[] = {
        { "light", QPalette(QColor(Qt::black), QColor(0xf5, 0xf5, 0xf5)) },
        { "dark", QPalette(QColor(0xe8, 0xe8, 0xe8), QColor(0x20, 0x20, 0x20)) },
    };
    for (const auto& [name, palette] : palettes) {
        SCOPED_TRACE(name);
        window->widget()->setPalette(palette);
        line->setServerState(platform::ServerState::Failed, "");
        line->setStatusText("Server ended (exit code 1)");
        const QColor shown = label()->palette().color(QPalette::WindowText);
        const QColor background = label()->palette().color(QPalette::Window);
        // 4.5 is the least contrast WCAG's level AA asks of text of normal size.
        EXPECT_GE(contrast(shown, background), 4.5) << shown.name().toStdString();
        // Red lies where the hue circle wraps round, so both ends count: 350 and 10 pass, 30 does
        // not.
        EXPECT_TRUE(shown.hslHue() >= 340 || shown.hslHue() <= 15) << shown.name().toStdString();
        // Needed beside the hue check: Qt gives a grey the hue -1, which would pass as being at
        // most 15.
        EXPECT_GT(shown.hslSaturationF(), 0.5);
        EXPECT_TRUE(icon->isVisible());
        EXPECT_FALSE(icon->pixmap().isNull()) << "the error icon";
        EXPECT_EQ(label()->property("serverState").toString(), QStringLiteral("Failed"));

        // A switch of the window's palette while it shows: the red follows the new background.
        const QPalette& other = palettes[name == std::string("light") ? 1 : 0].second;
        window->widget()->setPalette(other);
        // Lets events posted by the palette change reach the label before its colour is read.
        QApplication::processEvents();
        const QColor switched = label()->palette().color(QPalette::WindowText);
        // Measured against the palette just set, not the label's own background, so a label that
        // kept the old palette cannot pass by agreeing with itself.
        EXPECT_GE(contrast(switched, other.color(QPalette::Window)), 4.5) << switched.name().toStdString();
        // Put back before the state changes, since the colours checked after Ended are compared
        // with this round's palette.
        window->widget()->setPalette(palette);
        QApplication::processEvents();

        // Any other state has the window's own colours.
        line->setServerState(platform::ServerState::Ended, "");
        EXPECT_EQ(label()->palette().color(QPalette::WindowText), palette.color(QPalette::WindowText));
        EXPECT_FALSE(icon->isVisible());
    }
}

TEST_F(StatusLineTest, TheLinkShowsOnlyARunningServersAddressAndEscapesIt)
{
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    QLabel* link = platform::qt::QtStatusLine::addressLink(window->widget());
    ASSERT_NE(link, nullptr);
    // isVisible() is false for a child of a window that is not shown, so without this the link
    // would seem hidden in each case.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->widget()));
    // The empty addresses stand for states without a link. The address with markup must come out
    // escaped in both places: a raw quote would end the href early, and a raw <b> would be taken
    // as a tag in the visible text.
    const struct {
        platform::ServerState state;
        std::string address;
        QString text; // "" for no link
    } cases[] = {
        { platform::ServerState::Starting, "", {} },
        { platform::ServerState::Running, "http://127.0.0.1:8000", QStringLiteral("<a href=\"http://127.0.0.1:8000\">http://127.0.0.1:8000</a>") },
        { platform::ServerState::Running, "http://127.0.0.1:1/<b>&\"", QStringLiteral("<a href=\"http://127.0.0.1:1/&lt;b&gt;&amp;&quot;\">http://127.0.0.1:1/&lt;b&gt;&amp;&quot;</a>") },
        { platform::ServerState::Stopping, "", {} },
        { platform::ServerState::Failed, "", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        line->setServerState(c.state, c.address);
        EXPECT_EQ(line->serverState(), c.state);
        EXPECT_EQ(line->serverAddress(), c.address);
        EXPECT_EQ(link->isVisible(), !c.text.isEmpty());
        if (!c.text.isEmpty()) {
            EXPECT_EQ(link->text(), c.text);
            // The description carries the plain address, without the link's markup or escapes.
            EXPECT_EQ(link->accessibleDescription(), QString::fromStdString(c.address));
        }
    }
}

TEST_F(StatusLineTest, FollowsTheServersStateAsItsOwnSignalCarriesIt)
{
    // The controller sets the state on its outlet "serverStatus", never on the status line: the
    // line, and every other view, follows the window's state object, whose property a view
    // beyond these reads by name.
    const auto found = controller->outlets.find("serverStatus");
    ASSERT_NE(found, controller->outlets.end());
    const auto status = std::dynamic_pointer_cast<platform::ServerStatus>(found->second);
    ASSERT_NE(status, nullptr);
    platform::qt::ServerStatusObject* object = window->serverStatus();
    ASSERT_NE(object, nullptr);
    // The outlet the controller holds must be the adapter of the very object the views follow; a
    // second object would take the state and tell nobody.
    EXPECT_EQ(window->adapterFor(object), found->second);
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    // Watches from before the first change, so that the count starts at zero.
    QSignalSpy changes(object, &platform::qt::ServerStatusObject::stateChanged);
    // Running comes twice with different ports: the state stays the same, yet the new address
    // alone has to raise stateChanged and reach the line.
    const struct {
        platform::ServerState state;
        std::string address;
        QString name;
    } cases[] = {
        { platform::ServerState::Starting, "", QStringLiteral("Starting") },
        { platform::ServerState::Running, "http://127.0.0.1:8000", QStringLiteral("Running") },
        { platform::ServerState::Running, "http://127.0.0.1:49152", QStringLiteral("Running") },
        { platform::ServerState::Stopping, "", QStringLiteral("Stopping") },
        { platform::ServerState::Ended, "", QStringLiteral("Ended") },
        { platform::ServerState::Failed, "", QStringLiteral("Failed") },
        { platform::ServerState::NotRunning, "", QStringLiteral("NotRunning") },
    };
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " " + c.address);
        status->setServerState(c.state, c.address);
        // Exactly one signal for each call: none would leave the views behind, and two would make
        // them redraw for nothing.
        EXPECT_EQ(changes.count(), ++expectedChanges);
        EXPECT_EQ(object->property("state").toString(), c.name);
        EXPECT_EQ(object->property("address").toString(), QString::fromStdString(c.address));
        // No events are processed between setting the state and these checks, so the line must
        // follow within the call itself.
        EXPECT_EQ(line->serverState(), c.state);
        EXPECT_EQ(line->serverAddress(), c.address);
        EXPECT_EQ(label()->property("serverState").toString(), c.name);
        EXPECT_EQ(label()->property("serverAddress").toString(), QString::fromStdString(c.address));
    }
}

TEST_F(StatusLineTest, TheAddressShowsAFocusIndicatorWhileTabHasTheKeyboardOnIt)
{
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    QLabel* link = platform::qt::QtStatusLine::addressLink(window->widget());
    ASSERT_NE(link, nullptr);
    window->show();
    window->widget()->activateWindow();
    // A widget gets the keyboard focus only in the active window, so being exposed is not enough
    // here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->widget()));
    line->setServerState(platform::ServerState::Running, "http://127.0.0.1:8000");
    ASSERT_TRUE(link->isVisible());
    qttest::settle();
    // The picture both rounds compare with. It is taken after the address is set and the window
    // has settled, so that a later difference comes from the focus and not from late drawing.
    const QImage unfocused = link->grab().toImage();

    // Tab onto it, as from the control before it.
    for (const Qt::FocusReason reason : { Qt::TabFocusReason, Qt::BacktabFocusReason }) {
        SCOPED_TRACE(reason == Qt::TabFocusReason ? "Tab" : "Shift+Tab");
        // The reason is passed on because a widget or style may draw its indicator for keyboard
        // focus only; both directions of Tab have to show it.
        link->setFocus(reason);
        ASSERT_TRUE(qttest::waitUntil([&] { return link->hasFocus(); }));
        qttest::settle();
        EXPECT_NE(link->grab().toImage(), unfocused) << "the link looks as it does without the focus";
        // Return on it opens the address, as a click does.
        QSignalSpy activated(link, &QLabel::linkActivated);
        QTest::keyClick(link, Qt::Key_Return);
        EXPECT_EQ(activated.count(), 1);
        // Moves the focus to the window itself, so that the second round starts with the link
        // unfocused again.
        window->widget()->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(qttest::waitUntil([&] { return !link->hasFocus(); }));
        qttest::settle();
        // The same picture as before the first focus, which also gives the next round a true
        // starting point.
        EXPECT_EQ(link->grab().toImage(), unfocused) << "the indicator stays after the focus has gone";
    }
}

TEST_F(StatusLineTest, OutlivesItsLabelQuietly)
{
    const std::shared_ptr<platform::StatusLine> line = statusLine();
    ASSERT_NE(line, nullptr);
    line->setStatusText("Server starting…");
    // The label dies with its window, while the local shared pointer keeps the adapter alive.
    window.reset();
    qttest::settle();
    line->setStatusText("Server ended (exit code 0)");
    // Neither the new text nor the one set while the label lived is reported: without a label the
    // line has no text, and the call before this must not reach for the destroyed widget.
    EXPECT_EQ(line->statusText(), "");
}

} // namespace
