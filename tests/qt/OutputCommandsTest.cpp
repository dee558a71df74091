// The window's own output commands: Find with its bar, Save Output, Follow Output, Wrap Long
// Lines.

#include "QtTestSupport.h"
#include "ScopedEnv.h"

#include "platform/UserDefaults.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/OutputCommands.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAccessible>
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using platform::qt::OutputCommands;
using platform::qt::OutputView;
using platform::qt::QtLauncherWindow;

// Drives the launcher window through its menu actions, keys and widgets, then reads the outcome
// from the output views, the dialogs and the settings file. SetUp makes a window around a
// recording controller, whose outlets give access to the output as plain text calls; tests write
// through text, look through output and compare offsets in the string between the two. The
// settings store is shared by the whole process, so a test that depends on a remembered folder
// sets it first. The last tests need a store that has read another file, so they run this same
// program again as a child process and parse what it prints.
class OutputCommandsTest : public ::testing::Test {
protected:
    // The outlets are looked up only once the window exists. Waiting for the window to be active
    // matters as much: the tests send shortcuts and expect widgets to take the focus, and neither
    // can be relied on in an inactive window. A failed ASSERT here keeps the test's body from
    // running with null pointers.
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

    // The window goes before the fixture's other members, and the events are settled after that,
    // so that what the closing left pending runs here and not in the middle of the next test.
    void TearDown() override
    {
        window.reset();
        qttest::settle();
    }

    // Searches the whole tree below the window by object name and gives null when nothing has that
    // name. Several tests use the result unchecked, so renaming an action in the window means
    // renaming it here too.
    QAction* action(const char* name) const { return window->widget()->findChild<QAction*>(QString::fromLatin1(name)); }
    // Lines appended as the controller appends them: each scrolled to, as the append step does.
    void appendLines(int count)
    {
        // The line break comes first, so the text ends with the last line and not with an empty
        // one: appendLines(2) on an empty text gives "\noutput 0\noutput 1". The empty range at
        // length() is then the very end, which is where a following view has to scroll.
        for (int line = 0; line < count; ++line) {
            text->appendString("\noutput " + std::to_string(line));
            text->scrollRangeToVisible({ text->length(), 0 });
        }
    }

    // Opens Save Output and returns its dialog once it shows.
    QFileDialog* openSaveDialog()
    {
        // The trigger does not hand the dialog back, so it is looked for among the top-level
        // windows by its object name until it turns up. If the wait runs out the result is null,
        // which callers assert against before they use it.
        action("saveOutputAction")->trigger();
        QFileDialog* dialog = nullptr;
        qttest::waitUntil([&] { return (dialog = qttest::findTopLevel<QFileDialog>(QStringLiteral("saveOutputDialog"))) != nullptr; });
        return dialog;
    }

    // Answers the dialog and waits until it is gone, its deferred delete included, so that the
    // next Save Output opens a dialog of its own.
    static bool answerAndWaitUntilGone(QFileDialog* shown, const std::function<void(QFileDialog&)>& answer)
    {
        // A QPointer turns null when its object is destroyed, which a plain pointer cannot show;
        // the wait below depends on that.
        const QPointer<QFileDialog> dialog = shown;
        answer(*dialog);
        return qttest::waitUntil([&] {
            // Qt holds a deferred delete back until control returns to the event loop level it was
            // posted from, which may not happen while a test is waiting. Sending that event type
            // explicitly carries it out now.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !dialog;
        });
    }

    // Whether name is the stem with a local date and time to the minute between the two
    // moments, as Save Output offers it.
    static bool isSuggestedName(const QString& name, const QString& stem, const QDateTime& before, const QDateTime& after)
    {
        // The dash belongs to the prefix, so that the part left over is the bare time stamp and a
        // longer stem does not pass for this one.
        const QString prefix = stem + u'-';
        if (!name.startsWith(prefix) || !name.endsWith(QStringLiteral(".txt")))
            return false;
        // Cuts off the prefix and the four characters of ".txt". For
        // "server-output-2026-12-31_16-03.txt" that is mid(14, 34 - 14 - 4), the 16 characters
        // "2026-12-31_16-03". With nothing in between, the stamp is empty, the date is invalid and
        // the answer is false.
        const QString stamp = name.mid(prefix.size(), name.size() - prefix.size() - 4);
        const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd_HH-mm"));
        // The stamp has no seconds and so parses as the start of its minute. Were before left at
        // 16:03:59, a correct name saying 16-03 would count as too early; cut to 16:03:00 it
        // passes. If the minute turns between the two moments, both minutes are accepted.
        const auto toMinute = [](QDateTime moment) {
            moment.setTime(QTime(moment.time().hour(), moment.time().minute()));
            return moment;
        };
        return when.isValid() && when >= toMinute(before) && when <= toMinute(after);
    }

    static void rememberSaveFolder(const QString& folder)
    {
        // The value comes first and the key second. Tests pass an empty folder to start as if none
        // had been remembered, because an earlier test in the same process may have saved one.
        platform::UserDefaults::standardUserDefaults()->setObjectForKey(folder.toStdString(), OutputCommands::kSaveFolderKey);
    }

    QWidget* focused() const { return QApplication::focusWidget(); }
    // Matches by class as well as by name, derived classes included: child<QWidget> also finds a
    // label, whose text then has to be read through its "text" property. Gives null when nothing
    // fits.
    template <typename T>
    T* child(const char* name) const { return window->widget()->findChild<T*>(QString::fromLatin1(name)); }

    // Declared before window and therefore destroyed after it. The wrapping test also hands this
    // same controller to one window after another.
    std::shared_ptr<qttest::RecordingController> controller;
    std::unique_ptr<QtLauncherWindow> window;
    // Belongs to the window and dangles once the window is reset; a test that makes a new window
    // has to look it up again.
    OutputView* output = nullptr;
    // Fetched from the outlets in SetUp only. The wrapping test, which replaces the window, renews
    // output but not this, and so does not use it afterwards.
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
        // Compares the whole list of keys the platform gives for the command, not just the first,
        // so an action that offers only one of several usual keys fails.
        EXPECT_EQ(item->shortcuts(), QKeySequence::keyBindings(key));
        EXPECT_FALSE(item->associatedObjects().isEmpty()) << "in a menu";
    }
    EXPECT_TRUE(action("followOutputAction")->isCheckable());
    EXPECT_TRUE(action("followOutputAction")->isChecked());
    EXPECT_TRUE(controller->actions.empty()) << "the controller hears of none of them";
}

TEST_F(OutputCommandsTest, FindBarSelectsMatchesForwardAndBackward)
{
    // The two matches start at 11 and 39. The steps below go 11 while typing, 39 for the next, 11
    // again round the end, 39 backwards round the start and 11 with the Previous button.
    text->appendString("\nserver up\nlistening on 8000\nrequest /\nlistening again\n");
    const std::string whole = text->string();
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(qttest::waitUntil([&] { return field->isVisible() && field->hasFocus(); }));
    // Typing finds as it goes: the first match from the caret.
    QTest::keyClicks(field, QStringLiteral("listening"));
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

    // The word is nowhere in the text, so the search goes through it without a hit; the earlier
    // match has to stay selected and the status has to say something.
    field->setText(QStringLiteral("absent"));
    child<QPushButton>("findNextButton")->click();
    EXPECT_EQ(output->selectedText(), QStringLiteral("listening")) << "a miss keeps the selection";
    EXPECT_FALSE(child<QWidget>("findStatus")->property("text").toString().isEmpty());

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(child<QWidget>("findBar")->isVisible());
}

TEST_F(OutputCommandsTest, FindAsYouTypeCountsTheMatchesAndAMissMovesNothing)
{
    // Three spellings of one word, at offsets 1, 11 and 21. They all match while case is ignored,
    // and only the one at 11 matches "error" once Match Case is on.
    text->appendString("\nError one\nerror two\nERROR three\n");
    const std::string whole = text->string();
    // Puts the caret at the start, since find-as-you-type searches from there and the expected
    // offsets count on it.
    output->setSelection(0, 0);
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    auto* status = child<QLabel>("findStatus");
    auto* matchCase = child<QPushButton>("findMatchCaseButton");
    ASSERT_TRUE(field && status && matchCase);
    ASSERT_TRUE(qttest::waitUntil([&] { return field->hasFocus(); }));
    qttest::settle();

    // Typing moves the match from where the search began.
    QTest::keyClicks(field, QStringLiteral("o"));
    // The first "o" is inside "Error" at 4; adding the "n" moves the match on to "one" at 7.
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.find("o")));
    QTest::keyClicks(field, QStringLiteral("n"));
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.find("on")));
    // Empties the field while the match is at 7. The first step then expects "error" at 1, so the
    // new search has to begin where the first one did; from 7 it would land on 11.
    field->clear();

    // The steps run in order on one window, and each starts from the selection the step before it
    // left. The anchors go 1, 11, 21, round to 1, back round to 21, then 11, where Match Case
    // stays on the only match that still counts.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::size_t anchor;
        const char* status;
    };
    const std::vector<Step> steps = {
        { "typed", [&] { QTest::keyClicks(field, QStringLiteral("error")); }, whole.find("Error"), "1 of 3" },
        { "next", [&] { QTest::keyClick(field, Qt::Key_Return); }, whole.find("error"), "2 of 3" },
        { "next, to the last", [&] { QTest::keySequence(window->widget(), QKeySequence::FindNext); }, whole.find("ERROR"), "3 of 3" },
        { "round to the first", [&] { QTest::keyClick(field, Qt::Key_Return); }, whole.find("Error"), "1 of 3" },
        { "Shift+Return, back round", [&] { QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier); }, whole.find("ERROR"), "3 of 3" },
        { "Shift+F3", [&] { QTest::keyClick(window->widget(), Qt::Key_F3, Qt::ShiftModifier); }, whole.find("error"), "2 of 3" },
        { "Match Case", [&] { matchCase->click(); }, whole.find("error"), "1 of 1" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(output->anchor(), static_cast<qint64>(step.anchor));
        EXPECT_EQ(status->text(), QString::fromUtf8(step.status));
    }

    // A miss says so and moves nothing: neither the selection nor the bar's layout.
    const QRect fieldGeometry = field->geometry();
    const QRect statusGeometry = status->geometry();
    // Goes on from "error" to "errorzz", which matches nothing. The status changes from "1 of 1"
    // to the longer "No matches", and the geometry is compared after settling, so that a layout
    // change still pending would show.
    QTest::keyClicks(field, QStringLiteral("zz"));
    qttest::settle();
    EXPECT_EQ(status->text(), QStringLiteral("No matches"));
    EXPECT_EQ(output->selectedText(), QStringLiteral("error"));
    EXPECT_EQ(field->geometry(), fieldGeometry);
    EXPECT_EQ(status->geometry(), statusGeometry);
    QTest::keyClick(field, Qt::Key_Escape);
}

TEST_F(OutputCommandsTest, FindBarSaysWhileALargeOutputIsSearchedAndClosingItStopsTheSearch)
{
    std::string large;
    // Makes the text at least four search slices long, out of lines that contain neither of the
    // words searched for below. The only match comes after them all, so the search has to work
    // through several slices and can be seen under way.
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
    // Read straight after the key, before the wait below gives the search time to finish.
    EXPECT_EQ(statusText(), QStringLiteral("Searching…"));
    ASSERT_TRUE(qttest::waitUntil([&] { return !output->isFinding(); }));
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.rfind("needle")));
    // Waited for separately: the match may be selected before the count of matches is ready to be
    // shown.
    EXPECT_TRUE(qttest::waitUntil([&] { return statusText() == QStringLiteral("1 of 1"); })) << statusText().toStdString();

    field->setText(QStringLiteral("absent"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(statusText(), QStringLiteral("Searching…"));
    ASSERT_TRUE(qttest::waitUntil([&] { return !output->isFinding(); }));
    EXPECT_EQ(statusText(), QStringLiteral("No matches"));

    // Escape while it searches: the bar goes, and nothing is selected afterwards.
    output->setSelection(0, 0);
    field->setText(QStringLiteral("needle"));
    QTest::keyClick(field, Qt::Key_Return);
    // The rest depends on this: had the search already ended, Escape would have nothing to stop
    // and the unchanged selection would prove nothing.
    ASSERT_TRUE(output->isFinding());
    // Taken while the search is still running and compared after the events have settled, so a
    // slice that was already queued when the bar closed would be noticed if it still selected the
    // match.
    const std::pair<qint64, qint64> selection { output->anchor(), output->position() };
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(child<QWidget>("findBar")->isVisible());
    EXPECT_FALSE(output->isFinding());
    qttest::settle();
    EXPECT_EQ(std::make_pair(output->anchor(), output->position()), selection) << "the abandoned search selects nothing";
}

TEST_F(OutputCommandsTest, SaveWritesExactlyTheText)
{
    // Characters of two, three and four bytes, a carriage return, markup and invisible direction
    // marks: content that a conversion to rich text, another encoding or other line ends would
    // change on the way to the file.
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
    // QFileDialog's accept is protected, so it is called by name through the meta-object; the
    // effect is that of pressing Save.
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(qttest::waitUntil([&] { return QFile::exists(path); }));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray content = saved.readAll();
    const std::string expected = text->string();
    EXPECT_EQ(content.size(), static_cast<qsizetype>(expected.size()));
    // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print two texts of
    // three megabytes; the sizes compared above give the useful number.
    EXPECT_TRUE(content == QByteArray(expected.data(), static_cast<qsizetype>(expected.size())));
}

TEST_F(OutputCommandsTest, SaveOpensInTheDocumentsFolderElseInTheHomeFolder)
{
    // A home of the test's own; its config folder holds no user-dirs.dirs, so the documents
    // folder is the home's "Documents".
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Both variables have to be in place before a dialog opens, because the home and documents
    // folders are worked out from them. They stay set for the rest of the test.
    const ScopedEnv homeVariable("HOME", QFile::encodeName(home.path()));
    const ScopedEnv configVariable("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    // A remembered folder would be offered ahead of both folders tested here.
    rememberSaveFolder({});
    const QString documents = home.filePath(QStringLiteral("Documents"));

    // The order matters: the second pass creates the folder and nothing removes it, so the case
    // without one has to come first.
    for (const bool documentsExist : { false, true }) {
        SCOPED_TRACE(documentsExist ? "with a documents folder" : "without one");
        if (documentsExist) {
            ASSERT_TRUE(QDir().mkpath(documents));
        }
        // This moment and the one taken once the dialog is up enclose the time at which the name
        // was made, so the check holds even when the minute turns in between.
        const QDateTime before = QDateTime::currentDateTime();
        QFileDialog* dialog = openSaveDialog();
        ASSERT_NE(dialog, nullptr);
        const QDateTime after = QDateTime::currentDateTime();
        const QString expected = documentsExist ? documents : home.path();
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(expected).absolutePath());
        EXPECT_NE(dialog->directory().absolutePath(), QDir::currentPath()) << "not the server's resource folder";
        const QString selected = dialog->selectedFiles().value(0);
        EXPECT_EQ(QFileInfo(selected).absolutePath(), QDir(expected).absolutePath());
        EXPECT_TRUE(isSuggestedName(selected.section(u'/', -1), QStringLiteral("server-output"), before, after)) << selected.toStdString();
        // The desktop's own dialog where it has one; offscreen there is none.
        EXPECT_FALSE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        ASSERT_TRUE(answerAndWaitUntilGone(dialog, [](QFileDialog& shown) { shown.reject(); }));
    }
}

TEST_F(OutputCommandsTest, ClearOutputIsInTheEditMenuAndItsKeySendsIt)
{
    QAction* clear = action("clearOutputAction");
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(child<QMenu>("editMenu")->actions().contains(clear));
    EXPECT_EQ(clear->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+K")));
    // Drops whatever was recorded earlier, so that the single entry expected below can only come
    // from the key. Unlike Find or Save, this command is passed on to the controller.
    controller->actions.clear();
    QTest::keySequence(window->widget(), clear->shortcut());
    ASSERT_EQ(controller->actions.size(), 1u);
    EXPECT_EQ(controller->actions.front().name, "clearOutput");
}

// Needs no window, since the name is made from the stem and the moment alone. Seconds are cut off
// and not rounded, 16:03:59 giving 16-03, and single digits are padded, so that names sort by
// time.
TEST(OutputCommandsNames, SaveSuggestsTheStemWithTheDateAndTimeToTheMinute)
{
    struct Case {
        const char* stem;
        QDateTime when;
        const char* expected;
    };
    const std::vector<Case> cases = {
        { "server-output", QDateTime(QDate(2026, 12, 31), QTime(16, 3, 59)), "server-output-2026-12-31_16-03.txt" },
        { "server-errors", QDateTime(QDate(2027, 1, 2), QTime(0, 0)), "server-errors-2027-01-02_00-00.txt" },
        { "server-output", QDateTime(QDate(2026, 7, 4), QTime(9, 5, 0, 999)), "server-output-2026-07-04_09-05.txt" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(OutputCommands::suggestedFileName(QString::fromLatin1(c.stem), c.when), QString::fromLatin1(c.expected));
    }
}

TEST_F(OutputCommandsTest, SaveRemembersItsFolderInTheLaunchersSettingsFile)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const ScopedEnv homeVariable("HOME", QFile::encodeName(root.path()));
    const ScopedEnv configVariable("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral(".config"))));
    rememberSaveFolder({});
    // A comma, a quote and a letter beyond ASCII: the INI must quote them for QSettings.
    const QString folder = root.filePath(QStringLiteral("saved, \"output\" é"));
    ASSERT_TRUE(QDir().mkpath(folder));
    text->appendString("\nsaved line\n");

    QFileDialog* dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    // Nothing is remembered and this home has no "Documents" folder, so the dialog falls back to
    // the home folder itself.
    EXPECT_EQ(dialog->directory().absolutePath(), root.path());
    const QString path = QDir(folder).filePath(QStringLiteral("server output.txt"));
    ASSERT_TRUE(answerAndWaitUntilGone(dialog, [&](QFileDialog& shown) {
        shown.selectFile(path);
        QMetaObject::invokeMethod(&shown, "accept");
    }));
    ASSERT_TRUE(QFile::exists(path));

    // The launcher's own settings file, as QSettings reads it.
    const QString settingsFile = QString::fromStdString(platform::UserDefaults::standardUserDefaults()->filePath());
    // Reads the file with Qt's own INI parser and not through the launcher's store, which would
    // also understand a quoting mistake of its own making.
    const QSettings settings(settingsFile, QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    EXPECT_EQ(settings.value(QLatin1String(OutputCommands::kSaveFolderKey)).toString(), folder);

    // The next dialog opens there; once that folder is gone, in the documents or home folder.
    dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), folder);
    ASSERT_TRUE(answerAndWaitUntilGone(dialog, [](QFileDialog& shown) { shown.reject(); }));
    // The setting still names this folder; only the folder itself is gone. The next dialog
    // therefore has to check that it exists and not just that a value is stored.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), root.path());
    ASSERT_TRUE(answerAndWaitUntilGone(dialog, [](QFileDialog& shown) { shown.reject(); }));
}

TEST_F(OutputCommandsTest, AFailedSaveRemembersNoFolder)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString earlier = root.filePath(QStringLiteral("earlier"));
    ASSERT_TRUE(QDir().mkpath(earlier));
    rememberSaveFolder(earlier);
    // A file in place of the folder: nothing can be saved beneath it.
    const QString notAFolder = root.filePath(QStringLiteral("a file"));
    // The temporary QFile creates the file and closes it again at the end of the statement,
    // leaving an empty plain file under that name.
    ASSERT_TRUE(QFile(notAFolder).open(QIODevice::WriteOnly));

    QFileDialog* dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), earlier);
    ASSERT_TRUE(answerAndWaitUntilGone(dialog, [&](QFileDialog& shown) {
        shown.selectFile(notAFolder + QStringLiteral("/output.txt"));
        QMetaObject::invokeMethod(&shown, "accept");
    }));
    QMessageBox* error = nullptr;
    // The failure is reported in a message box. Waiting for it also means that the save has been
    // tried before the setting is read, and closing it keeps it from standing over the next test.
    ASSERT_TRUE(qttest::waitUntil([&] { return (error = qttest::findTopLevel<QMessageBox>()) != nullptr; }));
    error->close();
    // The folder is to be remembered only after a successful save, so the value set at the start
    // has to be still there.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->stringForKey(OutputCommands::kSaveFolderKey), earlier.toStdString());
}

TEST_F(OutputCommandsTest, ClosingTheFindBarGivesTheKeyboardBackToTheOutput)
{
    text->appendString("\nsome output\n");
    auto* field = child<QLineEdit>("findField");
    auto* port = child<QLineEdit>("myportval");
    ASSERT_TRUE(field && port);
    // The ways to close the bar. The loop opens it afresh for each, since each entry needs it open
    // with the focus in the field.
    const std::vector<std::pair<const char*, std::function<void()>>> closings = {
        { "Escape in the field", [&] { QTest::keyClick(field, Qt::Key_Escape); } },
        { "Escape on a button of the bar", [&] {
              // Moves the focus off the field first, so that Escape reaches the bar from one of
              // its buttons.
              auto* next = child<QPushButton>("findNextButton");
              next->setFocus(Qt::TabFocusReason);
              QTest::keyClick(next, Qt::Key_Escape);
          } },
        { "the Close button", [&] { child<QPushButton>("findCloseButton")->click(); } },
    };
    for (const auto& [name, close] : closings) {
        SCOPED_TRACE(name);
        QTest::keySequence(window->widget(), QKeySequence::Find);
        ASSERT_TRUE(qttest::waitUntil([&] { return field->hasFocus(); }));
        close();
        EXPECT_FALSE(child<QWidget>("findBar")->isVisible());
        ASSERT_TRUE(qttest::waitUntil([&] { return focused() == output; })) << "the focus is on " << (focused() ? focused()->objectName().toStdString() : "nothing");
        // A line edit selects its text when the focus arrives by the Tab order. A selection here
        // would mean that hiding the bar sent the focus through the port field on its way to the
        // output.
        EXPECT_FALSE(port->hasSelectedText()) << "the port field was not touched";
    }
}

// In the field Return means the next match, but on a button it has to press that button. The
// matches are at 5 and 15: typing selects 5, Return on Next goes to 15, and the keypad's Enter, a
// key of its own in Qt, on Previous goes back to 5.
TEST_F(OutputCommandsTest, ReturnPressesTheFocusedButtonOfTheFindBar)
{
    text->appendString("\none match\ntwo match\n");
    const std::string whole = text->string();
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    ASSERT_TRUE(qttest::waitUntil([&] { return field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("match"));
    ASSERT_EQ(output->anchor(), static_cast<qint64>(whole.find("match")));
    auto* next = child<QPushButton>("findNextButton");
    next->setFocus(Qt::TabFocusReason);
    QTest::keyClick(next, Qt::Key_Return);
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.rfind("match")));
    auto* previous = child<QPushButton>("findPreviousButton");
    previous->setFocus(Qt::TabFocusReason);
    QTest::keyClick(previous, Qt::Key_Enter);
    EXPECT_EQ(output->anchor(), static_cast<qint64>(whole.find("match")));
    QTest::keyClick(previous, Qt::Key_Escape);
}

TEST_F(OutputCommandsTest, TheFindBarsClearButtonAndOutcomeHaveNames)
{
    text->appendString("\nsome output\n");
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    ASSERT_TRUE(qttest::waitUntil([&] { return field->hasFocus(); }));
    // Asks for the name a screen reader would get, with an empty string for an object that has no
    // accessible interface.
    const auto nameOf = [](QObject* object) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        return accessible ? accessible->text(QAccessible::Name) : QString();
    };

    auto* clear = child<QToolButton>("findClearButton");
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(nameOf(clear), QStringLiteral("Clear find text"));
    auto* status = child<QLabel>("findStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(nameOf(status), QStringLiteral("Find result")) << "named while it says nothing";

    QTest::keyClicks(field, QStringLiteral("absent"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(status->text(), QStringLiteral("No matches"));
    EXPECT_EQ(nameOf(status), QStringLiteral("No matches")) << "read out as what it says";
    // Clearing the field also empties the status, whose name then has to go back to the fixed one,
    // because a label without text would otherwise have no name to read out.
    clear->click();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(nameOf(status), QStringLiteral("Find result"));
    QTest::keyClick(field, Qt::Key_Escape);
}

TEST_F(OutputCommandsTest, FollowToggleDecidesWhetherOutputScrollsToTheEnd)
{
    // A fixed, small size, so that 300 lines are far more than fit and the scroll bar has a range
    // to move in.
    window->widget()->resize(700, 450);
    appendLines(300);
    QScrollBar* bar = output->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());

    action("followOutputAction")->trigger();
    EXPECT_FALSE(output->followOutput());
    // Some place away from both ends. appendLines asks for a scroll to the end after each line, so
    // the value stays at 3 only if the view refuses those requests while it is not following.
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

TEST_F(OutputCommandsTest, ErrorsPaneIsOutOfSightUntilShownThenATabWithItsTitle)
{
    auto pane = std::dynamic_pointer_cast<platform::TextPane>(controller->outlets.at("errorsText"));
    auto* errors = child<OutputView>("errorsText");
    auto* tabs = child<QTabWidget>("outputTabs");
    ASSERT_TRUE(pane && errors && tabs);
    qttest::settle();
    // Until then the window looks as it did without the pane: the output alone, no tab bar.
    EXPECT_FALSE(pane->isPaneShown());
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_FALSE(tabs->tabBar()->isVisible());
    EXPECT_FALSE(errors->isVisible());
    // The same corner and the same size: neither a frame nor a tab bar takes room from the output
    // while it is the only page.
    EXPECT_EQ(output->mapTo(window->widget(), QPoint(0, 0)), tabs->mapTo(window->widget(), QPoint(0, 0)));
    // Qualified, so that this is the widget's size in pixels whatever OutputView itself means by
    // size.
    EXPECT_EQ(output->QWidget::size(), tabs->size());
    EXPECT_EQ(pane->title(), "Errors");

    pane->appendString("Error: boom\n");
    // Set before the pane is shown, so the title has to be kept and put on the tab when that
    // appears; the later setTitle has to change a tab already there.
    pane->setTitle("Errors (1)");
    pane->showPane();
    qttest::settle();
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_TRUE(tabs->tabBar()->isVisible());
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Output"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Errors (1)"));
    EXPECT_EQ(tabs->currentWidget(), output) << "shown, not yet in front";
    EXPECT_FALSE(pane->isInFront());

    pane->setTitle("Errors (2)");
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Errors (2)"));
    pane->bringToFront();
    qttest::settle();
    EXPECT_TRUE(pane->isInFront());
    EXPECT_TRUE(errors->isVisible());
    EXPECT_FALSE(output->isVisible());
    EXPECT_EQ(errors->toUtf8(), QByteArray("Error: boom\n"));
    EXPECT_EQ(text->string(), "") << "the output view is not the pane's";
}

TEST_F(OutputCommandsTest, CommandsActOnThePaneInFront)
{
    auto pane = std::dynamic_pointer_cast<platform::TextPane>(controller->outlets.at("errorsText"));
    auto* errors = child<OutputView>("errorsText");
    ASSERT_TRUE(pane && errors);
    text->appendString("\nlistening\n");
    pane->appendString("Error: listening failed\n");
    // Called without showPane before it, so bringing the pane to the front also has to give it its
    // tab.
    pane->bringToFront();
    qttest::settle();

    // Find looks in the errors.
    QTest::keySequence(window->widget(), QKeySequence::Find);
    auto* field = child<QLineEdit>("findField");
    ASSERT_TRUE(qttest::waitUntil([&] { return field->isVisible() && field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("listening"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(errors->selectedText(), QStringLiteral("listening"));
    // "Error: " takes seven bytes, so the match starts at 7.
    EXPECT_EQ(errors->anchor(), 7);
    // The output contains the word too, so a search that ran in the wrong view, or in both, would
    // leave a selection here.
    EXPECT_FALSE(output->hasSelection());

    // Follow Output is the errors view's own switch while they are in front.
    action("followOutputAction")->trigger();
    EXPECT_FALSE(errors->followOutput());
    EXPECT_TRUE(output->followOutput());
    EXPECT_FALSE(action("followOutputAction")->isChecked());

    // Save offers the errors under a name of their own and writes them.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QDateTime before = QDateTime::currentDateTime();
    QFileDialog* dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(isSuggestedName(dialog->selectedFiles().value(0).section(u'/', -1), QStringLiteral("server-errors"), before, QDateTime::currentDateTime()));
    const QString path = folder.filePath(QStringLiteral("errors.txt"));
    ASSERT_TRUE(answerAndWaitUntilGone(dialog, [&](QFileDialog& shown) {
        shown.selectFile(path);
        QMetaObject::invokeMethod(&shown, "accept");
    }));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("Error: listening failed\n"));

    // Back on the output, the commands are the output's again.
    child<QTabWidget>("outputTabs")->setCurrentWidget(output);
    EXPECT_TRUE(action("followOutputAction")->isChecked());
    // Nothing is typed again: the find text stays with the window, and the command now applies it
    // to the output, where nothing was selected before.
    QTest::keySequence(window->widget(), QKeySequence::FindNext);
    EXPECT_EQ(output->selectedText(), QStringLiteral("listening"));
    before = QDateTime::currentDateTime();
    dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(isSuggestedName(dialog->selectedFiles().value(0).section(u'/', -1), QStringLiteral("server-output"), before, QDateTime::currentDateTime()));
    answerAndWaitUntilGone(dialog, [](QFileDialog& shown) { shown.reject(); });
}

TEST_F(OutputCommandsTest, WrapLongLinesIsOffByDefaultAndKeptForTheNextStart)
{
    const QString settingsFile = QString::fromStdString(platform::UserDefaults::standardUserDefaultsFile());
    // Makes a new QSettings for each call, so that a write by the launcher's own store since the
    // last call is seen. An invalid value means that the key is not in the file at all, which
    // differs from a saved 0.
    const auto saved = [&] { return QSettings(settingsFile, QSettings::IniFormat).value(QLatin1String(OutputCommands::kWrapLongLinesKey)); };
    // Needs a settings file in which the key was never written. A test that toggles wrapping has
    // to come after this one, or it takes away the untouched default checked below.
    ASSERT_FALSE(saved().isValid()) << "no test before this one chose";
    QAction* wrap = action("wrapLongLinesAction");
    ASSERT_NE(wrap, nullptr);
    QMenu* viewMenu = child<QMenu>("viewMenu");
    ASSERT_NE(viewMenu, nullptr);
    EXPECT_TRUE(viewMenu->actions().contains(wrap));
    EXPECT_EQ(qttest::shownText(viewMenu->title()), QStringLiteral("View"));
    EXPECT_TRUE(wrap->isCheckable());
    EXPECT_FALSE(wrap->isChecked());
    EXPECT_FALSE(output->wrapLongLines());

    // Each choice is saved at once, and the next window starts with it.
    for (const bool on : { true, false }) {
        // trigger flips the action, so the passes have to alternate, starting with on because the
        // default is off. Each pass leaves behind the state that the next one flips.
        SCOPED_TRACE(on ? "on" : "off");
        wrap->trigger();
        EXPECT_EQ(output->wrapLongLines(), on);
        EXPECT_EQ(saved().toInt(), on ? 1 : 0);
        // The old window is gone before the new one is made, so the new one can get the choice
        // only from what was saved. From here until they are looked up again, output and wrap
        // point to destroyed objects.
        window.reset();
        qttest::settle();
        window = std::make_unique<QtLauncherWindow>(controller);
        output = window->widget()->findChild<OutputView*>(QStringLiteral("outputText"));
        ASSERT_NE(output, nullptr);
        wrap = action("wrapLongLinesAction");
        EXPECT_EQ(output->wrapLongLines(), on);
        EXPECT_EQ(wrap->isChecked(), on);
    }

    // One setting for the errors pane too: it wraps while in front, and the output after it.
    auto pane = std::dynamic_pointer_cast<platform::TextPane>(controller->outlets.at("errorsText"));
    auto* errors = child<OutputView>("errorsText");
    ASSERT_TRUE(pane && errors);
    pane->appendString("Error: boom\n");
    pane->bringToFront();
    qttest::settle();
    wrap->trigger();
    EXPECT_TRUE(errors->wrapLongLines());
    child<QTabWidget>("outputTabs")->setCurrentWidget(output);
    EXPECT_TRUE(output->wrapLongLines());
    // Turns wrapping off again, so that windows made by later tests in this process start
    // unwrapped.
    wrap->trigger();
    EXPECT_FALSE(output->wrapLongLines());
    EXPECT_EQ(saved().toInt(), 0);
}

TEST_F(OutputCommandsTest, OutputArrivingWhileTheUserReadsOlderLinesLeavesThemInPlace)
{
    window->widget()->resize(700, 450);
    appendLines(300);
    QScrollBar* bar = output->verticalScrollBar();
    ASSERT_EQ(bar->value(), bar->maximum());
    // Scrolls as a user does: triggerAction also emits the scroll bar's action signal, which
    // setValue alone does not. The view is still set to follow and has to tell this move from its
    // own.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int reading = bar->value();
    appendLines(50);
    EXPECT_EQ(bar->value(), reading) << "the controller's scroll to the end waits";
    EXPECT_TRUE(action("followOutputAction")->isChecked()) << "Follow Output is only paused";
    QToolButton* jump = output->findChild<QToolButton*>(QStringLiteral("jumpToEndButton")); // the errors pane has one too
    ASSERT_NE(jump, nullptr);
    EXPECT_TRUE(jump->isVisible());
    output->setFocus();
    QTest::keyClick(output, Qt::Key_Tab);
    EXPECT_EQ(focused(), jump) << "Tab reaches it from the output in the window too";
    // The button ends the pause, so the next line appended scrolls to the end again and the button
    // goes out of sight.
    jump->click();
    appendLines(1);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(jump->isVisible());
}

// The window on a settings file of the test's, in a child of its own: the shared store reads
// its file once per process.
constexpr const char* kSettingsChildVariable = "PIMLO_QT_TESTS_SETTINGS_FILE";

// The child's side of the settings tests: makes a window on the file named by the environment
// variable and prints what came of it. It is a class written out by hand, not a TEST, so that it
// can be registered at run time and does not turn up in an ordinary run.
class WindowOnSettingsFileChild final : public ::testing::Test {
    void TestBody() override
    {
        // Has to come before the window is made, since the window reads its settings from the
        // shared store and a file named after that would come too late.
        platform::UserDefaults::setStandardUserDefaultsFile(qEnvironmentVariable(kSettingsChildVariable).toStdString());
        QtLauncherWindow window(std::make_shared<qttest::RecordingController>());
        auto* wrap = window.widget()->findChild<QAction*>(QStringLiteral("wrapLongLinesAction"));
        auto* output = window.widget()->findChild<OutputView*>(QStringLiteral("outputText"));
        ASSERT_TRUE(wrap && output);
        EXPECT_EQ(wrap->isChecked(), output->wrapLongLines());
        // The peak shows whether the file was ever read whole, even if its memory has been
        // released by now. Linux gives ru_maxrss in KiB.
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        // makeWindowOnSettingsFile takes this line apart by its labels, so the two have to change
        // together. The flag prints as 0 or 1.
        std::cout << "wrap=" << output->wrapLongLines() << " peakKiB=" << usage.ru_maxrss << std::endl;
    }
};

// Registered in the child only, where it is the whole run.
[[maybe_unused]] const bool kSettingsChildRegistered = qEnvironmentVariableIsSet(kSettingsChildVariable)
    && ::testing::RegisterTest("WindowOnSettingsFileChild", "MakesTheWindow", nullptr, nullptr, __FILE__, __LINE__,
                               []() -> ::testing::Test* { return new WindowOnSettingsFileChild; });

// What the parent learns from one child. finished is false when the child had to be killed; wrap
// stays empty and peakKiB zero unless the child's test ran and passed; output is filled in either
// way, for the failure messages.
struct WindowOnSettingsFile {
    bool finished = false;
    std::string output;
    std::optional<bool> wrap;
    long peakKiB = 0;
};

// Starts this same test program with the variable set, which is what makes the child register its
// test, and a filter that picks only that one. The platform is forced to offscreen, so the child
// needs no display.
WindowOnSettingsFile makeWindowOnSettingsFile(const QString& file)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kSettingsChildVariable), file);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(environment);
    // Puts the error stream in with the standard one, so that the store's warnings and the printed
    // result are found in a single text.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=WindowOnSettingsFileChild.*") });
    WindowOnSettingsFile made;
    // A ceiling far above the child's second or so: a window that waits for its settings file
    // waits for ever.
    made.finished = child.waitForFinished(60000);
    if (!made.finished) {
        // The second wait lets the killed child end before its output is read and the QProcess is
        // destroyed.
        child.kill();
        child.waitForFinished();
    }
    made.output = child.readAll().toStdString();
    // The exit code is not enough: Google Test also returns 0 when the filter matches nothing. The
    // line about one passed test proves that the child's test really ran.
    if (!made.finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0
        || made.output.find("[  PASSED  ] 1 test.") == std::string::npos)
        return made;
    if (const std::size_t at = made.output.find("wrap="); at != std::string::npos) {
        // The labels are five and eight characters long. In "wrap=1 peakKiB=90000" the flag is at
        // 5, the second label at 7 and its number from 15 on, where atol stops at the line's end.
        made.wrap = made.output[at + 5] == '1';
        made.peakKiB = std::atol(made.output.c_str() + made.output.find("peakKiB=", at) + 8);
    }
    return made;
}

// Accepts the words as well as the numbers, although the window itself saves 1 or 0. The last row
// has a settings file without the key, which has to give the default, off.
TEST(WindowSettingsTest, WrapLongLinesInTheFileReadsTrueFalseAndOneZero)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const struct {
        const char* text; // the file's
        bool wrap;
    } cases[] = {
        { "[General]\nwrapLongLines=true\n", true },
        { "[General]\nwrapLongLines=false\n", false },
        { "[General]\nwrapLongLines=1\n", true },
        { "[General]\nwrapLongLines=0\n", false },
        { "[General]\nport=8000\n", false },
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A file of its own for each row, row1.conf, row2.conf and so on, so that no child can see
        // what another one left.
        const QString file = folder.filePath(QStringLiteral("row%1.conf").arg(++row));
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write(c.text);
        // Closing writes out what QFile still buffers; the child has to find the whole text on
        // disk.
        written.close();
        const WindowOnSettingsFile made = makeWindowOnSettingsFile(file);
        // Tests only that the child reported a value at all; whether it is the right one is the
        // next line's matter.
        ASSERT_TRUE(made.wrap) << made.output;
        EXPECT_EQ(*made.wrap, c.wrap);
    }
}

TEST(WindowSettingsTest, AFifoOrAGigabyteInTheSettingsFilesPlaceNeitherHoldsTheWindowNorFillsItsMemory)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const struct {
        const char* name;
        std::function<bool(const QString&)> make;
        const char* reason;
    } cases[] = {
        // Opened for reading, a FIFO without a writer blocks for ever.
        { "FIFO", [](const QString& file) { return ::mkfifo(QFile::encodeName(file).constData(), 0600) == 0; }, "is not a plain file" },
        // Sparse: read whole, it would take a gigabyte of memory and seconds.
        { "gigabyte", [](const QString& file) {
              // The head of the file is a valid setting that turns wrapping on, so finding it off
              // later shows that the file was set aside and not merely cut short. The resize
              // extends it to 1,073,741,824 bytes without writing them.
              QFile big(file);
              return big.open(QIODevice::WriteOnly) && big.write("[General]\nwrapLongLines=1\n") > 0 && big.resize(qint64 { 1 } << 30);
          },
          "is too large for a settings file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = folder.filePath(QString::fromLatin1(c.name) + QStringLiteral(".conf"));
        ASSERT_TRUE(c.make(file));
        const WindowOnSettingsFile made = makeWindowOnSettingsFile(file);
        // A child stuck on the FIFO is killed after the time limit and comes back with finished
        // false, so this failure is told apart from a child that ended with an error.
        EXPECT_TRUE(made.finished) << "the window waits for the settings file";
        EXPECT_TRUE(made.wrap) << made.output;
        // Without a value the checks below would dereference an empty optional. Skipping only this
        // row still lets the other one run.
        if (!made.wrap)
            continue; // on to the next row
        EXPECT_FALSE(*made.wrap) << "the defaults";
        // The store's checks, which set it aside, are what the window read through.
        EXPECT_NE(made.output.find("Settings: [" + file.toStdString() + "] " + c.reason + "; the defaults are used"), std::string::npos)
            << made.output;
        // 512 * 1024 KiB is 512 MiB, half the size of the large file: more room than the window
        // needs, yet too little to hold the file in memory.
        EXPECT_LT(made.peakKiB, 512 * 1024) << "far below the file's size";
    }
}

} // namespace
