#include "ErrorLineReader.h"

#include "ShownText.h"

#include <algorithm>

namespace {

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

} // namespace

void ErrorLineReader::restart()
{
    std::lock_guard lock(m_lock);
    m_hasRead = false;
    m_line.clear();
    m_lineCut = false;
    m_lastLine.clear();
}

void ErrorLineReader::read(std::string_view text)
{
    std::lock_guard lock(m_lock);
    m_hasRead = m_hasRead || !text.empty();
    while (!text.empty()) {
        const std::size_t lineFeed = text.find('\n');
        const std::string_view piece = text.substr(0, lineFeed);
        if (!m_lineCut) {
            std::size_t room = std::min(piece.size(), kLineLimit - m_line.size());
            if (room < piece.size()) {
                // Cut on a character's first byte, so the line kept stays UTF-8; what follows
                // of this line is not kept, or the line would have a gap.
                while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80)
                    --room;
                m_lineCut = true;
            }
            m_line.append(piece.substr(0, room));
        }
        if (lineFeed == std::string_view::npos)
            return;
        if (std::string shown = shownText(m_line); !isBlank(shown))
            m_lastLine = std::move(shown);
        m_line.clear();
        m_lineCut = false;
        text.remove_prefix(lineFeed + 1);
    }
}

std::string ErrorLineReader::lastLine() const
{
    std::lock_guard lock(m_lock);
    if (std::string shown = shownText(m_line); !isBlank(shown))
        return shown;
    return m_lastLine;
}

bool ErrorLineReader::hasRead() const
{
    std::lock_guard lock(m_lock);
    return m_hasRead;
}
