#include "platform/NotificationCenter.h"
#include "platform/Pipe.h"
#include "platform/RunLoop.h"
#include "platform/Task.h"
#include "platform/core/GroupWatchdog.h"
#include "platform/core/SystemCalls.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pimlo-task-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::shared_ptr<Task> fixture(std::vector<std::string> arguments)
    {
        auto task = Task::create();
        task->setLaunchPath(FIXTURE_CHILD);
        task->setArguments(std::move(arguments));
        return task;
    }

    std::multimap<std::string, std::string> readReport(const std::string& file)
    {
        std::multimap<std::string, std::string> report;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            auto blank = line.find(' ');
            report.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
        }
        return report;
    }

    // Reads the whole stream through one-shot reports on this thread, as the launcher does.
    struct Collector {
        std::string text;
        int reports = 0;
        int endReports = 0;
        bool armedAfterEnd = false;
    };
    void collect(const std::shared_ptr<Pipe>& pipe, Collector& collector)
    {
        auto readEnd = pipe->fileHandleForReading();
        readEnd->waitForDataInBackgroundAndNotify();
        m_token = NotificationCenter::defaultCenter().addObserverForName(
            FileHandleDataAvailableNotification, readEnd.get(), [readEnd, &collector](const Notification&) {
                ++collector.reports;
                std::string data = readEnd->availableData();
                if (data.empty()) {
                    ++collector.endReports;
                    return;
                }
                collector.text += data;
                readEnd->waitForDataInBackgroundAndNotify();
            });
    }

    std::string m_dir;
    ObserverToken m_token = 0;

    void stopCollecting() { NotificationCenter::defaultCenter().removeObserver(m_token); }
};

// A zombie counts as gone: it no longer runs, and whoever adopted it may be slow to collect it.
bool processExists(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST_F(TaskTest, LifecycleBeforeAndAfterTheLaunch)
{
    auto task = fixture({ "exit", "7" });
    EXPECT_EQ(task->processIdentifier(), 0);
    EXPECT_FALSE(task->isRunning());
    task->terminate(); // harmless before the launch
    task->waitUntilExit(); // returns at once before the launch

    ASSERT_FALSE(task->launch());
    EXPECT_GT(task->processIdentifier(), 0);
    task->waitUntilExit();
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->terminationReason(), TaskTerminationReason::Exit);
    EXPECT_EQ(task->terminationStatus(), 7);
    task->terminate(); // harmless after the end
    EXPECT_TRUE(task->launch().has_value()); // a task starts once
}

TEST_F(TaskTest, ChildThatCannotStartIsReportedAtOnce)
{
    std::filesystem::create_directory(m_dir + "/folder");
    { std::ofstream(m_dir + "/plain") << "not a program\n"; }
    std::filesystem::permissions(m_dir + "/plain", std::filesystem::perms::owner_read);
    for (std::string path : { m_dir + "/missing", m_dir + "/folder", m_dir + "/plain" }) {
        SCOPED_TRACE(path);
        auto task = Task::create();
        task->setLaunchPath(path);
        auto error = task->launch();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->message().find(path), std::string::npos);
        EXPECT_EQ(task->processIdentifier(), 0);
        EXPECT_FALSE(task->isRunning());
    }
}

TEST_F(TaskTest, ChildInheritsCwdEnvironmentAndNothingButItsThreeStreams)
{
    // The kernel's close_range where it has it; on older kernels (before 5.11) the scan of
    // the open descriptors or, without /proc, every number up to the limit.
    const struct {
        const char* name;
        sys::DescriptorStrategy strategy;
    } strategies[] = {
        { "close_range", sys::DescriptorStrategy::Best },
        { "scan of /proc/self/fd", sys::DescriptorStrategy::Scan },
        { "every number", sys::DescriptorStrategy::EveryNumber },
    };
    for (const auto& row : strategies) {
        SCOPED_TRACE(row.name);
        sys::setDescriptorStrategyForTesting(row.strategy);
        std::filesystem::create_directories(m_dir + "/work dir");
        std::string cwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir + "/work dir");
        ::setenv("FIXTURE_MARK", "inherited", 1);

        // Descriptors of the launcher's that are not close-on-exec must not reach the child,
        // a high one too.
        int leaky = ::dup(STDERR_FILENO);
        int leakyHigh = ::fcntl(STDERR_FILENO, F_DUPFD, 700);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

        auto pipe = Pipe::create();
        auto task = fixture({ "report", m_dir + "/report", "two words" });
        task->setStandardOutput(pipe);
        ASSERT_FALSE(task->launch());
        pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
        task->waitUntilExit();
        ::close(leaky);
        ::close(leakyHigh);
        std::filesystem::current_path(cwd);
        sys::setDescriptorStrategyForTesting(sys::DescriptorStrategy::Best);

        auto report = readReport(m_dir + "/report");
        auto args = report.equal_range("arg");
        std::vector<std::string> argv;
        for (auto it = args.first; it != args.second; ++it)
            argv.push_back(it->second);
        EXPECT_EQ(argv, (std::vector<std::string> { FIXTURE_CHILD, "report", m_dir + "/report", "two words" }));
        EXPECT_EQ(report.find("cwd")->second, m_dir + "/work dir");
        EXPECT_EQ(report.find("mark")->second, "inherited");
        std::vector<std::string> fds;
        auto fdRange = report.equal_range("fd");
        for (auto it = fdRange.first; it != fdRange.second; ++it)
            fds.push_back(it->second);
        std::sort(fds.begin(), fds.end());
        EXPECT_EQ(fds, (std::vector<std::string> { "0", "1", "2" }));
        EXPECT_EQ(report.find("sigterm-blocked")->second, "0");
        EXPECT_EQ(report.find("sigterm-default")->second, "1");
        EXPECT_EQ(report.find("pgid-is-pid")->second, "1");
        // A session of its own: a terminal of the launcher's is not the child's.
        EXPECT_EQ(report.find("sid-is-pid")->second, "1");
        EXPECT_EQ(report.find("controlling-terminal")->second, "0");
    }
}

TEST_F(TaskTest, WhatTheLauncherSetsForItselfAloneReachesNoChild)
{
    // Set when the launcher started, and not: the child gets it as it was, or not at all.
    ::setenv("FIXTURE_OWN_MARK", "as started", 1);
    ::unsetenv("FIXTURE_UNSET_MARK");
    sys::setEnvironmentForThisProcessOnly("FIXTURE_OWN_MARK", "the launcher's own");
    sys::setEnvironmentForThisProcessOnly("FIXTURE_UNSET_MARK", "the launcher's own");
    sys::setEnvironmentForThisProcessOnly("FIXTURE_OWN_MARK", "the launcher's own, again");
    ::setenv("FIXTURE_MARK", "inherited", 1);
    EXPECT_STREQ(std::getenv("FIXTURE_OWN_MARK"), "the launcher's own, again");
    EXPECT_STREQ(std::getenv("FIXTURE_UNSET_MARK"), "the launcher's own");

    auto task = fixture({ "report", m_dir + "/report" });
    task->setStandardOutput(Pipe::create());
    ASSERT_FALSE(task->launch());
    task->waitUntilExit();
    auto report = readReport(m_dir + "/report");
    EXPECT_EQ(report.find("FIXTURE_OWN_MARK")->second, "as started");
    EXPECT_EQ(report.find("FIXTURE_UNSET_MARK")->second, "(unset)");
    EXPECT_EQ(report.find("mark")->second, "inherited");
    // The launcher itself keeps its own.
    EXPECT_STREQ(std::getenv("FIXTURE_OWN_MARK"), "the launcher's own, again");
}

TEST_F(TaskTest, OutputReportsArriveOnTheWaitingThreadAndStopAtTheEnd)
{
    auto pipe = Pipe::create();
    auto task = fixture({ "write", "hello from the child\n" });
    task->setStandardOutput(pipe);
    Collector collector;
    collect(pipe, collector);
    ASSERT_FALSE(task->launch());
    task->waitUntilExit();
    stopCollecting();
    EXPECT_EQ(collector.text, "hello from the child\n");
    EXPECT_EQ(collector.endReports, 1);
    EXPECT_FALSE(RunLoop::current().hasReadSource(pipe->fileHandleForReading()->fileDescriptor()));
}

TEST_F(TaskTest, OutputAndErrorReachTheirOwnPipesWhereverTheirDescriptorsLie)
{
    // A launcher started with some of 0, 1, 2 closed gets pipes there: a write end may sit
    // where the other stream goes.
    struct Case {
        const char* name;
        std::vector<int> closed;
        bool errorPipeFirst;
        int errorWriteEnd; // where the error pipe's write end lands, -1: above 2
        int outputWriteEnd;
    } cases[] = {
        { "both above 2", {}, false, -1, -1 },
        { "the error pipe's write end at 1", { 0, 1 }, true, 1, -1 },
        { "the error pipe's write end at 2", { 1, 2 }, true, 2, -1 },
        { "the output pipe's write end at 2", { 1, 2 }, false, -1, 2 },
    };
    // The group watcher starts with the first launch: its descriptors must not take the numbers
    // the cases free.
    auto first = fixture({ "exit", "0" });
    ASSERT_FALSE(first->launch());
    first->waitUntilExit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        std::string error;
        int errorWriteEnd = -1;
        int outputWriteEnd = -1;
        bool launched = false;
        {
            // NB: until the streams are back, nothing here may report through standard output.
            std::vector<std::pair<int, int>> saved;
            for (int fd : c.closed) {
                saved.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
                ::close(fd);
            }
            std::shared_ptr<Pipe> out;
            std::shared_ptr<Pipe> err;
            if (c.errorPipeFirst) {
                err = Pipe::create();
                out = Pipe::create();
            } else {
                out = Pipe::create();
                err = Pipe::create();
            }
            errorWriteEnd = err->fileHandleForWriting()->fileDescriptor();
            outputWriteEnd = out->fileHandleForWriting()->fileDescriptor();
            auto task = fixture({ "steps", "write:6f75740a", "error:6572720a" });
            task->setStandardOutput(out);
            task->setStandardError(err);
            launched = !task->launch();
            for (std::string data; launched && !(data = out->fileHandleForReading()->availableData()).empty();)
                output += data;
            for (std::string data; launched && !(data = err->fileHandleForReading()->availableData()).empty();)
                error += data;
            task->waitUntilExit();
            task.reset();
            out.reset();
            err.reset();
            for (auto [fd, copy] : saved) {
                ::dup2(copy, fd);
                ::close(copy);
            }
        }
        ASSERT_TRUE(launched);
        EXPECT_EQ(errorWriteEnd > 2 ? -1 : errorWriteEnd, c.errorWriteEnd);
        EXPECT_EQ(outputWriteEnd > 2 ? -1 : outputWriteEnd, c.outputWriteEnd);
        EXPECT_EQ(output, "out\n");
        EXPECT_EQ(error, "err\n");
    }
}

TEST_F(TaskTest, EverythingWrittenBeforeTheEndIsReadBeforeTheWaitReturns)
{
    auto pipe = Pipe::create();
    auto task = fixture({ "flood", "3000000" });
    task->setStandardOutput(pipe);
    Collector collector;
    collect(pipe, collector);
    ASSERT_FALSE(task->launch());
    task->waitUntilExit();
    stopCollecting();
    EXPECT_EQ(collector.text.size(), 3000000u);
    EXPECT_EQ(collector.endReports, 1);
}

TEST_F(TaskTest, ReadAfterAPrefixPutsTheBytesBehindIt)
{
    auto pipe = Pipe::create();
    pipe->fileHandleForWriting()->writeData("abc");
    EXPECT_EQ(pipe->fileHandleForReading()->availableDataAfter("\n"), "\nabc");
    pipe->fileHandleForWriting()->closeFile();
    // At the end of the stream only the prefix comes back; without one, nothing.
    EXPECT_EQ(pipe->fileHandleForReading()->availableDataAfter("\n"), "\n");
    EXPECT_EQ(pipe->fileHandleForReading()->availableData(), "");
}

TEST_F(TaskTest, TerminateReachesTheWholeGroup)
{
    auto task = fixture({ "grandchild", m_dir + "/grandchild" });
    ASSERT_FALSE(task->launch());
    pid_t grandchild = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(m_dir + "/grandchild");
        return static_cast<bool>(in >> grandchild) && grandchild > 0;
    }));
    ASSERT_TRUE(processExists(grandchild));
    task->terminate();
    task->waitUntilExit();
    EXPECT_EQ(task->terminationReason(), TaskTerminationReason::UncaughtSignal);
    EXPECT_EQ(task->terminationStatus(), SIGTERM);
    // The grandchild was re-parented away from us; it is gone once the signal has acted.
    EXPECT_TRUE(eventually([&] { return !processExists(grandchild); }));
}

TEST_F(TaskTest, KillEndsAChildThatIgnoresTheTerminationSignal)
{
    auto task = fixture({ "steps", "ignore-term", "pid:" + m_dir + "/pid", "stay" });
    task->kill(); // harmless before the launch
    ASSERT_FALSE(task->launch());
    // Its id is written once SIGTERM is ignored.
    ASSERT_TRUE(eventually([&] {
        pid_t pid = 0;
        std::ifstream in(m_dir + "/pid");
        return static_cast<bool>(in >> pid) && pid > 0;
    }));
    task->terminate();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(task->isRunning());
    task->kill();
    task->waitUntilExit();
    EXPECT_EQ(task->terminationReason(), TaskTerminationReason::UncaughtSignal);
    EXPECT_EQ(task->terminationStatus(), SIGKILL);
    task->kill(); // harmless after the end
}

TEST_F(TaskTest, TerminateAllStopsEveryRunningChild)
{
    auto first = fixture({ "sleep", "30" });
    auto second = fixture({ "sleep", "30" });
    ASSERT_FALSE(first->launch());
    ASSERT_FALSE(second->launch());
    EXPECT_TRUE(first->isRunning());
    Task::terminateAllRunningTasks();
    first->waitUntilExit();
    second->waitUntilExit();
    EXPECT_FALSE(first->isRunning());
    EXPECT_FALSE(second->isRunning());
}

TEST_F(TaskTest, IsRunningIsSafeWhileAnotherThreadWaits)
{
    auto task = fixture({ "sleep", "0.3" });
    ASSERT_FALSE(task->launch());
    std::thread waiter([task] { task->waitUntilExit(); });
    int polls = 0;
    while (task->isRunning())
        ++polls;
    waiter.join();
    EXPECT_GT(polls, 0);
    EXPECT_EQ(task->terminationStatus(), 0);
}

TEST_F(TaskTest, EndingAllTasksKillsWhatIgnoresTheTerminationSignal)
{
    auto stubborn = fixture({ "ignore-term", "30" });
    auto polite = fixture({ "grandchild", m_dir + "/grandchild" });
    ASSERT_FALSE(stubborn->launch());
    ASSERT_FALSE(polite->launch());
    pid_t grandchild = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(m_dir + "/grandchild");
        return static_cast<bool>(in >> grandchild) && grandchild > 0;
    }));
    // Let the stubborn child install its handler before it is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Task::endAllTasks(std::chrono::milliseconds(300));
    stubborn->waitUntilExit();
    polite->waitUntilExit();
    EXPECT_EQ(stubborn->terminationReason(), TaskTerminationReason::UncaughtSignal);
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);
    EXPECT_EQ(polite->terminationStatus(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !processExists(grandchild); }));
}

TEST_F(TaskTest, AnEndSeenDoneBeforeTheWatchersAnswerDoesNotCutTheNextEndShort)
{
    // The first end is over as soon as its group is seen empty here, before the watcher's
    // answer; that answer, still owed, must not be taken for the second end's.
    auto polite = fixture({ "sleep", "30" });
    ASSERT_FALSE(polite->launch());
    Task::endAllTasks(std::chrono::milliseconds(300));
    polite->waitUntilExit();
    EXPECT_EQ(polite->terminationStatus(), SIGTERM);

    auto stubborn = fixture({ "ignore-term", "30" });
    ASSERT_FALSE(stubborn->launch());
    const pid_t group = stubborn->processIdentifier();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the child's handler is set
    Task::endAllTasks(std::chrono::milliseconds(300));
    EXPECT_TRUE(::kill(-group, 0) != 0 && errno == ESRCH) << "the end returned while the group still ran";
    stubborn->waitUntilExit();
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);
}

TEST_F(TaskTest, ChildGetsTheParentDeathSignalWhenItsLaunchingThreadEnds)
{
    if (!Task::hasParentDeathSignal())
        GTEST_SKIP() << "this build's process backend has no parent-death signal (the group watcher stands in)";
    // The signal follows the thread that started the child (in the launcher: the launch
    // worker, which lives until its server has ended), so a thread's end stands in for the
    // launcher killed outright.
    std::shared_ptr<Task> task;
    std::thread launcher([&] {
        task = fixture({ "sleep", "30" });
        ASSERT_FALSE(task->launch());
    });
    launcher.join();
    ASSERT_TRUE(task);
    task->waitUntilExit();
    EXPECT_EQ(task->terminationReason(), TaskTerminationReason::UncaughtSignal);
    EXPECT_EQ(task->terminationStatus(), SIGTERM);
}

namespace {

pid_t readPid(const std::string& file)
{
    pid_t pid = 0;
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) ? pid : 0;
}

} // namespace

TEST_F(TaskTest, GroupsEndWithTheLauncherHoweverItEnds)
{
    // The owner stands in for the launcher: its child ignores SIGTERM and leaves a grandchild
    // in its group; then the owner ends without any clean-up of its own. Without the
    // parent-death signal (a macOS build has none) the watcher alone must do it.
    const struct {
        const char* name;
        std::vector<std::string> owner;
        int signal; // sent to the owner; 0: it ends by itself
    } rows[] = {
        { "SIGKILL", { "hold", "1" }, SIGKILL },
        { "SIGKILL, no parent-death signal", { "hold", "0" }, SIGKILL },
        { "SIGSEGV", { "hold", "0" }, SIGSEGV },
        { "SIGABRT", { "hold", "0" }, SIGABRT },
        { "SIGQUIT", { "hold", "0" }, SIGQUIT },
        { "SIGUSR1", { "hold", "0" }, SIGUSR1 },
        { "SIGPIPE", { "hold", "0" }, SIGPIPE },
        { "exit(1) from inside", { "exit" }, 0 },
    };
    // Side by side: each row waits out the grace period.
    struct Run {
        std::shared_ptr<Task> owner;
        pid_t leader = 0, grandchild = 0, watcher = 0;
    };
    std::vector<Run> runs(std::size(rows));
    auto dirOf = [&](std::size_t i) { return m_dir + "/" + std::to_string(i); };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        std::filesystem::create_directory(dirOf(i));
        runs[i].owner = Task::create();
        runs[i].owner->setLaunchPath(GROUP_OWNER);
        std::vector<std::string> arguments = rows[i].owner;
        arguments.insert(arguments.end(), { FIXTURE_CHILD, dirOf(i) });
        runs[i].owner->setArguments(arguments);
        ASSERT_FALSE(runs[i].owner->launch());
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        Run& run = runs[i];
        ASSERT_TRUE(eventually([&] {
            run.leader = readPid(dirOf(i) + "/leader");
            run.grandchild = readPid(dirOf(i) + "/grandchild");
            run.watcher = readPid(dirOf(i) + "/watcher");
            return run.leader > 0 && run.grandchild > 0 && run.watcher > 0;
        }));
        EXPECT_TRUE(processExists(run.watcher));
    }
    std::vector<std::chrono::steady_clock::time_point> ended(std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].signal) {
            ASSERT_EQ(::kill(runs[i].owner->processIdentifier(), rows[i].signal), 0);
        }
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        runs[i].owner->waitUntilExit();
        ended[i] = std::chrono::steady_clock::now();
    }
    // Every row watched at once, so each gets its own figure.
    auto gone = [&](std::size_t i) { return !processExists(runs[i].leader) && !processExists(runs[i].grandchild); };
    std::vector<std::optional<std::chrono::milliseconds>> took(std::size(rows));
    for (int tries = 0; tries < 1000; ++tries) {
        bool all = true;
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            if (!took[i] && gone(i))
                took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended[i]);
            all = all && took[i];
        }
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(took[i]) << "leader " << runs[i].leader << ", grandchild " << runs[i].grandchild << " still there";
        // Within the grace period, plus a margin for a loaded machine.
        EXPECT_LE(*took[i], Task::kTerminationGracePeriod + std::chrono::seconds(2));
        // And the watcher does not stay once its work is done.
        EXPECT_TRUE(eventually([&] { return !processExists(runs[i].watcher); }));
        std::cout << "[ figure   ] " << rows[i].name << ": group gone " << took[i]->count() << " ms after the owner's end\n";
    }
}

TEST_F(TaskTest, GroupOutlivingItsReplacedHandleIsStillEndedAtTheEnd)
{
    // The first server ends and leaves a child in its group; its handle is replaced by the
    // next server's. The end must still reach that child.
    auto first = fixture({ "steps", "grandchild:" + m_dir + "/grandchild", "exit:0" });
    ASSERT_FALSE(first->launch());
    first->waitUntilExit();
    first.reset();
    pid_t grandchild = readPid(m_dir + "/grandchild");
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(processExists(grandchild));
    auto second = fixture({ "sleep", "30" });
    ASSERT_FALSE(second->launch());

    Task::endAllTasks(std::chrono::milliseconds(300));
    second->waitUntilExit();
    EXPECT_EQ(second->terminationStatus(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !processExists(grandchild); }));
}

TEST_F(TaskTest, ChildReadsATerminalOfTheLaunchersWithoutBeingStopped)
{
    // A launcher started from a terminal: its standard input is that terminal, which the
    // child inherits. In a group of its own but the same session, the child would be a
    // background job there and stopped by SIGTTIN at its first read.
    auto owner = Task::create();
    owner->setLaunchPath(GROUP_OWNER);
    owner->setArguments({ "terminal", FIXTURE_CHILD, m_dir });
    ASSERT_FALSE(owner->launch());
    owner->waitUntilExit();
    EXPECT_EQ(owner->terminationStatus(), 0);
    std::ifstream in(m_dir + "/line");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "typed at the terminal");
}

TEST_F(TaskTest, EndingAllTasksCollectsALeaderWhoseHandleIsGone)
{
    // A handle dropped while its child ran leaves nobody to collect the child once it ends; as
    // a zombie it would keep its group looking alive for the whole grace period and more.
    pid_t pid = 0;
    {
        auto dropped = fixture({ "sleep", "30" });
        ASSERT_FALSE(dropped->launch());
        pid = dropped->processIdentifier();
    }
    ASSERT_TRUE(processExists(pid));
    auto started = std::chrono::steady_clock::now();
    Task::endAllTasks(std::chrono::milliseconds(3000));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(processExists(pid));
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << "it waited out the grace period for a zombie";
    // Collected: no zombie of ours is left either.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST_F(TaskTest, EndingAllTasksWithoutAWatcherTakesTheSameSteps)
{
    // The watcher gone (killed from outside): the launcher ends the groups itself.
    auto stubborn = fixture({ "ignore-term", "30" });
    ASSERT_FALSE(stubborn->launch());
    pid_t watcher = GroupWatchdog::shared().watcherProcessForTesting();
    ASSERT_GT(watcher, 0);
    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !processExists(watcher); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the child's handler is set
    Task::endAllTasks(std::chrono::milliseconds(300));
    stubborn->waitUntilExit();
    EXPECT_EQ(stubborn->terminationReason(), TaskTerminationReason::UncaughtSignal);
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);
}
