/*
 * Drives a run's log through its life against a real temporary folder and then reads back the
 * files it leaves. A typical test opens a log, reports the launch, appends output and errors,
 * reports the end, and waits for the writing to finish before it looks at the disk. The two
 * streams land beside a file of facts under one common stem, and a stream may be split into
 * numbered parts that have to be joined again for comparison. Warnings are collected through a
 * callback, so tests can check how many came and what they said. The last test puts the log in a
 * child process, where a file size limit makes a write fail.
 */
#include "platform/RunLog.h"
#include "platform/core/SystemCalls.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tests declare this before the log, so it is destroyed after it and the folder is removed only
// once the log object is gone.
struct TemporaryFolder {
    TemporaryFolder()
    {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/pimlo-runlog-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TemporaryFolder() { fs::remove_all(path); }
    std::string path;
};

// A file that does not exist reads as an empty string, the same as an empty file. Callers that
// need to tell the two apart have to check for the file themselves.
std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void makeFile(const fs::path& path, std::size_t size)
{
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Counts regular files directly in the folder; it does not go down into subfolders.
std::uint64_t folderSize(const fs::path& folder)
{
    std::uint64_t size = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        size += entry.is_regular_file() ? entry.file_size() : 0;
    return size;
}

// Numbered lines, so that any cut shows where it was made.
std::string lines(std::size_t bytes)
{
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "line " + std::to_string(i) + "\n";
    text.resize(bytes);
    return text;
}

// The sink keeps a pointer to this object, so it must outlive the log it is given to: declare it
// before the log. The lock lets a warning arrive on another thread while the test reads.
struct Warnings {
    std::mutex lock;
    std::vector<std::string> seen;
    std::function<void(std::string)> sink()
    {
        return [this](std::string warning) {
            std::lock_guard guard(lock);
            seen.push_back(std::move(warning));
        };
    }
    // Returns a copy and leaves the list as it is, so a second call sees the same warnings again.
    std::vector<std::string> taken()
    {
        std::lock_guard guard(lock);
        return seen;
    }
};

// A stream's parts in order (.out.1, .out.2, …), then the file being written.
std::string streamText(const std::string& stem, const std::string& extension)
{
    std::vector<std::pair<unsigned long, fs::path>> parts;
    const fs::path base(stem + extension);
    for (const auto& entry : fs::directory_iterator(base.parent_path())) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = base.filename().string() + ".";
        // The prefix ends in a dot, so the file being written does not match itself, and neither
        // does a run whose stem merely goes on with "_2".
        if (name.starts_with(prefix))
            parts.emplace_back(std::stoul(name.substr(prefix.size())), entry.path());
    }
    // Sorted by the parsed number: part 10 comes after part 2, which sorting by file name would
    // reverse.
    std::sort(parts.begin(), parts.end());
    std::string text;
    for (const auto& [number, path] : parts)
        text += contents(path);
    return text + contents(base);
}

} // namespace

TEST(RunLog, KeepsEachStreamsBytesAndTheRunsFacts)
{
    TemporaryFolder folder;
    Warnings warnings;
    // Neither "state" nor "logs" exists yet, so the log has to make both.
    auto log = RunLog::open({ .folder = folder.path + "/state/logs", .warn = warnings.sink() },
        { { "/usr/bin/node", "pimlo-server", "--dir", "/home/a b", "--configdir", "it's" }, 8123 });
    ASSERT_TRUE(log);
    log->didLaunch(4242);
    // A character split between chunks and bytes that are no UTF-8 at all stay as they came.
    log->appendOutput("caf\xC3");
    log->appendErrors("err\xFF\n");
    log->appendOutput("\xA9\r\n");
    log->didEnd(RunLog::EndReason::UncaughtSignal, 15);
    ASSERT_TRUE(log->waitUntilWritten(10s));

    const std::string stem = log->pathStem();
    ASSERT_EQ(fs::path(stem).parent_path(), fs::path(folder.path + "/state/logs"));
    EXPECT_EQ(contents(stem + ".out"), "caf\xC3\xA9\r\n");
    EXPECT_EQ(contents(stem + ".err"), "err\xFF\n");
    const std::string facts = contents(stem + ".run");
    // Only arguments that need it are quoted. The apostrophe in it's closes the quotes, stands
    // escaped, and opens them again.
    EXPECT_NE(facts.find("\ncommand: /usr/bin/node pimlo-server --dir '/home/a b' --configdir 'it'\\''s'\n"), std::string::npos) << facts;
    EXPECT_NE(facts.find("\nport: 8123\nprocess: 4242\nend: "), std::string::npos) << facts;
    EXPECT_TRUE(facts.starts_with("start: ")) << facts;
    EXPECT_TRUE(facts.ends_with("\nsignal: SIGTERM\n")) << facts;
    EXPECT_EQ(fs::perms::owner_all, fs::status(folder.path + "/state/logs").permissions());
    EXPECT_TRUE(warnings.taken().empty());
}

TEST(RunLog, BytesTakenFromTheirPipeAreLoggedInTheirPlaceAmongThoseHandedOver)
{
    TemporaryFolder folder;
    Warnings warnings;
    // Parts of 4 KiB, so that the file is turned into a part in the middle of what a pipe gave.
    auto log = RunLog::open({ .folder = folder.path, .limitBytes = 8 * 4096, .warn = warnings.sink() }, { { "node" }, 1 });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A read from a pipe may give less than asked for, hence the loop. On an error or the pipe's
    // end it returns an empty string, which fails the comparison with the piece.
    const auto readExactly = [&](std::size_t count) {
        std::string bytes(count, '\0');
        for (std::size_t got = 0; got < count;) {
            const ssize_t read = ::read(fds[0], bytes.data() + got, count - got);
            if (read <= 0)
                return std::string();
            got += static_cast<std::size_t>(read);
        }
        return bytes;
    };
    // The same thread writes and reads, so a piece must fit into the pipe or the write would block
    // for good. The loop's pieces have at most 700 + 1499 = 2199 bytes.
    const auto put = [&](const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    // Before the run's files are made, neither way is kept, and the pipe's next bytes are still
    // the next to be logged.
    put("before the launch, taken\n");
    const std::size_t early = log->teeOutput(fds[0], 1 << 20);
    // The text is 25 bytes long. They must leave the pipe here, or the loop's first tee would
    // begin with them.
    readExactly(early == 0 ? 25 : early);
    log->appendOutput("before the launch, handed\n");
    log->didLaunch(7);

    // Starts empty: what came before the launch must not show up in the log.
    std::string expected;
    std::size_t takenInAll = 0;
    const std::string text = lines(24 * 1024);
    for (std::size_t at = 0, step = 0; at < text.size(); ++step) {
        const std::string piece = text.substr(at, 700 + step * 97 % 1500);
        at += piece.size();
        put(piece);
        // Taken whole, taken in part (the rest handed over), or handed over.
        const std::size_t limit = step % 3 == 0 ? piece.size() : step % 3 == 1 ? piece.size() / 3 : 0;
        // A tee copies the bytes and leaves them in the pipe, so the read below still gets the
        // whole piece. It may take fewer than the limit, or none where the system cannot tee; only
        // the returned count says what is already logged.
        const std::size_t taken = limit ? log->teeOutput(fds[0], limit) : 0;
        takenInAll += taken;
        const std::string read = readExactly(piece.size());
        ASSERT_EQ(read, piece);
        // Hands over just the rest, or bytes would be logged twice. In step 1 the piece has 797
        // bytes and the limit is 265, so a full tee leaves 532.
        if (taken < read.size())
            log->appendOutput(std::string_view(read).substr(taken));
        expected += read;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    log->didEnd(RunLog::EndReason::Exit, 0);
    ASSERT_TRUE(log->waitUntilWritten(10s));
    // Where the system tees (Linux's backend), a third of the bytes and more went that way.
    int probe[2];
    int into[2];
    ASSERT_EQ(::pipe(probe), 0);
    ASSERT_EQ(::pipe(into), 0);
    ASSERT_EQ(::write(probe[1], "x", 1), 1);
    // Tries the call on one byte to learn whether this system tees at all. If it does, a third of
    // the steps go whole and another third by a third, about 4/9 of the bytes, which leaves room
    // above the 1/3 asked for.
    if (sys::teePipe(probe[0], into[1], 1) == 1) {
        EXPECT_GT(takenInAll, text.size() / 3);
    }
    for (int fd : { probe[0], probe[1], into[0], into[1] })
        ::close(fd);
    // The 24 KiB written stay below the 32 KiB limit, so no part has been removed and the joined
    // text must be complete.
    EXPECT_TRUE(streamText(log->pathStem(), ".out") == expected);
    EXPECT_TRUE(warnings.taken().empty());
}

TEST(RunLog, ASecondRunInTheSameSecondTakesTheNextNumber)
{
    // Two opens can fall on either side of a change of second, and then there is no clash to test.
    // Such an attempt is dropped and tried again in a new folder.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TemporaryFolder folder;
        // Each run's stamp is its open's second; the first makes its files before the second.
        auto first = RunLog::open({ .folder = folder.path }, {});
        auto second = RunLog::open({ .folder = folder.path }, {});
        first->didLaunch(1);
        first->appendOutput("first");
        ASSERT_TRUE(first->waitUntilWritten(10s));
        second->didLaunch(2);
        second->appendOutput("second");
        ASSERT_TRUE(second->waitUntilWritten(10s));
        const std::string a = first->pathStem(), b = second->pathStem();
        // Stamps of different seconds are equally long but differ, while a "_2" makes the second
        // stem longer.
        if (a.size() == b.size() && a != b)
            continue; // the clock's second changed between the two opens
        EXPECT_EQ(b, a + "_2");
        EXPECT_EQ(contents(a + ".out"), "first");
        EXPECT_EQ(contents(b + ".out"), "second");
        return;
    }
    FAIL() << "no two runs opened within one second";
}

TEST(RunLog, TheOldestRunsGoFirstThenTheRunsOldestParts)
{
    constexpr std::uint64_t kLimit = 8000; // parts of 1000 bytes
    // The earlier runs take 4 × 1500 = 6000 bytes. Writing 2500 makes over 8500, so one run goes;
    // writing 5500 makes over 11500, and as two runs fewer still leave over 8500, three go.
    struct Case {
        const char* name;
        std::size_t written;
        std::vector<std::string> runsLeft;
    } cases[] = {
        { "within the limit", 1000, { "2025-01-01_00-00-00", "2025-01-01_00-00-00_2", "2025-01-01_00-00-00_10", "2026-06-30_23-59-59" } },
        { "one run over", 2500, { "2025-01-01_00-00-00_2", "2025-01-01_00-00-00_10", "2026-06-30_23-59-59" } },
        { "three runs over", 5500, { "2026-06-30_23-59-59" } },
        { "bigger than the limit", 30000, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        // Four earlier runs of 1500 bytes each, named out of order; _10 comes after _2.
        for (const char* run : { "2026-06-30_23-59-59", "2025-01-01_00-00-00_10", "2025-01-01_00-00-00", "2025-01-01_00-00-00_2" }) {
            makeFile(folder.path + "/" + run + ".out", 1400);
            makeFile(folder.path + "/" + run + ".run", 100);
        }
        // Not a run's: left alone and not counted.
        makeFile(folder.path + "/notes.txt", 5000);

        auto log = RunLog::open({ .folder = folder.path, .limitBytes = kLimit }, { { "node" }, 1 });
        log->didLaunch(7);
        const std::string written = lines(c.written);
        // Chunks of 700 bytes do not line up with parts of 1000, so the second chunk already
        // crosses a part's end.
        for (std::size_t at = 0; at < written.size(); at += 700)
            log->appendOutput(std::string_view(written).substr(at, 700));
        log->appendErrors("E");
        log->didEnd(RunLog::EndReason::Exit, 3);
        ASSERT_TRUE(log->waitUntilWritten(10s));

        const std::string stem = log->pathStem();
        const std::string own = fs::path(stem).filename().string();
        std::vector<std::string> runsLeft;
        for (const auto& entry : fs::directory_iterator(folder.path)) {
            const std::string name = entry.path().filename().string();
            // Cutting at the first dot gives a run's files one name, so a run counts as left if
            // even one of them remains.
            const std::string run = name.substr(0, name.find('.'));
            if (run != own && name != "notes.txt" && std::find(runsLeft.begin(), runsLeft.end(), run) == runsLeft.end())
                runsLeft.push_back(run);
        }
        // A directory lists its entries in no set order. Both lists are sorted as text, which puts
        // _10 before _2; that serves the comparison and is not the order of removal.
        std::sort(runsLeft.begin(), runsLeft.end());
        auto expected = c.runsLeft;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(runsLeft, expected);
        EXPECT_EQ(contents(folder.path + "/notes.txt").size(), 5000u);
        EXPECT_LE(folderSize(folder.path) - 5000, kLimit);

        // What is left of the run is the newest part of what it wrote, from a part's start on.
        const std::string kept = streamText(stem, ".out");
        // Stops here if too much was kept, since the subtractions below are unsigned and would
        // wrap around.
        ASSERT_LE(kept.size(), written.size());
        EXPECT_EQ(kept, written.substr(written.size() - kept.size()));
        EXPECT_EQ((written.size() - kept.size()) % 1000, 0u) << "whole parts go";
        EXPECT_EQ(contents(stem + ".err"), "E");
        const std::string facts = contents(stem + ".run");
        if (kept.size() < written.size())
            EXPECT_TRUE(facts.ends_with("exit code: 3\nremoved: the first " + std::to_string(written.size() - kept.size()) + " bytes of standard output (the folder's size limit)\n")) << facts;
        else
            EXPECT_TRUE(facts.ends_with("exit code: 3\n")) << facts;
    }
}

TEST(RunLog, AFolderThatCannotBeMadeWarnsOnceAndTheRunGoesOn)
{
    struct Case {
        const char* name;
        const char* plainFile; // made where a folder should be
        const char* folder;
        // The % stands for the temporary folder's path, known only at run time. The folder named
        // is the one that could not be made, which in the second case is not the last of the path.
        const char* warning;
    } cases[] = {
        { "the folder is a file", "logs", "logs", "Log not kept: cannot make the folder %/logs (Not a directory)" },
        { "a folder above is a file", "state", "state/pimlo-launcher/logs", "Log not kept: cannot make the folder %/state/pimlo-launcher (Not a directory)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        makeFile(folder.path + "/" + c.plainFile, 3);
        Warnings warnings;
        auto log = RunLog::open({ .folder = folder.path + "/" + c.folder, .warn = warnings.sink() }, { { "node" }, 1 });
        log->didLaunch(7);
        // Two hundred appends after the failure must neither block nor add a warning.
        for (int i = 0; i < 100; ++i) {
            log->appendOutput("output");
            log->appendErrors("errors");
        }
        log->didEnd(RunLog::EndReason::Exit, 0);
        ASSERT_TRUE(log->waitUntilWritten(10s));
        std::string expected = c.warning;
        expected.replace(expected.find('%'), 1, folder.path);
        EXPECT_EQ(warnings.taken(), std::vector<std::string> { expected });
        EXPECT_EQ(log->pathStem(), "");
        EXPECT_EQ(contents(folder.path + "/" + c.plainFile), "xxx");
    }
}

TEST(RunLog, WhatTheQueueCannotHoldIsLeftOutAndCounted)
{
    TemporaryFolder folder;
    Warnings warnings;
    // A queue that holds nothing stands for a disk that never keeps up.
    auto log = RunLog::open({ .folder = folder.path, .queueLimitBytes = 0, .warn = warnings.sink() }, { { "node" }, 1 });
    log->didLaunch(7);
    // Ten times ten bytes are the 100 the facts report; the facts themselves are still written
    // despite the queue's limit.
    for (int i = 0; i < 10; ++i)
        log->appendOutput("0123456789");
    log->appendErrors("abc");
    log->didEnd(RunLog::EndReason::Exit, 0);
    ASSERT_TRUE(log->waitUntilWritten(10s));
    EXPECT_EQ(warnings.taken(), std::vector<std::string> { "Log behind: the disk does not keep up with the server, so some of its output is left out of the log in " + folder.path });
    const std::string facts = contents(log->pathStem() + ".run");
    EXPECT_TRUE(facts.ends_with("exit code: 0\nnot logged: 100 bytes of standard output (the disk did not keep up)\n"
                                "not logged: 3 bytes of standard error (the disk did not keep up)\n")) << facts;
}

TEST(RunLog, TheDefaultFolderIsTheUsersStateFolder)
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // Copied now, because setenv may invalidate the pointer. Afterwards the pointer only tells
    // whether the variable was set, so that it is restored or unset accordingly.
    const std::string saved = state ? state : "";
    ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(RunLog::defaultFolder(), "/somewhere/state/pimlo-launcher/logs");
    ::setenv("XDG_STATE_HOME", "relative", 1);
    // A relative path does not count, and the folder under HOME is used instead.
    EXPECT_EQ(RunLog::defaultFolder(), std::string(std::getenv("HOME")) + "/.local/state/pimlo-launcher/logs");
    if (state)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

// In a child of the test: a limit on the size of every file it writes fails a write as a full
// disk does, with no disk to fill. Exits 0 if the log warned once, kept what was written before
// the failure and wrote nothing after it.
[[noreturn]] void logBeyondTheFileSizeLimit(const std::string& folder)
{
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 4096 bytes fails with an error instead of killing the
    // process.
    const rlimit limit { 4096, 4096 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Warnings warnings;
    auto log = RunLog::open({ .folder = folder, .warn = warnings.sink() }, { { "node" }, 1 });
    log->didLaunch(7);
    // The fifth append would take the file from 4000 to 5000 bytes, so it crosses the limit; the
    // file is left with exactly 4096.
    for (int i = 0; i < 10; ++i)
        log->appendOutput(std::string(1000, 'x'));
    log->appendErrors("after the failure");
    log->didEnd(RunLog::EndReason::Exit, 0);
    const bool written = log->waitUntilWritten(10s);
    const auto seen = warnings.taken();
    // The parent matches the child's standard error, so the warnings are printed there.
    for (const std::string& warning : seen)
        std::fprintf(stderr, "%s\n", warning.c_str());
    const std::string stem = log->pathStem();
    std::_Exit(written && seen.size() == 1 && contents(stem + ".out").size() == 4096 && contents(stem + ".err").empty() ? 0 : 1);
}

TEST(RunLogDeathTest, AWriteThatFailsWarnsOnceAndTheRunsLogStops)
{
    TemporaryFolder folder;
    // The statement runs in a child process, so the size limit and the ignored signal do not reach
    // the other tests. The pattern is anchored at both ends and thus allows a single warning line.
    EXPECT_EXIT(logBeyondTheFileSizeLimit(folder.path), ::testing::ExitedWithCode(0),
        "^Log not kept: writing /tmp/pimlo-runlog-[^ ]*\\.out failed \\(File too large\\)\n$");
}
