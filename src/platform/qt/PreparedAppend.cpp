#include "platform/qt/PreparedAppend.h"

#include "platform/qt/Utf8Counting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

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

// The state after [begin, end), a line's bytes or part of one, read as the text reads them.
void passOver(const char* begin, const char* end, EscapeScanner::State& state)
{
    for (const char* p = begin; p < end;) {
        const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = found ? found : end;
        if (state.parser.isInSequence() || std::memchr(p, kEscape, static_cast<std::size_t>(lineEnd - p)))
            EscapeScanner::scan(p, lineEnd, 0, state, [](qint64, qint64, bool, const TextStyle&) {});
        if (!found)
            break;
        // A line break never hides: the parser passes over it.
        state.parser.passOver(1);
        p = found + 1;
    }
}

// The whole lines of bytes with escape sequences after the first line feed, as the text reads
// them, for as long as each one's sequences end on it.
void readLines(const char* data, const char* end, EscapeScanner::State& state, PreparedAppend& prepared)
{
    const auto* first = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
    if (!first) {
        passOver(data, end, state);
        return;
    }
    passOver(data, first + 1, state);
    const char* p = first + 1;
    if (!state.parser.isInSequence()) {
        prepared.regionStart = p - data;
        prepared.regionStyle = state.style;
        const bool tabs = prepared.hasTab;
        prepared.lines.reserve(static_cast<std::size_t>(end - p) / 64);
        prepared.runs.reserve(static_cast<std::size_t>(end - p) / 32);
        std::string shown;
        for (;;) {
            const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!found)
                break;
            PreparedAppend::Line line { static_cast<quint32>(found - data), static_cast<quint32>(prepared.runs.size()), 0, LineLevel::None, false, {} };
            LevelScanner scanner;
            LineLevel level = LineLevel::None;
            const auto raise = [&level](const char*, LineLevel word) { level = std::max(level, word); };
            const auto note = [&](const TextStyle& style) {
                if (LevelScanner::hasColour(style)) {
                    line.coloured = true;
                    level = std::max(level, LevelScanner::levelOfStyle(style));
                }
            };
            if (!std::memchr(p, kEscape, static_cast<std::size_t>(found - p))) {
                scanner.scanShown(p, p, found, raise);
                if (found > p)
                    note(state.style);
                // Without a tab a line has no more cells than bytes: one no longer than the
                // widest so far is not counted.
                if (tabs || found - p > prepared.widestRegionCells)
                    prepared.widestRegionCells = std::max(prepared.widestRegionCells, cellsOf(p, found));
            } else {
                shown.clear();
                // NB: on the state itself: a copy of the parser's is as long as a line or two.
                EscapeScanner::scan(p, found, p - data, state, [&](qint64 start, qint64 stop, bool hidden, const TextStyle& style) {
                    prepared.runs.push_back({ start, stop, hidden, style });
                    if (hidden)
                        return;
                    shown.append(data + start, static_cast<std::size_t>(stop - start));
                    note(style);
                });
                // A sequence still open at the line's end: this line and the rest are the
                // append's to read.
                if (state.parser.isInSequence()) {
                    prepared.runs.resize(line.firstRun);
                    prepared.regionEnd = p - data;
                    state.parser.passOver(1);
                    p = found + 1;
                    break;
                }
                line.runCount = static_cast<quint32>(prepared.runs.size() - line.firstRun);
                // The shown bytes, one cell each but for tabs and continuation bytes.
                if (tabs || static_cast<qint64>(shown.size()) > prepared.widestRegionCells)
                    prepared.widestRegionCells = std::max(prepared.widestRegionCells, cellsOf(shown.data(), shown.data() + shown.size()));
                scanner.scanShown(shown.data(), shown.data(), shown.data() + shown.size(), raise);
            }
            line.level = std::max(level, scanner.endLine());
            line.styleAfter = state.style;
            prepared.lines.push_back(line);
            p = found + 1;
        }
        if (prepared.regionEnd < 0)
            prepared.regionEnd = p - data;
    }
    passOver(p, end, state);
}

} // namespace

std::unique_ptr<PreparedAppend> PreparedAppend::of(const char* data, qint64 size)
{
    EscapeScanner::State state;
    return of(data, size, state);
}

std::unique_ptr<PreparedAppend> PreparedAppend::of(const char* data, qint64 size, EscapeScanner::State& state)
{
    auto prepared = std::make_unique<PreparedAppend>();
    prepared->size = size;
    const char* end = data + size;
    const auto length = static_cast<std::size_t>(size);
    prepared->hasTab = std::memchr(data, '\t', length) != nullptr;
    if (state.parser.isInSequence() || std::memchr(data, kEscape, length)) {
        prepared->hasEscape = true;
        readLines(data, end, state, *prepared);
        return prepared;
    }
    const bool tabs = prepared->hasTab;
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
    return PreparedAppend::of(text.data(), static_cast<qint64>(text.size()), m_state);
}

} // namespace platform::qt
