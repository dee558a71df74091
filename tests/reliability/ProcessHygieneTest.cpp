// What the server gets from the launcher and what the launcher keeps of it, seen from outside
// through /proc, with servers started the way the user's launcher starts them.

#include "ReliabilityFixture.h"

#include "platform/DispatchQueue.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <pthread.h>
#include <set>
#include <sys/resource.h>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string kEndOfLaunch = "************* END launchNodeAsProcess";

std::string write(const std::string& bytes)
{
    return "write:" + hex(bytes);
}

// The lines "Name:\tvalue" of /proc/PID/status.
std::map<std::string, std::string> processStatus(pid_t pid)
{
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

pid_t processGroupOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    rest >> state >> parent >> group;
    return group;
}

} // namespace

TEST_F(ReliabilityTest, ServerGetsOnlyItsThreeStreamsAGroupAndACleanSignalState)
{
    useFixtureServer({ write("up\r\n"), "stay" });
    // Descriptors of the launcher's that are not close-on-exec must not reach the server, nor
    // a blocked or ignored signal.
    int leaky = ::dup(STDERR_FILENO);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    auto previousHandler = std::signal(SIGUSR2, SIG_IGN);

    launch();
    ASSERT_TRUE(waitForRunningServerShowing("up"));
    pid_t pid = controller()->myproc()->processIdentifier();
    auto serverFds = openDescriptors(pid);
    auto status = processStatus(pid);
    pid_t group = processGroupOf(pid);

    ::close(leaky);
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    std::signal(SIGUSR2, previousHandler);

    std::vector<int> numbers;
    for (const auto& [fd, target] : serverFds)
        numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int> { 0, 1, 2 }));
    // Its standard input is the launcher's; its output and its error are pipes of their own,
    // whose read ends the launcher holds.
    auto launcherFds = openDescriptors(::getpid());
    auto launcherHas = [&](const std::string& target) {
        return std::any_of(launcherFds.begin(), launcherFds.end(), [&](const auto& fd) { return fd.second == target; });
    };
    ASSERT_EQ(serverFds.size(), 3u);
    EXPECT_EQ(serverFds[0].second, openDescriptors(::getpid()).front().second);
    EXPECT_TRUE(serverFds[1].second.starts_with("pipe:")) << serverFds[1].second;
    EXPECT_TRUE(launcherHas(serverFds[1].second)); // the read end
    EXPECT_TRUE(serverFds[2].second.starts_with("pipe:")) << serverFds[2].second;
    EXPECT_NE(serverFds[2].second, serverFds[1].second);
    EXPECT_TRUE(launcherHas(serverFds[2].second));

    EXPECT_EQ(status["SigBlk"], "0000000000000000");
    EXPECT_EQ(status["SigIgn"], "0000000000000000");
    EXPECT_EQ(group, pid); // a group of its own
    quitWithOK();
    EXPECT_EQ(app().endCount(), 1);
}

TEST_F(ReliabilityTest, FiftyStartsAndStopsLeaveNoDescriptorOrThreadBehind)
{
    useFixtureServer({ write("up\r\n"), "stay" });
    launch();
    std::size_t descriptorsAfterFirst = 0;
    int threadsAfterFirst = 0;
    // Unchanged over 100 ms of the run loop, within a generous ceiling.
    auto settles = [&] {
        auto last = std::make_pair(openDescriptors(::getpid()).size(), threadCount());
        auto since = std::chrono::steady_clock::now();
        return app().runUntil([&] {
            auto now = std::make_pair(openDescriptors(::getpid()).size(), threadCount());
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= 100ms;
        }, 10s);
    };
    // What is open and running now, to tell a leak by name.
    auto openNow = [] {
        std::ostringstream out;
        for (const auto& [fd, target] : openDescriptors(::getpid()))
            out << "fd " << fd << " -> " << target << "\n";
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            out << "thread " << entry.path().filename().string() << " " << name << "\n";
        }
        return out.str();
    };
    constexpr int kCycles = 50;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 1)
            app().performAction("launchPimlo");
        ASSERT_TRUE(app().runUntil([&] {
            auto process = controller()->myproc();
            return process && process->isRunning() && traceCount("launchNodeAsProcess: about to launch process with id="
                                                                 + std::to_string(process->processIdentifier())) == 1;
        }, 15s));
        auto process = controller()->myproc();
        process->terminate();
        ASSERT_TRUE(app().runUntil([&] { return traceCount(kEndOfLaunch) == cycle; }, 15s));
        // The worker has returned: its thread and its run loop are gone once it is finished.
        ASSERT_TRUE(app().runUntil([&] { return platform::DispatchQueue::waitForBackgroundWork(0ms); }, 5s));
        if (cycle == 1) {
            // A run's own threads close their ends as they finish, a moment after the end is
            // traced (later still on a loaded machine): the count to keep is the settled one.
            ASSERT_TRUE(settles());
            descriptorsAfterFirst = openDescriptors(::getpid()).size();
            threadsAfterFirst = threadCount();
        }
    }
    // Whatever the last run still has open ends on its own; what never ends is a leak.
    app().runUntil([&] { return openDescriptors(::getpid()).size() <= descriptorsAfterFirst && threadCount() <= threadsAfterFirst; }, 10s);
    EXPECT_EQ(openDescriptors(::getpid()).size(), descriptorsAfterFirst) << openNow();
    EXPECT_EQ(threadCount(), threadsAfterFirst) << openNow();
    std::cout << "start/stop cycles: " << kCycles << ", descriptors after the first and the last: " << descriptorsAfterFirst
              << " and " << openDescriptors(::getpid()).size() << ", threads: " << threadsAfterFirst << " and " << threadCount() << "\n";
}

TEST_F(ReliabilityTest, EveryDescriptorAStartNeedsMissingInTurnIsReportedAndTheLauncherStays)
{
    // With the descriptor limit just above what is open, the start fails at the first
    // descriptor it takes; one more, at the next; and so on until one starts. Each failure is
    // told as a start that could not be made, and the next start works.
#ifdef PIMLO_TYPE_CHECK_NEEDS_DESCRIPTORS
    // NB: the sanitizer's check of a dynamic type opens a pipe to read the object's vtable
    // safely; without a descriptor it reports every unchecked type as invalid. The other
    // builds run this test.
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors of its own for its type checks";
#endif
    useFixtureServer({ write("up\r\n"), "stay" });
    launch();
    ASSERT_TRUE(waitForRunningServerShowing("up"));
    controller()->myproc()->terminate();
    ASSERT_TRUE(app().runUntil([&] { return traceCount(kEndOfLaunch) == 1; }, 15s));
    ASSERT_TRUE(app().runUntil([&] { return platform::DispatchQueue::waitForBackgroundWork(0ms); }, 5s));

    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(STDERR_FILENO);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    std::set<std::string> reasons;
    int failed = 0;
    bool started = false;
    for (int limit = lowestFree; limit < lowestFree + 40 && !started; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        const std::size_t alertsBefore = app().alerts().size();
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(limit);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        app().performAction("startServer");
        const bool ended = app().runUntil([&] {
            auto process = controller()->myproc();
            return app().alerts().size() > alertsBefore || (process && process->isRunning());
        }, 15s);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(ended);
        auto process = controller()->myproc();
        if (process && process->isRunning()) {
            started = true;
            break;
        }
        ++failed;
        ASSERT_EQ(app().alerts().size(), alertsBefore + 1);
        const std::string alert = app().alerts().back().informativeText;
        EXPECT_TRUE(alert.starts_with("Couldn't start NODE at [")) << alert;
        EXPECT_NE(alert.find("Too many open files"), std::string::npos) << alert;
        reasons.insert(alert.substr(alert.find("]: ") + 3));
        EXPECT_TRUE(app().runUntil([&] { return app().statusLine().statusText().starts_with("Server not started: "); }, 5s))
            << app().statusLine().statusText();
        // Nothing of the failed start stays behind: no thread; and its end has been told, so
        // the next start is not one "under way".
        ASSERT_TRUE(app().runUntil([&] { return platform::DispatchQueue::waitForBackgroundWork(0ms); }, 5s));
        ASSERT_TRUE(drainMainQueue());
    }
    EXPECT_TRUE(started);
    EXPECT_GE(failed, 3) << "the output's pipe, the errors' pipe and the launch's own";
    std::string told;
    for (const auto& reason : reasons)
        told += " [" + reason + "]";
    std::cout << "starts that failed for want of a descriptor: " << failed << ", told as:" << told << "\n";
    EXPECT_TRUE(waitForRunningServerShowing("up"));
    quitWithOK();
    EXPECT_EQ(app().endCount(), 1);
}
