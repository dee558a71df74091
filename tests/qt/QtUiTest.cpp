// The desktop services of the Qt backend: the main thread's queue, the clipboard, opening
// URLs, folder choosers, the process end and the desktop's quit requests.

#include "QtTestSupport.h"

#include "platform/DispatchQueue.h"
#include "platform/OpenPanel.h"
#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qttest::ui;
using qttest::waitUntil;

// --- The main thread's queue

struct Ran {
    // 0 for work posted by the test's own thread, 1 and up for other threads.
    int source;
    int index;
    bool onMainThread;
};

// Posted work captures the fixture, so a test has to wait for all of its work before it returns.
// Once that wait has seen the full count nothing writes to ran any more, and the tests read it
// without the lock.
class MainThreadQueueTest : public ::testing::Test {
protected:
    void record(int source, int index)
    {
        // Qt's view of the thread and the backend's must agree for onMainThread to be true.
        const bool onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        const std::lock_guard lock(mutex);
        ran.push_back({ source, index, onMain && ui().isMainThread() });
    }

    std::size_t ranCount()
    {
        const std::lock_guard lock(mutex);
        return ran.size();
    }

    // Guards ran even though work belongs on one thread: if some ran elsewhere, the test should
    // report it through onMainThread, not corrupt the vector.
    std::mutex mutex;
    std::vector<Ran> ran;
};

TEST_F(MainThreadQueueTest, RunsPostedWorkLaterInOrderOnTheMainThread)
{
    constexpr int kCount = 200;
    for (int index = 0; index < kCount; ++index)
        ui().post([this, index] { record(0, index); });
    // No event loop has turned since the first post, so any count above 0 would mean that post ran
    // the work itself.
    EXPECT_EQ(ranCount(), 0u) << "post returns before the work runs";
    ASSERT_TRUE(waitUntil([&] { return ranCount() == kCount; }));
    for (int index = 0; index < kCount; ++index) {
        EXPECT_EQ(ran[index].index, index);
        EXPECT_TRUE(ran[index].onMainThread);
    }
}

TEST_F(MainThreadQueueTest, WorkFromOtherThreadsRunsOnTheMainThreadInEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> threads;
    for (int source = 1; source <= kThreads; ++source) {
        threads.emplace_back([this, source] {
            EXPECT_FALSE(ui().isMainThread());
            for (int index = 0; index < kEach; ++index)
                ui().post([this, source, index] { record(source, index); });
        });
    }
    // The main thread is blocked here, so all 4 x 250 = 1000 items are queued before the first one
    // runs. A post that waited for its work would hang.
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(waitUntil([&] { return ranCount() == kThreads * kEach; }));
    // The index expected next from each thread. Sources start at 1, so slot 0 stays unused. How
    // the threads interleave is left open; only the order within one thread counts.
    std::vector<int> next(kThreads + 1, 0);
    for (const Ran& item : ran) {
        EXPECT_TRUE(item.onMainThread);
        EXPECT_EQ(item.index, next[item.source]) << "from thread " << item.source;
        // Taken from the item seen, not counted up, so one gap gives one failure: after 0, 1, 3
        // the next expected is 4.
        next[item.source] = item.index + 1;
    }
}

TEST_F(MainThreadQueueTest, WorkRunsInTheOrderItWasPostedAcrossThreads)
{
    std::thread first([this] { ui().post([this] { record(1, 0); }); });
    // Joining before the next post fixes the order across threads: 1, then 0, then 2. Without it
    // the posts would race and no order could be expected.
    first.join();
    ui().post([this] { record(0, 1); });
    std::thread last([this] { ui().post([this] { record(2, 2); }); });
    last.join();
    ASSERT_TRUE(waitUntil([&] { return ranCount() == 3; }));
    EXPECT_EQ(ran[0].source, 1);
    EXPECT_EQ(ran[1].source, 0);
    EXPECT_EQ(ran[2].source, 2);
}

TEST_F(MainThreadQueueTest, WorkPostedByWorkRunsAfterIt)
{
    ui().post([this] {
        // Posted first but expected second: a queue that ran work at once when already on the main
        // thread would record 2 before 1.
        ui().post([this] { record(0, 2); });
        record(0, 1);
    });
    ASSERT_TRUE(waitUntil([&] { return ranCount() == 2; }));
    EXPECT_EQ(ran[0].index, 1);
    EXPECT_EQ(ran[1].index, 2);
}

TEST_F(MainThreadQueueTest, DispatchQueueMainUsesTheEventLoop)
{
    EXPECT_TRUE(platform::DispatchQueue::isMainThread());
    std::thread worker([this] {
        EXPECT_FALSE(platform::DispatchQueue::isMainThread());
        platform::DispatchQueue::main().async([this] { record(1, 0); });
    });
    worker.join();
    // The worker is already gone, so the work can only run from the loop turned here.
    ASSERT_TRUE(waitUntil([&] { return ranCount() == 1; }));
    EXPECT_TRUE(ran[0].onMainThread);
}

// --- The clipboard

TEST(PasteboardTest, PlainTextRoundTrips)
{
    // Covers line ends, characters of two, three and four bytes in UTF-8, and markup that must
    // stay literal. The empty text must come back as an empty string, which differs from the
    // nullopt that clear leaves.
    for (const std::string text : { "server output\nline 2\n", "é€😀", "<b>x</b>", "" }) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ui().setPlainText(text));
        EXPECT_EQ(ui().plainText(), std::optional<std::string>(text));
    }
}

TEST(PasteboardTest, ClearLeavesNoText)
{
    // Puts text there first, so that the nullopt below is the work of clear and not of a clipboard
    // that was empty anyway.
    ASSERT_TRUE(ui().setPlainText("old"));
    ui().clear();
    EXPECT_EQ(ui().plainText(), std::nullopt);
}

TEST(PasteboardTest, GeneralPasteboardUsesTheDesktopClipboard)
{
    platform::Pasteboard& pasteboard = platform::Pasteboard::generalPasteboard();
    pasteboard.declareTypes({ platform::PasteboardTypeString });
    EXPECT_TRUE(pasteboard.setStringForType("copied output", platform::PasteboardTypeString));
    // Read through Qt directly: a pasteboard that only kept a copy of its own would pass the check
    // after this one but not this.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied output"));
    EXPECT_EQ(pasteboard.stringForType(platform::PasteboardTypeString), std::optional<std::string>("copied output"));
}

// --- Opening URLs

class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Has to be a slot, since setUrlHandler finds it by the name "open" through the meta-object.
    // That is also why the moc output is included at the end.
    void open(const QUrl& url) { urls.append(url); }
};

TEST(WorkspaceTest, OpensTheUrlAsGiven)
{
    UrlCatcher catcher;
    // Takes over http for the test, so the URL lands in the catcher and no browser starts.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    const std::optional<platform::URL> url = platform::URL::URLWithString("http://127.0.0.1:8080/a%20b?q=1&r=%C3%A9");
    ASSERT_TRUE(url.has_value());
    const bool opened = ui().openURL(*url);
    // Removed before the checks, because a failed ASSERT leaves the function at once and would
    // skip it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    EXPECT_TRUE(opened);
    ASSERT_EQ(catcher.urls.size(), 1);
    // Compared in encoded form, where a decoded %20 or one encoded again as %2520 would show.
    EXPECT_EQ(catcher.urls[0].toEncoded().toStdString(), "http://127.0.0.1:8080/a%20b?q=1&r=%C3%A9");
}

TEST(WorkspaceTest, SharedWorkspaceUsesTheBackend)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    const bool opened = platform::Workspace::sharedWorkspace().openURL(*platform::URL::URLWithString("http://localhost:8080/"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    EXPECT_TRUE(opened);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl(QStringLiteral("http://localhost:8080/")));
}

// --- Folder choosers

struct PanelRun {
    // Weak, so that the tests can tell from expired() when the last owner has let the panel go.
    std::weak_ptr<platform::OpenPanel> panel;
    // Empty until the handler has run, which tells a chooser still open from one that was
    // cancelled.
    std::optional<platform::ModalResponse> response;
    std::vector<platform::URL> urls;
};

// Begins a chooser, keeping no reference to the panel of its own.
std::shared_ptr<PanelRun> beginPanel(bool files, bool directories, bool multiple, const std::string& title,
                                     std::optional<platform::URL> directory = std::nullopt)
{
    auto run = std::make_shared<PanelRun>();
    std::shared_ptr<platform::OpenPanel> panel = platform::OpenPanel::create();
    panel->setCanChooseFiles(files);
    panel->setCanChooseDirectories(directories);
    panel->setAllowsMultipleSelection(multiple);
    panel->setTitle(title);
    panel->setDirectoryURL(std::move(directory));
    run->panel = panel;
    // A shared pointer in the handler could make the panel own itself and never expire. The raw
    // one relies on the chooser keeping its panel until the handler has been called.
    platform::OpenPanel* raw = panel.get();
    panel->beginWithCompletionHandler([run, raw](platform::ModalResponse response) {
        run->response = response;
        // Copied inside the handler, as the panel may be gone by the time the test looks.
        run->urls = raw->URLs();
    });
    return run;
}

// Takes whichever visible QFileDialog it finds, so each test, and each round of a loop, must wait
// until its own dialog is gone before the next chooser begins. Gives null when none shows within
// the wait's bound; callers assert on that.
QFileDialog* shownChooser()
{
    QFileDialog* dialog = nullptr;
    waitUntil([&] { return (dialog = qttest::findTopLevel<QFileDialog>()) != nullptr; });
    return dialog;
}

TEST(OpenPanelTest, ShowsANonModalFolderChooserAndReturnsAtOnce)
{
    const std::shared_ptr<PanelRun> run = beginPanel(false, true, false, "Choose the PIMLO folder");
    EXPECT_FALSE(run->response.has_value());
    // Becomes null when the dialog is deleted, which is what the waits on !dialog look for. A
    // plain pointer would dangle.
    const QPointer<QFileDialog> dialog = shownChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose the PIMLO folder"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(run->panel.expired()) << "the chooser keeps its panel";
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
}

TEST(OpenPanelTest, ModeFollowsWhatMayBeChosen)
{
    // Files, directories, multiple, then the expected mode and whether only folders are listed.
    // Allowing several turns ExistingFile into ExistingFiles.
    const std::vector<std::tuple<bool, bool, bool, QFileDialog::FileMode, bool>> cases = {
        { false, true, false, QFileDialog::Directory, true },
        { true, false, false, QFileDialog::ExistingFile, false },
        { true, false, true, QFileDialog::ExistingFiles, false },
    };
    for (const auto& [files, directories, multiple, mode, dirsOnly] : cases) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::shared_ptr<PanelRun> run = beginPanel(files, directories, multiple, "Choose");
        const QPointer<QFileDialog> dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->fileMode(), mode);
        EXPECT_EQ(dialog->testOption(QFileDialog::ShowDirsOnly), dirsOnly);
        dialog->reject();
        ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    }
}

TEST(OpenPanelTest, StartsInThePanelsFolderElseInTheHomeFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("a file"));
    // Creates the file, so that the last case below names something that exists but is not a
    // folder.
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    const QString chosenFolder = folder.filePath(QStringLiteral("pimlo é"));
    ASSERT_TRUE(QDir().mkpath(chosenFolder));
    const auto url = [](const QString& path) { return platform::URL::fileURLWithPath(path.toStdString()); };
    // Only an existing folder is used as the start. No folder, a missing one and a plain file each
    // fall back to the home folder. The accented name also takes the path through UTF-8 and back.
    const std::vector<std::tuple<const char*, std::optional<platform::URL>, QString>> cases = {
        { "the panel's folder", url(chosenFolder), chosenFolder },
        { "no folder", std::nullopt, QDir::homePath() },
        { "a folder that is gone", url(folder.filePath(QStringLiteral("gone"))), QDir::homePath() },
        { "a file", url(file), QDir::homePath() },
    };
    for (const auto& [name, directory, expected] : cases) {
        SCOPED_TRACE(name);
        const std::shared_ptr<PanelRun> run = beginPanel(false, true, false, "Choose", directory);
        const QPointer<QFileDialog> dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(expected).absolutePath());
        dialog->reject();
        ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    }
}

TEST(OpenPanelTest, TheAcceptButtonReadsOpenAsTheTitleSays)
{
    for (const bool folders : { true, false }) {
        SCOPED_TRACE(folders ? "folders" : "files");
        const std::shared_ptr<PanelRun> run = beginPanel(!folders, folders, false, "Select PIMLO folder and click Open");
        const QPointer<QFileDialog> dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        // The label may carry an access key, so it is compared as shown: "&Open" counts as "Open".
        EXPECT_EQ(qttest::shownText(dialog->labelText(QFileDialog::Accept)), QStringLiteral("Open"));
        // What Qt's own dialog shows on the button, "Choose" for a folder by itself.
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        QPushButton* accept = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(accept, nullptr);
        EXPECT_EQ(qttest::shownText(accept->text()), QStringLiteral("Open"));
        dialog->reject();
        ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    }
}

TEST(OpenPanelTest, TheChooserIsTheDesktopsOwnWhereTheDesktopHasOne)
{
    const std::shared_ptr<PanelRun> run = beginPanel(false, true, false, "Choose");
    const QPointer<QFileDialog> dialog = shownChooser();
    ASSERT_NE(dialog, nullptr);
    // Qt shows its own dialog only where the platform theme offers none (here, offscreen).
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
}

TEST(OpenPanelTest, AcceptingReportsOkWithTheChosenFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::shared_ptr<PanelRun> run = beginPanel(false, true, false, "Choose");
    const QPointer<QFileDialog> dialog = shownChooser();
    ASSERT_NE(dialog, nullptr);
    // Only the shown folder is set and nothing in it is selected, so accepting chooses that folder
    // itself.
    dialog->setDirectory(folder.path());
    // QFileDialog hides accept(); the chooser's own checks still run through QDialog's.
    static_cast<QDialog*>(dialog.data())->accept();

    // Waits for both, as neither implies the other. Going on with the dialog still there would let
    // a later shownChooser find it.
    ASSERT_TRUE(waitUntil([&] { return run->response.has_value() && !dialog; })) << "answered, and the chooser is gone";
    EXPECT_EQ(*run->response, platform::ModalResponseOK);
    ASSERT_EQ(run->urls.size(), 1u);
    EXPECT_EQ(run->urls[0], platform::URL::fileURLWithPath(folder.path().toStdString()));
    EXPECT_TRUE(run->urls[0].isFileURL());
    // A wait of its own, since the panel may be released later than the dialog.
    EXPECT_TRUE(waitUntil([&] { return run->panel.expired(); })) << "the panel is let go";
}

TEST(OpenPanelTest, AcceptingAtOnceChoosesTheSelectedFolderWhenItIsInTheShownOne)
{
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(folder.isValid() && elsewhere.isValid());
    const QString pimlo = folder.filePath(QStringLiteral("pimlo é"));
    ASSERT_TRUE(QDir().mkpath(pimlo));
    const auto url = [](const QString& path) { return platform::URL::fileURLWithPath(path.toStdString()); };
    // What is selected, then what accepting must give. A selection outside the shown folder, or
    // one that does not exist, is dropped and the shown folder is chosen instead.
    const std::vector<std::tuple<const char*, QString, QString>> cases = {
        { "in the shown folder", pimlo, pimlo },
        { "with a trailing separator", pimlo + QLatin1Char('/'), pimlo },
        { "elsewhere", elsewhere.path(), folder.path() },
        { "gone", folder.filePath(QStringLiteral("gone")), folder.path() },
    };
    for (const auto& [name, selected, chosen] : cases) {
        SCOPED_TRACE(name);
        std::shared_ptr<PanelRun> run;
        {
            // The block ends this reference before the dialog is used, so from then on the panel
            // lives only through its chooser, as with beginPanel.
            std::shared_ptr<platform::OpenPanel> panel = platform::OpenPanel::create();
            panel->setCanChooseFiles(false);
            panel->setCanChooseDirectories(true);
            panel->setDirectoryURL(url(folder.path()));
            panel->setSelectedURL(url(selected));
            run = std::make_shared<PanelRun>();
            platform::OpenPanel* raw = panel.get();
            panel->beginWithCompletionHandler([run, raw](platform::ModalResponse response) {
                run->response = response;
                run->urls = raw->URLs();
            });
        }
        const QPointer<QFileDialog> dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        // Accepted without touching the dialog, so the result comes from the panel's settings
        // alone.
        static_cast<QDialog*>(dialog.data())->accept();
        ASSERT_TRUE(waitUntil([&] { return run->response.has_value() && !dialog; }));
        ASSERT_EQ(run->urls.size(), 1u);
        // cleanPath drops a trailing separator, so "pimlo é/" and "pimlo é" compare equal.
        EXPECT_EQ(QDir::cleanPath(QString::fromStdString(run->urls[0].path())), QDir::cleanPath(chosen));
    }
}

TEST(OpenPanelTest, DismissingReportsCancelWithNothingChosen)
{
    // Dismissing the dialog and closing its window are separate calls in Qt; both must reach the
    // handler as a cancel.
    const std::vector<std::pair<const char*, std::function<void(QFileDialog&)>>> cases = {
        { "reject", [](QFileDialog& dialog) { dialog.reject(); } },
        { "close", [](QFileDialog& dialog) { dialog.close(); } },
    };
    for (const auto& [name, dismiss] : cases) {
        SCOPED_TRACE(name);
        const std::shared_ptr<PanelRun> run = beginPanel(false, true, false, "Choose");
        const QPointer<QFileDialog> dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        dismiss(*dialog);
        ASSERT_TRUE(waitUntil([&] { return run->response.has_value() && !dialog; }));
        EXPECT_EQ(*run->response, platform::ModalResponseCancel);
        EXPECT_TRUE(run->urls.empty());
        EXPECT_TRUE(waitUntil([&] { return run->panel.expired(); }));
    }
}

// --- The process end

TEST(ApplicationEndTest, FlushesOutputAndEndsAtOnceWithSuccess)
{
    // Carries the child's standard output to the test: output[0] is read here, output[1] written
    // there.
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    // Text still buffered at the fork would be copied into the child and come out of the pipe as
    // well.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        // Standard output is now the child's only write end, so the pipe closes when the child
        // ends.
        close(output[1]);
        static char buffer[4096];
        // Fully buffered, and the text is far shorter than 4096 bytes, so it reaches the pipe only
        // if something flushes it. The buffer is static because stdout uses it until the process
        // ends.
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        // Static destructors and exit handlers must not run under threads still at work.
        std::atexit([] { std::fputs(" and exit handlers ran", stdout); });
        std::fputs("unflushed output", stdout);
        // Called on the backend itself; the end installed for the run only records a failure.
        ui().endProcess();
        std::fputs(" and endProcess returned", stdout);
        // Reached only if endProcess returns. It keeps the child from running on into the other
        // tests, and its status 3 differs from the expected 0.
        std::exit(3);
    }
    // While the parent held a write end of its own, read would never report the end of the pipe
    // and the loop below would hang.
    close(output[1]);
    std::string written;
    char chunk[256];
    // The text may arrive in pieces; 0 means every write end is closed. Reading comes before
    // waitpid, so the child cannot block on a full pipe while the parent waits for it.
    for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) > 0;)
        written.append(chunk, static_cast<std::size_t>(got));
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The exact text proves three things: the buffer was flushed, no exit handler added to it, and
    // endProcess did not return.
    EXPECT_EQ(written, "unflushed output");
}

// --- The desktop's quit requests

class DesktopQuitTest : public ::testing::Test {
protected:
    // The delegate is shared by the whole run, so requests counted in earlier tests have to be
    // dropped.
    void SetUp() override { qttest::applicationDelegate().shouldTerminateCount = 0; }
};

TEST_F(DesktopQuitTest, QuitEventAsksTheDelegateAndTheLoopGoesOn)
{
    QEvent quit(QEvent::Quit);
    // sendEvent delivers before it returns, so the delegate's count can be checked right away.
    EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
    EXPECT_EQ(qttest::applicationDelegate().shouldTerminateCount, 1);

    // The loop was not told to end: a nested loop still runs work.
    bool ran = false;
    ui().post([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran; }));
    // SetUp does not reset this count, so 0 speaks for the whole run up to here.
    EXPECT_EQ(qttest::applicationDelegate().willTerminateCount, 0);
}

// Runs the application's own loop until done() holds; a bound ends it with 1 instead.
int runApplicationLoopUntil(const std::function<bool()>& done)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Polled from a timer because exec blocks; leaving with 0 tells the caller that done()
        // held.
        if (done())
            QCoreApplication::exit(0);
    });
    poll.start(1);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(std::chrono::milliseconds(20s));
    return QCoreApplication::exec();
}

TEST_F(DesktopQuitTest, QuitOfTheRunningLoopAsksTheDelegateAndTheLoopGoesOn)
{
    bool ranAfterQuit = false;
    // Runs once exec has started, so the quit meets a running loop.
    QTimer::singleShot(0, [&] {
        QCoreApplication::quit();
        // Queued for a later turn, which comes only if the loop goes on after the quit.
        QTimer::singleShot(0, [&] { ranAfterQuit = true; });
    });
    EXPECT_EQ(runApplicationLoopUntil([&] { return ranAfterQuit; }), 0);
    EXPECT_EQ(qttest::applicationDelegate().shouldTerminateCount, 1);
}

TEST_F(DesktopQuitTest, ClosingTheLastWindowAsksTheDelegateOnceTheCloseIsDone)
{
    // Qt does not quit by itself here, so closing the window leads to the delegate only through
    // the backend.
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    QWidget window;
    window.show();
    bool closing = false;
    // This and the next flag start at the value the test rejects, so the checks also fail if the
    // delegate is never asked.
    bool askedWhileClosing = true;
    bool visibleWhenAsked = true;
    // The hook refers to locals of this test while the delegate outlives it, so it is cleared
    // below before any check.
    qttest::applicationDelegate().whileAsked = [&] {
        askedWhileClosing = closing;
        visibleWhenAsked = window.isVisible();
    };
    QTimer::singleShot(0, [&] {
        // True just for the duration of close(), so a question asked from inside that call is
        // caught.
        closing = true;
        window.close();
        closing = false;
    });
    const int result = runApplicationLoopUntil([] { return qttest::applicationDelegate().shouldTerminateCount > 0; });
    qttest::applicationDelegate().whileAsked = nullptr;
    EXPECT_EQ(result, 0);
    // The delegate may show an alert; it does so once the window has finished closing.
    EXPECT_FALSE(askedWhileClosing);
    EXPECT_FALSE(visibleWhenAsked);
    // Gives a second question, still queued, the chance to arrive before the count is compared
    // with 1.
    qttest::settle();
    EXPECT_EQ(qttest::applicationDelegate().shouldTerminateCount, 1);
}

} // namespace

#include "QtUiTest.moc"
