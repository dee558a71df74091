// The settings store on QSettings (QtCore only): an INI file under the XDG config folder,
// saved through a temporary file and a rename, so a crash never leaves half a file.

#include "platform/UserDefaults.h"

#include "platform/FileManager.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>
#include <mutex>

namespace platform {

namespace {

std::mutex g_standardMutex;
std::string g_standardFile;

std::string defaultStoreFile()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (folder + QStringLiteral("/pimlo-launcher/pimlo-launcher.conf")).toStdString();
}

QString qKey(std::string_view key)
{
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

std::optional<std::int64_t> wholeNumber(const QString& text)
{
    bool ok = false;
    qlonglong number = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

} // namespace

struct UserDefaults::Impl {
    std::string file;
    mutable std::mutex mutex;
    std::map<std::string, Value, std::less<>> registered;

    // A QSettings lives only for one operation under the lock: the object is not thread-safe,
    // and a long-lived one would save itself later from whichever thread owns it.
    QSettings open() const { return QSettings(QString::fromStdString(file), QSettings::IniFormat); }

    // The stored value, or else the registered default, as text; a stored integer is text in
    // the file too.
    std::optional<QString> lookup(std::string_view key) const
    {
        QSettings settings = open();
        QVariant stored = settings.value(qKey(key));
        if (stored.isValid()) {
            if (stored.canConvert<QString>())
                return stored.toString();
            return QString();
        }
        auto it = registered.find(key);
        if (it == registered.end())
            return std::nullopt;
        if (auto* number = std::get_if<std::int64_t>(&it->second))
            return QString::number(*number);
        return QString::fromStdString(std::get<std::string>(it->second));
    }
};

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults()
{
    std::lock_guard lock(g_standardMutex);
    static std::shared_ptr<UserDefaults> store;
    if (!store)
        store = std::make_shared<UserDefaults>(g_standardFile.empty() ? defaultStoreFile() : g_standardFile);
    return store;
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
    auto text = m_impl->lookup(key);
    if (!text)
        return std::nullopt;
    return text->toStdString();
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
    QSettings settings = m_impl->open();
    settings.setValue(qKey(key), static_cast<qlonglong>(value));
}

void UserDefaults::setObjectForKey(std::string_view value, std::string_view key)
{
    std::lock_guard lock(m_impl->mutex);
    QSettings settings = m_impl->open();
    settings.setValue(qKey(key), QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

bool UserDefaults::synchronize()
{
    std::lock_guard lock(m_impl->mutex);
    QSettings settings = m_impl->open();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

std::string UserDefaults::filePath() const
{
    return m_impl->file;
}

} // namespace platform
