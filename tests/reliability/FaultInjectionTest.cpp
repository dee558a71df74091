// Servers that misbehave, each through the whole launcher path: what the user sees, what the
// trace says, and that nothing is left running once the launcher has ended.

#include "FixturePayload.h"
#include "ReliabilityFixture.h"

#include "platform/DispatchQueue.h"
#include "platform/TextStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kQuitLine = "**PIMLO QUIT BY USER**";
const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kEndOfLaunch = "************* END launchNodeAsProcess";
// The launcher's grace period between SIGTERM and SIGKILL at its end (Application.cpp).
constexpr auto kGracePeriod = 3000ms;
// How long the launch worker drains the pipe after the server's end (TaskLinux.cpp).
constexpr auto kDrainTime = 2000ms;
constexpr std::size_t kFloodBytes = 100u * 1024 * 1024;
constexpr std::size_t kLongLineBytes = 10u * 1024 * 1024;

std::string write(const std::string& bytes)
{
    return "write:" + hex(bytes);
}

enum class Until { ServerEnd, Running };
enum class Disturb { Nothing, SigtermFromOutside, WaitWithStdoutClosed };

struct FaultRow {
    const char* name;
    std::vector<std::string> steps;
    Until until;
    std::string runningText; // what the view shows once the server is up (Until::Running)
    Disturb disturb;
    // What the server wrote, as the view must show it apart from the added line feeds.
    std::function<std::string()> written;
    platform::TaskTerminationReason reason;
    int status;
    // Extra checks of the view.
    bool viewHasNoReplacement = false;
};

std::ostream& operator<<(std::ostream& out, const FaultRow& row)
{
    return out << row.name;
}

const FaultRow kFaultRows[] = {
    { "crashes at once", { "exit:3" }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return std::string(); }, platform::TaskTerminationReason::Exit, 3 },
    { "crashes after output", { write("first line\r\nlast words\r\n"), "abort" }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return std::string("first line\r\nlast words\r\n"); }, platform::TaskTerminationReason::UncaughtSignal, SIGABRT },
    { "exits 0 quietly", { "exit:0" }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return std::string(); }, platform::TaskTerminationReason::Exit, 0 },
    { "ends on SIGTERM from elsewhere", { write("up\r\n"), "stay" }, Until::Running, "up", Disturb::SigtermFromOutside,
      [] { return std::string("up\r\n"); }, platform::TaskTerminationReason::UncaughtSignal, SIGTERM },
    { "ignores SIGTERM", { "ignore-term", write("up\r\n"), "stay" }, Until::Running, "up", Disturb::Nothing,
      [] { return std::string("up\r\n"); }, platform::TaskTerminationReason::UncaughtSignal, SIGKILL },
    { "closes its standard output and keeps running", { write("up\r\n"), "close-stdout", "stay" }, Until::Running, "up",
      Disturb::WaitWithStdoutClosed, [] { return std::string("up\r\n"); }, platform::TaskTerminationReason::UncaughtSignal, SIGTERM },
    { "writes 100 MB as fast as it can", { "flood:" + std::to_string(kFloodBytes) }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return fixture::floodPayload(kFloodBytes); }, platform::TaskTerminationReason::Exit, 0, true },
    { "invalid UTF-8", { write("ok \xFF\xFE bad \xC3( cut \xE2\x82\r\n"), "exit:0" }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return "ok " + kReplacement + kReplacement + " bad " + kReplacement + "( cut " + kReplacement + "\r\n"; },
      platform::TaskTerminationReason::Exit, 0 },
    { "characters split at every byte boundary", { "trickle:" + hex("a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d\r\n") + ":15" },
      Until::ServerEnd, "", Disturb::Nothing, [] { return std::string("a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d\r\n"); },
      platform::TaskTerminationReason::Exit, 0, true },
    { "a 10 MB line without a line feed", { "long-line:" + std::to_string(kLongLineBytes) }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return fixture::longLinePayload(kLongLineBytes); }, platform::TaskTerminationReason::Exit, 0, true },
    { "last line without a line feed", { write("first\r\nlast"), "exit:0" }, Until::ServerEnd, "", Disturb::Nothing,
      [] { return std::string("first\r\nlast"); }, platform::TaskTerminationReason::Exit, 0 },
};

class FaultInjectionTest : public ReliabilityTest, public ::testing::WithParamInterface<FaultRow> {};

} // namespace

TEST_P(FaultInjectionTest, UserSeesTheOutputAndNothingIsLeftRunning)
{
    const FaultRow& row = GetParam();
    useFixtureServer(row.steps);
    launch();
    if (row.until == Until::Running) {
        ASSERT_TRUE(waitForRunningServerShowing(row.runningText));
    } else {
        ASSERT_TRUE(waitForServerEnd(120s));
    }
    auto process = controller()->myproc();
    ASSERT_TRUE(process);
    pid_t pid = process->processIdentifier();

    switch (row.disturb) {
    case Disturb::Nothing:
        break;
    case Disturb::SigtermFromOutside:
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(waitForServerEnd());
        EXPECT_EQ(app().endCount(), 0); // the launcher stays
        break;
    case Disturb::WaitWithStdoutClosed: {
        // The end of the stream has been seen; from now on nothing should keep the launcher
        // busy while the server runs on. A busy loop would take about a second of CPU here.
        app().runFor(300ms);
        auto cpuBefore = processCpuTime();
        app().runFor(1000ms);
        auto cpu = processCpuTime() - cpuBefore;
        EXPECT_LT(cpu, 100ms) << "CPU time over one second of waiting: " << cpu.count() << " us";
        EXPECT_TRUE(process->isRunning());
        EXPECT_FALSE(traced(kEndOfLaunch));
        break;
    }
    }

    // What the user sees: everything the server wrote, in order, and no alert.
    std::string view = app().outputText().string();
    std::string expected = row.written();
    std::string shown = writtenText(view);
    EXPECT_EQ(shown.size(), expected.size());
    EXPECT_TRUE(shown == expected) << "the view differs from what the server wrote"; // no 100 MB diff
    EXPECT_TRUE(platform::isValidUTF8(view));
    if (row.viewHasNoReplacement) {
        EXPECT_EQ(view.find(kReplacement), std::string::npos);
    }
    EXPECT_TRUE(app().alerts().empty());

    // The launcher's end: the question, then nothing of the server is left, within the grace
    // period even for a server that ignores SIGTERM.
    auto quitStarted = Clock::now();
    quitWithOK();
    auto quitTook = Clock::now() - quitStarted;
    EXPECT_EQ(app().endCount(), 1);
    EXPECT_LT(quitTook, kGracePeriod + 1000ms);
    ASSERT_EQ(app().alerts().size(), 1u);
    EXPECT_EQ(app().alerts().front().messageText, "Quit PIMLO Launcher?");
    ASSERT_TRUE(waitForServerEnd());
    EXPECT_EQ(traceCount(kEndOfLaunch), 1);
    EXPECT_EQ(traceCount("quitClicked called"), 1);
    EXPECT_EQ(process->terminationReason(), row.reason);
    EXPECT_EQ(process->terminationStatus(), row.status);
    EXPECT_TRUE(app().runUntil([&] { return processesInGroup(pid).empty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Servers, FaultInjectionTest, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) {
                             std::string name;
                             for (char c : std::string(row.param.name))
                                 name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                             return name;
                         });

TEST_F(ReliabilityTest, GrandchildHoldingThePipeDoesNotHoldTheLaunchWorker)
{
    // The server ends at once; what it started keeps the write end of the pipe.
    useFixtureServer({ write("up\r\n"), "grandchild:" + m_root + "/grandchild", "exit:0" });
    launch();
    ASSERT_TRUE(app().runUntil([&] { auto p = controller()->myproc(); return p && p->terminationReason() != platform::TaskTerminationReason::NotEnded; }, 15s));
    // The end is seen from the exit status, not from the end of the pipe, which never comes.
    EXPECT_TRUE(waitForTrace(kEndOfLaunch, kDrainTime + 1000ms));
    ASSERT_TRUE(drainMainQueue()); // the appends the worker queued before its end
    pid_t grandchild = 0;
    std::ifstream(m_root + "/grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processExists(grandchild));
    EXPECT_EQ(writtenText(app().outputText().string()), "up\r\n");
    // The launcher let go of its end of the pipe the grandchild still holds.
    auto grandchildFds = openDescriptors(grandchild);
    auto held = std::find_if(grandchildFds.begin(), grandchildFds.end(), [](const auto& fd) { return fd.first == 1; });
    ASSERT_NE(held, grandchildFds.end());
    auto launcherFds = openDescriptors(::getpid());
    EXPECT_TRUE(std::none_of(launcherFds.begin(), launcherFds.end(), [&](const auto& fd) { return fd.second == held->second; }))
        << held->second;

    quitWithOK();
    EXPECT_EQ(app().endCount(), 1);
    EXPECT_TRUE(app().runUntil([&] { return !processExists(grandchild); }, 5s));
    EXPECT_TRUE(processesInGroup(controller()->myproc()->processIdentifier()).empty());
}

TEST_F(ReliabilityTest, AChildWritingErrorsAfterTheServersEndGetsEveryLineToTheLaunchersStandardError)
{
    // The server ends at once; its child writes to the standard error they share for 3 s more.
    // That stream was the launcher's own before it had a pipe: nothing may cut it short.
    constexpr int kLines = 30;
    CapturedStandardError launcherStderr(m_root + "/launcher-stderr");
    const std::string childFile = m_root + "/grandchild";
    useFixtureServer({ "error:" + hex("server's own\n"), "error-lines-from-child:" + childFile + ":" + std::to_string(kLines) + ":100", "exit:0" });
    launch();
    ASSERT_TRUE(waitForTrace(kEndOfLaunch, 15s + kDrainTime));
    pid_t child = 0;
    std::ifstream(childFile) >> child;
    ASSERT_GT(child, 0);
    auto childFds = openDescriptors(child);
    auto errors = std::find_if(childFds.begin(), childFds.end(), [](const auto& fd) { return fd.first == 2; });
    const std::string errorPipe = errors == childFds.end() ? "" : errors->second;

    std::string expected = "server's own\n";
    for (int line = 1; line <= kLines; ++line)
        expected += "error line " + std::to_string(line) + " of " + std::to_string(kLines) + "\n";
    EXPECT_TRUE(app().runUntil([&] { return launcherStderr.bytes() == expected && !processExists(child); }, 15s))
        << launcherStderr.bytes();
    // Once the child has let go, the copy's thread and its end of the pipe are gone.
    EXPECT_TRUE(platform::DispatchQueue::waitForBackgroundWork(5s));
    EXPECT_TRUE(errorPipe.starts_with("pipe:")) << errorPipe;
    auto launcherFds = openDescriptors(::getpid());
    EXPECT_TRUE(std::none_of(launcherFds.begin(), launcherFds.end(), [&](const auto& fd) { return fd.second == errorPipe; }));
    launcherStderr.restore();
    quitWithOK();
    EXPECT_EQ(app().endCount(), 1);
}

namespace {

class QuitLineSplitTest : public ReliabilityTest, public ::testing::WithParamInterface<std::size_t> {};

} // namespace

TEST_P(QuitLineSplitTest, IsRecognisedExactlyOnce)
{
    const std::size_t cut = GetParam();
    const std::string first = "before\r\n" + kQuitLine.substr(0, cut);
    const std::string second = kQuitLine.substr(cut) + "\r\nafter\r\n";
    // The pause makes each half a read of its own; the server then runs until stopped.
    useFixtureServer({ write(first), "sleep:300", write(second), "stay" });
    launch();
    ASSERT_TRUE(app().runUntil([&] { return app().endCount() > 0; }, 15s));
    ASSERT_TRUE(waitForServerEnd());
    app().runFor(200ms); // a second recognition would have been handed over by now
    EXPECT_EQ(app().endCount(), 1);
    EXPECT_TRUE(appDelegate()->bQuitDirect());
    EXPECT_TRUE(app().alerts().empty());
    // The chunk that completes the line is traced whole, once.
    EXPECT_EQ(traceCount(second), 1);
    EXPECT_EQ(traceCount(first), 0);
    EXPECT_EQ(writtenText(app().outputText().string()), first + second);
    auto process = controller()->myproc();
    EXPECT_EQ(process->terminationStatus(), SIGTERM);
    EXPECT_TRUE(processesInGroup(process->processIdentifier()).empty());
}

INSTANTIATE_TEST_SUITE_P(AtEveryPosition, QuitLineSplitTest, ::testing::Range<std::size_t>(1, kQuitLine.size()));

TEST_F(ReliabilityTest, TextThatLooksLikeMarkupIsShownLiterallyAndFetchesNothing)
{
    // A listener on a free loopback port: a view that rendered the markup would fetch the image.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string markup = "<img src=http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x> <b>b</b> &amp;\r\n";

    useFixtureServer({ write(markup), "stay" });
    launch();
    ASSERT_TRUE(waitForRunningServerShowing("<b>"));
    EXPECT_EQ(app().outputText().string(), "\n" + markup);
    app().performAction("copyToClipboard");
    ASSERT_EQ(app().alerts().size(), 1u);
    EXPECT_EQ(app().alerts().back().informativeText, "\n" + markup);
    EXPECT_EQ(app().pasteboardText(), "\n" + markup);

    app().runFor(500ms);
    int connection = ::accept(listener, nullptr, nullptr);
    int acceptError = errno;
    EXPECT_EQ(connection, -1);
    EXPECT_TRUE(acceptError == EAGAIN || acceptError == EWOULDBLOCK);
    if (connection >= 0)
        ::close(connection);
    ::close(listener);
    quitWithOK();
    EXPECT_EQ(app().endCount(), 1);
}

TEST_F(ReliabilityTest, ChildLeftByAnEarlierServerIsEndedAtQuit)
{
    // The first server ends and leaves a child in its group; the launch button starts the
    // next server, whose handle replaces the first one's. Quit must still end that child.
    useFixtureServer({ write("first\r\n"), "grandchild:" + m_root + "/grandchild", "exit:0" });
    launch();
    ASSERT_TRUE(waitForTrace(kEndOfLaunch, 15s + kDrainTime));
    pid_t grandchild = 0;
    std::ifstream(m_root + "/grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(processExists(grandchild));

    useFixtureServer({ write("second\r\n"), "stay" });
    app().performAction("launchPimlo");
    ASSERT_TRUE(app().runUntil([&] { return traceCount(kEndOfLaunch) == 1 && controller()->myproc() && controller()->myproc()->isRunning(); }, 15s));
    quitWithOK();
    EXPECT_EQ(app().endCount(), 1);
    EXPECT_TRUE(app().runUntil([&] { return !processExists(grandchild); }, 5s));
}

TEST_F(ReliabilityTest, ChunksThatArriveWhileTheMainThreadIsBusyJoinOneAppend)
{
    // A server writing a little at a time while the main thread is held (a busy moment, a
    // slow paint): its chunks wait as one append, not a closure each; the text is the same.
    const std::string line = "x\r\n";
    std::vector<std::string> steps;
    for (int i = 0; i < 40; ++i) {
        steps.push_back(write(line));
        steps.push_back("sleep:5");
    }
    steps.push_back("exit:0");
    useFixtureServer(steps);
    launch();
    ASSERT_TRUE(app().runUntil([&] { auto p = controller()->myproc(); return p && p->isRunning(); }, 15s));
    int scrollsBefore = app().outputText().scrollCount();
    // The main thread does not serve its queue while the server writes.
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(waitForServerEnd());
    std::string expected;
    for (int i = 0; i < 40; ++i)
        expected += line;
    EXPECT_EQ(writtenText(app().outputText().string()), expected);
    EXPECT_LE(app().outputText().scrollCount() - scrollsBefore, 2) << "one append for what waited, perhaps one more";
}
