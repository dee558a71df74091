// File > Start at Login: the desktop's autostart entry written, read back at each opening of
// the menu (a user may remove or turn off the file by hand) and removed, and an entry that
// cannot be written said so.

#include "AcceptingController.h"
#include "QtTestSupport.h"
#include "ScopedEnv.h"

#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Triggers the File menu's checkable item and compares its check mark with a real entry file under
// a temporary config folder. SetUp points XDG_CONFIG_HOME at that folder, then makes the window
// and finds the item and its menu by object name. The tests change the file through the item or
// behind its back, and checkedOnOpening() tells what the menu would show next. A derived fixture
// blocks the folder first, so that writing the entry fails.
class StartAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Set before the window is made, so that the entry lands in the temporary folder and not
        // in the autostart folder of whoever runs the tests.
        config = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
        window = std::make_unique<platform::qt::QtLauncherWindow>(std::make_shared<desktoptest::AcceptingController>());
        item = window->widget()->findChild<QAction*>(QStringLiteral("startAtLoginAction"));
        fileMenu = window->widget()->findChild<QMenu*>(QStringLiteral("fileMenu"));
        ASSERT_NE(item, nullptr);
        ASSERT_NE(fileMenu, nullptr);
    }

    void TearDown() override
    {
        if (auto* box = qttest::findTopLevel<QMessageBox>(QStringLiteral("startAtLoginError")))
            box->close();
        // The window goes while the variable still holds; item and fileMenu belong to it and
        // dangle from here on.
        window.reset();
        config.reset();
        qttest::settle();
    }

    QString configHome() const { return folder.path() + QStringLiteral("/config"); }
    QString entryPath() const { return configHome() + QStringLiteral("/autostart/org.pimlo.Launcher.desktop"); }

    // What the user sees on opening the File menu.
    bool checkedOnOpening() const
    {
        // The signal is emitted by hand, without popping up the menu. The check mark is read
        // straight after it, so the item has to be refreshed before the emit returns.
        emit fileMenu->aboutToShow();
        return item->isChecked();
    }

    QByteArray entry() const
    {
        QFile file(entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared first and so destroyed last: members go in reverse order, and the folder outlives
    // the window that writes into it.
    QTemporaryDir folder;
    std::unique_ptr<ScopedEnv> config;
    std::unique_ptr<platform::qt::QtLauncherWindow> window;
    QAction* item = nullptr;
    QMenu* fileMenu = nullptr;
};

TEST_F(StartAtLoginTest, WritesTheEntryReadsItBackAndRemovesIt)
{
    EXPECT_FALSE(checkedOnOpening());
    ASSERT_TRUE(item->isCheckable());

    // trigger() on a checkable action flips the check mark before it emits triggered(), so from
    // unchecked this asks for the entry to be written.
    item->trigger();
    ASSERT_TRUE(QFileInfo(entryPath()).isFile()) << "no entry at " << entryPath().toStdString();
    EXPECT_TRUE(checkedOnOpening());
    const QByteArray text = entry();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    // The line breaks on both sides make it match a whole line, not a part of a longer key or
    // value.
    EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nIcon=org.pimlo.Launcher\n")) << text.toStdString();
    // The command starts this launcher, in the tray.
    EXPECT_TRUE(text.contains("\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + " --hidden\n")) << text.toStdString();
    // Written through a temporary file beside it: nothing else is left in the folder.
    EXPECT_EQ(QDir(QFileInfo(entryPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList { QStringLiteral("org.pimlo.Launcher.desktop") });

    item->trigger();
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
    EXPECT_FALSE(checkedOnOpening());
    EXPECT_EQ(qttest::findTopLevel<QMessageBox>(QStringLiteral("startAtLoginError")), nullptr);
}

TEST_F(StartAtLoginTest, TheCheckMarkReadsTheFileAtEachOpening)
{
    struct Case {
        const char* name;
        // What the user or the desktop's settings did to the launcher's entry.
        std::function<void(const QString& path)> change;
        bool checked;
    };
    // Appended lines fall into the file's last group. The case with its own group header uses
    // this: its Hidden=true then belongs to that group, and the launcher's entry still counts as
    // on.
    const auto rewrite = [](const QString& path, const QByteArray& extra) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(extra);
    };
    const Case cases[] = {
        { "left as written", [](const QString&) {}, true },
        { "removed by hand", [](const QString& path) { QFile::remove(path); }, false },
        { "turned off by the desktop's settings (Hidden)", [&](const QString& path) { rewrite(path, "Hidden=true\n"); }, false },
        { "turned off by GNOME's settings", [&](const QString& path) { rewrite(path, "X-GNOME-Autostart-enabled=false\n"); }, false },
        { "Hidden in another group", [&](const QString& path) { rewrite(path, "[Desktop Action Other]\nHidden=true\n"); }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(entryPath());
        // setChecked() does not emit triggered(), so each case begins without a file and
        // unchecked, and the trigger below turns the item on, not off.
        item->setChecked(false);
        item->trigger();
        ASSERT_TRUE(checkedOnOpening());
        c.change(entryPath());
        EXPECT_EQ(checkedOnOpening(), c.checked);
    }
}

// The config folder's place is taken by a file: the autostart folder cannot be made.
class StartAtLoginWithoutAFolderTest : public StartAtLoginTest {
protected:
    void SetUp() override
    {
        // An empty file where configHome() expects a folder. It has to exist before the base SetUp
        // makes the window; the temporary folder is already there, as a member of the fixture.
        QFile blocker(folder.path() + QStringLiteral("/config"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        StartAtLoginTest::SetUp();
    }
};

TEST_F(StartAtLoginWithoutAFolderTest, SaysWhyAndStaysUnchecked)
{
    item->trigger();
    // The trigger had already flipped the mark to checked, so the failure must have set it back.
    EXPECT_FALSE(item->isChecked());
    EXPECT_FALSE(checkedOnOpening());
    auto* box = qttest::findTopLevel<QMessageBox>(QStringLiteral("startAtLoginError"));
    ASSERT_NE(box, nullptr) << "no word of the failure";
    EXPECT_EQ(box->text(), QStringLiteral("The launcher cannot start at login."));
    EXPECT_TRUE(box->informativeText().contains(entryPath())) << box->informativeText().toStdString();
    EXPECT_TRUE(box->informativeText().contains(folder.path() + QStringLiteral("/config/autostart")))
        << box->informativeText().toStdString();
}

} // namespace
