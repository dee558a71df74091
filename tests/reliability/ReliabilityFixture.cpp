/*
 * Sets up a scripted server for a test, drives the launcher's quit, and reads back the result from
 * the view, the trace and /proc. The steps must be written before the launch that should use them.
 * The /proc helpers take a snapshot at the moment of the call, so a test that expects a process to
 * disappear has to poll them, as with runUntil.
 */
#include "ReliabilityFixture.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

void ReliabilityTest::useFixtureServer(const std::vector<std::string>& steps)
{
    std::string bin = m_root + "/fixture-bin/";
    // A test may call this twice to script a second server; create_symlink throws if the link is
    // already there, while the steps file below is simply overwritten.
    if (!fs::exists(bin + "node")) {
        fs::create_directories(bin);
        fs::create_symlink(FIXTURE_CHILD, bin + "node");
    }
    m_nodeSearchFolders = { bin };
    std::ofstream args(m_pimloResources + "/fixture-args");
    args << "steps\n";
    for (const auto& step : steps)
        args << step << "\n";
    m_grandchildFile = m_root + "/grandchild";
}

void ReliabilityTest::quitWithOK()
{
    // Set before the click, so that the question it raises finds its answer.
    app().setAlertAnswerer([](const platform::Alert&) { return platform::AlertFirstButtonReturn; });
    app().performAction("quitClicked");
}

bool ReliabilityTest::waitForRunningServerShowing(const std::string& text)
{
    return app().runUntil([&] {
        auto process = controller()->myproc();
        return process && process->isRunning() && app().outputText().string().find(text) != std::string::npos;
    });
}

int ReliabilityTest::traceCount(const std::string& line) const
{
    auto lines = traceLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Turns "\nup\r\n" into "up\r\n". A bare line feed from the server itself would be dropped too, so
// expected texts must end their lines with "\r\n".
std::string writtenText(const std::string& view)
{
    std::string text;
    text.reserve(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) {
        // An added line feed follows anything but a carriage return; where one follows a chunk
        // that ended in a carriage return, dropping either of the two line feeds gives the same.
        if (view[i] == '\n' && (i == 0 || view[i - 1] != '\r'))
            continue;
        text.push_back(view[i]);
    }
    return text;
}

namespace {

// The fields of /proc/PID/stat after the command: state, parent, group, ...
std::vector<std::string> statFields(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    // The command may itself contain blanks and parentheses, so only the last one ends it. A
    // process already gone gives an empty text and thus no fields.
    auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::string rest = text.substr(close + 2);
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t blank = rest.find(' ', start);
        if (blank == std::string::npos)
            blank = rest.size();
        fields.push_back(rest.substr(start, blank - start));
        start = blank + 1;
    }
    return fields;
}

} // namespace

std::vector<pid_t> processesInGroup(pid_t group)
{
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        auto fields = statFields(entry.path() / "stat");
        // Field 0 is the state and field 2 the group. A zombie has ended and only waits to be
        // reaped, so it does not count as left running.
        if (fields.size() > 2 && fields[0] != "Z" && std::stoi(fields[2]) == group)
            members.push_back(std::stoi(name));
    }
    return members;
}

bool processExists(pid_t pid)
{
    auto fields = statFields("/proc/" + std::to_string(pid) + "/stat");
    return !fields.empty() && fields[0] != "Z";
}

std::vector<std::pair<int, std::string>> openDescriptors(pid_t pid)
{
    std::vector<std::pair<int, std::string>> fds;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return fds;
    // Listing the launcher's own folder opens one more descriptor, which must not be counted; -1
    // matches no entry.
    int own = pid == ::getpid() ? ::dirfd(dir) : -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char target[PATH_MAX];
        // readlink adds no terminating zero, so the length bounds the text; a failure leaves the
        // target empty.
        ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        fds.emplace_back(std::atoi(entry->d_name), std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0));
    }
    ::closedir(dir);
    // Ordered by descriptor number, so standard input comes first when open.
    std::sort(fds.begin(), fds.end());
    return fds;
}

int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// User plus system time of all threads so far, without children; callers compare two readings.
std::chrono::microseconds processCpuTime()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}
