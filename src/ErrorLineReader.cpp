#include "ErrorLineReader.h"

#include "ShownText.h"

#include <algorithm>
#include <cstring>

namespace {

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

// How many of the piece's first bytes fit in room, cut on a character's first byte so that what
// is kept stays UTF-8.
std::size_t fittingBytes(std::string_view piece, std::size_t room)
{
    if (piece.size() <= room)
        return piece.size();
    while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80)
        --room;
    return room;
}

} // namespace

std::uint64_t ErrorLineReader::lineFeedCount(std::string_view text)
{
    // NB: the compilers' vector extension, not an instruction set's intrinsics: the same code on
    // every target.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    using Marks = signed char __attribute__((vector_size(16)));
    constexpr std::ptrdiff_t kLanes = 16;
    // A comparison gives -1 in each lane where it holds: a lane's byte holds 127 steps.
    constexpr std::ptrdiff_t kStepsPerSum = 127;
    std::int64_t count = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (end - p >= kLanes) {
        const char* const stop = p + std::min((end - p) / kLanes, kStepsPerSum) * kLanes;
        Marks sum = {};
        for (; p < stop; p += kLanes) {
            Bytes bytes;
            std::memcpy(&bytes, p, sizeof bytes);
            sum += bytes == '\n';
        }
        for (int lane = 0; lane < kLanes; ++lane)
            count -= sum[lane];
    }
    count += std::count(p, end, '\n');
    return static_cast<std::uint64_t>(count);
}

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
    const std::size_t lastLineFeed = text.rfind('\n');
    if (lastLineFeed == std::string_view::npos) {
        keepOfLine(text);
        return;
    }
    // Of the lines this text ends, only the last with text is kept: they are looked at from the
    // last one back, so a flood costs a look at a line or two a read, not one at every line.
    const std::size_t firstLineFeed = text.find('\n');
    bool found = false;
    for (std::size_t end = lastLineFeed; end > firstLineFeed && !found;) {
        const std::size_t start = text.rfind('\n', end - 1) + 1;
        const std::string_view line = text.substr(start, end - start);
        found = keepIfText(line.substr(0, fittingBytes(line, kLineLimit)));
        end = start - 1;
    }
    if (!found) {
        keepOfLine(text.substr(0, firstLineFeed));
        keepIfText(m_line);
    }
    m_line.clear();
    m_lineCut = false;
    keepOfLine(text.substr(lastLineFeed + 1));
}

void ErrorLineReader::keepOfLine(std::string_view piece)
{
    if (m_lineCut)
        return;
    const std::size_t kept = fittingBytes(piece, kLineLimit - m_line.size());
    // What follows a cut is not kept, or the line would have a gap.
    m_lineCut = kept < piece.size();
    m_line.append(piece.substr(0, kept));
}

bool ErrorLineReader::keepIfText(std::string_view line)
{
    // Blanks before any sequence is read: most lines have text and need no look at that.
    if (isBlank(line))
        return false;
    std::string shown = shownText(line);
    if (isBlank(shown))
        return false;
    m_lastLine = std::move(shown);
    return true;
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
