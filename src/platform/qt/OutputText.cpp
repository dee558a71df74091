#include "platform/qt/OutputText.h"

#include "platform/BidiControls.h"
#include "platform/qt/Utf8Counting.h"

#include <algorithm>
#include <cstring>

namespace platform::qt {

namespace {

// The only introducer the parser knows; a stretch of text without this byte needs no scan as long
// as no sequence is open before it.
constexpr char kEscape = '\x1B';

// The stop strictly after the column, so a tab takes at least one cell even when it stands on a
// stop. Were the width 8, column 3 would go to 8 and column 8 to 16.
qint64 nextTab(qint64 column)
{
    return (column / OutputText::kTabWidth + 1) * OutputText::kTabWidth;
}

// What a line shows: tabs as blanks to the next stop, other control characters as their
// pictures and bidi controls as markers, so that each character takes one cell and nothing
// reorders what is shown. Adds to shown; column goes on from where it is.
void appendShown(QString& shown, const char* begin, const char* end, qint64& column)
{
    // The range has to begin and end between characters: a character cut in two would decode to
    // replacement characters and take the wrong number of cells.
    const QString decoded = QString::fromUtf8(begin, end - begin);
    shown.reserve(shown.size() + decoded.size());
    for (const QChar c : decoded) {
        if (c == u'\t') {
            // The number of blanks depends on the column the tab starts in, which is why the
            // caller's column is carried through. With stops every 8 cells, a tab in column 5
            // becomes three blanks.
            const qint64 stop = nextTab(column);
            shown.append(QString(static_cast<qsizetype>(stop - column), u' '));
            column = stop;
            continue;
        }
        // Unicode's control pictures lie in the order of the codes from 0x2400 on, so ESC, 0x1B,
        // shows as 0x241B. DEL is outside that run and has its picture at 0x2421.
        if (c.unicode() < 0x20)
            shown.append(QChar(0x2400 + c.unicode()));
        else if (c.unicode() == 0x7F)
            shown.append(QChar(0x2421));
        else
            shown.append(OutputText::shownBidiControl(c));
        // A character beyond the BMP comes as two QChars. Only the second one moves the column, so
        // it counts as one cell, as it does in addCells() and columnOf().
        if (!c.isHighSurrogate())
            ++column;
    }
}

} // namespace

// Adds shown bytes to the width of the last line, which goes on from earlier calls. A character
// split between two appends still counts once, since only its first byte takes a cell.
void OutputText::addCells(const char* begin, const char* end)
{
    // A run between two colour changes is often a word: counted in one pass. A longer one
    // without a tab (most lines) has as many cells as characters.
    constexpr std::ptrdiff_t kShortRun = 32;
    // A tab's width depends on its column, so a run that has one must be walked in order.
    if (end - begin >= kShortRun && !std::memchr(begin, '\t', static_cast<std::size_t>(end - begin))) {
        m_lastLineCells += characterCount(begin, end);
    } else {
        for (const char* q = begin; q < end; ++q) {
            if (*q == '\t')
                m_lastLineCells = nextTab(m_lastLineCells);
            else if (!isContinuation(*q))
                ++m_lastLineCells;
        }
    }
    // The widest line so far only grows; clear() is what sets it back.
    m_maxCells = std::max(m_maxCells, m_lastLineCells);
}

void OutputText::append(QByteArrayView bytes)
{
    append(bytes, nullptr);
}

void OutputText::append(QByteArrayView bytes, const PreparedAppend* prepared)
{
    if (bytes.isEmpty())
        return;
    const qint64 oldSize = size();
    m_bytes.append(bytes);
    // NB: read from the caller's bytes, not the text's: past the store's threshold the writer
    // maps the text's pages from its file as soon as they are written, and reading them there
    // again brings the file's pages into the launcher's memory (hundreds of megabytes of a
    // coloured flood in large appends).
    indexAppended(bytes.data(), oldSize, prepared);
    if (m_utf16Kept)
        countUtf16(bytes.data(), oldSize);
    markLost();
}

void OutputText::flushStore()
{
    m_bytes.flushStore();
    markLost();
}

void OutputText::markLost()
{
    const auto lost = m_bytes.takeLost();
    if (!lost)
        return;
    // The index was made from the bytes as they were: their line breaks stay where they were.
    m_bytes.markLost(*lost, [this](qint64 at) {
        const qint64 line = lineOf(at);
        return line + 1 < lineCount() ? lineStart(line + 1) - 1 : size();
    });
    // Counted again from the bytes as they are now, when next asked.
    m_utf16Starts.clear();
    m_utf16Kept = false;
    rescanEscapes();
}

void OutputText::rescanEscapes()
{
    // What was lost now shows as U+FFFD: the lines' runs are read again, as a text given the
    // bytes as they are now reads them. Rare (a file cut short, a disk that fails), and the
    // text is back in memory by then.
    m_escapes.clear();
    const char* data = m_bytes.data();
    for (qint64 line = 0; line < lineCount(); ++line) {
        const qint64 start = lineStart(line);
        const qint64 end = lineEnd(line);
        if (line > 0)
            m_escapes.breakLine(line, start - 1);
        if (m_escapes.isInSequence() || std::memchr(data + start, kEscape, static_cast<std::size_t>(end - start))) {
            m_escapes.markEscapeLine(line, start, start);
            m_escapes.scanAdded(data + start, data + end, start, [](qint64, qint64, bool, const TextStyle&) {});
        }
    }
}

void OutputText::placePrepared(const char* added, qint64 oldSize, const PreparedAppend& prepared)
{
    const qint64 count = prepared.size;
    const qint64 before = m_lineStarts.size();
    const std::vector<quint32>& feeds = prepared.lineFeeds;
    // The bytes up to the first line feed go on with the last line.
    if (prepared.leadHasTab) {
        addCells(added, added + (feeds.empty() ? count : feeds.front()));
    } else {
        m_lastLineCells += prepared.leadCells;
        m_maxCells = std::max(m_maxCells, m_lastLineCells);
    }
    if (!feeds.empty()) {
        m_lastLineCells = prepared.tailCells;
        m_maxCells = std::max({ m_maxCells, prepared.widestCells, m_lastLineCells });
    }
    // Every line of these bytes is in the style the last sequence left.
    const TextStyle& style = m_escapes.style();
    if (LevelScanner::hasColour(style)) {
        qint64 from = 0;
        for (std::size_t i = 0; i <= feeds.size(); ++i) {
            const qint64 to = i < feeds.size() ? feeds[i] : count;
            if (to > from)
                noteStyle(before - 1 + static_cast<qint64>(i), style);
            from = to + 1;
        }
    }
    for (const quint32 feed : feeds)
        m_lineStarts.push_back(oldSize + feed + 1);
    // A word the bytes before left open goes on through the word bytes these start with: read
    // here up to the byte that ends it, the words found after it as they were.
    qint64 wordsFrom = 0;
    if (m_levelScanner.continuesWord()) {
        if (prepared.leadingWordBytes >= count) {
            m_levelScanner.scanShown(added, added, added + count, [&](const char*, LineLevel level) { m_levels.raise(before - 1, level, false); });
            return;
        }
        m_levelScanner.scanShown(added, added, added + prepared.leadingWordBytes + 1,
            [&](const char*, LineLevel level) { m_levels.raise(before - 1, level, false); });
        wordsFrom = prepared.leadingWordBytes;
    }
    for (const PreparedAppend::LevelWord& word : prepared.levelWords) {
        if (word.at >= wordsFrom)
            m_levels.raise(before - 1 + word.line, word.level, false);
    }
    m_levelScanner = prepared.scannerAfter;
    if (m_lineStarts.size() > before)
        m_escapes.noteLineStart(before, m_lineStarts[before] - 1);
}

void OutputText::indexAppended(const char* added, qint64 oldSize, const PreparedAppend* prepared)
{
    // The added bytes are the text's from oldSize on; offsets are the text's.
    const qint64 count = m_bytes.size() - oldSize;
    if (prepared && prepared->size == count && !prepared->hasEscape && !m_escapes.isInSequence()) {
        placePrepared(added, oldSize, *prepared);
        return;
    }
    const char* end = added + count;
    const auto offsetOf = [&](const char* at) { return oldSize + (at - added); };
    // Without a tab a line has no more cells than shown bytes, so a finished line no longer than
    // the widest is not counted: only the last line's cells are kept.
    const bool readAhead = prepared && prepared->size == count;
    const bool tabs = readAhead ? prepared->hasTab : std::memchr(added, '\t', static_cast<std::size_t>(count)) != nullptr;
    if (!m_escapes.isInSequence() && !std::memchr(added, kEscape, static_cast<std::size_t>(count))) {
        // No escape sequence: every byte shows, and each new line starts as the last one ends.
        const qint64 before = m_lineStarts.size();
        // Every line of these bytes is in the style the last sequence left.
        const TextStyle& style = m_escapes.style();
        const bool coloured = LevelScanner::hasColour(style);
        for (const char* p = added;;) {
            const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* lineEnd = found ? found : end;
            if (!found || tabs || m_lastLineCells + (lineEnd - p) > m_maxCells)
                addCells(p, lineEnd);
            if (coloured && lineEnd > p)
                noteStyle(m_lineStarts.size() - 1, style);
            if (!found)
                break;
            p = found + 1;
            m_lineStarts.push_back(offsetOf(p));
            m_lastLineCells = 0;
        }
        // The level words of all these lines in one pass, their line found from the last one
        // found: the line feeds end words as any other byte that is no word's does.
        qint64 line = before - 1;
        m_levelScanner.scanShown(added, added, end, [&](const char* at, LineLevel level) {
            while (line + 1 < m_lineStarts.size() && m_lineStarts[line + 1] <= offsetOf(at))
                ++line;
            m_levels.raise(line, level, false);
        });
        if (m_lineStarts.size() > before)
            m_escapes.noteLineStart(before, m_lineStarts[before] - 1);
        return;
    }
    if (readAhead && prepared->regionStart >= 0) {
        // The line the bytes go on with is read here; the whole lines after it were read ahead
        // from the state they start in here, unless an append the reader did not see (or a
        // clear) left another; what is left after them is read here again.
        const char* regionStart = added + prepared->regionStart;
        indexLines(added, oldSize, added, regionStart, tabs);
        if (!m_escapes.isInSequence() && m_escapes.style() == prepared->regionStyle) {
            placePreparedLines(oldSize, *prepared);
            indexLines(added, oldSize, added + prepared->regionEnd, end, tabs);
        } else {
            indexLines(added, oldSize, regionStart, end, tabs);
        }
        return;
    }
    indexLines(added, oldSize, added, end, tabs);
}

void OutputText::placePreparedLines(qint64 oldSize, const PreparedAppend& prepared)
{
    for (const PreparedAppend::Line& read : prepared.lines) {
        const qint64 line = lineCount() - 1;
        if (read.runCount > 0) {
            m_escapes.markEscapeLine(line, lineStart(line), lineStart(line));
            m_escapes.placeRuns(prepared.runs.data() + read.firstRun, read.runCount, oldSize, read.styleAfter);
        }
        m_levels.raise(line, read.level, read.coloured);
        m_lineStarts.push_back(oldSize + read.end + 1);
        m_escapes.breakLine(lineCount() - 1, oldSize + read.end);
    }
    m_maxCells = std::max(m_maxCells, prepared.widestRegionCells);
    m_lastLineCells = 0;
}

void OutputText::indexLines(const char* added, qint64 oldSize, const char* begin, const char* end, bool tabs)
{
    const auto offsetOf = [&](const char* at) { return oldSize + (at - added); };
    for (const char* p = begin; p < end;) {
        const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = found ? found : end;
        const qint64 line = lineCount() - 1;
        // What these bytes tell of the line's level, kept once they are read.
        LineLevel level = LineLevel::None;
        bool coloured = false;
        const auto raise = [&level](const char*, LineLevel word) { level = std::max(level, word); };
        const auto note = [&](const TextStyle& style) {
            if (LevelScanner::hasColour(style)) {
                coloured = true;
                level = std::max(level, LevelScanner::levelOfStyle(style));
            }
        };
        if (!m_escapes.isInSequence() && !std::memchr(p, kEscape, static_cast<std::size_t>(lineEnd - p))) {
            if (!found || tabs || m_lastLineCells + (lineEnd - p) > m_maxCells)
                addCells(p, lineEnd);
            m_levelScanner.scanShown(added, p, lineEnd, raise);
            if (lineEnd > p)
                note(m_escapes.style());
        } else {
            const qint64 from = offsetOf(p);
            m_escapes.markEscapeLine(line, lineStart(line), from);
            // The shown bytes bound the cells as above: counted only where they may pass the
            // widest line's. They are read for level words together, as one stretch: most
            // runs are a few bytes between two sequences.
            qint64 shown = 0;
            m_shownRuns.clear();
            const auto scanShownRuns = [&] {
                const char* runs = m_shownRuns.data();
                m_levelScanner.scanShown(runs, runs, runs + m_shownRuns.size(), raise);
                m_shownRuns.clear();
            };
            m_escapes.scanAdded(p, lineEnd, from, [&](qint64 start, qint64 stop, bool hidden, const TextStyle& style) {
                if (hidden)
                    return;
                shown += stop - start;
                m_shownRuns.append(added + (start - oldSize), static_cast<std::size_t>(stop - start));
                if (m_shownRuns.size() >= kShownRunsBytes)
                    scanShownRuns();
                note(style);
            });
            scanShownRuns();
            if (!found || tabs || m_lastLineCells + shown > m_maxCells) {
                m_escapes.forEachRun(line, lineStart(line), offsetOf(lineEnd), [&](const Run& run) {
                    if (!run.hidden && run.end > from)
                        addCells(added + (std::max(run.start, from) - oldSize), added + (run.end - oldSize));
                    return false;
                });
            }
        }
        // The line feed is left out of what the scanner reads.
        if (found)
            level = std::max(level, m_levelScanner.endLine());
        m_levels.raise(line, level, coloured);
        if (!found)
            break;
        m_lastLineCells = 0;
        p = lineEnd + 1;
        m_lineStarts.push_back(offsetOf(p));
        m_escapes.breakLine(lineCount() - 1, offsetOf(lineEnd));
    }
}

std::vector<OutputText::Run> OutputText::lineRuns(qint64 line) const
{
    std::vector<Run> runs;
    forEachLineRun(line, [&runs](const Run& run) {
        runs.push_back(run);
        return false;
    });
    return runs;
}

qint64 OutputText::shownBytesAway(qint64 offset, qint64 count, bool backward) const
{
    qint64 remaining = count;
    qint64 reached = backward ? 0 : size();
    if (!backward) {
        forEachShownStretch(offset, size(), false, [&](qint64 a, qint64 b) {
            if (b - a < remaining) {
                remaining -= b - a;
                return false;
            }
            reached = a + remaining;
            return true;
        });
    } else {
        forEachShownStretch(0, offset, true, [&](qint64 a, qint64 b) {
            if (b - a < remaining) {
                remaining -= b - a;
                return false;
            }
            reached = b - remaining;
            return true;
        });
    }
    return reached;
}

std::pair<qint64, qint64> OutputText::hiddenRunAt(qint64 offset) const
{
    if (offset < 0 || offset >= size() || !m_escapes.hasEscapeLines())
        return { -1, -1 };
    const qint64 line = lineOf(offset);
    if (!m_escapes.isEscapeLine(line))
        return { -1, -1 };
    std::pair<qint64, qint64> found { -1, -1 };
    forEachLineRun(line, [&](const Run& run) {
        if (run.start > offset)
            return true;
        if (run.hidden && offset < run.end)
            found = { run.start, run.end };
        return false;
    });
    return found;
}

bool OutputText::isHidden(qint64 offset) const
{
    return hiddenRunAt(offset).first >= 0;
}

bool OutputText::startsInSequence(qint64 line) const
{
    return m_escapes.startsInSequence(line);
}

TextStyle OutputText::styleAt(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, size());
    const qint64 line = lineOf(offset);
    TextStyle style = m_escapes.styleAtLineStart(line);
    forEachLineRun(line, [&](const Run& run) {
        if (run.start > offset)
            return true;
        if (!run.hidden)
            style = run.style;
        return false;
    });
    return style;
}

void OutputText::borrow(QByteArrayView bytes)
{
    clear();
    if (bytes.isEmpty())
        return;
    m_bytes.borrow(bytes);
    indexAppended(m_bytes.data(), 0);
    if (m_utf16Kept)
        countUtf16(m_bytes.data(), 0);
}

void OutputText::clear()
{
    m_search.reset();
    m_bytes.clear();
    m_lineStarts.clear();
    m_utf16Starts.clear();
    m_utf16CountedTo = 0;
    m_utf16Partial = 0;
    m_lastLineCells = 0;
    m_maxCells = 0;
    m_escapes.clear();
    m_levelScanner.clear();
    m_levels.clear();
    std::string().swap(m_shownRuns);
    m_marks.clear();
}

qint64 OutputText::arrivalOfLine(qint64 line) const
{
    return lineStart(line) < lineEnd(line) ? m_marks.arrivalAt(lineStart(line)) : -1;
}

qint64 OutputText::nextLevelLine(qint64 line) const
{
    const qint64 found = m_levels.nextWithLevel(line);
    if (found >= 0)
        return found;
    // The last line's word at its end is not kept with the others until the line ends.
    const qint64 last = lineCount() - 1;
    return line <= last && m_levelScanner.pendingLevel() != LineLevel::None ? last : -1;
}

// --- Lines and columns

qint64 OutputText::lineOf(qint64 offset) const
{
    return m_lineStarts.upperBound(offset) - 1;
}

qint64 OutputText::lineEnd(qint64 line) const
{
    return line + 1 < lineCount() ? lineStart(line + 1) - 1 : size();
}

qint64 OutputText::shownLineEnd(qint64 line) const
{
    const qint64 end = lineEnd(line);
    return end > lineStart(line) && line + 1 < lineCount() && data()[end - 1] == '\r' ? end - 1 : end;
}

std::pair<qint64, qint64> OutputText::lineRangeAt(qint64 offset) const
{
    const qint64 line = lineOf(std::clamp<qint64>(offset, 0, size()));
    return { lineStart(line), lineEnd(line) };
}

qint64 OutputText::columnOf(qint64 offset) const
{
    const qint64 line = lineOf(offset);
    qint64 column = 0;
    const auto count = [&](qint64 from, qint64 to) {
        for (qint64 p = from; p < to; ++p) {
            if (data()[p] == '\t')
                column = nextTab(column);
            else if (!isContinuation(data()[p]))
                ++column;
        }
    };
    if (!m_escapes.isEscapeLine(line)) {
        count(lineStart(line), offset);
        return column;
    }
    qint64 counted = lineStart(line);
    for (const Run& run : lineRuns(line)) {
        if (run.start >= offset)
            break;
        if (!run.hidden)
            count(run.start, std::min(run.end, offset));
        counted = std::min(run.end, offset);
    }
    // The "\r" before the break, which the runs leave out.
    count(counted, offset);
    return column;
}

qint64 OutputText::offsetAtColumn(qint64 line, qint64 column) const
{
    if (m_escapes.isEscapeLine(line)) {
        qint64 at = 0;
        qint64 p = lineStart(line);
        for (const Run& run : lineRuns(line)) {
            p = run.end;
            if (run.hidden)
                continue;
            for (qint64 q = run.start; q < run.end; q = rawNext(q)) {
                const qint64 next = data()[q] == '\t' ? nextTab(at) : at + 1;
                if (next > column)
                    return column - at > next - column ? rawNext(q) : q;
                at = next;
            }
        }
        return p;
    }
    const qint64 end = shownLineEnd(line);
    qint64 p = lineStart(line);
    qint64 at = 0;
    while (p < end) {
        const qint64 next = data()[p] == '\t' ? nextTab(at) : at + 1;
        // The nearer edge of the character wins.
        if (next > column) {
            if (column - at > next - column)
                p = rawNext(p);
            break;
        }
        at = next;
        p = rawNext(p);
    }
    return p;
}

// --- What a line shows

OutputText::ShownSpan OutputText::shownSpan(qint64 line, qint64 firstColumn, qint64 columns) const
{
    if (m_escapes.isEscapeLine(line)) {
        ShownSpan span;
        span.start = span.end = lineStart(line);
        qint64 column = 0;
        bool started = false;
        for (const Run& run : lineRuns(line)) {
            if (run.hidden)
                continue;
            for (qint64 q = run.start; q < run.end; q = rawNext(q)) {
                const qint64 next = data()[q] == '\t' ? nextTab(column) : column + 1;
                if (!started && next > firstColumn) {
                    started = true;
                    span.start = q;
                    span.startColumn = column;
                }
                if (started) {
                    if (column >= firstColumn + columns)
                        return span;
                    span.end = rawNext(q);
                }
                column = next;
            }
        }
        if (!started)
            span.start = span.end = shownLineEnd(line), span.startColumn = column;
        return span;
    }
    const qint64 end = shownLineEnd(line);
    // Past the characters wholly left of the first column...
    qint64 p = lineStart(line);
    qint64 column = 0;
    while (p < end) {
        const qint64 next = data()[p] == '\t' ? nextTab(column) : column + 1;
        if (next > firstColumn)
            break;
        column = next;
        p = rawNext(p);
    }
    ShownSpan span;
    span.start = p;
    span.startColumn = column;
    // ...then up to the last that starts before the columns end.
    while (p < end && column < firstColumn + columns) {
        column = data()[p] == '\t' ? nextTab(column) : column + 1;
        p = rawNext(p);
    }
    span.end = p;
    return span;
}

QString OutputText::shownText(qint64 start, qint64 end, qint64 startColumn) const
{
    start = std::clamp<qint64>(start, 0, size());
    end = std::clamp<qint64>(end, start, size());
    QString shown;
    qint64 column = startColumn;
    forEachShownStretch(start, end, false, [&](qint64 a, qint64 b) {
        appendShown(shown, data() + a, data() + b, column);
        return false;
    });
    return shown;
}

std::vector<OutputText::StyledRun> OutputText::shownRuns(qint64 line, qint64 firstColumn, qint64 columns) const
{
    line = std::clamp<qint64>(line, 0, lineCount() - 1);
    const ShownSpan span = shownSpan(line, firstColumn, columns);
    std::vector<StyledRun> shown;
    qint64 column = span.startColumn;
    for (const Run& run : lineRuns(line)) {
        const qint64 a = std::max(run.start, span.start);
        const qint64 b = std::min(run.end, span.end);
        if (run.hidden || a >= b)
            continue;
        if (shown.empty() || !(shown.back().style == run.style))
            shown.push_back({ QString(), column, column, run.style });
        appendShown(shown.back().text, data() + a, data() + b, column);
        shown.back().endColumn = column;
    }
    return shown;
}

QString OutputText::shownLine(qint64 line) const
{
    line = std::clamp<qint64>(line, 0, lineCount() - 1);
    return shownText(lineStart(line), shownLineEnd(line), 0);
}

QChar OutputText::shownBidiControl(QChar c)
{
    // The platform's one mapping, which the behaviour's texts use too. Every control and
    // marker is in the Basic Multilingual Plane: one UTF-16 unit each.
    return QChar(static_cast<char16_t>(platform::shownBidiControl(c.unicode())));
}

QString OutputText::withBidiControlsShown(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar shown = shownBidiControl(text.at(i));
        // Written only where it differs: with Qt's implicit sharing, a string without such
        // controls is then returned without a deep copy.
        if (shown != text.at(i))
            text[i] = shown;
    }
    return text;
}

// --- Moves

qint64 OutputText::rawNext(qint64 offset) const
{
    if (offset >= size())
        return size();
    ++offset;
    while (offset < size() && isContinuation(data()[offset]))
        ++offset;
    return offset;
}

qint64 OutputText::rawPrevious(qint64 offset) const
{
    if (offset <= 0)
        return 0;
    --offset;
    while (offset > 0 && isContinuation(data()[offset]))
        --offset;
    return offset;
}

// From inside or at the start of a hidden run, the run is skipped first and then one shown
// character is passed, so a caret never seems to stand still. At the end of the text the offset
// stays.
qint64 OutputText::nextCharacter(qint64 offset) const
{
    offset = std::max<qint64>(offset, 0);
    const auto [hiddenStart, hiddenEnd] = hiddenRunAt(offset);
    if (hiddenStart >= 0)
        offset = hiddenEnd;
    return rawNext(offset);
}

qint64 OutputText::previousCharacter(qint64 offset) const
{
    qint64 previous = rawPrevious(std::min(offset, size()));
    const auto [hiddenStart, hiddenEnd] = hiddenRunAt(previous);
    if (hiddenStart >= 0)
        previous = rawPrevious(hiddenStart);
    return previous;
}

bool OutputText::isWordByte(qint64 offset) const
{
    const auto byte = static_cast<unsigned char>(data()[offset]);
    // Any non-ASCII character counts as a letter: cheap, and right for most scripts.
    return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || (FoldedMatcher::folded(byte) >= 'a' && FoldedMatcher::folded(byte) <= 'z');
}

qint64 OutputText::nextWordEnd(qint64 offset) const
{
    while (offset < size() && !isWordByte(offset))
        offset = nextCharacter(offset);
    while (offset < size() && isWordByte(offset))
        offset = nextCharacter(offset);
    return offset;
}

// Looks at the character before the offset, not the one at it, so from the start of a word it goes
// to the word before.
qint64 OutputText::previousWordStart(qint64 offset) const
{
    while (offset > 0 && !isWordByte(previousCharacter(offset)))
        offset = previousCharacter(offset);
    while (offset > 0 && isWordByte(previousCharacter(offset)))
        offset = previousCharacter(offset);
    return offset;
}

std::pair<qint64, qint64> OutputText::wordRangeAt(qint64 offset) const
{
    qint64 start = offset;
    qint64 end = offset;
    if (offset < size() && isWordByte(offset)) {
        end = nextWordEnd(offset);
        start = offset > 0 && isWordByte(previousCharacter(offset)) ? previousWordStart(offset) : offset;
    } else if (offset > 0 && isWordByte(previousCharacter(offset))) {
        start = previousWordStart(offset);
    } else if (offset < size()) {
        end = nextCharacter(offset);
    }
    return { start, end };
}

qint64 OutputText::offsetLinesAway(qint64 offset, qint64 lines, qint64 column) const
{
    const qint64 line = lineOf(offset);
    const qint64 target = std::clamp<qint64>(line + lines, 0, lineCount() - 1);
    if (target == line && lines != 0)
        return lines > 0 ? (line == lineCount() - 1 ? size() : offset) : (line == 0 ? 0 : offset);
    return offsetAtColumn(target, column);
}

// --- UTF-16 offsets

void OutputText::extendUtf16Index(qint64 block) const
{
    // The first ask counts the text so far, once; from then on each append counts its own.
    if (!m_utf16Kept) {
        m_utf16Kept = true;
        m_utf16Starts.clear();
        m_utf16CountedTo = 0;
        m_utf16Partial = 0;
        countUtf16(data(), 0);
    }
    Q_ASSERT(block < m_utf16Starts.size());
}

void OutputText::countUtf16(const char* added, qint64 oldSize) const
{
    // NB: a stretch that is still open may be hidden yet (an escape sequence split between two
    // appends): past the start of the last line, the bytes are counted only when no sequence is
    // open after them.
    const qint64 lastLine = lineCount() - 1;
    const qint64 settled = m_escapes.isInSequence() ? lineStart(lastLine) : size();
    const auto at = [&](qint64 offset) { return offset < oldSize ? data() + offset : added + (offset - oldSize); };
    const auto countBytes = [&](qint64 a, qint64 b) {
        qint64 units = 0;
        if (a < oldSize)
            units += utf16Count(data() + a, data() + std::min(b, oldSize));
        if (b > oldSize)
            units += utf16Count(added + (std::max(a, oldSize) - oldSize), added + (b - oldSize));
        return units;
    };
    // The shown bytes of [from, to), as forEachShownStretch gives them, read at `at`: a "\r"
    // before a line break is looked for there too.
    const auto count = [&](qint64 from, qint64 to) {
        if (from >= to)
            return qint64(0);
        qint64 units = 0;
        qint64 cursor = from;
        m_escapes.forEachEscapeLine(lineOf(from), lineOf(to - 1), false, [&](qint64 line) {
            const qint64 start = lineStart(line);
            const qint64 end = lineEnd(line);
            const qint64 shownEnd = end > start && line < lastLine && *at(end - 1) == '\r' ? end - 1 : end;
            m_escapes.forEachRun(line, start, end, [&](const Run& run) {
                const qint64 a = std::max(run.start, from);
                const qint64 b = std::min({ run.end, shownEnd, to });
                if (run.hidden && run.start < shownEnd && a < b) {
                    units += countBytes(cursor, std::max(cursor, a));
                    cursor = std::max(cursor, b);
                }
                return false;
            });
            return false;
        });
        return units + countBytes(cursor, to);
    };
    // Each block that starts by then gets its entry: its lines are there, their runs settled.
    for (qint64 next = m_utf16Starts.size() * kUtf16BlockLines; next <= lastLine && lineStart(next) <= settled;
         next += kUtf16BlockLines) {
        const qint64 start = lineStart(next);
        m_utf16Starts.push_back(m_utf16Starts.back() + m_utf16Partial + count(m_utf16CountedTo, start));
        m_utf16CountedTo = start;
        m_utf16Partial = 0;
    }
    if (settled > m_utf16CountedTo) {
        m_utf16Partial += count(m_utf16CountedTo, settled);
        m_utf16CountedTo = settled;
    }
}

qint64 OutputText::utf16Between(qint64 from, qint64 to) const
{
    qint64 count = 0;
    forEachShownStretch(from, to, false, [&](qint64 a, qint64 b) {
        count += utf16Count(data() + a, data() + b);
        return false;
    });
    return count;
}

qint64 OutputText::utf16Length() const
{
    return utf16FromOffset(size());
}

qint64 OutputText::utf16FromOffset(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, size());
    const qint64 block = lineOf(offset) / kUtf16BlockLines;
    extendUtf16Index(block);
    // At or past what is counted (the end, which a screen reader asks for at every frame), the
    // count so far and what is not counted yet.
    if (block == m_utf16Starts.size() - 1 && offset >= m_utf16CountedTo)
        return m_utf16Starts[block] + m_utf16Partial + utf16Between(m_utf16CountedTo, offset);
    return m_utf16Starts[block] + utf16Between(lineStart(block * kUtf16BlockLines), offset);
}

qint64 OutputText::offsetFromUtf16(qint64 utf16) const
{
    const qint64 lastLine = lineCount() - 1;
    extendUtf16Index(lastLine / kUtf16BlockLines);
    utf16 = std::max<qint64>(0, utf16);
    // The block, then the line in it, whose start is the last at or before the offset.
    qint64 line = (m_utf16Starts.upperBound(utf16) - 1) * kUtf16BlockLines;
    qint64 remaining = utf16 - m_utf16Starts[(line / kUtf16BlockLines)];
    while (line < lastLine) {
        const qint64 units = utf16Between(lineStart(line), lineStart(line + 1));
        if (units > remaining)
            break;
        remaining -= units;
        ++line;
    }
    qint64 p = lineStart(line);
    const auto walk = [&](qint64 end) {
        while (p < end && remaining > 0) {
            remaining -= static_cast<unsigned char>(data()[p]) >= 0xF0 ? 2 : 1;
            p = rawNext(p);
        }
    };
    if (m_escapes.isEscapeLine(line)) {
        for (const Run& run : lineRuns(line)) {
            if (remaining <= 0)
                return p;
            if (run.hidden)
                p = run.end;
            else
                walk(run.end);
        }
    }
    walk(size());
    return p;
}

QString OutputText::textBetween(qint64 startOffset, qint64 endOffset) const
{
    startOffset = std::clamp<qint64>(startOffset, 0, size());
    endOffset = std::clamp<qint64>(endOffset, startOffset, size());
    if (!m_escapes.hasEscapeLines())
        return QString::fromUtf8(data() + startOffset, endOffset - startOffset);
    QByteArray shown;
    forEachShownStretch(startOffset, endOffset, false, [&](qint64 a, qint64 b) {
        shown.append(data() + a, b - a);
        return false;
    });
    return QString::fromUtf8(shown);
}

// --- Find

bool OutputText::beginFind(QByteArrayView needle, bool backward, qint64 selectionStart, qint64 selectionEnd, bool matchCase)
{
    m_search.reset();
    if (needle.isEmpty() || needle.size() > size())
        return false;
    m_search.emplace(needle, backward, selectionStart, selectionEnd, size(), matchCase);
    return true;
}

OutputText::FindStep OutputText::findMore(qint64 budget)
{
    if (!m_search)
        return {};
    const FindStep step = m_search->more(*this, budget);
    if (step.outcome != FindOutcome::Searching)
        m_search.reset();
    return step;
}

} // namespace platform::qt
