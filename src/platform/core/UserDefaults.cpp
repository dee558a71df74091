// The settings store: values held in memory once loaded, the registered defaults, and the
// shared store's file. The file's format is IniFormat's; the file on disk, its atomic save and
// the setting aside of an unusable file are SettingsFile's.

#include "platform/UserDefaults.h"

#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/LauncherSettings.h"
#include "platform/Trace.h"
#include "platform/core/IniFormat.h"
#include "platform/core/SettingsFile.h"
#include "platform/testing/TestHooks.h"

#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform {

namespace {

std::mutex g_standardMutex;
std::string g_standardFile;

// Under g_standardMutex.
std::shared_ptr<UserDefaults>& standardStore()
{
    static auto& store = *new std::shared_ptr<UserDefaults>;
    return store;
}

// Under g_standardMutex. The one place that says which file the shared store keeps: the store's
// own once it exists, else the one set in its place, else the user's config folder as Qt finds
// it on each platform (XDG_CONFIG_HOME or ~/.config here).
std::string standardFileLocked()
{
    if (const std::shared_ptr<UserDefaults>& store = standardStore())
        return store->filePath();
    if (!g_standardFile.empty())
        return g_standardFile;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (folder + QStringLiteral("/pimlo-launcher/pimlo-launcher.conf")).toStdString();
}

// A value as a whole number as QString reads it, as the store always has: blanks around it are
// fine, anything else is not.
std::optional<std::int64_t> wholeNumber(std::string_view text)
{
    bool ok = false;
    qlonglong number = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

// Whether what was read holds one of the launcher's own settings: then it is a file the
// launcher wrote (every start writes the port), or one written for it.
bool holdsLauncherSetting(const ini::Values& values)
{
    return std::any_of(launcherSettings::keys.begin(), launcherSettings::keys.end(),
        [&](std::string_view key) { return values.contains(key); });
}

} // namespace

struct UserDefaults::Impl {
    std::string file;
    std::mutex mutex;
    std::map<std::string, Value, std::less<>> registered;
    ini::Values stored;
    bool loaded = false;
    // The file lacks changes that the store holds: the last save failed.
    bool unsaved = false;
    // An unusable item at the file's place could not be set aside: it is never saved over.
    bool fileMustStay = false;
    // The file is a link to something that is no settings file of the launcher's: neither is
    // ever moved or written, and the load said so; the values live in memory only.
    bool foreignLinkTarget = false;
    // Writes wait for saveHeldWrites.
    bool held = false;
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

    void load()
    {
        // What saves killed midway left beside the file goes first.
        settings::removeAbandonedTemporaries(file);
        settings::Found found = settings::look(file, simulatedReadError.load());
        std::optional<std::string> problem;
        switch (found.what) {
        case settings::Found::What::Nothing: return;
        case settings::Found::What::Unknown:
            trace("Settings: [" + file + "] " + found.problem + "; the defaults are used");
            return;
        case settings::Found::What::Unusable: problem = found.problem; break;
        case settings::Found::What::Bytes: problem = ini::read(file, found.bytes, stored); break;
        }
        // NB: a link may lead anywhere (another program's file, /etc/passwd for root): unless
        // it leads to a settings file of the launcher's, it is left exactly as it is.
        if (!found.linkedTo.empty() && !problem && !holdsLauncherSetting(stored))
            problem = "holds none of the launcher's settings";
        if (!problem)
            return;
        stored.clear();
        if (!found.linkedTo.empty()) {
            trace("Settings: [" + file + "] links to [" + found.linkedTo + "], which is not a settings file of this launcher (it "
                + *problem + "): it will not be overwritten, and the defaults are used");
            foreignLinkTarget = true;
            return;
        }
        trace("Settings: [" + file + "] " + *problem + "; the defaults are used");
        if (!settings::setAside(file, simulatedSetAsideError.load()))
            fileMustStay = true;
    }

    // Saves the whole store; on failure the values stay in memory. Each failed write is traced
    // with its reason; a retry (synchronize) only when it fails for another reason.
    bool save(bool retry)
    {
        // Said once, when loaded.
        if (foreignLinkTarget) {
            unsaved = true;
            return false;
        }
        std::string failure;
        std::string line;
        if (fileMustStay) {
            failure = "kept";
            line = "Settings: not saved to [" + file + "]: the unusable item there is kept as it is";
        } else if (auto error = settings::saveAtomically(file, ini::text(stored), simulatedSaveError.load())) {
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
        if (held)
            unsaved = true;
        else
            save(false);
    }
};

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults()
{
    std::lock_guard lock(g_standardMutex);
    std::shared_ptr<UserDefaults>& store = standardStore();
    if (!store)
        store = std::make_shared<UserDefaults>(standardFileLocked());
    return store;
}

std::string UserDefaults::standardUserDefaultsFile()
{
    std::lock_guard lock(g_standardMutex);
    return standardFileLocked();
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
    return wholeNumber(*text).value_or(0);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lookup(key);
}

bool UserDefaults::boolForKey(std::string_view key) const
{
    std::optional<std::string> text = stringForKey(key);
    if (!text)
        return false;
    const QString value = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).trimmed();
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    return wholeNumber(*text).value_or(0) != 0;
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

void UserDefaults::setBoolForKey(bool value, std::string_view key)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->set(key, value ? "1" : "0");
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
    // Held writes are saved together by saveHeldWrites.
    if (m_impl->held)
        return false;
    return m_impl->save(true);
}

void UserDefaults::holdWrites()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->held = true;
}

bool UserDefaults::saveHeldWrites()
{
    std::lock_guard lock(m_impl->mutex);
    const bool wasHeld = m_impl->held;
    m_impl->held = false;
    if (!m_impl->unsaved)
        return true;
    // A write's first failure is traced, as each write's would have been.
    return m_impl->save(!wasHeld);
}

void testhooks::forgetStandardUserDefaults()
{
    std::lock_guard lock(g_standardMutex);
    standardStore() = nullptr;
}

void testhooks::simulateFailure(UserDefaults& store, FileOperation operation, int errorNumber)
{
    switch (operation) {
    case FileOperation::Read: store.m_impl->simulatedReadError = errorNumber; break;
    case FileOperation::SetAside: store.m_impl->simulatedSetAsideError = errorNumber; break;
    case FileOperation::Save: store.m_impl->simulatedSaveError = errorNumber; break;
    }
}

std::string UserDefaults::filePath() const
{
    return m_impl->file;
}

} // namespace platform
