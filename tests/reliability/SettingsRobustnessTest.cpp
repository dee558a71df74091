// The settings file against a launcher killed at any moment and against files it cannot use.

#include "ReliabilityFixture.h"
#include "SettingsWriterValues.h"

#include "platform/Task.h"
#include "platform/Trace.h"
#include "platform/testing/TestHooks.h"

#include <QSettings>
#include <QString>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesContaining(const std::string& folder, const std::string& fragment)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(fragment) != std::string::npos)
            names.push_back(entry.path().string());
    }
    return names;
}

} // namespace

TEST(SettingsUnderSigkill, EveryKillLeavesAWholeFileWithAValueThatWasWritten)
{
    char pattern[] = "/tmp/pimlo-sigkill-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string file = folder + "/config/pimlo-launcher.conf";
    constexpr int kKills = 200;
    constexpr std::int64_t kRunStride = 1'000'000;
    // A fixed seed: a failure can be replayed with the same moments.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayMicroseconds(0, 20'000);
    int killsWhileSaving = 0;
    std::int64_t lastPort = 0;
    std::vector<std::string> unusableLines;
    platform::testhooks::setTraceSink([&](std::string_view line) {
        if (line.find("Settings:") != std::string_view::npos)
            unusableLines.emplace_back(line);
    });
    for (int run = 1; run <= kKills; ++run) {
        SCOPED_TRACE(run);
        auto writer = platform::Task::create();
        writer->setLaunchPath(SETTINGS_WRITER);
        writer->setArguments({ file, std::to_string(run * kRunStride) });
        auto ready = platform::Pipe::create();
        writer->setStandardOutput(ready);
        ASSERT_FALSE(writer->launch());
        // The random moment counts from the start of the saving, however slow the start-up; in
        // every other run from the end of the first pair of saves, so that many kills land
        // after a save of their own run however slow the disk's fsync is (a loaded machine).
        const std::string awaited = run % 2 ? "saving\n" : "saving\nsaved\n";
        std::string heard;
        while (heard.size() < awaited.size()) {
            std::string more = ready->fileHandleForReading()->availableData();
            ASSERT_FALSE(more.empty()) << heard;
            heard += more;
        }
        // A slow reader may hear the end of the first pair with the start.
        ASSERT_TRUE(heard == awaited || heard == "saving\nsaved\n") << heard;
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ASSERT_EQ(::kill(writer->processIdentifier(), SIGKILL), 0);
        writer->waitUntilExit();
        ASSERT_EQ(writer->terminationStatus(), SIGKILL);
        if (!fs::exists(file))
            continue; // killed before its first save

        QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
        ASSERT_EQ(settings.status(), QSettings::NoError) << readBytes(file);
        // The path is whole, and of the same save as the port or the one after it; or the first
        // of a later run, saved over the port that its store had loaded.
        std::string path = settings.value("pathToPimlo").toString().toStdString();
        ASSERT_TRUE(path.starts_with("/pimlo/")) << readBytes(file);
        std::int64_t pathValue = std::atoll(path.c_str() + std::string("/pimlo/").size());
        EXPECT_EQ(path, settingsWriterPath(pathValue));
        if (!settings.contains("port")) {
            // Killed between the very first two saves of all.
            EXPECT_EQ(lastPort, 0);
            EXPECT_EQ(pathValue % kRunStride, 0);
            continue;
        }
        bool isNumber = false;
        std::int64_t port = settings.value("port").toLongLong(&isNumber);
        ASSERT_TRUE(isNumber) << readBytes(file);
        // A value of this run or of an earlier one, never one that nobody wrote.
        ASSERT_GE(port, kRunStride);
        ASSERT_LE(port / kRunStride, run);
        EXPECT_TRUE(pathValue == port || pathValue == port + 1 || (pathValue % kRunStride == 0 && pathValue > port))
            << port << " " << pathValue;
        // The launcher's own store reads it as it is.
        EXPECT_EQ(platform::UserDefaults(file).integerForKey("port"), port);
        if (port / kRunStride == run && port != lastPort)
            ++killsWhileSaving;
        lastPort = port;
    }
    platform::testhooks::setTraceSink(nullptr);
    EXPECT_TRUE(unusableLines.empty()) << unusableLines.front();
    EXPECT_TRUE(namesContaining(folder + "/config", ".unreadable-").empty());
    // Many kills must land after some saves of the same run, or the test proves little.
    EXPECT_GT(killsWhileSaving, kKills / 4);
    RecordProperty("kills", kKills);
    RecordProperty("killsWhileSaving", killsWhileSaving);
    // What a killed save left behind, the next load took away.
    EXPECT_TRUE(namesContaining(folder + "/config", ".saving-").empty());
    std::cout << "settings kills: " << kKills << ", of them while saving: " << killsWhileSaving << "\n";
    fs::remove_all(folder);
}

TEST_F(ReliabilityTest, LauncherStartsOnTheDefaultsWhenTheSettingsCannotBeUsed)
{
    enum class Make { Garbage, Folder, SimulatedUnreadable, ParentIsAFile, Fifo, Gigabyte };
    struct Case {
        const char* name;
        Make make;
        std::string traceStart; // the first settings line
        bool keptAside;
        bool saves;
    } cases[] = {
        { "binary garbage", Make::Garbage, "] is not text", true, true },
        { "a folder at its place", Make::Folder, "] is a folder", true, true },
        // Either would hold the start-up for ever, or fill its memory, if it were read.
        { "a FIFO at its place", Make::Fifo, "] is not a plain file", true, true },
        { "a gigabyte (sparse)", Make::Gigabyte, "] is too large for a settings file", true, true },
        { "unreadable (simulated)", Make::SimulatedUnreadable, "] cannot be read (open: Permission denied)", true, true },
        { "config folder cannot be made", Make::ParentIsAFile, "] cannot be looked at (stat: Not a directory)", false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fs::remove_all(m_pimloResources); // no server: only the start-up's settings work
        std::string configFolder = fs::path(m_settingsFile).parent_path();
        std::string garbage = "\x01\x02 not settings \xFF";
        switch (c.make) {
        case Make::Garbage:
        case Make::SimulatedUnreadable:
            fs::create_directories(configFolder);
            std::ofstream(m_settingsFile, std::ios::binary) << garbage;
            if (c.make == Make::SimulatedUnreadable)
                platform::testhooks::simulateFailure(*m_defaults, platform::testhooks::FileOperation::Read, EACCES);
            break;
        case Make::Folder:
            fs::create_directories(m_settingsFile);
            break;
        case Make::ParentIsAFile:
            std::ofstream(configFolder) << "a plain file";
            break;
        case Make::Fifo:
            fs::create_directories(configFolder);
            ASSERT_EQ(::mkfifo(m_settingsFile.c_str(), 0600), 0);
            break;
        case Make::Gigabyte:
            fs::create_directories(configFolder);
            std::ofstream(m_settingsFile) << "[General]\nport=8123\n";
            fs::resize_file(m_settingsFile, std::uintmax_t { 1 } << 30);
            break;
        }
        launch();
        EXPECT_EQ(app().portField().stringValue(), "8000");
        EXPECT_EQ(app().endCount(), 0);
        auto lines = traceLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines[0].starts_with("Settings: [" + m_settingsFile + c.traceStart)) << lines[0];
        if (c.keptAside) {
            auto aside = namesContaining(configFolder, ".unreadable-");
            ASSERT_EQ(aside.size(), 1u);
            if (c.make == Make::Fifo) {
                EXPECT_EQ(fs::status(aside[0]).type(), fs::file_type::fifo);
            } else if (c.make == Make::Gigabyte) {
                EXPECT_EQ(fs::file_size(aside[0]), std::uintmax_t { 1 } << 30);
            } else if (c.make != Make::Folder) {
                EXPECT_EQ(readBytes(aside[0]), garbage);
            }
        }
        if (c.saves) {
            platform::UserDefaults stored(m_settingsFile);
            EXPECT_EQ(stored.integerForKey("port"), 8000);
            EXPECT_EQ(stored.stringForKey("pathToPimlo"), m_resources + "/pimlo");
        } else {
            // Each of the start-up's two writes (port, pathToPimlo) says once why it failed; the
            // synchronize after each adds nothing. The launcher goes on.
            int failures = static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with("Settings: could not save [" + m_settingsFile + "] (mkdir " + configFolder + ": Not a directory)");
            }));
            EXPECT_EQ(failures, 2);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("Settings:"); }), 3);
            EXPECT_TRUE(app().pathCell().url());
        }
    }
}

TEST_F(ReliabilityTest, LauncherLeavesAForeignFileBehindASettingsLinkAsItIs)
{
    fs::remove_all(m_pimloResources); // no server: only the start-up's settings work
    const std::string configFolder = fs::path(m_settingsFile).parent_path();
    const std::string elsewhere = m_root + "/etc";
    fs::create_directories(configFolder);
    fs::create_directories(elsewhere);
    // A copy of a passwd file: run as root, a link to the real one would have had it replaced.
    const std::string foreign = elsewhere + "/passwd";
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(foreign, std::ios::binary) << passwd;
    ASSERT_EQ(::symlink(foreign.c_str(), m_settingsFile.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(foreign.c_str(), &before), 0);

    launch();
    EXPECT_EQ(app().portField().stringValue(), "8000");
    EXPECT_TRUE(app().pathCell().url());
    EXPECT_EQ(app().endCount(), 0);
    // Said once, however many writes the start-up makes.
    auto lines = traceLines();
    std::vector<std::string> settingsLines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(settingsLines),
        [](const std::string& line) { return line.starts_with("Settings:"); });
    const std::vector<std::string> expected = { "Settings: [" + m_settingsFile + "] links to [" + foreign
        + "], which is not a settings file of this launcher (it cannot be parsed as INI (line 1 is neither a section nor key=value)): "
          "it will not be overwritten, and the defaults are used" };
    EXPECT_EQ(settingsLines, expected);
    // Neither the link nor the file it leads to was moved or written; nothing was put beside.
    EXPECT_TRUE(fs::is_symlink(m_settingsFile));
    EXPECT_EQ(fs::read_symlink(m_settingsFile), foreign);
    struct stat after {};
    ASSERT_EQ(::stat(foreign.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readBytes(foreign), passwd);
    const std::vector<std::string> onlyIt = { foreign };
    EXPECT_EQ(namesContaining(elsewhere, ""), onlyIt);
    const std::vector<std::string> onlyTheLink = { m_settingsFile };
    EXPECT_EQ(namesContaining(configFolder, ""), onlyTheLink);
}
