// The window for keyboard and assistive-technology users: every control has a name a screen
// reader can say, every action of the layout can be reached without a mouse, and the window
// cannot be made so small that controls are cut off.

#include "AcceptingController.h"
#include "QtTestSupport.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {


using WindowAccessTest = desktoptest::WindowTest;

// Qt reads the letter after a single ampersand as the access key, so "&Launch" gives Alt+L, while
// "Launch" and the escaped "&&" give an empty sequence and count as having none.
bool hasMnemonic(const QString& text)
{
    return !QKeySequence::mnemonic(text).isEmpty();
}

TEST_F(WindowAccessTest, EveryControlHasAnAccessibleName)
{
    // The search is recursive, so a control nested in a panel or bar is checked like a direct
    // child of the window.
    for (QWidget* widget : window->widget()->findChildren<QWidget*>()) {
        // Controls are what takes the focus, what sends an action and what is an outlet.
        const bool isControl = widget->focusPolicy() != Qt::NoFocus || widget->property("action").isValid()
            || widget->property("outlet").isValid();
        // Menus and the menu bar are containers whose titles belong to their actions, and the
        // tests of access keys check those.
        if (!isControl || qobject_cast<QMenu*>(widget) || qobject_cast<QMenuBar*>(widget))
            continue;
        SCOPED_TRACE(widget->objectName().toStdString() + " (" + widget->metaObject()->className() + ")");
        // Qt owns and caches the interface it returns, so the test must not delete it.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        // Trimming makes a name of nothing but spaces fail as an empty one does.
        EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty());
    }
}

// Two sets are filled from widgets and actions and then compared. An action name fails only when
// none of its senders can be used by keyboard, so a mouse-only button passes if a menu item with a
// shortcut sends the same action.
TEST_F(WindowAccessTest, EveryActionOfTheLayoutIsReachableFromTheKeyboard)
{
    std::set<QString> actionNames;
    std::set<QString> reachable;
    // An object without the property yields an invalid variant, which turns into an empty string
    // and is left out, so plain widgets do not enter either set.
    const auto note = [&](QObject* object, bool byKeyboard) {
        const QString name = object->property("action").toString();
        if (name.isEmpty())
            return;
        actionNames.insert(name);
        if (byKeyboard)
            reachable.insert(name);
    };
    for (QWidget* widget : window->widget()->findChildren<QWidget*>())
        note(widget, (widget->focusPolicy() & Qt::TabFocus) != 0);
    for (QAction* action : window->widget()->findChildren<QAction*>()) {
        // An access key works only where the action is shown, so a letter in the title counts only
        // once the action has been added to something. A shortcut counts by itself.
        const bool inMenu = !action->associatedObjects().isEmpty();
        note(action, !action->shortcut().isEmpty() || (inMenu && hasMnemonic(action->text())));
    }
    // With no names found the loop below would check nothing and the test would pass for the wrong
    // reason.
    ASSERT_FALSE(actionNames.empty());
    for (const QString& name : actionNames) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(reachable.count(name));
    }
}

TEST_F(WindowAccessTest, MenusOpenFromTheKeyboardAndShortcutsDoNotClash)
{
    // One set serves all the menus, so the same shortcut in two different menus is a clash too.
    std::set<QString> shortcuts;
    for (QAction* top : window->widget()->menuBar()->actions()) {
        SCOPED_TRACE(top->text().toStdString());
        EXPECT_TRUE(hasMnemonic(top->text()));
        if (!top->menu())
            continue;
        for (QAction* item : top->menu()->actions()) {
            // Items without a shortcut must be skipped, or the second of them would look like a
            // duplicate of the first empty text.
            if (item->isSeparator() || item->shortcut().isEmpty())
                continue;
            SCOPED_TRACE(item->text().toStdString());
            EXPECT_TRUE(shortcuts.insert(item->shortcut().toString()).second);
        }
    }
}

TEST_F(WindowAccessTest, EveryButtonAndMenuItemHasAnAccessKeyOfItsOwn)
{
    // Alt+letter reaches the window's buttons, the labels' fields and the menus alike, so no
    // two of them may share a letter; a menu's items need letters of their own in that menu.
    std::map<QKeySequence, QString> windowKeys;
    // emplace keeps the first owner when the key is taken. If two buttons both claim Alt+C, the
    // second gets fresh == false, and the message names the first through found while the trace
    // names the second.
    const auto claim = [&](const QKeySequence& key, const QString& owner) {
        SCOPED_TRACE(owner.toStdString());
        EXPECT_FALSE(key.isEmpty());
        const auto [found, fresh] = windowKeys.emplace(key, owner);
        EXPECT_TRUE(fresh) << key.toString().toStdString() << " is also " << found->second.toStdString();
    };
    for (QPushButton* button : window->widget()->findChildren<QPushButton*>())
        claim(QKeySequence::mnemonic(button->text()), button->objectName());
    for (QLabel* label : window->widget()->findChildren<QLabel*>()) {
        // A label passes its access key on to its buddy, so a label with no buddy, or one whose
        // buddy Tab cannot reach, is plain text and needs no letter.
        if (label->buddy() && label->buddy()->focusPolicy() & Qt::TabFocus)
            claim(QKeySequence::mnemonic(label->text()), label->objectName());
    }
    for (QAction* top : window->widget()->menuBar()->actions()) {
        claim(QKeySequence::mnemonic(top->text()), top->text());
        if (!top->menu())
            continue;
        // Declared inside the loop, so each menu starts empty: two menus may both use Alt+C for an
        // item, but one menu may not use it twice.
        std::set<QKeySequence> itemKeys;
        for (QAction* item : top->menu()->actions()) {
            if (item->isSeparator())
                continue;
            SCOPED_TRACE(item->text().toStdString());
            const QKeySequence key = QKeySequence::mnemonic(item->text());
            EXPECT_FALSE(key.isEmpty());
            EXPECT_TRUE(itemKeys.insert(key).second);
        }
    }
    EXPECT_GE(windowKeys.size(), 10u) << "the buttons, the port's label and the menus";
}

// A title without its access key's mark and its trailing ellipsis.
QString plainTitle(const QString& text)
{
    // The ellipsis is the single character U+2026, so chopping one is enough; three separate dots
    // would stay in the title.
    QString plain = qttest::shownText(text);
    if (plain.endsWith(u'…'))
        plain.chop(1);
    return plain;
}

TEST_F(WindowAccessTest, AButtonAndTheMenuItemThatDoesTheSameHaveOneAccessKey)
{
    // One key to learn per command: the menu item is the same action as its button when it
    // sends the same action, or, for the Find bar's buttons that send none, when its title is
    // the button's ("Launch PIMLO") or ends with it ("Find Next" for the bar's "Next").
    std::vector<QAction*> items;
    // The items of all menus are gathered first, since a button's counterpart may be in any of
    // them.
    for (QAction* top : window->widget()->menuBar()->actions()) {
        if (!top->menu())
            continue;
        for (QAction* item : top->menu()->actions()) {
            if (!item->isSeparator())
                items.push_back(item);
        }
    }
    // The exact count guards the pairing itself: a renamed title or a changed action would
    // otherwise drop a pair unnoticed, and a button matching two items would be counted twice.
    int paired = 0;
    for (QPushButton* button : window->widget()->findChildren<QPushButton*>()) {
        const QString action = button->property("action").toString();
        const QString title = plainTitle(button->text());
        for (QAction* item : items) {
            const QString itemTitle = plainTitle(item->text());
            // The name must not be empty, or a button and an item that both lack the property
            // would compare equal and be paired.
            const bool sameAction = !action.isEmpty() && item->property("action").toString() == action;
            // The space before the title makes it match whole words only: "Find Next" ends with "
            // Next", whereas "FindNext" would not match.
            const bool sameTitle = action.isEmpty() && (itemTitle == title || itemTitle.endsWith(u' ' + title));
            if (!sameAction && !sameTitle)
                continue;
            SCOPED_TRACE(button->objectName().toStdString() + " and " + itemTitle.toStdString());
            ++paired;
            EXPECT_EQ(QKeySequence::mnemonic(button->text()).toString().toStdString(),
                      QKeySequence::mnemonic(item->text()).toString().toStdString());
        }
    }
    // Launch, Copy Output, Choose Folder, Find Next and Find Previous have both.
    EXPECT_EQ(paired, 5);
}

TEST_F(WindowAccessTest, AccessKeysLeaveTheNamesAsTheyWere)
{
    // A screen reader reads the titles without their marks.
    const std::vector<std::pair<const char*, QString>> buttons = {
        { "setPortButton", QStringLiteral("Set Port") },
        { "chooseFolderButton", QStringLiteral("Choose PIMLO Folder") },
        { "launchButton", QStringLiteral("Launch PIMLO") },
        { "copyOutputButton", QStringLiteral("Copy Output") },
        { "findPreviousButton", QStringLiteral("Previous") },
        { "findNextButton", QStringLiteral("Next") },
        { "findCloseButton", QStringLiteral("Close") },
    };
    for (const auto& [name, expected] : buttons) {
        SCOPED_TRACE(name);
        auto* button = window->widget()->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(accessible, nullptr);
        // The comparison is exact, so a leftover ampersand, as in "&Launch PIMLO", fails here.
        EXPECT_EQ(accessible->text(QAccessible::Name), expected);
        EXPECT_FALSE(qttest::shownText(button->text()).contains(u'&'));
    }
}

TEST_F(WindowAccessTest, ThePortFieldIsNamedPortAndLabelledByItsLabel)
{
    auto* field = window->widget()->findChild<QLineEdit*>(QStringLiteral("myportval"));
    auto* label = window->widget()->findChild<QLabel*>(QStringLiteral("portLabel"));
    ASSERT_TRUE(field && label);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Port"));
    bool labelled = false;
    // Each relation pairs another object's interface with its kind. One entry that leads to this
    // very label is enough, whatever others the field has.
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
        labelled = labelled || other->object() == label;
    EXPECT_TRUE(labelled) << "the label says what the field is";
    // The label must not carry a name that describes it instead of its text. Unlike the first
    // test, this one asks every widget for an interface, not just the controls.
    for (QWidget* widget : window->widget()->findChildren<QWidget*>()) {
        QAccessibleInterface* any = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(any, nullptr);
        EXPECT_NE(any->text(QAccessible::Name), QStringLiteral("Port label")) << widget->objectName().toStdString();
    }
}

TEST_F(WindowAccessTest, TheWindowFitsTheScreenItOpensOn)
{
    QWidget* widget = window->widget();
    window->show();
    // The size of the frame is known only once the window system has shown the window, so the
    // measurements below have to wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    qttest::settle();
    const QRect available = widget->screen()->availableGeometry();
    SCOPED_TRACE("available " + std::to_string(available.width()) + "x" + std::to_string(available.height()) + ", frame "
                 + std::to_string(widget->frameGeometry().width()) + "x" + std::to_string(widget->frameGeometry().height())
                 + ", minimum " + std::to_string(widget->minimumWidth()) + "x" + std::to_string(widget->minimumHeight())
                 + ", layout " + std::to_string(widget->minimumSizeHint().width()) + "x" + std::to_string(widget->minimumSizeHint().height()));
    // What the title bar and borders add to the content. A frame of 816x639 around a widget of
    // 800x600 gives 16x39, so a minimum width of 800 would need 816 available.
    const QSize frame = widget->frameGeometry().size() - widget->size();
    EXPECT_LE(widget->minimumWidth() + frame.width(), available.width());
    EXPECT_LE(widget->minimumHeight() + frame.height(), available.height());
    // Centred as the controller centres it, it lies on the screen.
    window->window()->center();
    EXPECT_TRUE(available.contains(widget->frameGeometry()));
}

TEST_F(WindowAccessTest, TheSmallestWindowStillFitsEveryControl)
{
    QWidget* widget = window->widget();
    // Resized before it is shown, so the layout places the controls at the smallest size before
    // they are measured.
    widget->resize(widget->minimumSize());
    window->show();
    qttest::settle();
    const QSize minimum = widget->minimumSize();
    EXPECT_GE(minimum.width(), 480);
    EXPECT_GE(minimum.height(), 320);
    // The layout's own need is met by the smallest size the window allows.
    const QSize needed = widget->minimumSizeHint();
    // A minimum set explicitly overrides the one the layout asks for, so Qt would let the window
    // shrink below the layout's need and squeeze the controls.
    EXPECT_LE(needed.width(), minimum.width());
    EXPECT_LE(needed.height(), minimum.height());
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        // Hidden children may not have been laid out, and child windows have a size of their own,
        // so neither says anything about this layout.
        if (!child->isVisible() || child->isWindow())
            continue;
        SCOPED_TRACE(child->objectName().toStdString());
        // A widget with no minimum hint reports a width of -1 and passes.
        EXPECT_GE(child->width(), child->minimumSizeHint().width());
    }
}

} // namespace
