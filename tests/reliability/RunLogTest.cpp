// The runs' logs on disk through the whole launcher path: the bytes each stream carried, the
// run's facts, and a folder that cannot be made.

#include "FixturePayload.h"
#include "ReliabilityFixture.h"

#include "platform/Task.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// XDG_STATE_HOME while it lives, then what it was.
class StateHome {
public:
    explicit StateHome(const std::string& path)
    {
        if (const char* was = std::getenv("XDG_STATE_HOME"))
            m_was = was;
        ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    }
    ~StateHome()
    {
        if (m_was)
            ::setenv("XDG_STATE_HOME", m_was->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

private:
    std::optional<std::string> m_was;
};

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The one run's files in the folder, without their extension; empty unless there is one run.
std::string onlyRun(const fs::path& folder)
{
    std::string stem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::string run = name.substr(0, name.find('.'));
        if (!stem.empty() && run != stem)
            return {};
        stem = run;
    }
    return stem.empty() ? stem : (folder / stem).string();
}

} // namespace

TEST_F(ReliabilityTest, EachRunsLogHoldsItsStreamsBytesAsTheServerWroteThem)
{
    StateHome state(m_root + "/state");
    const fs::path folder = m_root + "/state/pimlo-launcher/logs";
    // A character split between reads on each stream, a flood, and bytes that are no UTF-8.
    const std::string trickled = "caf\xC3\xA9\r\n";
    const std::string flood = fixture::floodPayload(20u * 1024 * 1024);
    useFixtureServer({ "trickle:" + hex(trickled) + ":5", "error:" + hex("E\xC3"), "sleep:50", "error:" + hex("\xA9 \xFF\n"),
        "flood:" + std::to_string(flood.size()), "exit:3" });
    launch();
    ASSERT_TRUE(waitForServerEnd(60s));
    const int pid = controller()->myproc()->processIdentifier();

    std::string stem;
    ASSERT_TRUE(app().runUntil([&] {
        stem = onlyRun(folder);
        return !stem.empty() && contents(stem + ".run").find("\nexit code: 3\n") != std::string::npos;
    }, 30s)) << contents(stem + ".run");
    EXPECT_EQ(contents(stem + ".out"), trickled + flood);
    EXPECT_EQ(contents(stem + ".err"), "E\xC3\xA9 \xFF\n");
    // The view's text is as it was: the same bytes with a line feed before each chunk.
    EXPECT_EQ(writtenText(app().outputText().string()), trickled + flood);

    const std::string facts = contents(stem + ".run");
    // The home folder's name has a blank: the words are quoted as a shell would take them back.
    ASSERT_NE(m_home.find(' '), std::string::npos);
    const std::string command = "pimlo-server --dir '" + m_home + "' --port 8000 --configdir '" + m_home + "/Library/Application Support/pimlo'\n";
    EXPECT_TRUE(facts.starts_with("start: ")) << facts;
    EXPECT_NE(facts.find("\ncommand: " + m_root + "/fixture-bin/node " + command + "port: 8000\nprocess: " + std::to_string(pid) + "\nend: "), std::string::npos) << facts;
    EXPECT_TRUE(facts.ends_with("\nexit code: 3\n")) << facts;
}

TEST_F(ReliabilityTest, ALogFolderThatCannotBeMadeCostsOneWarningAndNothingElse)
{
    // A plain file where the state folder should be: as root, no permission would stop the
    // launcher, but nothing makes a folder inside a file.
    const std::string plainFile = m_root + "/state";
    std::ofstream(plainFile) << "not a folder";
    StateHome state(plainFile);
    CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
    useFixtureServer({ "write:" + hex("up\r\n"), "error:" + hex("oops\n"), "stay" });
    launch();
    ASSERT_TRUE(waitForRunningServerShowing("up\r\n"));
    const auto process = controller()->myproc();
    const std::string warning = "log not kept: cannot make the folder " + plainFile + "/pimlo-launcher (Not a directory)";
    const std::string running = "Server running (process " + std::to_string(process->processIdentifier()) + ", port 8000); " + warning;
    ASSERT_TRUE(app().runUntil([&] { return app().statusLine().statusText() == running; }, 15s)) << app().statusLine().statusText();
    ASSERT_TRUE(app().runUntil([&] { return errorsWithoutRunLines() == "oops\n"; }, 15s));
    EXPECT_TRUE(process->isRunning());
    EXPECT_EQ(writtenText(app().outputText().string()), "up\r\n");
    EXPECT_EQ(contents(plainFile), "not a folder");

    app().performAction("stopServer");
    ASSERT_TRUE(waitForServerEnd());
    launcherStderr.restore();
    // The server's own errors as they came, and the warning once, in a write of its own.
    std::string written = launcherStderr.bytes();
    const std::string line = "pimlo-launcher: L" + warning.substr(1) + "\n";
    const std::size_t at = written.find(line);
    ASSERT_NE(at, std::string::npos) << written;
    written.erase(at, line.size());
    EXPECT_EQ(written, "oops\n");
}

TEST_F(ReliabilityTest, ALauncherEndedByTheQuitLineLeavesItsRunsLogComplete)
{
    StateHome state(m_root + "/state");
    const fs::path folder = m_root + "/state/pimlo-launcher/logs";
    // The launcher's standard error is a pipe of one page that nobody reads until the server
    // has gone, as a slow reader would: the server's errors, passed on to it before they reach
    // the log, hold the launch worker's end steps (the rest of the errors, the .run's end)
    // until after the servers have ended.
    int slow[2];
    ASSERT_EQ(::pipe(slow), 0);
    ::fcntl(slow[1], F_SETPIPE_SZ, 4096);
    const int savedStderr = ::dup(2);
    ::dup2(slow[1], 2);
    ::close(slow[1]);
    const std::string pidFile = m_root + "/server-pid";
    std::string passedOn;
    std::thread reader([&] {
        // NB: a ceiling, should the server never start: the launcher's trace is not held for ever.
        const auto ceiling = std::chrono::steady_clock::now() + 30s;
        pid_t pid = 0;
        while (std::chrono::steady_clock::now() < ceiling && (pid == 0 || processExists(pid))) {
            if (pid == 0)
                std::ifstream(pidFile) >> pid;
            std::this_thread::sleep_for(20ms);
        }
        char buffer[65536];
        for (ssize_t n; (n = ::read(slow[0], buffer, sizeof buffer)) > 0;)
            passedOn.append(buffer, static_cast<std::size_t>(n));
    });
    const std::string errors = std::string(16 * 1024 - 1, 'e') + "\n";
    const std::string quitLine = "**PIMLO QUIT BY USER**\n";
    useFixtureServer({ "pid:" + pidFile, "error:" + hex(errors), "write:" + hex("up\n" + quitLine), "stay" });
    launch();
    const bool ended = app().runUntil([&] { return app().endCount() > 0; }, 60s);

    // NB: nothing waits here: the end itself waited for the log.
    const std::string stem = onlyRun(folder);
    const std::string facts = stem.empty() ? std::string() : contents(stem + ".run");
    const std::string written = stem.empty() ? std::string() : contents(stem + ".out");
    const std::string logged = stem.empty() ? std::string() : contents(stem + ".err");
    // The launcher's standard error back, so that the reader sees the end of its pipe.
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    ASSERT_TRUE(waitForServerEnd());
    reader.join();
    ::close(slow[0]);

    ASSERT_TRUE(ended);
    ASSERT_FALSE(stem.empty());
    EXPECT_NE(facts.find("\nend: "), std::string::npos) << facts;
    EXPECT_TRUE(facts.ends_with("\nsignal: " + platform::signalName(SIGTERM) + "\n")) << facts;
    EXPECT_EQ(written, "up\n" + quitLine);
    EXPECT_TRUE(logged == errors) << logged.size() << " bytes of errors logged";
    EXPECT_TRUE(passedOn == errors) << passedOn.size() << " bytes of errors passed on";
}
