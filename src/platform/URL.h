#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An absolute URL. File URLs keep the plain path they were made from; other URLs are kept as
// their text.
class URL {
public:
    // A file URL for an absolute path; a path that names an existing folder gets a trailing
    // separator in the URL text, as the desktop's own file URLs do. Any thread.
    static URL fileURLWithPath(std::string_view path);
    // Parses an absolute URL ("scheme:..."); nothing for text that is not one. Any thread.
    static std::optional<URL> URLWithString(std::string_view text);

    bool isFileURL() const { return m_isFile; }
    // The plain file-system path of a file URL, without percent escapes; empty otherwise.
    std::string path() const;
    // The full text of the URL, with percent escapes.
    std::string absoluteString() const { return m_text; }
    // The text form used in trace lines.
    std::string description() const { return m_text; }

    bool operator==(const URL&) const = default;

private:
    URL() = default;
    std::string m_text;
    bool m_isFile = false;
};

} // namespace platform
