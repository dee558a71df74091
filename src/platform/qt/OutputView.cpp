#include "platform/qt/OutputView.h"

#include "platform/qt/OutputViewAccessible.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace platform::qt {

namespace {

constexpr int kTabWidth = 8;
constexpr int kMargin = 4;
// Enough for a few chunks before the first reallocation.
constexpr qint64 kMinimumCapacity = 256 * 1024;

bool isContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

qint64 nextTab(qint64 column)
{
    return (column / kTabWidth + 1) * kTabWidth;
}

// Characters of UTF-8, eight bytes at a time: a text of hundreds of megabytes is counted
// once, when it is added.
qint64 characterCount(const char* begin, const char* end)
{
    constexpr std::uint64_t kTopBits = 0x8080808080808080;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    qint64 continuations = 0;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        // A continuation byte is 10xxxxxx: its top bit set, the one below it clear. One bit a
        // byte, summed into the top byte by a multiplication: no popcount instruction needed.
        const std::uint64_t marks = (word & ~(word << 1) & kTopBits) >> 7;
        continuations += static_cast<qint64>((marks * kOnes) >> 56);
    }
    for (; p < end; ++p)
        continuations += isContinuation(*p) ? 1 : 0;
    return (end - begin) - continuations;
}

// UTF-16 units of well-formed UTF-8: one per character, two for those beyond the BMP.
qint64 utf16Count(const char* begin, const char* end)
{
    qint64 count = 0;
    for (const char* p = begin; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if ((byte & 0xC0) != 0x80)
            count += byte >= 0xF0 ? 2 : 1;
    }
    return count;
}

constexpr unsigned char asciiLower(unsigned char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

constexpr std::array<unsigned char, 256> kFolded = [] {
    std::array<unsigned char, 256> table {};
    for (int byte = 0; byte < 256; ++byte)
        table[static_cast<std::size_t>(byte)] = asciiLower(static_cast<unsigned char>(byte));
    return table;
}();

// Looks at this many bytes at a time for either case of a letter: both memchr calls stay in
// the cache, and neither runs far past a match of the other.
constexpr qint64 kLetterWindow = 4096;

// What a line shows: tabs as blanks to the next stop, other control characters as their
// pictures and bidi controls as markers, so that each character takes one cell and nothing
// reorders what is shown.
QString shownText(const char* begin, const char* end, qint64 firstColumn)
{
    const QString decoded = QString::fromUtf8(begin, end - begin);
    QString shown;
    shown.reserve(decoded.size());
    qint64 column = firstColumn;
    for (const QChar c : decoded) {
        if (c == u'\t') {
            const qint64 stop = nextTab(column);
            shown.append(QString(static_cast<qsizetype>(stop - column), u' '));
            column = stop;
            continue;
        }
        if (c.unicode() < 0x20)
            shown.append(QChar(0x2400 + c.unicode()));
        else if (c.unicode() == 0x7F)
            shown.append(QChar(0x2421));
        else
            shown.append(OutputView::shownBidiControl(c));
        if (!c.isHighSurrogate())
            ++column;
    }
    return shown;
}

} // namespace

// --- FoldedMatcher

FoldedMatcher::FoldedMatcher(QByteArrayView needle, Direction direction)
    : m_direction(direction)
{
    m_needle.reserve(static_cast<std::size_t>(needle.size()));
    for (const char byte : needle)
        m_needle.push_back(kFolded[static_cast<unsigned char>(byte)]);
    if (direction == Direction::Backward)
        std::reverse(m_needle.begin(), m_needle.end());
    m_border.assign(m_needle.size(), 0);
    qsizetype border = 0;
    for (std::size_t i = 1; i < m_needle.size(); ++i) {
        while (border > 0 && m_needle[i] != m_needle[static_cast<std::size_t>(border)])
            border = m_border[static_cast<std::size_t>(border) - 1];
        if (m_needle[i] == m_needle[static_cast<std::size_t>(border)])
            ++border;
        m_border[i] = border;
    }
}

// Forward: the first offset of [from, to) whose byte folds to the needle's first, or to.
// Backward: the last offset of (to, from], or to. A search spends most of its time here, at
// memchr's speed, whenever the text is not one long near-match.
qint64 FoldedMatcher::skipToFirst(const unsigned char* text, qint64 from, qint64 to) const
{
    const unsigned char first = m_needle.front();
    const bool letter = first >= 'a' && first <= 'z';
    const unsigned char other = static_cast<unsigned char>(first - ('a' - 'A'));
    if (m_direction == Direction::Forward) {
        if (!letter) {
            const void* found = std::memchr(text + from, first, static_cast<std::size_t>(to - from));
            return found ? static_cast<const unsigned char*>(found) - text : to;
        }
        for (qint64 start = from; start < to; start += kLetterWindow) {
            const auto length = static_cast<std::size_t>(std::min(kLetterWindow, to - start));
            const auto* lower = static_cast<const unsigned char*>(std::memchr(text + start, first, length));
            const auto* upper = static_cast<const unsigned char*>(std::memchr(text + start, other, length));
            if (lower || upper)
                return (lower && upper ? std::min(lower, upper) : lower ? lower : upper) - text;
        }
        return to;
    }
    if (!letter) {
        const void* found = ::memrchr(text + to + 1, first, static_cast<std::size_t>(from - to));
        return found ? static_cast<const unsigned char*>(found) - text : to;
    }
    for (qint64 last = from; last > to; last -= kLetterWindow) {
        const qint64 length = std::min(kLetterWindow, last - to);
        const unsigned char* start = text + last - length + 1;
        const auto* lower = static_cast<const unsigned char*>(::memrchr(start, first, static_cast<std::size_t>(length)));
        const auto* upper = static_cast<const unsigned char*>(::memrchr(start, other, static_cast<std::size_t>(length)));
        if (lower || upper)
            return std::max(lower, upper) - text;
    }
    return to;
}

qint64 FoldedMatcher::find(const char* text, qint64 from, qint64 to)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const auto size = needleSize();
    if (size == 0)
        return -1;
    const bool forward = m_direction == Direction::Forward;
    // Forward reads from, from + 1, ... to - 1; backward from - 1, from - 2, ... to.
    const qint64 step = forward ? 1 : -1;
    qint64 at = forward ? from : from - 1;
    const qint64 end = forward ? to : to - 1;
    qsizetype matched = m_matched;
    while (at != end) {
        if (matched == 0) {
            const qint64 next = skipToFirst(bytes, at, end);
            m_steps += (next - at) * step;
            at = next;
            if (at == end)
                break;
            matched = 1;
        } else {
            const unsigned char byte = kFolded[bytes[at]];
            while (matched > 0 && byte != m_needle[static_cast<std::size_t>(matched)]) {
                matched = m_border[static_cast<std::size_t>(matched) - 1];
                ++m_steps;
            }
            if (byte == m_needle[static_cast<std::size_t>(matched)])
                ++matched;
        }
        ++m_steps;
        if (matched == size) {
            m_matched = 0;
            return forward ? at - size + 1 : at;
        }
        at += step;
    }
    m_matched = matched;
    return -1;
}

// --- OutputView

// A search under way: the part of the text it reads now, and the part it goes round to.
struct OutputView::Search {
    Search(QByteArrayView needle, bool towardsStart)
        : matcher(needle, towardsStart ? FoldedMatcher::Direction::Backward : FoldedMatcher::Direction::Forward)
        , backward(towardsStart)
    {
    }

    FoldedMatcher matcher;
    bool backward;
    // What is left to read of this part: forward [at, end), backward [end, at).
    qint64 at = 0;
    qint64 end = 0;
    // The part read once this one has no match; none once it is the part being read.
    bool wraps = true;
    qint64 wrapAt = 0;
    qint64 wrapEnd = 0;
};

QChar OutputView::shownBidiControl(QChar c)
{
    // One cell each, as every character: a marker for each direction, and one for the
    // controls that end an embedding or isolate or pick the direction from the text.
    switch (c.unicode()) {
    case 0x200E: // LEFT-TO-RIGHT MARK
    case 0x202A: // LEFT-TO-RIGHT EMBEDDING
    case 0x202D: // LEFT-TO-RIGHT OVERRIDE
    case 0x2066: // LEFT-TO-RIGHT ISOLATE
        return QChar(0x25B8);
    case 0x061C: // ARABIC LETTER MARK
    case 0x200F: // RIGHT-TO-LEFT MARK
    case 0x202B: // RIGHT-TO-LEFT EMBEDDING
    case 0x202E: // RIGHT-TO-LEFT OVERRIDE
    case 0x2067: // RIGHT-TO-LEFT ISOLATE
        return QChar(0x25C2);
    case 0x202C: // POP DIRECTIONAL FORMATTING
    case 0x2068: // FIRST STRONG ISOLATE
    case 0x2069: // POP DIRECTIONAL ISOLATE
        return QChar(0x25CA);
    default:
        return c;
    }
}

QString OutputView::withBidiControlsShown(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar shown = shownBidiControl(text.at(i));
        if (shown != text.at(i))
            text[i] = shown;
    }
    return text;
}

QString OutputView::shownLine(qint64 line) const
{
    line = std::clamp<qint64>(line, 0, lineCount() - 1);
    return shownText(m_data + lineStart(line), m_data + shownLineEnd(line), 0);
}

OutputView::OutputView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    installOutputViewAccessibility();
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    updateMetrics();
    // A zero timer: each slice waits for the events that came in during the one before.
    m_searchTimer = new QTimer(this);
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(0);
    connect(m_searchTimer, &QTimer::timeout, this, [this] {
        const FindOutcome outcome = searchSlice();
        if (outcome == FindOutcome::Searching)
            m_searchTimer->start();
        else
            emit findFinished(outcome == FindOutcome::Found);
    });
}

OutputView::~OutputView()
{
    if (!m_borrowed)
        std::free(m_data);
}

// --- Text

void OutputView::reserveFor(qint64 size)
{
    if (size <= m_capacity)
        return;
    const qint64 capacity = std::max({ size, m_capacity + m_capacity / 2, kMinimumCapacity });
    if (m_borrowed) {
        // Someone else's bytes are never written: they move into a buffer of the view's own.
        auto* own = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity)));
        if (!own)
            throw std::bad_alloc();
        if (m_size > 0)
            std::memcpy(own, m_data, static_cast<std::size_t>(m_size));
        m_data = own;
        m_capacity = capacity;
        m_borrowed = false;
        return;
    }
    // realloc: a large block moves by remapping its pages, so growth neither copies nor
    // holds two copies of the text at once.
    void* grown = std::realloc(m_data, static_cast<std::size_t>(capacity));
    if (!grown)
        throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
}

void OutputView::countCells(const char* begin, const char* end)
{
    for (const char* p = begin; p < end;) {
        const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = found ? found : end;
        if (!std::memchr(p, '\t', static_cast<std::size_t>(lineEnd - p))) {
            // Most lines hold no tab: their cells are their characters.
            m_lastLineCells += characterCount(p, lineEnd);
        } else {
            for (const char* q = p; q < lineEnd; ++q) {
                if (*q == '\t')
                    m_lastLineCells = nextTab(m_lastLineCells);
                else if (!isContinuation(*q))
                    ++m_lastLineCells;
            }
        }
        m_maxCells = std::max(m_maxCells, m_lastLineCells);
        if (!found)
            break;
        m_lastLineCells = 0;
        p = found + 1;
    }
}

void OutputView::appendUtf8(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const qint64 oldSize = m_size;
    const qint64 oldUtf16 = QAccessible::isActive() ? utf16Length() : 0;
    reserveFor(m_size + bytes.size());
    std::memcpy(m_data + m_size, bytes.data(), static_cast<std::size_t>(bytes.size()));
    m_size += bytes.size();
    indexAppended(oldSize);
    if (QAccessible::isActive()) {
        QAccessibleTextInsertEvent inserted(this, static_cast<int>(oldUtf16), QString::fromUtf8(bytes));
        QAccessible::updateAccessibility(&inserted);
    }
}

void OutputView::indexAppended(qint64 oldSize)
{
    const char* end = m_data + m_size;
    for (const char* p = m_data + oldSize; p < end;) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!found)
            break;
        p = static_cast<const char*>(found) + 1;
        m_lineStarts.push_back(p - m_data);
    }
    countCells(m_data + oldSize, end);

    updateScrollBars();
    if (m_follow)
        scrollToEnd();
    viewport()->update();
}

void OutputView::setUtf8(QByteArrayView bytes)
{
    clear();
    appendUtf8(bytes);
}

void OutputView::setUtf8Borrowed(QByteArrayView bytes)
{
    clear();
    if (bytes.isEmpty())
        return;
    // NB: only read while borrowed; reserveFor moves the bytes out before anything is added.
    m_data = const_cast<char*>(bytes.data());
    m_size = bytes.size();
    m_borrowed = true;
    indexAppended(0);
}

void OutputView::clear()
{
    cancelFind();
    if (!m_borrowed)
        std::free(m_data);
    m_borrowed = false;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_lineStarts.assign(1, 0);
    m_utf16Starts.assign(1, 0);
    m_lastLineCells = 0;
    m_maxCells = 0;
    m_desiredColumn = -1;
    const bool hadSelection = hasSelection() || m_position != 0;
    m_anchor = m_position = 0;
    updateScrollBars();
    viewport()->update();
    if (hadSelection)
        notifySelection();
}

QByteArrayView OutputView::utf8() const
{
    return QByteArrayView(m_data, m_size);
}

QByteArray OutputView::toUtf8() const
{
    return QByteArray(m_data, m_size);
}

QString OutputView::toPlainText() const
{
    return QString::fromUtf8(m_data, m_size);
}

// --- Lines and columns

qint64 OutputView::lineOf(qint64 offset) const
{
    const auto after = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), offset);
    return static_cast<qint64>(after - m_lineStarts.begin()) - 1;
}

qint64 OutputView::lineEnd(qint64 line) const
{
    return line + 1 < lineCount() ? lineStart(line + 1) - 1 : m_size;
}

qint64 OutputView::shownLineEnd(qint64 line) const
{
    const qint64 end = lineEnd(line);
    return end > lineStart(line) && line + 1 < lineCount() && m_data[end - 1] == '\r' ? end - 1 : end;
}

std::pair<qint64, qint64> OutputView::lineRangeAt(qint64 offset) const
{
    const qint64 line = lineOf(std::clamp<qint64>(offset, 0, m_size));
    return { lineStart(line), lineEnd(line) };
}

qint64 OutputView::columnOf(qint64 offset) const
{
    const qint64 line = lineOf(offset);
    qint64 column = 0;
    for (qint64 p = lineStart(line); p < offset; ++p) {
        if (m_data[p] == '\t')
            column = nextTab(column);
        else if (!isContinuation(m_data[p]))
            ++column;
    }
    return column;
}

qint64 OutputView::offsetAtColumn(qint64 line, qint64 column) const
{
    const qint64 end = shownLineEnd(line);
    qint64 p = lineStart(line);
    qint64 at = 0;
    while (p < end) {
        const qint64 next = m_data[p] == '\t' ? nextTab(at) : at + 1;
        // The nearer edge of the character wins.
        if (next > column) {
            if (column - at > next - column)
                p = nextCharacter(p);
            break;
        }
        at = next;
        p = nextCharacter(p);
    }
    return p;
}

qint64 OutputView::nextCharacter(qint64 offset) const
{
    if (offset >= m_size)
        return m_size;
    ++offset;
    while (offset < m_size && isContinuation(m_data[offset]))
        ++offset;
    return offset;
}

qint64 OutputView::previousCharacter(qint64 offset) const
{
    if (offset <= 0)
        return 0;
    --offset;
    while (offset > 0 && isContinuation(m_data[offset]))
        --offset;
    return offset;
}

bool OutputView::isWordByte(qint64 offset) const
{
    const auto byte = static_cast<unsigned char>(m_data[offset]);
    // Any non-ASCII character counts as a letter: cheap, and right for most scripts.
    return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || (asciiLower(byte) >= 'a' && asciiLower(byte) <= 'z');
}

qint64 OutputView::nextWordEnd(qint64 offset) const
{
    while (offset < m_size && !isWordByte(offset))
        offset = nextCharacter(offset);
    while (offset < m_size && isWordByte(offset))
        offset = nextCharacter(offset);
    return offset;
}

qint64 OutputView::previousWordStart(qint64 offset) const
{
    while (offset > 0 && !isWordByte(previousCharacter(offset)))
        offset = previousCharacter(offset);
    while (offset > 0 && isWordByte(previousCharacter(offset)))
        offset = previousCharacter(offset);
    return offset;
}

// --- Following and scrolling

void OutputView::setFollowOutput(bool follow)
{
    if (follow == m_follow)
        return;
    m_follow = follow;
    if (m_follow)
        scrollToEnd();
    emit followOutputChanged(m_follow);
}

void OutputView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(0);
}

void OutputView::scrollToOffset(qint64 offset)
{
    ensureVisible(std::clamp<qint64>(offset, 0, m_size));
}

int OutputView::visibleLines() const
{
    return std::max(1, viewport()->height() / m_lineHeight);
}

void OutputView::updateMetrics()
{
    const QFontMetrics metrics(font());
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_lineHeight = std::max(1, metrics.lineSpacing());
    m_ascent = metrics.ascent();
    updateScrollBars();
    viewport()->update();
}

void OutputView::updateScrollBars()
{
    // The vertical bar counts lines, so a text of any length fits its int range.
    const qint64 lines = lineCount();
    const int page = visibleLines();
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    verticalScrollBar()->setRange(0, static_cast<int>(std::clamp<qint64>(lines - page, 0, kIntMax)));
    verticalScrollBar()->setPageStep(page);
    verticalScrollBar()->setSingleStep(1);
    const qint64 width = m_maxCells * m_cellWidth + 2 * kMargin + m_cellWidth;
    horizontalScrollBar()->setRange(0, static_cast<int>(std::clamp<qint64>(width - viewport()->width(), 0, kIntMax)));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(m_cellWidth * 4);
}

void OutputView::ensureVisible(qint64 offset)
{
    const qint64 line = lineOf(offset);
    QScrollBar* vertical = verticalScrollBar();
    const int page = visibleLines();
    if (line < vertical->value())
        vertical->setValue(static_cast<int>(line));
    else if (line >= vertical->value() + page)
        vertical->setValue(static_cast<int>(line - page + 1));
    const qint64 x = columnOf(offset) * m_cellWidth + kMargin;
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    if (x < horizontal->value())
        horizontal->setValue(static_cast<int>(std::max<qint64>(0, x - width / 3)));
    else if (x + m_cellWidth > horizontal->value() + width)
        horizontal->setValue(static_cast<int>(std::min<qint64>(x - 2 * width / 3, std::numeric_limits<int>::max())));
}

void OutputView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    updateScrollBars();
    if (m_follow && atEnd)
        scrollToEnd();
}

void OutputView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void OutputView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateMetrics();
}

// --- Selection

void OutputView::setSelection(qint64 anchor, qint64 position)
{
    m_desiredColumn = -1;
    m_anchor = std::clamp<qint64>(anchor, 0, m_size);
    m_position = std::clamp<qint64>(position, 0, m_size);
    viewport()->update();
    notifySelection();
}

QString OutputView::selectedText() const
{
    return textBetween(std::min(m_anchor, m_position), std::max(m_anchor, m_position));
}

QString OutputView::textBetween(qint64 startOffset, qint64 endOffset) const
{
    startOffset = std::clamp<qint64>(startOffset, 0, m_size);
    endOffset = std::clamp<qint64>(endOffset, startOffset, m_size);
    return QString::fromUtf8(m_data + startOffset, endOffset - startOffset);
}

void OutputView::selectAll()
{
    setSelection(0, m_size);
    copyToSelectionClipboard();
}

void OutputView::copy()
{
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void OutputView::copyToSelectionClipboard()
{
    QClipboard* clipboard = QApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void OutputView::notifySelection()
{
    emit selectionChanged();
    if (QAccessible::isActive()) {
        const int start = static_cast<int>(utf16FromOffset(std::min(m_anchor, m_position)));
        const int end = static_cast<int>(utf16FromOffset(std::max(m_anchor, m_position)));
        QAccessibleTextSelectionEvent selection(this, start, end);
        selection.setCursorPosition(static_cast<int>(utf16FromOffset(m_position)));
        QAccessible::updateAccessibility(&selection);
    }
}

void OutputView::moveTo(qint64 offset, Extend extend, bool keepColumn)
{
    if (!keepColumn)
        m_desiredColumn = -1;
    m_position = std::clamp<qint64>(offset, 0, m_size);
    if (extend == Extend::No)
        m_anchor = m_position;
    ensureVisible(m_position);
    viewport()->update();
    notifySelection();
}

OutputView::FindOutcome OutputView::find(const QString& text, bool backward)
{
    cancelFind();
    const QByteArray needle = text.toUtf8();
    if (needle.isEmpty() || needle.size() > m_size)
        return FindOutcome::NotFound;
    auto search = std::make_unique<Search>(needle, backward);
    const qint64 length = needle.size();
    if (!backward) {
        // Then round once: a match may start before the old start and run across it.
        const qint64 from = std::max(m_anchor, m_position);
        search->at = from;
        search->end = m_size;
        search->wrapAt = 0;
        search->wrapEnd = std::min(m_size, from + length - 1);
    } else {
        // A wrapped search that finds only the current selection again still finds it.
        const qint64 before = std::min(m_anchor, m_position);
        search->at = before;
        search->end = 0;
        search->wrapAt = m_size;
        search->wrapEnd = std::max<qint64>(0, before - length + 1);
    }
    m_search = std::move(search);
    const FindOutcome outcome = searchSlice();
    if (outcome == FindOutcome::Searching)
        m_searchTimer->start();
    return outcome;
}

void OutputView::cancelFind()
{
    if (!m_search)
        return;
    m_search.reset();
    m_searchTimer->stop();
    emit findAbandoned();
}

OutputView::FindOutcome OutputView::searchSlice()
{
    Search& search = *m_search;
    qint64 budget = kFindSliceBytes;
    for (;;) {
        const qint64 left = search.backward ? search.at - search.end : search.end - search.at;
        const qint64 take = std::min(left, budget);
        const qint64 stop = search.backward ? search.at - take : search.at + take;
        const qint64 start = search.matcher.find(m_data, search.at, stop);
        if (start >= 0) {
            const qint64 length = search.matcher.needleSize();
            m_search.reset();
            selectMatch(start, length);
            return FindOutcome::Found;
        }
        search.at = stop;
        budget -= take;
        if (search.at == search.end) {
            if (!search.wraps) {
                m_search.reset();
                return FindOutcome::NotFound;
            }
            search.wraps = false;
            search.at = search.wrapAt;
            search.end = search.wrapEnd;
            search.matcher.reset();
            continue;
        }
        if (budget == 0)
            return FindOutcome::Searching;
    }
}

void OutputView::selectMatch(qint64 start, qint64 length)
{
    m_desiredColumn = -1;
    m_anchor = start;
    m_position = start + length;
    ensureVisible(m_position);
    ensureVisible(start);
    viewport()->update();
    notifySelection();
}

// --- Geometry

qint64 OutputView::offsetAt(QPoint point) const
{
    const qint64 line = std::clamp<qint64>(verticalScrollBar()->value() + std::max(0, point.y()) / m_lineHeight, 0, lineCount() - 1);
    if (point.y() < 0 && verticalScrollBar()->value() > 0)
        return offsetAtColumn(std::max<qint64>(0, line - 1), 0);
    const qint64 x = static_cast<qint64>(point.x()) + horizontalScrollBar()->value() - kMargin;
    // The nearest boundary between two cells.
    const qint64 column = std::max<qint64>(0, (x + m_cellWidth / 2) / m_cellWidth);
    return offsetAtColumn(line, column);
}

QRect OutputView::cellRect(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, m_size);
    const qint64 line = lineOf(offset);
    const qint64 x = columnOf(offset) * m_cellWidth + kMargin - horizontalScrollBar()->value();
    const qint64 y = (line - verticalScrollBar()->value()) * m_lineHeight;
    constexpr qint64 kLimit = std::numeric_limits<int>::max() / 2;
    return QRect(static_cast<int>(std::clamp(x, -kLimit, kLimit)), static_cast<int>(std::clamp(y, -kLimit, kLimit)), m_cellWidth, m_lineHeight);
}

// --- UTF-16 offsets

void OutputView::extendUtf16Index(qint64 line) const
{
    while (static_cast<qint64>(m_utf16Starts.size()) <= line) {
        const qint64 known = static_cast<qint64>(m_utf16Starts.size()) - 1;
        m_utf16Starts.push_back(m_utf16Starts.back() + utf16Count(m_data + lineStart(known), m_data + lineStart(known + 1)));
    }
}

qint64 OutputView::utf16Length() const
{
    const qint64 last = lineCount() - 1;
    extendUtf16Index(last);
    return m_utf16Starts[static_cast<std::size_t>(last)] + utf16Count(m_data + lineStart(last), m_data + m_size);
}

qint64 OutputView::utf16FromOffset(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, m_size);
    const qint64 line = lineOf(offset);
    extendUtf16Index(line);
    return m_utf16Starts[static_cast<std::size_t>(line)] + utf16Count(m_data + lineStart(line), m_data + offset);
}

qint64 OutputView::offsetFromUtf16(qint64 utf16) const
{
    extendUtf16Index(lineCount() - 1);
    utf16 = std::max<qint64>(0, utf16);
    const auto after = std::upper_bound(m_utf16Starts.begin(), m_utf16Starts.end(), utf16);
    const qint64 line = static_cast<qint64>(after - m_utf16Starts.begin()) - 1;
    qint64 remaining = utf16 - m_utf16Starts[static_cast<std::size_t>(line)];
    qint64 p = lineStart(line);
    while (p < m_size && remaining > 0) {
        remaining -= static_cast<unsigned char>(m_data[p]) >= 0xF0 ? 2 : 1;
        p = nextCharacter(p);
    }
    return p;
}

// --- Painting

void OutputView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const QPalette& colours = palette();
    painter.setFont(font());
    const int left = horizontalScrollBar()->value();
    const int width = viewport()->width();
    const qint64 firstColumn = std::max(0, left - kMargin) / m_cellWidth;
    const qint64 columns = width / m_cellWidth + 2;
    const qint64 top = verticalScrollBar()->value();
    const qint64 last = std::min(lineCount() - 1, top + visibleLines());
    const qint64 selectionStart = std::min(m_anchor, m_position);
    const qint64 selectionEnd = std::max(m_anchor, m_position);
    const QColor text = colours.color(QPalette::Text);
    const QColor highlight = colours.color(QPalette::Highlight);
    const QColor highlightedText = colours.color(QPalette::HighlightedText);

    for (qint64 line = top; line <= last; ++line) {
        const int y = static_cast<int>(line - top) * m_lineHeight;
        const qint64 start = lineStart(line);
        const qint64 end = shownLineEnd(line);
        // Only the part of the line in view: a line of megabytes costs a scan, not a layout.
        qint64 p = start;
        qint64 column = 0;
        while (p < end) {
            const qint64 next = m_data[p] == '\t' ? nextTab(column) : column + 1;
            if (next > firstColumn)
                break;
            column = next;
            p = nextCharacter(p);
        }
        const qint64 shownStart = p;
        const qint64 shownStartColumn = column;
        while (p < end && column < firstColumn + columns) {
            column = m_data[p] == '\t' ? nextTab(column) : column + 1;
            p = nextCharacter(p);
        }
        const qint64 shownEnd = p;
        const int x = static_cast<int>(shownStartColumn * m_cellWidth + kMargin - left);
        const QString shown = shownText(m_data + shownStart, m_data + shownEnd, shownStartColumn);

        const qint64 lineBreakEnd = line + 1 < lineCount() ? lineStart(line + 1) : m_size;
        const bool selected = selectionStart < lineBreakEnd && selectionEnd > start && selectionStart != selectionEnd;
        if (selected) {
            const qint64 from = std::max(selectionStart, start);
            const qint64 to = std::min(selectionEnd, end);
            const qint64 fromX = columnOf(from) * m_cellWidth + kMargin - left;
            qint64 toX = (to > from ? columnOf(to) * m_cellWidth : fromX - kMargin + left) + kMargin - left;
            // A selected line break shows as one more cell.
            if (selectionEnd > end && line + 1 < lineCount())
                toX += m_cellWidth;
            if (toX > fromX) {
                const QRect band(static_cast<int>(std::max<qint64>(fromX, -1)), y, static_cast<int>(std::min<qint64>(toX, width + 1) - std::max<qint64>(fromX, -1)), m_lineHeight);
                painter.fillRect(band, highlight);
                painter.setPen(text);
                painter.drawText(x, y + m_ascent, shown);
                painter.save();
                painter.setClipRect(band);
                painter.setPen(highlightedText);
                painter.drawText(x, y + m_ascent, shown);
                painter.restore();
                continue;
            }
        }
        painter.setPen(text);
        painter.drawText(x, y + m_ascent, shown);
    }

    if (hasFocus()) {
        const QRect caret = cellRect(m_position);
        painter.fillRect(QRect(caret.left(), caret.top(), 1, m_lineHeight), text);
    }
}

// --- Keyboard

void OutputView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        int kind;
    };
    enum { NextChar, PreviousChar, NextLine, PreviousLine, NextPage, PreviousPage, LineStart, LineEnd, DocStart, DocEnd, NextWord, PreviousWord };
    static const Move moves[] = {
        { QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, NextChar },
        { QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, PreviousChar },
        { QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, NextLine },
        { QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, PreviousLine },
        { QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, NextPage },
        { QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, PreviousPage },
        { QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, LineStart },
        { QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, LineEnd },
        { QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, DocStart },
        { QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, DocEnd },
        { QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, NextWord },
        { QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, PreviousWord },
    };
    for (const Move& move : moves) {
        const bool plain = event->matches(move.move);
        const bool select = !plain && event->matches(move.select);
        if (!plain && !select)
            continue;
        const Extend extend = select ? Extend::Yes : Extend::No;
        const qint64 line = lineOf(m_position);
        const auto verticalMove = [&](qint64 lines) {
            if (m_desiredColumn < 0)
                m_desiredColumn = columnOf(m_position);
            const qint64 target = std::clamp<qint64>(line + lines, 0, lineCount() - 1);
            if (target == line && lines != 0)
                return lines > 0 ? (line == lineCount() - 1 ? m_size : m_position) : (line == 0 ? 0 : m_position);
            return offsetAtColumn(target, m_desiredColumn);
        };
        switch (move.kind) {
        case NextChar:
            // Without shift, an arrow first collapses a selection to its side.
            moveTo(plain && hasSelection() ? std::max(m_anchor, m_position) : nextCharacter(m_position), extend);
            break;
        case PreviousChar:
            moveTo(plain && hasSelection() ? std::min(m_anchor, m_position) : previousCharacter(m_position), extend);
            break;
        case NextLine:
            moveTo(verticalMove(1), extend, true);
            break;
        case PreviousLine:
            moveTo(verticalMove(-1), extend, true);
            break;
        case NextPage:
            verticalScrollBar()->setValue(verticalScrollBar()->value() + visibleLines());
            moveTo(verticalMove(visibleLines()), extend, true);
            break;
        case PreviousPage:
            verticalScrollBar()->setValue(verticalScrollBar()->value() - visibleLines());
            moveTo(verticalMove(-visibleLines()), extend, true);
            break;
        case LineStart:
            moveTo(lineStart(line), extend);
            break;
        case LineEnd:
            moveTo(shownLineEnd(line), extend);
            break;
        case DocStart:
            moveTo(0, extend);
            break;
        case DocEnd:
            moveTo(m_size, extend);
            break;
        case NextWord:
            moveTo(nextWordEnd(m_position), extend);
            break;
        case PreviousWord:
            moveTo(previousWordStart(m_position), extend);
            break;
        default:
            break;
        }
        if (select)
            copyToSelectionClipboard();
        event->accept();
        return;
    }
    // Read-only: typing changes nothing, and shortcuts of the window still reach it.
    event->ignore();
}

// --- Mouse

void OutputView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qint64 offset = offsetAt(event->position().toPoint());
    m_selecting = true;
    moveTo(offset, event->modifiers() & Qt::ShiftModifier ? Extend::Yes : Extend::No);
}

void OutputView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    moveTo(offsetAt(event->position().toPoint()), Extend::Yes);
}

void OutputView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_selecting) {
        m_selecting = false;
        copyToSelectionClipboard();
    }
}

void OutputView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const qint64 offset = offsetAt(event->position().toPoint());
    qint64 start = offset;
    qint64 end = offset;
    if (offset < m_size && isWordByte(offset)) {
        end = nextWordEnd(offset);
        start = offset > 0 && isWordByte(previousCharacter(offset)) ? previousWordStart(offset) : offset;
    } else if (offset > 0 && isWordByte(previousCharacter(offset))) {
        start = previousWordStart(offset);
    } else if (offset < m_size) {
        end = nextCharacter(offset);
    }
    m_desiredColumn = -1;
    m_anchor = start;
    m_position = end;
    viewport()->update();
    notifySelection();
    copyToSelectionClipboard();
}

QMenu* OutputView::createStandardContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    QAction* copyAction = menu->addAction(tr("&Copy"), this, &OutputView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    copyAction->setObjectName(QStringLiteral("outputCopyAction"));
    menu->addSeparator();
    QAction* all = menu->addAction(tr("Select All"), this, &OutputView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(m_size > 0);
    all->setObjectName(QStringLiteral("outputSelectAllAction"));
    return menu;
}

void OutputView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void OutputView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void OutputView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

bool OutputView::event(QEvent* event)
{
    // Copy and Select All belong to the view while it has the focus, even when a window
    // action has the same keys.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

} // namespace platform::qt
