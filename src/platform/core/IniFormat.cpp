// The settings file's INI. Read by QSettings itself once the text is checked here, so a file
// reads as it always has, typed values QSettings knows ("@ByteArray(…)", "@Variant(…)")
// included. Written here, in the form QSettings writes: QSettings' own save gives no reason
// when it fails and keeps a lock file beside the file, and the store saves the text itself
// (SettingsFile.cpp).

#include "platform/core/IniFormat.h"

#include "platform/TextStream.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace platform::ini {

namespace {

QString qText(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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
    // NB: appended, not "@" + std::string(value): GCC 12 warns (-Wrestrict, a false positive)
    // at -O3 about the insert that operator+ makes of a literal before a string.
    std::string text;
    text.reserve(value.size() + 1);
    if (value.starts_with('@'))
        text += '@';
    text += value;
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

} // namespace

std::optional<std::string> read(const std::string& path, std::string_view bytes, Values& values)
{
    if (auto problem = notSettingsText(bytes))
        return problem;
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    if (settings.status() == QSettings::FormatError)
        return "cannot be parsed as INI";
    if (settings.status() == QSettings::AccessError)
        return "cannot be read (QSettings could not open it)";
    for (const QString& key : settings.allKeys())
        values[key.toStdString()] = storedText(settings.value(key));
    return std::nullopt;
}

std::string text(const Values& values)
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
        // Appended piece by piece, for the same reason as in iniValue.
        out += '[';
        if (name.starts_with('%')) {
            out += '%';
            out += iniKey(qText(name.substr(1)));
        } else {
            out += iniKey(qText(name));
        }
        out += "]\n";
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

} // namespace platform::ini
