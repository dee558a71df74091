/*
 * Converts between plain file paths and URL text. A URL holds its text and a flag marking file
 * URLs: fileURLWithPath percent-encodes a path into that text, while URLWithString checks text
 * that is already a URL and keeps it unchanged. For file URLs, path() decodes the path back; for
 * others it is empty.
 */
#include "platform/URL.h"

#include "platform/FileManager.h"
#include "platform/core/PercentDecoding.h"

#include <cctype>

namespace platform {

namespace {

bool isPathCharacter(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    // '%', '?' and '#' are not listed, so they get escaped and cannot be misread as URL syntax.
    switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
        return true;
    default:
        return false;
    }
}

std::string percentEncodePath(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Unsigned bytes keep c >> 4 within 0 to 15; a space, 0x20, becomes %20.
    for (unsigned char c : path) {
        if (isPathCharacter(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

constexpr std::string_view kFileScheme = "file://";

} // namespace

URL URL::fileURLWithPath(std::string_view path)
{
    std::string plain(path);
    bool isDirectory = false;
    // The disk is consulted: an existing folder gains a final slash, which path() drops again.
    if (plain.size() > 1 && plain.back() != '/' && FileManager::defaultManager().fileExistsAtPath(plain, &isDirectory) && isDirectory)
        plain.push_back('/');
    URL url;
    url.m_text = std::string(kFileScheme) + percentEncodePath(plain);
    url.m_isFile = true;
    return url;
}

std::optional<URL> URL::URLWithString(std::string_view text)
{
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    // Blanks and control characters are refused, not escaped; bytes from 0x80 up pass.
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7F)
            return std::nullopt;
    }
    URL url;
    url.m_text = std::string(text);
    url.m_isFile = text.substr(0, kFileScheme.size()) == kFileScheme;
    return url;
}

std::string URL::path() const
{
    if (!m_isFile)
        return {};
    std::string_view rest = std::string_view(m_text).substr(kFileScheme.size());
    // A host part ("file://localhost/...") is not a path.
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return {};
    std::string plain = encoding::percentDecode(rest.substr(slash));
    if (plain.size() > 1 && plain.back() == '/')
        plain.pop_back();
    return plain;
}

} // namespace platform
