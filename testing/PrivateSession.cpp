#include "PrivateSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace desktoptest {

namespace {

// A bus like the session's, minus the service folders: nothing is activated behind a test.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

constexpr int kReadyWaitMs = 20000;

// Starts the program with the write end of a pipe as descriptor 3, which it names in its
// arguments, and returns the first line it writes there ("" if none comes).
pid_t startReporting(const std::vector<std::string>& arguments, std::string& line, std::string& error,
                     const std::string& display = {})
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Gone with the test program, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(ends[1], 3);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        // Both talk of limits they cannot raise and of clients that left; a failure shows as
        // no line on descriptor 3.
        ::dup2(devNull, STDERR_FILENO);
        if (!display.empty())
            ::setenv("DISPLAY", display.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        error = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    const bool reports = std::find(arguments.begin(), arguments.end(), "3") != arguments.end()
        || std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a.ends_with("=3"); });
    pollfd readable { ends[0], POLLIN, 0 };
    char buffer[256];
    while (reports && line.find('\n') == std::string::npos && ::poll(&readable, 1, kReadyWaitMs) > 0) {
        const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    if (reports && line.find('\n') == std::string::npos) {
        error = arguments[0] + " gave nothing on descriptor 3";
        line.clear();
    } else if (reports) {
        line.erase(line.find('\n'));
    }
    return pid;
}

// Whether a window manager has said on the display's root window that it manages it.
bool windowManagerRuns(const std::string& display)
{
    const std::string command = "DISPLAY=" + display + " /usr/bin/xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
    FILE* output = ::popen(command.c_str(), "r");
    if (!output)
        return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, output))
        text += buffer;
    ::pclose(output);
    return text.find("window id #") != std::string::npos;
}

bool hasEnded(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

void end(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

PrivateSession::PrivateSession(Display display)
{
    char pattern[] = "/tmp/pimlo-session-XXXXXX";
    if (!::mkdtemp(pattern)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_folder = pattern;
    std::string config = kBusConfig;
    config.replace(config.find("@FOLDER@"), 8, m_folder);
    const std::string configPath = m_folder + "/bus.conf";
    std::ofstream(configPath) << config;
    m_busPid = startReporting({ "/usr/bin/dbus-daemon", "--config-file=" + configPath, "--nofork", "--nopidfile", "--print-address=3" },
                              m_busAddress, m_error);
    if (display == Display::Xvfb && m_error.empty()) {
        std::string number;
        m_displayPid = startReporting({ "/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp" },
                                      number, m_error);
        if (!number.empty())
            m_display = ":" + number;
    }
    // A window manager, as on a desktop: without one, X refuses to give a window the focus
    // back once it had lost it.
    if (display == Display::Xvfb && m_error.empty()) {
        // openbox now and then ends at once, most often on a loaded machine; a second start on
        // the same display then works.
        for (int attempt = 0; attempt < 3 && m_windowManagerPid <= 0; ++attempt) {
            std::string none;
            const pid_t pid = startReporting({ "/usr/bin/openbox", "--sm-disable" }, none, m_error, m_display);
            bool ended = false;
            for (int wait = 0; wait < kReadyWaitMs / 20 && !(ended = hasEnded(pid)); ++wait) {
                if (windowManagerRuns(m_display)) {
                    m_windowManagerPid = pid;
                    break;
                }
                ::usleep(20000);
            }
            if (m_windowManagerPid <= 0 && !ended)
                end(pid);
        }
        if (m_windowManagerPid <= 0)
            m_error = "openbox did not manage the display";
    }
}

PrivateSession::~PrivateSession()
{
    end(m_windowManagerPid);
    end(m_displayPid);
    end(m_busPid);
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

} // namespace desktoptest
