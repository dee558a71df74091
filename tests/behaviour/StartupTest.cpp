/*
 * Starts the launcher through the shared fixture and checks what a start leaves behind: the window
 * and its fields, the settings on disk, the trace lines and the alerts. Whatever a case needs,
 * such as a stored value or a replaced folder, has to be arranged before launch(). Tests with
 * several rows rebuild the fixture for each row and then launch again.
 */
#include "LauncherFixture.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST_F(LauncherTest, FirstStartWithAnEmptyStore)
{
    launch();
    const std::string folder = m_resources + "/pimlo";
    EXPECT_EQ(app().portField().stringValue(), "8000");
    EXPECT_EQ(controller()->myPort.load(), 8000);

    // Opened anew on the file, so the values are those the start stored, not the state of
    // m_defaults.
    platform::UserDefaults stored(m_settingsFile);
    EXPECT_EQ(stored.integerForKey("port"), 8000);
    EXPECT_EQ(stored.stringForKey("pathToPimlo"), folder);

    auto lines = traceLines();
    // Entries 0 to 4 are indexed below, so a shorter trace must stop the test here; a longer one
    // is accepted.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "DidLoad: pathToPimlo=[" + folder + "]");
    EXPECT_EQ(lines[1], "************* BEGIN runNode");
    EXPECT_EQ(lines[2], "launchNodeAsProcess: pathToPimlo= " + folder);
    EXPECT_EQ(lines[3], "************* END runNode");
    // The worker pauses before it creates the process.
    EXPECT_EQ(lines[4], "viewDidLoad: myproc is nil");
    EXPECT_TRUE(app().alerts().empty());

    ASSERT_TRUE(app().pathCell().url());
    EXPECT_EQ(app().pathCell().url()->path(), folder);
    EXPECT_EQ(app().window().centerCount(), 1);
    EXPECT_EQ(app().window().delegate(), controller());
}

TEST_F(LauncherTest, StoredPortIsShownAndWrittenBackUnchanged)
{
    // No range check applies at the start: -5 is shown as "-5" and stored as -5.
    for (std::int64_t port : { std::int64_t { 8080 }, std::int64_t { -5 } }) {
        SCOPED_TRACE(port);
        // The framework has already run SetUp() and will run TearDown() after the body, so calling
        // them in this order keeps every pair matched.
        TearDown();
        SetUp();
        m_defaults->setIntegerForKey(port, "port");
        m_defaults->synchronize();
        launch();
        EXPECT_EQ(app().portField().stringValue(), std::to_string(port));
        EXPECT_EQ(platform::UserDefaults(m_settingsFile).integerForKey("port"), port);
    }
}

TEST_F(LauncherTest, FolderChosenBeforeTheStartIsReplaced)
{
    m_defaults->setObjectForKey("/somewhere/else", "pathToPimlo");
    m_defaults->synchronize();
    launch();
    EXPECT_EQ(platform::UserDefaults(m_settingsFile).stringForKey("pathToPimlo"), m_resources + "/pimlo");
    EXPECT_EQ(traceLines().front(), "DidLoad: pathToPimlo=[" + m_resources + "/pimlo]");
}

TEST_F(LauncherTest, PimloFolderCheck)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        bool accepted;
    } cases[] = {
        { "folder", [](const std::string&) {}, true },
        { "link to a folder", [this](const std::string& path) {
              // The folder has to move away first, because a link cannot be created at a path that
              // still exists.
              fs::rename(path, m_root + "/real-resources");
              fs::create_directory_symlink(m_root + "/real-resources", path);
          }, true },
        { "plain file", [](const std::string& path) {
              fs::remove_all(path);
              std::ofstream(path) << "x";
          }, false },
        { "missing", [](const std::string& path) { fs::remove_all(path); }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.make(m_pimloResources);
        int traceAtAlert = -1;
        app().setAlertAnswerer([&](const platform::Alert&) {
            // With N lines written so far, the next one gets index N, so comparing this size with
            // traceIndex() below proves that nothing was traced in between.
            traceAtAlert = static_cast<int>(traceLines().size());
            return platform::AlertFirstButtonReturn;
        });
        launch();
        EXPECT_EQ(traced("************* BEGIN runNode"), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(app().alerts().empty());
            continue;
        }
        // front() needs an element, so a missing alert ends the whole test, remaining rows
        // included.
        ASSERT_EQ(app().alerts().size(), 1u);
        const auto& alert = app().alerts().front();
        EXPECT_EQ(alert.informativeText, "[" + m_resources + "/pimlo] doesn't seem to be a PIMLO folder. Please configure.");
        EXPECT_EQ(alert.messageText, "");
        EXPECT_EQ(alert.style, platform::AlertStyle::Informational);
        EXPECT_EQ(alert.buttons, std::vector<std::string> { "OK" });
        // The trace line about the process follows the dismissed alert.
        EXPECT_EQ(traceIndex("viewDidLoad: myproc is nil"), traceAtAlert);
        // A refused folder skips runNode but not the rest of the start: the path is still shown
        // and the window centred.
        EXPECT_TRUE(app().pathCell().url());
        EXPECT_EQ(app().window().centerCount(), 1);
    }
}

TEST_F(LauncherTest, ViewOutsideAWindowWhileLoadingIsNotCentred)
{
    launch({ .viewInWindowWhileLoading = false });
    // Centring depends on the view having its window during loading; the delegate is set either
    // way.
    EXPECT_EQ(app().window().centerCount(), 0);
    EXPECT_EQ(app().window().delegate(), controller());
}

TEST_F(LauncherTest, ShowingTheViewAgainSetsTheSameDelegate)
{
    launch();
    controller()->viewDidAppear();
    // One call comes from the launch and one from the line above.
    EXPECT_EQ(app().window().setDelegateCount(), 2);
    EXPECT_EQ(app().window().delegate(), controller());
}
