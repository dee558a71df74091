#include "platform/qt/PreparedAppend.h"

#include "platform/qt/Utf8Counting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace platform::qt {

namespace {

constexpr char kEscape = '\x1B';
// As OutputText's.
constexpr qint64 kTabWidth = 8;

// Cells of a line's bytes from column 0: a character a cell, a tab to the next stop.
qint64 cellsOf(const char* begin, const char* end)
{
    qint64 cells = 0;
    for (const char* q = begin; q < end; ++q) {
        if (*q == '\t')
            cells = (cells / kTabWidth + 1) * kTabWidth;
        else if (!isContinuation(*q))
            ++cells;
    }
    return cells;
}

} // namespace

std::unique_ptr<PreparedAppend> PreparedAppend::of(const char* data, qint64 size)
{
    auto prepared = std::make_unique<PreparedAppend>();
    prepared->size = size;
    const char* end = data + size;
    const auto length = static_cast<std::size_t>(size);
    if (std::memchr(data, kEscape, length)) {
        prepared->hasEscape = true;
        return prepared;
    }
    const bool tabs = std::memchr(data, '\t', length) != nullptr;
    // Lines and their cells: without a tab a line has no more cells than bytes, so one no
    // longer than the widest so far is not counted.
    const char* p = data;
    std::vector<quint32>& feeds = prepared->lineFeeds;
    feeds.reserve(length / 64);
    for (;;) {
        const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = found ? found : end;
        if (p == data) {
            prepared->leadHasTab = tabs && std::memchr(p, '\t', static_cast<std::size_t>(lineEnd - p));
            if (!prepared->leadHasTab)
                prepared->leadCells = characterCount(p, lineEnd);
        } else if (!found) {
            prepared->tailCells = tabs ? cellsOf(p, lineEnd) : characterCount(p, lineEnd);
        } else if (tabs) {
            prepared->widestCells = std::max(prepared->widestCells, cellsOf(p, lineEnd));
        } else if (lineEnd - p > prepared->widestCells) {
            prepared->widestCells = std::max(prepared->widestCells, characterCount(p, lineEnd));
        }
        if (!found)
            break;
        feeds.push_back(static_cast<quint32>(found - data));
        p = found + 1;
    }
    const char* lead = data;
    while (lead < end && LevelScanner::isWordByte(*lead))
        ++lead;
    prepared->leadingWordBytes = lead - data;
    // The level words of all the lines in one pass, each one's line found from the last one's:
    // the line feeds end words as any other byte that is no word's does.
    std::size_t line = 0;
    prepared->scannerAfter.scanShown(data, data, end, [&](const char* at, LineLevel level) {
        const auto offset = static_cast<quint32>(at - data);
        while (line < feeds.size() && feeds[line] < offset)
            ++line;
        prepared->levelWords.push_back({ static_cast<quint32>(line), offset, level });
    });
    return prepared;
}

std::unique_ptr<platform::PreparedText> AppendPreparer::prepare(std::string_view text)
{
    // Offsets are kept in 32 bits: a longer text (never a read's) is left to the view.
    if (text.size() < kMinBytes || text.size() > UINT32_MAX)
        return nullptr;
    return PreparedAppend::of(text.data(), static_cast<qint64>(text.size()));
}

} // namespace platform::qt
