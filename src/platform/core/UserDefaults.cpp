// The settings store: an INI file that QSettings reads (so files written by earlier versions,
// or by hand, keep working), held in memory once loaded, and written whole by this file's own
// INI writer through a temporary file and a rename, so a crash never leaves half a file and a
// failure can be reported with the system's own reason.

#include "platform/UserDefaults.h"

#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/TextStream.h"
#include "platform/Trace.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A settings file is a few lines; anything far larger is not one, and is not read whole.
constexpr std::size_t kLargestSettingsFile = 1024 * 1024;
// As many symbolic links in a row as Linux follows (MAXSYMLINKS); a longer chain is a loop.
constexpr int kLongestLinkChain = 40;

std::mutex g_standardMutex;
std::string g_standardFile;

// Under g_standardMutex.
std::shared_ptr<UserDefaults>& standardStore()
{
    static std::shared_ptr<UserDefaults> store;
    return store;
}

std::string defaultStoreFile()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (folder + QStringLiteral("/pimlo-launcher/pimlo-launcher.conf")).toStdString();
}

QString qText(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<std::int64_t> wholeNumber(const QString& text)
{
    bool ok = false;
    qlonglong number = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

std::string folderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the data of the file at this path lives: the path itself, or the end of the chain of
// symbolic links there (a settings file kept in a dotfiles checkout), which need not exist yet.
// Saves replace that end, so the links stay links. 0, or ELOOP for a chain longer than the system
// follows. Links among the folders above are left to the system: a rename works through them.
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

// ---------------------------------------------------------------------------------------
// Reading

// Why the bytes are not a settings file, or nothing when they are one. QSettings accepts some
// text that is no INI at all (binary bytes, control characters), so the text is checked first.
std::optional<std::string> notSettingsText(std::string_view bytes)
{
    if (!isValidUTF8(bytes))
        return "is not text (it is not UTF-8)";
    for (unsigned char c : bytes) {
        // DEL is left alone: QSettings writes it as it is.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return "is not text (it holds control bytes)";
    }
    std::size_t lineNumber = 0;
    bool continued = false;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        bool wasContinued = continued;
        continued = !line.empty() && line.back() == '\\';
        if (wasContinued || line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return "cannot be parsed as INI (line " + std::to_string(lineNumber) + " is an unfinished section header)";
            continue;
        }
        if (line.find('=') == std::string_view::npos)
            return "cannot be parsed as INI (line " + std::to_string(lineNumber) + " is neither a section nor key=value)";
    }
    return std::nullopt;
}

std::string storedText(const QVariant& value)
{
    // An unquoted value with commas is a list to QSettings; it was one text when written.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    if (value.canConvert<QString>())
        return value.toString().toStdString();
    return {};
}

// ---------------------------------------------------------------------------------------
// Writing, in the INI form that QSettings reads

bool isPlainKeyCharacter(char16_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// A key or section name: anything beyond the plain characters as %XX or %UXXXX, which
// QSettings turns back into the character. Group separators become "\", as QSettings writes.
std::string iniKey(const QString& key)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (QChar qc : key) {
        char16_t c = qc.unicode();
        if (c == '/') {
            out.push_back('\\');
        } else if (isPlainKeyCharacter(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0xFF) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(kHex[(c >> shift) & 0xF]);
        }
    }
    return out;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A value as QSettings reads it back unchanged: plain when that is safe, else quoted with
// C-style escapes. A leading "@" is doubled: QSettings reads "@..." as a typed value.
std::string iniValue(std::string_view value)
{
    std::string text = value.starts_with('@') ? "@" + std::string(value) : std::string(value);
    bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == ';' || c == ',' || c == '=' || c == '#')
            plain = false;
    }
    if (plain)
        return text;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    bool afterHexEscape = false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool hexEscape = false;
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // NB: a hex escape goes on for as many hex digits as follow, so a hex digit right
            // after one is escaped too.
            if (u < 0x20 || u == 0x7F || (afterHexEscape && isHexDigit(c))) {
                out += "\\x";
                out.push_back(kHex[u >> 4]);
                out.push_back(kHex[u & 0xF]);
                hexEscape = true;
            } else {
                out.push_back(c);
            }
        }
        afterHexEscape = hexEscape;
    }
    out.push_back('"');
    return out;
}

std::string iniText(const std::map<std::string, std::string, std::less<>>& values)
{
    // Keys without a group go under [General], as QSettings keeps them; a key "a/b" is key b of
    // section [a].
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    for (const auto& [key, value] : values) {
        std::size_t slash = key.find('/');
        if (slash == std::string::npos || slash == 0) {
            sections["General"].emplace_back(key, value);
        } else {
            std::string section = key.substr(0, slash);
            // A real group named General is written escaped, apart from the top-level keys.
            if (section == "General")
                section = "%General";
            sections[section].emplace_back(key.substr(slash + 1), value);
        }
    }
    std::string out;
    auto writeSection = [&](const std::string& name, const auto& entries) {
        if (!out.empty())
            out.push_back('\n');
        out += "[" + (name.starts_with('%') ? "%" + iniKey(qText(name.substr(1))) : iniKey(qText(name))) + "]\n";
        for (const auto& [key, value] : entries)
            out += iniKey(qText(key)) + "=" + iniValue(value) + "\n";
    };
    if (auto general = sections.find("General"); general != sections.end())
        writeSection("General", general->second);
    for (const auto& [name, entries] : sections) {
        if (name != "General")
            writeSection(name, entries);
    }
    return out;
}

bool writeWhole(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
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

// Renames without ever replacing what is at the new name. EEXIST when something is there.
int renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: look first. Only another process setting aside in the
    // same second could slip in between.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace

struct UserDefaults::Impl {
    std::string file;
    std::mutex mutex;
    std::map<std::string, Value, std::less<>> registered;
    std::map<std::string, std::string, std::less<>> stored;
    bool loaded = false;
    // The file lacks changes that the store holds: the last save failed.
    bool unsaved = false;
    // An unusable item at the file's place could not be set aside: it is never saved over.
    bool fileMustStay = false;
    // Why the last save failed ("call errno"), as traced; empty after a save that worked.
    std::string tracedFailure;
    std::atomic<int> simulatedReadError = 0;
    std::atomic<int> simulatedSetAsideError = 0;
    std::atomic<int> simulatedSaveError = 0;

    void ensureLoaded()
    {
        if (loaded)
            return;
        loaded = true;
        load();
    }

    // A save cut short by a kill leaves its temporary file beside the file it was to replace
    // (the end of a link chain); the next load takes those of processes that are gone.
    // NB: only a live process with that id may still be writing one.
    void removeAbandonedTemporaries()
    {
        removeAbandonedTemporariesOf(file);
        std::string end;
        if (followLinks(file, end) == 0 && end != file)
            removeAbandonedTemporariesOf(end);
    }

    static void removeAbandonedTemporariesOf(const std::string& path)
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

    void load()
    {
        removeAbandonedTemporaries();
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            if (errno != ENOENT)
                trace("Settings: [" + file + "] cannot be looked at (" + Error { "stat", "", errno }.message() + "); the defaults are used");
            return;
        }
        std::optional<std::string> problem;
        if (S_ISDIR(info.st_mode))
            problem = "is a folder";
        else if (!S_ISREG(info.st_mode))
            problem = "is not a plain file";
        else
            problem = read();
        if (!problem)
            return;
        trace("Settings: [" + file + "] " + *problem + "; the defaults are used");
        stored.clear();
        setAside();
    }

    // Reads and parses the file; why it cannot be used, or nothing.
    std::optional<std::string> read()
    {
        std::string bytes;
        if (int simulated = simulatedReadError.load())
            return "cannot be read (" + Error { "open", "", simulated }.message() + ")";
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return "cannot be read (" + Error { "open", "", errno }.message() + ")";
        char buffer[64 * 1024];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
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
        if (auto problem = notSettingsText(bytes))
            return problem;

        QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
        if (settings.status() == QSettings::FormatError)
            return "cannot be parsed as INI";
        if (settings.status() == QSettings::AccessError)
            return "cannot be read (QSettings could not open it)";
        for (const QString& key : settings.allKeys())
            stored[key.toStdString()] = storedText(settings.value(key));
        return std::nullopt;
    }

    // Moves the unusable item out of the way, under a name of its own, before anything writes a
    // fresh file there: what it holds may still matter to the user. Behind a link, a plain file
    // is kept aside in its own folder and the link stays, so the next save writes a fresh file
    // where the link leads; anything else a link leads to (a folder, a device) is no file of
    // ours to move, and the link itself is kept aside.
    void setAside()
    {
        std::string item = file;
        std::string end;
        struct stat info {};
        if (followLinks(file, end) == 0 && end != file && ::lstat(end.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            item = end;
        std::string stamp = timeStamp();
        for (int attempt = 1; attempt <= 1000; ++attempt) {
            std::string aside = item + ".unreadable-" + stamp;
            // NB: appended, not "-" + number: GCC 12 at -O3 reports a false -Wrestrict for a
            // one-character literal put before a string (GCC bug 105329).
            if (attempt > 1) {
                aside += '-';
                aside += std::to_string(attempt);
            }
            int error = simulatedSetAsideError.load();
            if (error == 0)
                error = renameWithoutReplacing(item, aside);
            if (error == 0) {
                if (item == file)
                    trace("Settings: the unusable [" + file + "] is kept as [" + aside + "]");
                else
                    trace("Settings: the unusable [" + item + "], which [" + file + "] links to, is kept as [" + aside + "]");
                return;
            }
            if (error != EEXIST) {
                fileMustStay = true;
                trace("Settings: [" + item + "] could not be kept aside (" + Error { "rename", aside, error }.message()
                      + "); nothing will be saved over it");
                return;
            }
        }
        fileMustStay = true;
        trace("Settings: [" + item + "] could not be kept aside (no free name); nothing will be saved over it");
    }

    // Saves the whole store; on failure the values stay in memory. Each failed write is traced
    // with its reason; a retry (synchronize) only when it fails for another reason.
    bool save(bool retry)
    {
        std::string failure;
        std::string line;
        if (fileMustStay) {
            failure = "kept";
            line = "Settings: not saved to [" + file + "]: the unusable item there is kept as it is";
        } else if (auto error = writeAtomically()) {
            failure = error->call + " " + std::to_string(error->code);
            line = "Settings: could not save [" + file + "] (" + error->message() + "); the values are kept for this run";
        } else {
            unsaved = false;
            tracedFailure.clear();
            return true;
        }
        unsaved = true;
        if (!retry || failure != tracedFailure)
            trace(line);
        tracedFailure = failure;
        return false;
    }

    std::optional<Error> writeAtomically()
    {
        if (int simulated = simulatedSaveError.load())
            return Error { "open", file, simulated };
        // The file replaced is the one the links lead to, in its own folder, so the rename
        // stays within one file system and the links stay.
        std::string target;
        if (int error = followLinks(file, target))
            return Error { "readlink", file, error };
        std::string folder = folderOf(target);
        // NB: a link's missing folder is not made: it is most likely a checkout that is not
        // there (yet), and a tree made in its place would stand in that checkout's way.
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
        if (!writeWhole(fd, iniText(stored)))
            failure = Error { "write", temporary, errno };
        // NB: the data must be on disk before the rename, or a crash of the system may leave
        // the new name on an empty file.
        else if (::fsync(fd) != 0)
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

    // The stored value, or else the registered default, as text; a stored integer is text in
    // the file too.
    std::optional<std::string> lookup(std::string_view key)
    {
        ensureLoaded();
        if (auto it = stored.find(key); it != stored.end())
            return it->second;
        auto it = registered.find(key);
        if (it == registered.end())
            return std::nullopt;
        if (auto* number = std::get_if<std::int64_t>(&it->second))
            return std::to_string(*number);
        return std::get<std::string>(it->second);
    }

    void set(std::string_view key, std::string value)
    {
        ensureLoaded();
        stored[std::string(key)] = std::move(value);
        save(false);
    }
};

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults()
{
    std::lock_guard lock(g_standardMutex);
    std::shared_ptr<UserDefaults>& store = standardStore();
    if (!store)
        store = std::make_shared<UserDefaults>(g_standardFile.empty() ? defaultStoreFile() : g_standardFile);
    return store;
}

std::string UserDefaults::standardUserDefaultsFile()
{
    std::lock_guard lock(g_standardMutex);
    if (const std::shared_ptr<UserDefaults>& store = standardStore())
        return store->filePath();
    return g_standardFile.empty() ? defaultStoreFile() : g_standardFile;
}

void UserDefaults::setStandardUserDefaultsFile(std::string path)
{
    std::lock_guard lock(g_standardMutex);
    g_standardFile = std::move(path);
}

UserDefaults::UserDefaults(std::string filePath)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->file = std::move(filePath);
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::registerDefaults(const std::map<std::string, Value>& defaults)
{
    std::lock_guard lock(m_impl->mutex);
    for (const auto& [key, value] : defaults)
        m_impl->registered[key] = value;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const
{
    std::lock_guard lock(m_impl->mutex);
    auto text = m_impl->lookup(key);
    if (!text)
        return 0;
    return wholeNumber(qText(*text)).value_or(0);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lookup(key);
}

std::optional<URL> UserDefaults::URLForKey(std::string_view key) const
{
    std::optional<std::string> text = stringForKey(key);
    if (!text || text->empty())
        return std::nullopt;
    if (text->front() == '/' || text->front() == '~')
        return URL::fileURLWithPath(stringByExpandingTildeInPath(*text));
    if (auto url = URL::URLWithString(*text); url && url->isFileURL())
        return url;
    return std::nullopt;
}

void UserDefaults::setIntegerForKey(std::int64_t value, std::string_view key)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->set(key, std::to_string(value));
}

void UserDefaults::setObjectForKey(std::string_view value, std::string_view key)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->set(key, std::string(value));
}

bool UserDefaults::synchronize()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->ensureLoaded();
    if (!m_impl->unsaved)
        return true;
    return m_impl->save(true);
}

void UserDefaults::simulateFailureForTesting(FileOperation operation, int errorNumber)
{
    switch (operation) {
    case FileOperation::Read: m_impl->simulatedReadError = errorNumber; break;
    case FileOperation::SetAside: m_impl->simulatedSetAsideError = errorNumber; break;
    case FileOperation::Save: m_impl->simulatedSaveError = errorNumber; break;
    }
}

std::string UserDefaults::filePath() const
{
    return m_impl->file;
}

} // namespace platform
