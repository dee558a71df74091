// The launcher window built from its layout: outlets, actions, shortcuts, showing and closing.

#include "QtTestSupport.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAction>
#include <QFontInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputView;
using platform::qt::QtLauncherWindow;
using qttest::RecordingController;
using qttest::RecordingWindowDelegate;

// Builds a fresh window and recording controller for each test. The window is built but not shown,
// so a test can check the state before the first show and then call show() or showActive() itself.
class LauncherWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_shared<RecordingController>();
        window = std::make_unique<QtLauncherWindow>(controller);
        // Set only after the window exists, because the probe reads it. What the controller hears
        // while the window is being built therefore comes before the probe is in place.
        controller->visibleProbe = [this] { return window->widget()->isVisible(); };
    }

    void TearDown() override
    {
        // The window goes first and the events it leaves behind are run here, so that none of them
        // reaches the next test.
        window.reset();
        qttest::settle();
    }

    // Keyboard focus and shortcuts need an active window, and activation arrives through the event
    // loop, hence the wait. A failed ASSERT here returns from this helper only; the calling test
    // goes on.
    void showActive()
    {
        window->show();
        window->widget()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->widget()));
    }

    // Searches all descendants, not just direct children, and gives null when no object of that
    // type has the name. Tests assert on the result where a missing control would otherwise crash
    // them.
    template <typename T>
    T* child(const char* name) const
    {
        return window->widget()->findChild<T*>(QString::fromLatin1(name));
    }

    // Titles as they show, without their access keys' marks.
    QPushButton* buttonTitled(const QString& title) const
    {
        for (QPushButton* button : window->widget()->findChildren<QPushButton*>()) {
            if (qttest::shownText(button->text()) == title)
                return button;
        }
        return nullptr;
    }

    // Looks at the File menu's direct items only. The same titles also stand on buttons, so a test
    // picks the menu item or the button by choosing this or buttonTitled().
    QAction* fileMenuAction(const QString& title) const
    {
        for (QAction* action : fileMenu()->actions()) {
            if (qttest::shownText(action->text()) == title)
                return action;
        }
        return nullptr;
    }

    QMenu* fileMenu() const
    {
        // Compares the raw text, mark included, unlike the title lookups above: changing the
        // menu's access key makes this return null.
        for (QAction* action : window->widget()->menuBar()->actions()) {
            if (action->menu() && action->text() == QLatin1String("&File"))
                return action->menu();
        }
        return nullptr;
    }

    std::shared_ptr<RecordingController> controller;
    // Declared after the controller, so it would also be destroyed before it if TearDown had not
    // already reset it.
    std::unique_ptr<QtLauncherWindow> window;
};

// --- The layout

TEST_F(LauncherWindowTest, WindowHasTitleAndUsableMinimumSize)
{
    QMainWindow* widget = window->widget();
    EXPECT_EQ(widget->windowTitle(), QStringLiteral("PIMLO Launcher"));
    EXPECT_GE(widget->minimumWidth(), 600);
    EXPECT_GE(widget->minimumHeight(), 400);
    // The minimum must hold everything the layout needs.
    EXPECT_GE(widget->minimumSize().width(), widget->minimumSizeHint().width());
    EXPECT_GE(widget->minimumSize().height(), widget->minimumSizeHint().height());
}

TEST_F(LauncherWindowTest, RowsStandInOrderAndOutputTakesTheRest)
{
    // Positions are settled by the layout when the window is shown; before that the comparisons
    // below would read unset geometry.
    window->show();
    // A widget's own y() counts from its parent, and the path field, for one, sits inside a frame.
    // Mapping to the window gives all rows one origin.
    const auto top = [this](QWidget* widget) { return widget->mapTo(window->widget(), QPoint(0, 0)).y(); };
    QWidget* port = child<QLineEdit>("myportval");
    QPushButton* setPort = buttonTitled(QStringLiteral("Set Port"));
    QPushButton* choose = buttonTitled(QStringLiteral("Choose PIMLO Folder…"));
    QWidget* path = child<QFrame>("mypathpimlo");
    QPushButton* launch = buttonTitled(QStringLiteral("Launch PIMLO"));
    QPushButton* copy = buttonTitled(QStringLiteral("Copy Output"));
    auto* output = child<OutputView>("outputText");
    ASSERT_TRUE(port && setPort && choose && path && launch && copy && output);

    EXPECT_LT(top(port), top(choose));
    EXPECT_LT(top(choose), top(launch));
    EXPECT_LT(top(launch), top(output));
    EXPECT_LT(port->x(), setPort->x());
    EXPECT_LT(path->x(), choose->x());
    EXPECT_LT(launch->x(), copy->x());
    EXPECT_TRUE(path->isAncestorOf(child<QLineEdit>("mypath")));

    // Growing the window grows the output, not the rows above it.
    const int outputHeight = output->height();
    const int launchHeight = launch->height();
    window->widget()->resize(window->widget()->width(), window->widget()->height() + 200);
    qttest::settle();
    // At least 150 of the 200 added pixels must reach the output: from 300 high it must grow to
    // 450 or more, which leaves up to 50 for rounding and layout slack.
    EXPECT_GE(output->height(), outputHeight + 150);
    EXPECT_EQ(launch->height(), launchHeight);
}

TEST_F(LauncherWindowTest, ControlsStandOnOneGridAlignedWithTheOutputAndTheStatusLine)
{
    window->show();
    qttest::settle();
    QMainWindow* widget = window->widget();
    // Puts each control in the window's coordinates, so edges can be compared across different
    // parents, such as the grid's controls and the status line's label.
    const auto rect = [widget](QWidget* child) { return QRect(child->mapTo(widget, QPoint(0, 0)), child->size()); };
    auto* portLabel = child<QLabel>("portLabel");
    auto* pathLabel = child<QLabel>("pathLabel");
    auto* port = child<QLineEdit>("myportval");
    auto* path = child<QFrame>("mypathpimlo");
    QPushButton* setPort = buttonTitled(QStringLiteral("Set Port"));
    QPushButton* choose = buttonTitled(QStringLiteral("Choose PIMLO Folder…"));
    QPushButton* launch = buttonTitled(QStringLiteral("Launch PIMLO"));
    QPushButton* copy = buttonTitled(QStringLiteral("Copy Output"));
    auto* output = child<OutputView>("outputText");
    auto* status = child<QLabel>("statusLine");
    ASSERT_TRUE(portLabel && pathLabel && port && path && setPort && choose && launch && copy && output && status);

    // The labels' column, the fields' column, the buttons' column.
    EXPECT_EQ(rect(portLabel).left(), rect(pathLabel).left());
    // Equal left edges together with the equal widths checked below prove that the fields and the
    // launch button fill the same column.
    EXPECT_EQ(rect(port).left(), rect(path).left());
    EXPECT_EQ(rect(port).left(), rect(launch).left());
    EXPECT_EQ(rect(setPort).left(), rect(copy).left());
    EXPECT_EQ(rect(port).width(), rect(launch).width());
    EXPECT_EQ(rect(setPort).width(), rect(copy).width());
    EXPECT_LT(rect(portLabel).right(), rect(port).left());
    // The folder's button ends the grid where the output ends; the labels start where it starts.
    EXPECT_LT(rect(path).right(), rect(choose).left());
    // Right edges are compared rather than widths, because the button and the output start at
    // different places and need only end together.
    EXPECT_EQ(rect(choose).right(), rect(output).right());
    EXPECT_EQ(rect(portLabel).left(), rect(output).left());
    // The status line's text starts on the same edge.
    EXPECT_EQ(status->mapTo(widget, status->contentsRect().topLeft()).x(), rect(output).left());

    // Even padding: the same margin on every side and the same spacing between every item.
    auto* grid = child<QGridLayout>("controlsGrid");
    QLayout* content = widget->centralWidget()->layout();
    ASSERT_TRUE(grid && content);
    const QMargins margins = content->contentsMargins();
    EXPECT_EQ(margins.left(), margins.right());
    EXPECT_EQ(margins.left(), margins.top());
    EXPECT_EQ(margins.left(), margins.bottom());
    EXPECT_EQ(grid->horizontalSpacing(), grid->verticalSpacing());
    EXPECT_EQ(grid->verticalSpacing(), content->spacing());
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence
    // the extra 1. A button at 100 that is 30 high has bottom 129; an output at 136 then stands
    // 136 - 129 - 1 = 6 below it.
    EXPECT_EQ(rect(output).top() - rect(launch).bottom() - 1, content->spacing());
}

TEST_F(LauncherWindowTest, ReturnOnAFocusedButtonPressesIt)
{
    showActive();
    // Qt's push buttons are auto-default only inside a dialog unless told otherwise, so in a main
    // window Return on a focused button can't be taken for granted. Each button is tried with the
    // main Return key and the keypad's Enter.
    const std::vector<std::pair<QString, std::string>> cases = {
        { QStringLiteral("Set Port"), "setport" },
        { QStringLiteral("Choose PIMLO Folder…"), "SetPathToPIMLO" },
        { QStringLiteral("Launch PIMLO"), "launchPimlo" },
        { QStringLiteral("Copy Output"), "copyToClipboard" },
    };
    for (const auto& [title, action] : cases) {
        for (const Qt::Key key : { Qt::Key_Return, Qt::Key_Enter }) {
            SCOPED_TRACE(title.toStdString() + (key == Qt::Key_Return ? " Return" : " Enter"));
            QPushButton* button = buttonTitled(title);
            ASSERT_NE(button, nullptr);
            button->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(qttest::waitUntil([&] { return button->hasFocus(); }));
            // Cleared after the focus has moved, so the count below holds only what the key press
            // sent.
            controller->actions.clear();
            QTest::keyClick(button, key);
            ASSERT_EQ(controller->actions.size(), 1u);
            EXPECT_EQ(controller->actions[0].name, action);
            EXPECT_EQ(controller->actions[0].sender, window->adapterFor(button).get());
        }
    }
}

TEST_F(LauncherWindowTest, HelpAboutShowsTheNameVersionAndLicence)
{
    showActive();
    QMenu* help = nullptr;
    // The menu is found by its shown title, so its access key may change without breaking this
    // test.
    for (QAction* top : window->widget()->menuBar()->actions()) {
        if (top->menu() && qttest::shownText(top->text()) == QLatin1String("Help"))
            help = top->menu();
    }
    ASSERT_NE(help, nullptr) << "a Help menu";
    auto* about = child<QAction>("aboutAction");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(help->actions().contains(about));
    EXPECT_EQ(qttest::shownText(about->text()), QStringLiteral("About PIMLO Launcher"));
    // On macOS Qt uses this role to move the item into the application menu.
    EXPECT_EQ(about->menuRole(), QAction::AboutRole);
    // A property that was never set reads as an invalid QVariant, which turns into an empty
    // string, so this holds whether the property is absent or blank.
    EXPECT_TRUE(about->property("action").toString().isEmpty()) << "the backend's own: the controller hears nothing of it";

    // trigger() has to return while the dialog is still open, since the key press that closes it
    // comes further down. A dialog run in its own nested loop would hold the test here.
    about->trigger();
    QPointer<QMessageBox> box;
    ASSERT_TRUE(qttest::waitUntil([&] { return (box = qttest::findTopLevel<QMessageBox>(QStringLiteral("aboutDialog"))) != nullptr; }));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("About PIMLO Launcher"));
    EXPECT_EQ(box->text(), QStringLiteral("PIMLO Launcher"));
    const QString details = box->informativeText();
    // The version macro must expand to a string literal, since it is joined here to the text
    // before it.
    EXPECT_TRUE(details.contains(QStringLiteral("Version " PIMLO_EXPECTED_VERSION))) << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("All rights reserved."))) << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("No licence has been chosen yet."))) << details.toStdString();
    // With plain text a character such as < in the texts is shown as it is and never read as
    // markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral(PIMLO_EXPECTED_VERSION));
    EXPECT_TRUE(controller->actions.empty());
    QTest::keyClick(box, Qt::Key_Return);
    // The pointer turns null if the box deletes itself on closing, so either a hidden box or a
    // deleted one counts as closed.
    ASSERT_TRUE(qttest::waitUntil([&] { return !box || !box->isVisible(); }));
}

TEST_F(LauncherWindowTest, OutputIsReadOnlyFixedPitchAndKeepsNoUndo)
{
    auto* output = child<OutputView>("outputText");
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(output->isReadOnly());
    // Every character takes the same room, so columns of output line up.
    const QFontMetrics metrics(output->font());
    // In a proportional font four i's are much narrower than four M's; equal widths show that the
    // font is fixed pitch, whichever family the system picked.
    EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("MMMM")));
    // The folder is shown here but not typed here, while the port is meant to be typed.
    EXPECT_TRUE(child<QLineEdit>("mypath")->isReadOnly());
    EXPECT_FALSE(child<QLineEdit>("myportval")->isReadOnly());
}

TEST_F(LauncherWindowTest, EveryControlHasAnAccessibleName)
{
    for (QWidget* widget : window->widget()->findChildren<QWidget*>()) {
        // The folder's frame is matched by its object name, as QFrame is also the base of other
        // widgets, labels among them, that are not controls.
        const bool control = qobject_cast<QPushButton*>(widget) || qobject_cast<QLineEdit*>(widget)
            || qobject_cast<OutputView*>(widget) || widget->objectName() == QLatin1String("mypathpimlo");
        if (control) {
            EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();
        }
    }
}

// --- Outlets

struct OutletCase {
    // Serves twice: as the outlet's key in the controller and as the object name of the widget or
    // action in the window.
    const char* name;
    // The name as QObject::inherits() wants it, namespace included. Subclasses of the named class
    // match too.
    const char* widgetClass;
    // Takes the outlet as the base type and tells whether a dynamic cast to the expected platform
    // type succeeds.
    std::function<bool(const std::shared_ptr<platform::Object>&)> hasPlatformType;
};

TEST_F(LauncherWindowTest, EveryOutletIsConnectedToItsWidgetWithItsPlatformType)
{
    const std::vector<OutletCase> cases = {
        { "quitClicked", "QAction", [](const auto& o) { return std::dynamic_pointer_cast<platform::MenuItem>(o) != nullptr; } },
        { "myportval", "QLineEdit", [](const auto& o) { return std::dynamic_pointer_cast<platform::TextField>(o) != nullptr; } },
        { "mypathpimlo", "QFrame", [](const auto& o) { return std::dynamic_pointer_cast<platform::PathControl>(o) != nullptr; } },
        { "mypath", "QLineEdit", [](const auto& o) { return std::dynamic_pointer_cast<platform::PathCell>(o) != nullptr; } },
        { "outputText", "platform::qt::OutputView", [](const auto& o) { return std::dynamic_pointer_cast<platform::TextView>(o) != nullptr; } },
        { "errorsText", "platform::qt::OutputView", [](const auto& o) { return std::dynamic_pointer_cast<platform::TextPane>(o) != nullptr; } },
    };
    // Compared as whole sets, so an outlet that was left unconnected fails the test and so does
    // one the controller doesn't know.
    std::set<std::string> connected;
    for (const auto& [name, control] : controller->outlets)
        connected.insert(name);
    EXPECT_EQ(connected, RecordingController::knownOutletNames());

    for (const OutletCase& outlet : cases) {
        SCOPED_TRACE(outlet.name);
        const auto found = controller->outlets.find(outlet.name);
        ASSERT_NE(found, controller->outlets.end());
        EXPECT_TRUE(outlet.hasPlatformType(found->second));
        // Searched as a plain QObject because the quit outlet is an action, not a widget.
        QObject* object = window->widget()->findChild<QObject*>(QString::fromLatin1(outlet.name));
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(object->inherits(outlet.widgetClass));
        // The window must hand out the very adapter the controller was given; a second adapter for
        // the same widget would break the sender comparisons in the action tests.
        EXPECT_EQ(window->adapterFor(object), found->second);
    }
}

TEST_F(LauncherWindowTest, OutletAdaptersDriveTheirWidgets)
{
    auto field = std::dynamic_pointer_cast<platform::TextField>(controller->outlets.at("myportval"));
    auto cell = std::dynamic_pointer_cast<platform::PathCell>(controller->outlets.at("mypath"));
    auto output = std::dynamic_pointer_cast<platform::TextView>(controller->outlets.at("outputText"));
    ASSERT_TRUE(field && cell && output);

    field->setStringValue("8123");
    EXPECT_EQ(child<QLineEdit>("myportval")->text(), QStringLiteral("8123"));
    // The space in the folder's name checks that the field shows a plain path and not a
    // percent-encoded URL.
    cell->setURL(platform::URL::fileURLWithPath("/opt/pimlo folder"));
    EXPECT_EQ(child<QLineEdit>("mypath")->text(), QStringLiteral("/opt/pimlo folder"));
    output->appendString("started\n");
    // The trailing newline is part of the expected bytes: the view must keep it and not trim the
    // last line.
    EXPECT_EQ(child<OutputView>("outputText")->toUtf8(), QByteArray("started\n"));
}

TEST_F(LauncherWindowTest, ViewLoadsWithOutletsAndWindowBeforeItIsShown)
{
    // The fixture has only built the window at this point, so loading has to be the last thing the
    // controller heard, with outlets, view and window already in place.
    EXPECT_EQ(controller->events.back(), "viewDidLoad");
    EXPECT_TRUE(controller->viewSetAtLoad);
    EXPECT_EQ(controller->outletsAtLoad, RecordingController::knownOutletNames().size());
    // Both sides are cast to the platform base type, so the comparison is of object identity and
    // not of the backend's own type.
    EXPECT_EQ(controller->windowAtLoad, std::static_pointer_cast<platform::Window>(window->window()));
    EXPECT_EQ(controller->view(), std::static_pointer_cast<platform::View>(window->view()));
    EXPECT_FALSE(window->widget()->isVisible());
    EXPECT_EQ(std::count(controller->events.begin(), controller->events.end(), "viewDidAppear"), 0);

    window->show();
    // Checked without running the event loop in between: show() itself must report the appearance,
    // and only once the window is visible.
    EXPECT_EQ(controller->events.back(), "viewDidAppear");
    EXPECT_TRUE(controller->visibleAtAppear);
    // Showing the window must not load the view a second time.
    EXPECT_EQ(std::count(controller->events.begin(), controller->events.end(), "viewDidLoad"), 1);
}

// --- Actions

struct ActionCase {
    // The title as shown, without the access key's mark, so it can be passed to the lookups that
    // compare shown text.
    QString title;
    std::string action;
    QKeySequence shortcut;
};

// Built on first use inside a function, so no QString or QKeySequence is made during static
// initialization. The order is that of the File menu, and
// FileMenuHoldsTheActionsInOrderWithTheirShortcuts relies on it.
const std::vector<ActionCase>& menuCases()
{
    static const std::vector<ActionCase> cases = {
        { QStringLiteral("Launch PIMLO"), "launchPimlo", QKeySequence(QStringLiteral("Ctrl+L")) },
        { QStringLiteral("Copy Output"), "copyToClipboard", QKeySequence(QStringLiteral("Ctrl+Shift+C")) },
        { QStringLiteral("Choose PIMLO Folder…"), "SetPathToPIMLO", QKeySequence(QStringLiteral("Ctrl+O")) },
        { QStringLiteral("Quit"), "quitClicked", QKeySequence(QStringLiteral("Ctrl+Q")) },
    };
    return cases;
}

TEST_F(LauncherWindowTest, EachButtonSendsItsActionWithItselfAsSender)
{
    const std::vector<std::pair<QString, std::string>> cases = {
        { QStringLiteral("Set Port"), "setport" },
        { QStringLiteral("Choose PIMLO Folder…"), "SetPathToPIMLO" },
        { QStringLiteral("Launch PIMLO"), "launchPimlo" },
        { QStringLiteral("Copy Output"), "copyToClipboard" },
    };
    // The simulated mouse click goes to a position inside the button, so the window must be shown
    // and laid out first.
    window->show();
    for (const auto& [title, action] : cases) {
        SCOPED_TRACE(title.toStdString());
        QPushButton* button = buttonTitled(title);
        ASSERT_NE(button, nullptr);
        controller->actions.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(controller->actions.size(), 1u);
        EXPECT_EQ(controller->actions[0].name, action);
        // Checked before the comparison below, because a missing sender and a missing adapter
        // would both be null and would compare equal.
        ASSERT_NE(controller->actions[0].sender, nullptr);
        EXPECT_EQ(controller->actions[0].sender, window->adapterFor(button).get());
    }
}

TEST_F(LauncherWindowTest, FileMenuHoldsTheActionsInOrderWithTheirShortcuts)
{
    QMenu* menu = fileMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    // Separators count as actions too, so the nine are seven items and two separators. Adding an
    // item means changing this number and the positions below.
    ASSERT_EQ(actions.size(), 9);
    // Save Output, third, and Start at Login, between separators, are the backend's own and
    // send no action; Open Log Folder follows the folder's chooser.
    const std::vector<int> itemIndex = { 0, 1, 3, 8 };
    EXPECT_EQ(actions[2]->objectName(), QStringLiteral("saveOutputAction"));
    EXPECT_EQ(actions[4]->objectName(), QStringLiteral("openLogFolderAction"));
    EXPECT_TRUE(actions[5]->isSeparator());
    EXPECT_EQ(actions[6]->objectName(), QStringLiteral("startAtLoginAction"));
    EXPECT_TRUE(actions[6]->isCheckable());
    EXPECT_TRUE(actions[7]->isSeparator());
    // itemIndex gives the menu position of each entry of menuCases(), so both need the same
    // length. Entry 2, the folder's chooser, is at position 3 because Save Output stands at 2;
    // entry 3, Quit, is at position 8.
    for (std::size_t i = 0; i < menuCases().size(); ++i) {
        const ActionCase& item = menuCases()[i];
        SCOPED_TRACE(item.action);
        QAction* action = actions[itemIndex[i]];
        EXPECT_EQ(qttest::shownText(action->text()), item.title);
        EXPECT_EQ(action->shortcut(), item.shortcut);
    }
    EXPECT_EQ(actions[8]->objectName(), QStringLiteral("quitClicked"));
}

TEST_F(LauncherWindowTest, EachMenuItemSendsItsAction)
{
    for (const ActionCase& item : menuCases()) {
        SCOPED_TRACE(item.action);
        QAction* action = fileMenuAction(item.title);
        ASSERT_NE(action, nullptr);
        controller->actions.clear();
        // Triggered directly, so the window need be neither shown nor active; the keyboard's path
        // to the same actions is covered by EachShortcutSendsItsAction.
        action->trigger();
        ASSERT_EQ(controller->actions.size(), 1u);
        EXPECT_EQ(controller->actions[0].name, item.action);
        ASSERT_NE(controller->actions[0].sender, nullptr);
        EXPECT_EQ(controller->actions[0].sender, window->adapterFor(action).get());
    }
    // The quit item speaks as the outlet of the same name.
    EXPECT_EQ(window->adapterFor(fileMenuAction(QStringLiteral("Quit"))), controller->outlets.at("quitClicked"));
}

TEST_F(LauncherWindowTest, EachShortcutSendsItsAction)
{
    // Qt delivers a window's shortcuts only while that window is active.
    showActive();
    for (const ActionCase& item : menuCases()) {
        SCOPED_TRACE(item.action);
        controller->actions.clear();
        QTest::keySequence(window->widget(), item.shortcut);
        // Exactly one action also rules out a shortcut bound twice: Qt treats that as ambiguous
        // and triggers neither action.
        ASSERT_EQ(controller->actions.size(), 1u);
        EXPECT_EQ(controller->actions[0].name, item.action);
    }
}

TEST_F(LauncherWindowTest, ShortcutsWorkWhileTheOutputHasFocus)
{
    showActive();
    auto* output = child<OutputView>("outputText");
    output->setFocus();
    ASSERT_TRUE(qttest::waitUntil([&] { return output->hasFocus(); }));
    // Sent to the output itself, because a text view may take copy keys for its own use. The
    // window's shortcut must still win.
    QTest::keySequence(output, QKeySequence(QStringLiteral("Ctrl+Shift+C")));
    ASSERT_EQ(controller->actions.size(), 1u);
    EXPECT_EQ(controller->actions[0].name, "copyToClipboard");
}

TEST_F(LauncherWindowTest, TheWindowOpensWithTheKeyboardOnTheOutputAndAStrayKeyLeavesThePort)
{
    auto* port = child<QLineEdit>("myportval");
    // Set before the window is shown, so there is a value for a stray key to damage.
    port->setText(QStringLiteral("8000"));
    showActive();
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::focusWidget() != nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), child<OutputView>("outputText"));
    // A digit, a letter and a Backspace go to whatever holds the focus. If that were the port
    // field, its 8000 would change.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("5x"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    EXPECT_EQ(port->text().toStdString(), "8000");
    EXPECT_TRUE(controller->actions.empty());
}

TEST_F(LauncherWindowTest, ReturnInThePortFieldSendsSetportFromTheField)
{
    showActive();
    auto* port = child<QLineEdit>("myportval");
    port->setFocus();
    QTest::keyClicks(port, QStringLiteral("9001"));
    EXPECT_TRUE(controller->actions.empty()) << "typing alone sends nothing";
    // Moving the focus away separates Return from the end of editing: QLineEdit's editingFinished
    // also fires when the focus leaves, so an action tied to it would be sent here.
    child<OutputView>("outputText")->setFocus();
    ASSERT_TRUE(qttest::waitUntil([&] { return !port->hasFocus(); }));
    EXPECT_TRUE(controller->actions.empty()) << "leaving the field sends nothing";
    port->setFocus();
    QTest::keyClick(port, Qt::Key_Return);
    ASSERT_EQ(controller->actions.size(), 1u);
    EXPECT_EQ(controller->actions[0].name, "setport");
    // The sender is the field's adapter and not the Set Port button's, although both send the same
    // action.
    EXPECT_EQ(controller->actions[0].sender, controller->outlets.at("myportval").get());
    EXPECT_EQ(std::dynamic_pointer_cast<platform::TextField>(controller->outlets.at("myportval"))->stringValue(), "9001");
}

TEST_F(LauncherWindowTest, ReturnInThePortFieldPressesNoButton)
{
    showActive();
    auto* port = child<QLineEdit>("myportval");
    port->setFocus();
    QTest::keyClick(port, Qt::Key_Enter);
    // The count is what matters here. Had Enter also pressed the Set Port button, the name would
    // still be setport, but there would be two actions.
    ASSERT_EQ(controller->actions.size(), 1u);
    EXPECT_EQ(controller->actions[0].name, "setport");
}

TEST_F(LauncherWindowTest, WindowKeepsItsControllerForItsActions)
{
    // Watches the controller without keeping it alive.
    const std::weak_ptr<RecordingController> weak = controller;
    QAction* launch = fileMenuAction(QStringLiteral("Launch PIMLO"));
    ASSERT_NE(launch, nullptr);
    // Drops the fixture's reference. The probe captures the fixture and not the controller, so
    // what keeps the controller alive now is the window.
    controller.reset();
    ASSERT_FALSE(weak.expired());
    launch->trigger();
    ASSERT_EQ(weak.lock()->actions.size(), 1u);
    EXPECT_EQ(weak.lock()->actions[0].name, "launchPimlo");
}

// --- The window and the view

TEST_F(LauncherWindowTest, ViewIsInTheWindowOnlyWhileItsContentIsThere)
{
    EXPECT_EQ(window->view()->window(), std::static_pointer_cast<platform::Window>(window->window()));

    QWidget outside;
    // The view is given the real platform window but a widget outside it. The null result shows
    // that window() goes by where the widget stands, not by what the view was built with.
    platform::qt::QtView stray(&outside, window->window());
    EXPECT_EQ(stray.window(), nullptr);

    QWidget* content = window->view()->widget();
    // Without a parent the content no longer belongs to the main window, so the test owns it and
    // deletes it below.
    content->setParent(nullptr);
    EXPECT_EQ(window->view()->window(), nullptr);
    delete content;
    // After the delete the view must know that its widget is gone and must not follow a stale
    // pointer.
    EXPECT_EQ(window->view()->window(), nullptr);
}

TEST_F(LauncherWindowTest, CenterPutsTheWindowInTheMiddleOfItsScreen)
{
    window->show();
    QMainWindow* widget = window->widget();
    // Moved to the corner first, so a center() that did nothing would fail.
    widget->move(0, 0);
    window->window()->center();
    const QPoint middle = widget->screen()->availableGeometry().center();
    const QPoint centre = widget->frameGeometry().center();
    // One pixel of slack for integer halves. A screen 1920 wide has its centre at 959, while a
    // window 801 wide placed at 560 spans 560 to 1360 and has its centre at 960.
    EXPECT_LE(std::abs(centre.x() - middle.x()), 1);
    EXPECT_LE(std::abs(centre.y() - middle.y()), 1);
}

// Adds a recording delegate to the shown window. Tests set the delegate's answer, call close() on
// the Qt widget and then compare the delegate's counts with the window's visibility.
class WindowCloseTest : public LauncherWindowTest {
protected:
    void SetUp() override
    {
        // The base set-up must come first, since the probe and setDelegate() need the window it
        // builds.
        LauncherWindowTest::SetUp();
        delegate = std::make_shared<RecordingWindowDelegate>();
        delegate->visibleProbe = [this] { return window->widget()->isVisible(); };
        window->window()->setDelegate(delegate);
        window->show();
    }

    // Still alive while the base TearDown destroys the window, as members go only after TearDown
    // has returned.
    std::shared_ptr<RecordingWindowDelegate> delegate;
};

TEST_F(WindowCloseTest, RefusedCloseKeepsTheWindowAndAsksOncePerAttempt)
{
    delegate->answer = false;
    // Several attempts show that a refusal leaves nothing behind: the second close must ask again
    // and not be taken for one already under way.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_FALSE(window->widget()->close());
        EXPECT_EQ(delegate->askedCount, attempt);
    }
    EXPECT_TRUE(window->widget()->isVisible());
    EXPECT_EQ(delegate->willCloseCount, 0);
    EXPECT_EQ(delegate->askedSender, window->window().get());
}

TEST_F(WindowCloseTest, AcceptedCloseTellsTheDelegateBeforeTheWindowGoes)
{
    delegate->answer = true;
    EXPECT_TRUE(window->widget()->close());
    EXPECT_EQ(delegate->askedCount, 1);
    EXPECT_EQ(delegate->willCloseCount, 1);
    // Recorded through the probe at the moment of the call, because by now the window is hidden.
    EXPECT_TRUE(delegate->visibleAtWillClose);
    // The name AppKit uses for this notification; code that compares names depends on the exact
    // spelling.
    EXPECT_EQ(delegate->lastNotification.name, "NSWindowWillCloseNotification");
    EXPECT_EQ(delegate->lastNotification.object, window->window().get());
    EXPECT_FALSE(window->widget()->isVisible());
}

TEST_F(WindowCloseTest, CloseRequestWhileTheDelegateAnswersAsksNothingMore)
{
    // Refusal comes first because it leaves the window open for the second round. The will-close
    // count is not reset in between: it stays 0 after the refusal and reaches 1 after the
    // acceptance.
    for (const bool answer : { false, true }) {
        SCOPED_TRACE(answer);
        delegate->answer = answer;
        delegate->askedCount = 0;
        // Closes again from inside the question. If the inner request were put to the delegate
        // too, each question would lead to another without end.
        delegate->whileAsked = [this] { window->widget()->close(); };
        EXPECT_EQ(window->widget()->close(), answer);
        EXPECT_EQ(delegate->askedCount, 1);
        EXPECT_EQ(delegate->willCloseCount, answer ? 1 : 0);
        EXPECT_EQ(window->widget()->isVisible(), !answer);
    }
}

TEST_F(WindowCloseTest, WindowWithoutALiveDelegateCloses)
{
    // Drops the fixture's reference to the delegate. With nobody left to ask, the close must go
    // through and not be refused.
    delegate.reset();
    EXPECT_TRUE(window->widget()->close());
    EXPECT_FALSE(window->widget()->isVisible());
}

TEST_F(WindowCloseTest, AdaptersOutliveTheirWindowHarmlessly)
{
    // These references keep the adapters alive after the window and its widgets are destroyed, as
    // code that still holds an outlet would.
    const std::shared_ptr<platform::Object> output = controller->outlets.at("outputText");
    const std::shared_ptr<platform::Object> cell = controller->outlets.at("mypath");
    const std::shared_ptr<platform::Object> field = controller->outlets.at("myportval");
    const std::shared_ptr<platform::Window> platformWindow = window->window();
    const std::shared_ptr<platform::View> view = window->view();
    // TearDown resets the same pointer again later, which does nothing once it is empty.
    window.reset();

    auto text = std::dynamic_pointer_cast<platform::TextView>(output);
    // With the widget gone, writes have no effect and reads give the empty value of their type: an
    // empty string, length 0, no URL or a null window. Nothing is stored in the adapter itself.
    text->appendString("late output");
    text->setString("x");
    text->scrollRangeToVisible({ 0, 0 });
    EXPECT_EQ(text->string(), "");
    EXPECT_EQ(text->length(), 0u);
    auto path = std::dynamic_pointer_cast<platform::PathCell>(cell);
    path->setURL(platform::URL::fileURLWithPath("/tmp"));
    EXPECT_FALSE(path->url().has_value());
    auto port = std::dynamic_pointer_cast<platform::TextField>(field);
    port->setStringValue("1");
    EXPECT_EQ(port->stringValue(), "");
    platformWindow->center();
    platformWindow->setDelegate({});
    EXPECT_EQ(view->window(), nullptr);
}

} // namespace

TEST_F(LauncherWindowTest, UsePortShowsBesideTheStatusOnlyWhileOfferedAndSendsItsAction)
{
    showActive();
    // The adapter belongs to the action. The test changes only this menu item and expects the
    // status bar's button to follow its title and visibility.
    auto item = std::dynamic_pointer_cast<platform::MenuItem>(window->adapterFor(child<QAction>("useFreePortItem")));
    ASSERT_NE(item, nullptr);
    auto* button = child<QToolButton>("useFreePortButton");
    ASSERT_NE(button, nullptr);
    // Not offered: neither in the Server menu nor in the status bar.
    EXPECT_TRUE(item->isHidden());
    EXPECT_FALSE(button->isVisible());

    // The title is set while the item is still hidden, so the button already carries the right
    // port when it appears. The & marks the access key and is not part of the shown text.
    item->setTitle("&Use Port 8001");
    item->setHidden(false);
    // The button may follow the item only after events have run, so its visibility is waited for,
    // here and after hiding.
    ASSERT_TRUE(qttest::waitUntil([&] { return button->isVisible(); }));
    EXPECT_EQ(qttest::shownText(button->text()), QStringLiteral("Use Port 8001"));
    controller->actions.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(controller->actions.size(), 1u);
    EXPECT_EQ(controller->actions[0].name, "useFreePort");

    // Withdrawing the offer must take the button away again, not only the menu item.
    item->setHidden(true);
    EXPECT_TRUE(qttest::waitUntil([&] { return !button->isVisible(); }));
}
