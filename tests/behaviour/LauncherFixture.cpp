/*
 * Gives each test a temporary folder with its own home, settings and plan-driven server, and a
 * scripted app to launch there. A test steers the server through plan.json and lines sent down a
 * named pipe, and follows it through the trace, the report file and the app's texts. Other threads
 * may trace too, so m_trace is touched only under m_traceMutex. The waits run the app's loop until
 * a condition holds, since queued main-thread work needs that loop.
 */
#include "LauncherFixture.h"

#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/RunLog.h"
#include "platform/Trace.h"
#include "platform/testing/TestHooks.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Bytes are taken as unsigned so that those above 0x7F index the table correctly: 0xC3 gives 12
// and 3, hence "c3".
std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

void LauncherTest::SetUp()
{
    // An array and not a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/pimlo-launcher-test-XXXXXX";
    m_root = ::mkdtemp(pattern);
    m_resources = m_root + "/resources";
    m_pimloResources = m_resources + "/pimlo/pimlo-resources";
    m_settingsFile = m_root + "/config/pimlo-launcher.conf";
    // The blanks are on purpose: paths below the home folder must survive them.
    m_home = m_root + "/home of user";
    m_reportFile = m_root + "/server-report";
    fs::create_directories(m_pimloResources);
    fs::create_directories(m_home);
    fs::copy_file(FIXTURE_SERVERS_DIR "/plan-server.js", m_pimloResources + "/pimlo-server");
    // A test that writes no plan gets a server that ends at once.
    writePlan(R"({"steps": [{"exit": 0}]})");
    m_controlFile = m_pimloResources + "/control";
    // Opened for reading and writing, the pipe does not wait for the server to open its end, and
    // the server sees no end of file between two lines.
    if (::mkfifo(m_controlFile.c_str(), 0600) == 0)
        m_control = ::open(m_controlFile.c_str(), O_RDWR | O_CLOEXEC);
    m_pings = 0;

    m_savedCwd = fs::current_path();
    if (const char* home = std::getenv("HOME"))
        m_savedHome = home;
    ::setenv("HOME", m_home.c_str(), 1);

    platform::testhooks::setResourcePath(m_resources);
    m_defaults = std::make_shared<platform::UserDefaults>(m_settingsFile);
    // Some tests call TearDown and SetUp again for each case on the same object, so members a test
    // may have changed are reset here.
    m_nodeSearchFolders.clear();
    m_launchDelaySeconds = kShortLaunchDelaySeconds;
    {
        std::lock_guard lock(m_traceMutex);
        m_trace.clear();
    }
    platform::testhooks::setTraceSink([this](std::string_view line) {
        std::lock_guard lock(m_traceMutex);
        m_trace.emplace_back(line);
    });
    // Made last, with the home folder, the resource path and the trace sink already in place.
    m_app = std::make_unique<platform::scripted::ScriptedApp>();
}

void LauncherTest::TearDown()
{
    // The app goes first, while the sink and the folders it may still use exist.
    m_app.reset();
    platform::testhooks::setTraceSink(nullptr);
    if (m_control >= 0)
        ::close(m_control);
    m_control = -1;
    // A launch moves the working folder inside m_root, so it is moved back before that is deleted.
    fs::current_path(m_savedCwd);
    ::setenv("HOME", m_savedHome.c_str(), 1);
    // The runs' logs are written in the home folder by threads of their own.
    EXPECT_TRUE(platform::RunLog::waitForWritersToFinish(std::chrono::seconds(10)));
    // Only after the log writers are done, or one of them could write into the folder while it is
    // being removed.
    fs::remove_all(m_root);
}

void LauncherTest::writePlan(const std::string& json)
{
    std::ofstream(m_pimloResources + "/plan.json") << json;
}

// One chunk "6f6b" with exitAtEnd gives the steps await, writeHex "6f6b", exit 0. Without
// exitAtEnd the last step is another await, so the server stays up. Each chunk leaves a trailing
// comma, which is why a closing step always follows.
std::string LauncherTest::chunksPlan(const std::vector<std::string>& hexChunks, bool exitAtEnd)
{
    std::string steps;
    for (const auto& chunk : hexChunks)
        steps += R"({"await": true}, {"writeHex": ")" + chunk + R"("}, )";
    steps += exitAtEnd ? R"({"exit": 0})" : R"({"await": true})";
    return R"({"steps": [)" + steps + "]}";
}

// One line lets the server past one await step.
void LauncherTest::letServerGoOn()
{
    const std::string line = "go\n";
    EXPECT_EQ(::write(m_control, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Sends the go-aheads one at a time and waits until each chunk shows, so that two chunks are not
// read as one. It gives up at the first that does not show.
bool LauncherTest::writeChunks(std::size_t count, Stream stream)
{
    // Every chunk adds a line feed at least to the view, and its own bytes to the pane.
    const auto shown = [&] { return stream == Stream::Output ? m_app->outputText().length() : m_app->errorsText().length(); };
    for (std::size_t i = 0; i < count; ++i) {
        // Measured before the go-ahead, so that even a chunk that shows at once counts as growth.
        const std::size_t before = shown();
        letServerGoOn();
        if (!m_app->runUntil([&] { return shown() > before; }))
            return false;
    }
    return true;
}

bool LauncherTest::serverAnswers(const std::shared_ptr<platform::Task>& process)
{
    if (!drainMainQueue())
        return false;
    // A new number for each ping keeps an old pong in the view from passing as the answer. The
    // line feed after it keeps "pong 1" from matching "pong 12".
    const std::string id = std::to_string(++m_pings);
    const std::string line = "ping " + id + "\n";
    EXPECT_EQ(::write(m_control, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::string pong = "pong " + id + "\n";
    bool answered = false;
    m_app->runUntil([&] {
        answered = m_app->outputText().string().find(pong) != std::string::npos;
        return answered || !process->isRunning();
    });
    // Not the result of runUntil, which is also true when the process ended without answering.
    return answered;
}

void LauncherTest::launch(platform::scripted::LaunchOptions options)
{
    // The factory gets copies, so changing the fixture's members after this call has no effect on
    // the running app.
    auto defaults = m_defaults;
    auto folders = m_nodeSearchFolders;
    double delay = m_launchDelaySeconds;
    auto grace = m_stopGracePeriod;
    m_app->launch({
        .makeApplicationDelegate = [] { return std::make_shared<AppDelegate>(); },
        .makeViewController = [defaults, folders, delay, grace] {
            auto controller = std::make_shared<ViewController>();
            controller->defaults = defaults;
            controller->launchDelaySeconds = delay;
            controller->stopGracePeriod = grace;
            // An empty list means the controller keeps its own default folders.
            if (!folders.empty())
                controller->nodeSearchFolders = folders;
            return controller;
        },
    }, options);
}

// Acts as a second start by the same user: the folders and the plan stay, while the app, the trace
// and the settings object are new. Settings come back only as far as they reached the file.
void LauncherTest::relaunch()
{
    m_app.reset();
    {
        std::lock_guard lock(m_traceMutex);
        m_trace.clear();
    }
    m_defaults = std::make_shared<platform::UserDefaults>(m_settingsFile);
    m_app = std::make_unique<platform::scripted::ScriptedApp>();
    launch();
}

bool LauncherTest::launchWithRunningServer(const std::string& laterSteps)
{
    writePlan(R"({"report": ")" + m_reportFile + R"(", "steps": [{"write": "server up\n"})"
              + (laterSteps.empty() ? "" : ", " + laterSteps) + "]}");
    launch();
    return m_app->runUntil([&] {
        auto process = controller()->myproc();
        return process && process->isRunning() && m_app->outputText().string().find("server up") != std::string::npos;
    });
}

bool LauncherTest::waitForServerRunning(std::chrono::milliseconds timeout)
{
    // A running process alone is not enough, as the worker traces the id in a step of its own. The
    // id in the line also tells this start from an earlier one.
    return m_app->runUntil([&] {
        auto process = controller()->myproc();
        return process && process->isRunning()
            && traced("launchNodeAsProcess: about to launch process with id=" + std::to_string(process->processIdentifier()));
    }, timeout);
}

// Accepts the fixed prefix, a time of 23 characters, ", process " and then digits up to the end.
// Anything else, trailing text included, gives nullopt.
std::optional<RunLabel> parseRunLabel(std::string_view label)
{
    // NB: no <regex>: GCC 12 warns of its own internals at -O2 with the sanitizers.
    constexpr std::string_view prefix = "Server started ";
    constexpr std::string_view timeShape = "dddd-dd-dd dd:dd:dd.ddd";
    constexpr std::string_view between = ", process ";
    if (!label.starts_with(prefix))
        return std::nullopt;
    label.remove_prefix(prefix.size());
    if (label.size() < timeShape.size())
        return std::nullopt;
    // A 'd' stands for one digit and any other character for itself. Only the shape is checked, so
    // a month of 99 would pass.
    for (std::size_t i = 0; i < timeShape.size(); ++i) {
        const bool digit = label[i] >= '0' && label[i] <= '9';
        if (timeShape[i] == 'd' ? !digit : label[i] != timeShape[i])
            return std::nullopt;
    }
    RunLabel parsed { std::string(label.substr(0, timeShape.size())), {} };
    label.remove_prefix(timeShape.size());
    if (!label.starts_with(between))
        return std::nullopt;
    label.remove_prefix(between.size());
    if (label.empty() || label.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    parsed.process = std::string(label);
    return parsed;
}

// Drops the bracketed lines that parseRunLabel recognises and keeps all other bytes, line feeds
// included.
std::string LauncherTest::errorsWithoutRunLines()
{
    const std::string text = app().errorsText().string();
    std::string rest;
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a line feed ends at the text's size.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        // A run line must be complete, with its line feed, and have something between its
        // brackets.
        const bool runLine = end < text.size() && line.size() > 2 && line.front() == '[' && line.back() == ']'
            && parseRunLabel(line.substr(1, line.size() - 2));
        // The count takes in the line feed. For a last line "boom" it asks for 5 characters and
        // gets the 4 there are, as append stops at the end of the text.
        if (!runLine)
            rest.append(text, start, end + 1 - start);
        start = end + 1;
    }
    return rest;
}

// Returns a copy, so the caller can walk it while a worker goes on tracing.
std::vector<std::string> LauncherTest::traceLines() const
{
    std::lock_guard lock(m_traceMutex);
    return m_trace;
}

bool LauncherTest::traced(const std::string& line) const
{
    return traceIndex(line) >= 0;
}

// Compares whole lines and gives the first match, or -1.
int LauncherTest::traceIndex(const std::string& line) const
{
    std::lock_guard lock(m_traceMutex);
    auto it = std::find(m_trace.begin(), m_trace.end(), line);
    return it == m_trace.end() ? -1 : static_cast<int>(it - m_trace.begin());
}

bool LauncherTest::waitForTrace(const std::string& line, std::chrono::milliseconds timeout)
{
    return m_app->runUntil([&] { return traced(line); }, timeout);
}

// Any such end line already in the trace counts, also one from an earlier start; SetUp and
// relaunch clear the trace.
bool LauncherTest::waitForServerEnd(std::chrono::milliseconds timeout)
{
    if (!waitForTrace("************* END launchNodeAsProcess", timeout))
        return false;
    // The appends that the worker queued before its end run on the main thread.
    return drainMainQueue();
}

bool LauncherTest::drainMainQueue()
{
    // The main queue runs in order: once this runs, so has everything queued before it.
    auto drained = std::make_shared<bool>(false);
    // The flag is shared with the block and not a plain local: if the wait times out, the block
    // may still run after this function has returned.
    platform::DispatchQueue::main().async([drained] { *drained = true; });
    return m_app->runUntil([&] { return *drained; });
}

std::vector<std::string> LauncherTest::reportedArguments() const
{
    std::vector<std::string> args;
    std::ifstream in(m_reportFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("arg "))
            args.push_back(line.substr(4));
    }
    return args;
}

std::string LauncherTest::reportedValue(const std::string& key) const
{
    std::ifstream in(m_reportFile);
    std::string line;
    while (std::getline(in, line)) {
        // The blank is part of the match, so "pid" does not pick up a line whose key merely begins
        // that way. The first match wins; a missing key or file gives an empty string.
        if (line.starts_with(key + " "))
            return line.substr(key.size() + 1);
    }
    return {};
}

namespace {

// Nothing of a test run may touch the user's own settings.
class IsolatedSettings : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/pimlo-standard-defaults-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        platform::UserDefaults::setStandardUserDefaultsFile(m_dir + "/standard.conf");
    }
    void TearDown() override { fs::remove_all(m_dir); }

private:
    std::string m_dir;
};

// Registered while globals are set up, so it is in force before the first test. GoogleTest owns
// the object and deletes it.
[[maybe_unused]] auto* const g_isolatedSettings = ::testing::AddGlobalTestEnvironment(new IsolatedSettings);

} // namespace

// Swaps the descriptor itself, so direct writes to it and those of child processes that inherit it
// are caught, not just C++ streams.
CapturedStandardError::CapturedStandardError(const std::string& path)
    : m_path(path)
    , m_saved(::dup(STDERR_FILENO))
{
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

void CapturedStandardError::restore()
{
    // A second call does nothing, as m_saved is -1 after the first.
    if (m_saved < 0)
        return;
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    m_saved = -1;
}

std::string CapturedStandardError::bytes() const
{
    std::ifstream in(m_path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}
