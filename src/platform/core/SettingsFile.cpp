// The settings file on disk, in POSIX calls: a failure can be told with the system's own reason,
// a save is one rename of a whole file, and an unusable file is moved aside, never replaced.

#include "platform/core/SettingsFile.h"

#include "platform/Trace.h"
#include "platform/core/SystemCalls.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::settings {

namespace {

// A settings file is a few lines; anything far larger is not one, and is not read whole.
constexpr std::size_t kLargestSettingsFile = 1024 * 1024;
// As many symbolic links in a row as Linux follows (MAXSYMLINKS); a longer chain is a loop.
constexpr int kLongestLinkChain = 40;
// Names tried for an item set aside within the same second.
constexpr int kSetAsideAttempts = 1000;

std::string folderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the data of the file at this path lives: the path itself, or the end of the chain of
// symbolic links there, which need not exist yet. Saves replace that end, so the links stay
// links. 0, or ELOOP for a chain longer than the system follows. Links among the folders above
// are left to the system: a rename works through them.
int followLinks(const std::string& path, std::string& end)
{
    end = path;
    for (int hop = 0; hop <= kLongestLinkChain; ++hop) {
        char target[PATH_MAX];
        ssize_t length = ::readlink(end.c_str(), target, sizeof target);
        // Not a link (or nothing there): this is the end. What else fails, the file's own
        // operations report in their words.
        if (length < 0)
            return 0;
        if (static_cast<std::size_t>(length) == sizeof target)
            return ENAMETOOLONG;
        std::string next(target, static_cast<std::size_t>(length));
        end = next.starts_with('/') ? next : folderOf(end) + "/" + next;
    }
    return ELOOP;
}

void removeAbandonedTemporariesOf(const std::string& path)
{
    std::string prefix = std::filesystem::path(path).filename().string() + ".saving-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folderOf(path), error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        pid_t writer = static_cast<pid_t>(std::atoll(name.c_str() + prefix.size()));
        if (writer > 0 && ::kill(writer, 0) != 0 && errno == ESRCH)
            ::unlink(entry.path().c_str());
    }
}

// The plain file's bytes, or why it cannot be used.
std::optional<std::string> readWhole(const std::string& file, std::string& bytes, int simulatedReadError)
{
    if (simulatedReadError)
        return "cannot be read (" + Error { "open", "", simulatedReadError }.message() + ")";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return "cannot be read (" + Error { "open", "", errno }.message() + ")";
    // NB: what was looked at may have been replaced since; only a plain file is read.
    if (struct stat info {}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return "is not a plain file";
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = sys::retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            int error = errno;
            ::close(fd);
            return "cannot be read (" + Error { "read", "", error }.message() + ")";
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > kLargestSettingsFile) {
            ::close(fd);
            return "is too large for a settings file";
        }
    }
    ::close(fd);
    return std::nullopt;
}

std::string timeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

} // namespace

void removeAbandonedTemporaries(const std::string& file)
{
    removeAbandonedTemporariesOf(file);
    std::string end;
    if (followLinks(file, end) == 0 && end != file)
        removeAbandonedTemporariesOf(end);
}

Found look(const std::string& file, int simulatedReadError)
{
    Found found;
    struct stat info {};
    if (std::string end; ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && followLinks(file, end) == 0)
        found.linkedTo = std::move(end);
    if (::stat(file.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            found.what = Found::What::Unknown;
            found.problem = "cannot be looked at (" + Error { "stat", "", errno }.message() + ")";
        }
        return found;
    }
    std::optional<std::string> problem;
    if (S_ISDIR(info.st_mode))
        problem = "is a folder";
    else if (!S_ISREG(info.st_mode))
        problem = "is not a plain file";
    else if (static_cast<std::uintmax_t>(info.st_size) > kLargestSettingsFile)
        problem = "is too large for a settings file";
    else
        problem = readWhole(file, found.bytes, simulatedReadError);
    if (problem) {
        found.what = Found::What::Unusable;
        found.problem = std::move(*problem);
        found.bytes.clear();
    } else {
        found.what = Found::What::Bytes;
    }
    return found;
}

bool setAside(const std::string& file, int simulatedSetAsideError)
{
    std::string stamp = timeStamp();
    for (int attempt = 1; attempt <= kSetAsideAttempts; ++attempt) {
        std::string aside = file + ".unreadable-" + stamp;
        // NB: appended, not "-" + number: GCC 12 at -O3 reports a false -Wrestrict for a
        // one-character literal put before a string (GCC bug 105329).
        if (attempt > 1) {
            aside += '-';
            aside += std::to_string(attempt);
        }
        std::optional<Error> error;
        if (simulatedSetAsideError)
            error = Error { "rename", aside, simulatedSetAsideError };
        else
            error = sys::renameWithoutReplacing(file, aside);
        if (!error) {
            trace("Settings: the unusable [" + file + "] is kept as [" + aside + "]");
            return true;
        }
        if (error->code != EEXIST) {
            trace("Settings: [" + file + "] could not be kept aside (" + error->message() + "); nothing will be saved over it");
            return false;
        }
    }
    trace("Settings: [" + file + "] could not be kept aside (no free name); nothing will be saved over it");
    return false;
}

namespace {

// NB: file times tick coarsely (a few milliseconds), and QSettings, which reads the file, keeps
// what it read while the size and the time, to the millisecond, stay the same: two saves of
// values of one length within a tick would look like one. Each save's file is stamped at least
// a millisecond after the file it replaces.
void stampNewerThan(int fd, const struct stat& replaced)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto ms = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    long long stamp = ms(now);
    if (replaced.st_mtim.tv_sec != 0 && stamp <= ms(replaced.st_mtim))
        stamp = ms(replaced.st_mtim) + 1;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(stamp / 1000);
    times[1].tv_nsec = static_cast<long>((stamp % 1000) * 1000000);
    ::futimens(fd, times);
}

} // namespace

std::optional<Error> saveAtomically(const std::string& file, std::string_view text, int simulatedSaveError)
{
    if (simulatedSaveError)
        return Error { "open", file, simulatedSaveError };
    // The file replaced is the one the links lead to, in its own folder, so the rename stays
    // within one file system and the links stay.
    std::string target;
    if (int error = followLinks(file, target))
        return Error { "readlink", file, error };
    std::string folder = folderOf(target);
    // NB: a link's missing folder is not made: it is most likely a checkout that is not there
    // (yet), and a tree made in its place would stand in that checkout's way.
    if (target == file) {
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        if (made)
            return Error { "mkdir", folder, made.value() };
    }

    // A name of this process's own, so two launchers saving at once never share one.
    static std::atomic<unsigned> counter = 0;
    std::string temporary = target + ".saving-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return Error { "open", temporary, errno };
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777); // the user's own choice of permissions stays

    std::optional<Error> failure;
    if (!sys::writeAll(fd, text.data(), text.size()))
        failure = Error { "write", temporary, errno };
    // NB: the data must be on disk before the rename, or a crash of the system may leave the
    // new name on an empty file.
    else if (stampNewerThan(fd, existing); ::fsync(fd) != 0)
        failure = Error { "fsync", temporary, errno };
    if (::close(fd) != 0 && !failure)
        failure = Error { "close", temporary, errno };
    if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0)
        failure = Error { "rename", target, errno };
    if (failure) {
        ::unlink(temporary.c_str());
        return failure;
    }
    // The rename itself reaches the disk with the folder.
    if (int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return std::nullopt;
}

} // namespace platform::settings
