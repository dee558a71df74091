/*
 * Holds a growing UTF-8 text as one run of bytes and answers questions about it by byte offset:
 * lines, columns, colours, words, UTF-16 positions and matches. An append puts its bytes at the
 * end, in a heap buffer or, past a size threshold, in a file-backed store, and then indexes just
 * those bytes. The index keeps line starts, the widest line, which lines hold escape sequences,
 * and the parser's state where it changes between lines. Readers scan a marked line again from its
 * recorded state and take other lines as shown byte for byte. Find works in slices: beginFind()
 * sets up a search and findMore() is called until it stops answering Searching.
 */
#include "platform/qt/OutputText.h"

#include "platform/qt/OutputFileStore.h"
#include "platform/qt/OutputStoreFile.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::qt {

namespace {

// Enough for a few chunks before the first reallocation.
constexpr qint64 kMinimumCapacity = 256 * 1024;

// The mask keeps the top two bits, which are 10 in a continuation byte: 0xA9 gives 0x80 and
// counts, while the lead byte 0xC3 gives 0xC0 and does not.
bool isContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The stop strictly after the column, so a tab takes at least one cell even when it stands on a
// stop. Were the width 8, column 3 would go to 8 and column 8 to 16.
qint64 nextTab(qint64 column)
{
    return (column / OutputText::kTabWidth + 1) * OutputText::kTabWidth;
}

// How many bytes of [begin, end) are marked, eight at a time: `marks` gives a word's marked
// bytes as their top bits, `marked` one byte's answer. One bit a byte, summed into the top byte
// by a multiplication: no popcount instruction needed.
template <typename WordMarks, typename ByteMarked>
qint64 countMarked(const char* begin, const char* end, WordMarks marks, ByteMarked marked)
{
    // After the shift by 7 each marked byte holds a single 1. Multiplying by kOnes adds all eight
    // bytes into the top one, and the shift by 56 leaves that sum; it is at most 8, so no byte
    // carries into the next.
    constexpr std::uint64_t kTopBits = 0x8080808080808080;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    qint64 count = 0;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word = 0;
        // A copy rather than a cast, because p need not be aligned for a word. The order of the
        // bytes within the word does not matter to a count.
        std::memcpy(&word, p, sizeof word);
        count += static_cast<qint64>((((marks(word) & kTopBits) >> 7) * kOnes) >> 56);
    }
    // The last bytes, at most seven, do not fill a word and are asked one by one; both tests must
    // therefore mark the same bytes.
    for (; p < end; ++p)
        count += marked(static_cast<unsigned char>(*p)) ? 1 : 0;
    return count;
}

// Characters of UTF-8: a text of hundreds of megabytes is counted once, when it is added.
qint64 characterCount(const char* begin, const char* end)
{
    // A continuation byte is 10xxxxxx: its top bit set, the one below it clear (shifted left,
    // a byte's lower bits land in its own top bit; what crosses from the byte below lands
    // under it, which the mask drops).
    const qint64 continuations = countMarked(
        begin, end, [](std::uint64_t word) { return word & ~(word << 1); }, [](unsigned char byte) { return (byte & 0xC0) == 0x80; });
    // Each character has exactly one byte that is not a continuation. The two bytes C3 A9 hold one
    // continuation, so they count as one character.
    return (end - begin) - continuations;
}

// UTF-16 units of well-formed UTF-8: one per character, two for those beyond the BMP, whose
// first byte is 11110xxx. Assistive technologies ask for the offset of every frame's new text.
qint64 utf16Count(const char* begin, const char* end)
{
    // Shifts by one, two and three bring a byte's next three bits up to its top bit, so the mark
    // stays only where all four upper bits are set, which is what the test against 0xF0 asks of a
    // single byte.
    const qint64 fourByteLeads = countMarked(
        begin, end, [](std::uint64_t word) { return word & (word << 1) & (word << 2) & (word << 3); }, [](unsigned char byte) { return byte >= 0xF0; });
    // A character of four bytes has three continuations, so it counts once as a character and once
    // more for its lead: two units, a surrogate pair.
    return characterCount(begin, end) + fourByteLeads;
}

// Folds A to Z and leaves every other byte alone, those of multi-byte characters included. Find is
// therefore blind to case for ASCII letters only.
constexpr unsigned char asciiLower(unsigned char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// Built at compile time, so that the matcher folds a byte with one lookup and no branch.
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

// The only introducer the parser knows; a stretch of text without this byte needs no scan as long
// as no sequence is open before it.
constexpr char kEscape = '\x1B';

bool cancelsSequence(unsigned char byte)
{
    // CAN and SUB end a sequence under way without it taking effect.
    return byte == 0x18 || byte == 0x1A;
}

// An index out of range, and the -1 of an empty field, gives the default colour. applySgr() takes
// that answer for "no colour given" and leaves the style as it was.
quint32 indexedColour(int index)
{
    return index >= 0 && index <= 255 ? TextStyle::kIndexed | static_cast<quint32>(index) : TextStyle::kDefaultColour;
}

// Packs red into bits 16 to 23, green into 8 to 15 and blue into 0 to 7, beside the kRgb mark.
// Parts are clamped first, as a 300 would otherwise spill into its neighbour: it becomes 255.
quint32 rgbColour(int red, int green, int blue)
{
    const auto part = [](int value) { return static_cast<quint32>(std::clamp(value, 0, 255)); };
    return TextStyle::kRgb | part(red) << 16 | part(green) << 8 | part(blue);
}

} // namespace

// --- FoldedMatcher

FoldedMatcher::FoldedMatcher(QByteArrayView needle, Direction direction)
    : m_direction(direction)
{
    // The needle is folded once here, so a search folds only the text's side of each comparison.
    m_needle.reserve(static_cast<std::size_t>(needle.size()));
    for (const char byte : needle)
        m_needle.push_back(kFolded[static_cast<unsigned char>(byte)]);
    // With the needle turned round, one and the same matching loop serves both directions:
    // backward it reads the text from its end and meets the needle's last byte first.
    if (direction == Direction::Backward)
        std::reverse(m_needle.begin(), m_needle.end());
    // m_border[i] is the length of the longest proper prefix of the needle that also ends at byte
    // i. For "abab" the values are 0, 0, 1, 2. After a mismatch find() goes on from there instead
    // of reading text again.
    m_border.assign(m_needle.size(), 0);
    qsizetype border = 0;
    for (std::size_t i = 1; i < m_needle.size(); ++i) {
        // The longest border cannot be extended by this byte, so the next shorter one is tried,
        // which is the border of that border.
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
    // Needs a needle that is not empty; find() returns before it gets here with an empty one.
    const unsigned char first = m_needle.front();
    const bool letter = first >= 'a' && first <= 'z';
    // The capital of a lower-case letter. For any other first byte the value means nothing, and
    // the branches for non-letters do not use it.
    const unsigned char other = static_cast<unsigned char>(first - ('a' - 'A'));
    if (m_direction == Direction::Forward) {
        // A byte that is no letter has one form only, so a single memchr over the whole range is
        // enough.
        if (!letter) {
            const void* found = std::memchr(text + from, first, static_cast<std::size_t>(to - from));
            return found ? static_cast<const unsigned char*>(found) - text : to;
        }
        // Window by window, both cases are looked for and the nearer hit wins. Without windows, a
        // text with many "e" and no "E" would be read to its end for the missing capital at every
        // hit.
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
        // The range is open at to and closed at from, so it starts one byte after to. With from 9
        // and to 4 it covers the five bytes 5 to 9.
        const void* found = ::memrchr(text + to + 1, first, static_cast<std::size_t>(from - to));
        return found ? static_cast<const unsigned char*>(found) - text : to;
    }
    // The windows go down from the end: each covers the length bytes that finish at last, and the
    // hit with the higher offset is the one the search meets first.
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

// Knuth-Morris-Pratt search that never steps back in the text. A match begun at the end of one
// call is carried in m_matched into the next, so the pieces handed in may be stretches with hidden
// bytes between them. Forward, the result is the match's last byte less the needle's length plus
// one, which is its true start only when no gap lies within it; backward, the result is the true
// start.
qint64 FoldedMatcher::find(const char* text, qint64 from, qint64 to)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const auto size = needleSize();
    // An empty needle matches nothing, and the lookups below rely on a first byte being there.
    if (size == 0)
        return -1;
    const bool forward = m_direction == Direction::Forward;
    // Forward reads from, from + 1, ... to - 1; backward from - 1, from - 2, ... to.
    const qint64 step = forward ? 1 : -1;
    // Backward, from is exclusive and to inclusive: with from 10 and to 4 the bytes 9 down to 4
    // are read, and end is 3, one past the last in the direction of travel.
    qint64 at = forward ? from : from - 1;
    const qint64 end = forward ? to : to - 1;
    qsizetype matched = m_matched;
    while (at != end) {
        if (matched == 0) {
            // With nothing matched yet, the only byte of interest is the needle's first, so
            // everything before it is jumped over.
            const qint64 next = skipToFirst(bytes, at, end);
            // Multiplied by the direction, the distance skipped counts as positive both ways.
            m_steps += (next - at) * step;
            at = next;
            if (at == end)
                break;
            // The skip has just found the needle's first byte in either case, so it is not
            // compared again.
            matched = 1;
        } else {
            const unsigned char byte = kFolded[bytes[at]];
            // Falls back through the borders until one can be extended by this byte. For "aab" in
            // "aaab", the third "a" fails against "b", the match drops from 2 to 1, grows to 2
            // again, and the "b" completes it.
            while (matched > 0 && byte != m_needle[static_cast<std::size_t>(matched)]) {
                matched = m_border[static_cast<std::size_t>(matched) - 1];
                ++m_steps;
            }
            // Needed after the loop too: when the match has fallen to nothing, this byte may still
            // be the needle's first.
            if (byte == m_needle[static_cast<std::size_t>(matched)])
                ++matched;
        }
        ++m_steps;
        // Returning at the full length also keeps matched below the needle's size, so the lookups
        // above stay inside it. The next call starts afresh.
        if (matched == size) {
            m_matched = 0;
            return forward ? at - size + 1 : at;
        }
        at += step;
    }
    // The range ended in the middle of a possible match; what has matched so far waits for the
    // next piece.
    m_matched = matched;
    return -1;
}

// --- OffsetIndex

void OffsetIndex::clear()
{
    // An empty index still holds one offset, 0: a text without bytes has one line, and lookups of
    // offsets from 0 up find an entry.
    m_pages.clear();
    m_wide.clear();
    m_size = 0;
    push_back(0);
}

// Offsets must come in ascending order, equal ones allowed. A block keeps its first offset in full
// and the others as 16-bit distances from it, which is what makes an entry small. Where lines are
// so long that a distance does not fit, the block's offsets go to the side table m_wide in full.
void OffsetIndex::push_back(qint64 value)
{
    const qint64 b = m_size >> kBlockShift;
    const auto j = static_cast<std::size_t>(m_size & (kBlockSize - 1));
    if (j == 0) {
        // A page is allocated for each run of kPageBlocks blocks. Blocks already filled stay where
        // they are as the index grows, so no large array is ever copied.
        if ((b & (kPageBlocks - 1)) == 0)
            m_pages.push_back(std::make_unique<Block[]>(static_cast<std::size_t>(kPageBlocks)));
        Block& block = blockAt(b);
        // A negative wide says that the block still uses its 16-bit distances; otherwise it is the
        // place of the block's first offset in m_wide.
        block.base = value;
        block.wide = -1;
        block.near[0] = 0;
    } else {
        Block& block = blockAt(b);
        if (block.wide >= 0) {
            // Once a block is wide, its later offsets follow in the side table without a gap, so
            // entry j stands at block.wide + j.
            m_wide.push_back(value);
        } else if (value - block.base <= 0xFFFF) {
            // 65535 is the largest distance that fits. With a base of 1000, offset 66535 is still
            // stored here and 66536 widens the block.
            block.near[j] = static_cast<quint16>(value - block.base);
        } else {
            // Only the last block ever widens, so its offsets end the side table.
            block.wide = static_cast<qint64>(m_wide.size());
            // The offsets stored so far are copied in full and in order, which puts the new one at
            // index j like the rest.
            for (std::size_t k = 0; k < j; ++k)
                m_wide.push_back(block.base + block.near[k]);
            m_wide.push_back(value);
        }
    }
    ++m_size;
    m_last = value;
}

// Gives the index of the first offset above the value, or the size if there is none. For line
// starts 0, 10 and 20, the value 10 gives 2, and one less is the line that holds it. The first
// search reads only block bases; the second stays in one block.
qint64 OffsetIndex::upperBound(qint64 value) const
{
    // The first block whose first offset is above the value; the answer is in the one before.
    qint64 low = 0;
    // Rounded up, so that a last block only partly filled is searched as well.
    qint64 high = (m_size + kBlockSize - 1) >> kBlockShift;
    while (low < high) {
        const qint64 mid = low + (high - low) / 2;
        if (blockAt(mid).base > value)
            high = mid;
        else
            low = mid + 1;
    }
    // Even the first offset is above the value. The step back below would otherwise name a block
    // before the first.
    if (low == 0)
        return 0;
    qint64 first = (low - 1) << kBlockShift;
    // The last block ends where the entries do; the slots after them hold nothing of use.
    qint64 last = std::min(low << kBlockShift, m_size);
    while (first < last) {
        const qint64 mid = first + (last - first) / 2;
        if ((*this)[mid] > value)
            last = mid;
        else
            first = mid + 1;
    }
    return first;
}

// --- OutputText: bytes

namespace {

// The bytes written before the first failure, errno set then.
qint64 writeAll(int fd, const char* data, qint64 size)
{
    // One write() may take only part of the bytes, so the loop goes on from where it stopped. The
    // caller tells a failure by a result smaller than size.
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        // A signal that arrived before any byte was written is no failure: the same bytes are
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no error, so one is put in place: the caller reports errno
            // and would otherwise show a stale one.
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

} // namespace

// The order matters: with a store open, m_data points into its mapping, and closeFile() sets it to
// null, so the free() after it gets either the text's own buffer or null.
OutputText::~OutputText()
{
    closeFile();
    if (!m_borrowed)
        std::free(m_data);
}

QString OutputText::defaultStoreFolder()
{
    // Without a cache location the result is empty rather than a path at the root, and
    // moveIntoFile() then leaves the text in memory.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/pimlo-launcher");
}

// A new folder deserves a new try, so an earlier refusal is forgotten. A store already open stays
// where it is, and a text whose file has failed does not try again.
void OutputText::setStoreFolder(const QString& folder)
{
    m_storeFolder = folder;
    m_fileRefused = false;
}

// Destroying the store unmaps the bytes that m_data points to. m_size is left as it is, so a
// caller who still needs the text must have copied it before, as backToMemory() does.
void OutputText::closeFile()
{
    if (!m_store)
        return;
    m_store.reset();
    m_data = nullptr;
}

void OutputText::giveUpFile(const char* what, int error)
{
    // Once: after this the text stays in memory.
    qWarning("The output could not be %s its file in the cache folder (%s): it is kept in memory from now on, all of it",
        what, std::strerror(error));
    // Unlike m_fileRefused, this flag is left set by clear() and setStoreFolder(), so append()
    // does not try a file again.
    m_fileFailed = true;
}

// Takes the text out of a store that has failed, whose bytes are still readable. To be called
// right after the failure, while errno still tells what went wrong.
void OutputText::backToMemory(qint64 extra)
{
    // Kept before anything else runs, as the log call and the allocation may change errno.
    const int error = errno;
    giveUpFile(m_store->mappingFailed() ? "mapped from" : "written to", error);
    // Counts the bytes that are about to be added, so that the append in progress finds room and
    // does not reallocate at once.
    const qint64 capacity = std::max(m_size + extra, kMinimumCapacity);
    auto* own = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (!own)
        throw std::bad_alloc();
    if (m_size > 0)
        std::memcpy(own, m_data, static_cast<std::size_t>(m_size));
    // Only now, with the copy made: closing takes the old bytes away.
    closeFile();
    m_data = own;
    m_capacity = capacity;
}

void OutputText::moveIntoFile()
{
    // Set before the first check, so that each early return below leaves it set and append() does
    // not repeat the attempt for every chunk. It is taken back at the end, when the store stands.
    m_fileRefused = true;
    const QString folder = m_storeFolder ? *m_storeFolder : defaultStoreFolder();
    // Three reasons to stay in memory without a warning: no folder, a folder that cannot be made,
    // and one that is itself held in memory, where a file would save nothing.
    if (folder.isEmpty() || !QDir().mkpath(folder) || !storefile::isOnDisk(QFile::encodeName(folder)))
        return;
    const int fd = storefile::openUnnamedFile(QFile::encodeName(folder));
    if (fd < 0)
        return;
    // The text so far is written at once, so that a file that takes nothing is told now; from
    // here on the store writes behind the appends.
    if (writeAll(fd, m_data, m_size) < m_size) {
        // close() may set errno itself, so the cause is kept first.
        const int error = errno;
        ::close(fd);
        giveUpFile("written to", error);
        return;
    }
    // All of m_size is named as written already, so the store's writer starts behind the present
    // text and does not write it a second time.
    std::unique_ptr<OutputFileStore> store = OutputFileStore::create(fd, m_data, m_size, m_size);
    // No close here: create() has taken the descriptor over and closes it on failure as well.
    // m_data has not been touched, so the text goes on in memory as before.
    if (!store) {
        giveUpFile("mapped from", errno);
        return;
    }
    // The store has its own copy by now. Borrowed bytes belong to someone else and are only let
    // go.
    if (!m_borrowed)
        std::free(m_data);
    m_borrowed = false;
    m_capacity = 0;
    m_store = std::move(store);
    m_data = m_store->data();
    m_fileRefused = false;
}

// True when the store took the bytes. False means that the text is back in memory and the bytes
// are not in it yet; append() then adds them the ordinary way.
bool OutputText::appendToFile(QByteArrayView bytes)
{
    if (!m_store->append(bytes.data(), bytes.size())) {
        // The text so far comes back from the store, the new bytes from the caller.
        backToMemory(bytes.size());
        return false;
    }
    // Fetched after each append, because a store that outgrows its reservation moves to another
    // address.
    m_data = m_store->data();
    return true;
}

// If the last bytes cannot be written, the text returns to memory and stays complete, only no
// longer backed by the file.
void OutputText::flushStore()
{
    if (m_store && !m_store->flush())
        backToMemory(0);
}

// Makes m_data the text's own and large enough for size bytes; nothing may be written to it
// before. A borrowed text has a capacity of 0, so this call does not return early for it.
void OutputText::reserveFor(qint64 size)
{
    if (size <= m_capacity)
        return;
    // Growing by at least half keeps the number of reallocations small over many appends. With 256
    // KiB in use and 300 KiB needed, the new capacity is 384 KiB.
    const qint64 capacity = std::max({ size, m_capacity + m_capacity / 2, kMinimumCapacity });
    if (m_borrowed) {
        // Someone else's bytes are never written: they move into a buffer of the text's own.
        auto* own = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity)));
        if (!own)
            throw std::bad_alloc();
        // The check spares memcpy a null source when there is no text yet.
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
    // A failed realloc leaves the old block alone, and m_data still points to it when the
    // exception leaves.
    if (!grown)
        throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
}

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

// Three steps in a fixed order: the bytes are put in place, m_size takes them in, and the index is
// extended from the old size. Until the last step is done, line starts and parse state lag behind
// the text.
void OutputText::append(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const qint64 oldSize = m_size;
    // Judged by the size the text will have, so that the chunk which crosses the threshold goes to
    // the file already.
    if (!m_store && !m_fileFailed && !m_fileRefused && m_size + bytes.size() >= kFileThreshold)
        moveIntoFile();
    // appendToFile() is called only with a store open. When it fails, the store is gone and m_data
    // is a heap buffer again, so the same bytes are then copied in here.
    if (!m_store || !appendToFile(bytes)) {
        reserveFor(m_size + bytes.size());
        std::memcpy(m_data + m_size, bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    m_size += bytes.size();
    indexAppended(oldSize);
}

// Reads only the new bytes, from oldSize on, and picks up where the last call stopped: m_parse may
// be in the middle of a sequence and m_lastLineCells in the middle of a line.
void OutputText::indexAppended(qint64 oldSize)
{
    const char* end = m_data + m_size;
    // Stands in for the state before the first recorded entry: no sequence open and the default
    // style.
    const ParseState plain;
    const ParseState& recorded = m_lineStates.empty() ? plain : m_lineStates.back().state;
    if (m_parse.mode == Mode::Ground && !std::memchr(m_data + oldSize, kEscape, static_cast<std::size_t>(m_size - oldSize))) {
        // No escape sequence: every byte shows, and each new line starts as the last one ends.
        // Without a tab a line has no more cells than bytes, so a finished line no longer than
        // the widest is not counted: only the last line's cells are kept.
        const qint64 before = m_lineStarts.size();
        // With tabs the bound of one cell a byte no longer holds, so every line of the chunk has
        // to be counted.
        const bool tabs = std::memchr(m_data + oldSize, '\t', static_cast<std::size_t>(m_size - oldSize));
        for (const char* p = m_data + oldSize;;) {
            const auto* found = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* lineEnd = found ? found : end;
            // The unfinished last line is counted whatever its length, as the next append goes on
            // from its width. With a widest line of 120 cells, a finished line of 80 bytes is
            // passed over.
            if (!found || tabs || m_lastLineCells + (lineEnd - p) > m_maxCells)
                addCells(p, lineEnd);
            if (!found)
                break;
            p = found + 1;
            // A line starts right after each break, even at the end of the text, so "a\n" has two
            // lines and the second is empty.
            m_lineStarts.push_back(p - m_data);
            m_lastLineCells = 0;
        }
        // The state cannot change in this chunk, so one entry at its first new line covers them
        // all. None is needed when the last recorded state is the same.
        if (m_lineStarts.size() > before && !(m_parse == recorded))
            m_lineStates.push_back({ before, m_parse });
        return;
    }
    // The chunk holds an ESC or begins inside a sequence, so it is taken line by line, and plain
    // lines among them still skip the scan.
    for (qint64 p = oldSize; p < m_size;) {
        const void* found = std::memchr(m_data + p, '\n', static_cast<std::size_t>(m_size - p));
        const qint64 lineEnd = found ? static_cast<const char*>(found) - m_data : m_size;
        const qint64 line = lineCount() - 1;
        if (m_parse.mode == Mode::Ground && !std::memchr(m_data + p, kEscape, static_cast<std::size_t>(lineEnd - p))) {
            addCells(m_data + p, m_data + lineEnd);
        } else {
            // Also reached by a line without any ESC when a sequence from the line before is still
            // open: its first bytes may be hidden.
            markEscapeLine(line);
            // Moves m_parse on to the end of the line. The break itself is not scanned, so it
            // neither ends a sequence nor is hidden by one.
            scan(m_parse, p, lineEnd, [this](qint64 start, qint64 stop, bool hidden, const TextStyle&) {
                if (!hidden)
                    addCells(m_data + start, m_data + stop);
            });
        }
        if (!found)
            break;
        m_lastLineCells = 0;
        // Steps over the break, which is one byte, to the first byte of the next line.
        p = lineEnd + 1;
        m_lineStarts.push_back(p);
        const ParseState& last = m_lineStates.empty() ? plain : m_lineStates.back().state;
        if (!(m_parse == last))
            m_lineStates.push_back({ lineCount() - 1, m_parse });
    }
}

// --- Escape sequences

template <typename Sink>
void OutputText::scan(ParseState& state, qint64 from, qint64 to, Sink&& sink) const
{
    // Splits the range into runs, each wholly hidden or wholly shown in one style, and hands them
    // to the sink in order and without gaps. The state lives outside, so a sequence cut off at the
    // end of one range goes on in the next.
    qint64 runStart = from;
    bool runHidden = state.mode != Mode::Ground;
    TextStyle runStyle = state.style;
    // Closes the run under way and opens one at this offset. Empty runs are not handed out, and
    // the new run takes the style in force now.
    const auto startRun = [&](qint64 at, bool hidden) {
        if (at > runStart)
            sink(runStart, at, runHidden, runStyle);
        runStart = at;
        runHidden = hidden;
        runStyle = state.style;
    };
    // Leaves the style alone: only a completed SGR sequence changes that.
    const auto endSequence = [&] {
        state.mode = Mode::Ground;
        state.sequenceStart = 0;
    };
    qint64 p = from;
    while (p < to) {
        if (state.mode == Mode::Ground) {
            // Outside a sequence only an ESC matters, so the shown text up to the next one is
            // jumped over at memchr's speed.
            const void* escape = std::memchr(m_data + p, kEscape, static_cast<std::size_t>(to - p));
            const qint64 stop = escape ? static_cast<const char*>(escape) - m_data : to;
            if (stop > p) {
                // A new run starts only where something changes, either from hidden to shown or in
                // the style.
                if (runHidden || !(runStyle == state.style))
                    startRun(p, false);
                p = stop;
            }
            if (p == to)
                break;
            // Sequences that follow each other directly stay one hidden run, which lets callers
            // skip them in a single step.
            if (!runHidden)
                startRun(p, true);
            state.mode = Mode::Escape;
            state.sequenceStart = p;
            ++p;
            continue;
        }
        const auto byte = static_cast<unsigned char>(m_data[p]);
        // A sequence that never ends must not hide the rest of the text. At the limit it is
        // dropped, and this byte, not stepped past, is read again as ordinary text.
        if (p - state.sequenceStart >= kMaxSequenceBytes) {
            endSequence();
            continue;
        }
        switch (state.mode) {
        case Mode::Escape:
        case Mode::EscapeIntermediate:
            // Only directly after the ESC do these bytes open a longer form. After an intermediate
            // byte, the same "[" is the final byte of a short sequence.
            if (state.mode == Mode::Escape && byte == '[') {
                state.mode = Mode::Csi;
            } else if (state.mode == Mode::Escape && (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_')) {
                // OSC, DCS, SOS, PM, APC: a string up to its terminator.
                state.mode = Mode::String;
            } else if (byte >= 0x20 && byte <= 0x2F) {
                state.mode = Mode::EscapeIntermediate;
            } else if (byte >= 0x30 && byte <= 0x7E) {
                // The final byte of a short sequence: it is hidden with the rest and has no
                // further effect here.
                endSequence();
            } else if (byte == static_cast<unsigned char>(kEscape)) {
                // An ESC inside a sequence abandons the old one and starts another, whose length
                // is counted from here.
                state.mode = Mode::Escape;
                state.sequenceStart = p;
            } else if (cancelsSequence(byte)) {
                endSequence();
            } else if (byte >= 0x20) {
                // Not a sequence after all: the byte shows.
                endSequence();
                continue;
            }
            ++p;
            break;
        case Mode::Csi:
            // A final byte ends the sequence whichever it is, but only "m" does something. Its
            // parameters are read from the text again, from sequenceStart, so they need not have
            // arrived in the same append.
            if (byte >= 0x40 && byte <= 0x7E) {
                if (byte == 'm')
                    applySgr(state.style, state.sequenceStart, p);
                endSequence();
            } else if (byte == static_cast<unsigned char>(kEscape)) {
                state.mode = Mode::Escape;
                state.sequenceStart = p;
            } else if (cancelsSequence(byte)) {
                endSequence();
            } else if (byte > 0x3F) {
                // Neither a parameter nor a final byte, such as the lead of a multi-byte
                // character: the sequence ends before it and the byte shows. Control characters
                // below 0x20 fall through and are passed over.
                endSequence();
                continue;
            }
            ++p;
            break;
        case Mode::String:
            // BEL ends a string as well as ESC and a backslash do. Any other byte belongs to the
            // string and stays hidden.
            if (byte == 0x07 || cancelsSequence(byte))
                endSequence();
            else if (byte == static_cast<unsigned char>(kEscape))
                state.mode = Mode::StringEscape;
            ++p;
            break;
        case Mode::StringEscape:
            if (byte == '\\') {
                endSequence();
                ++p;
            } else {
                // The ESC began a new sequence; this byte is its second.
                state.mode = Mode::Escape;
                state.sequenceStart = p - 1;
            }
            break;
        case Mode::Ground:
            break;
        }
    }
    // Hands out the run still open at the end. An empty range hands out nothing.
    startRun(to, runHidden);
}

// Applies the colours and attributes of one "m" sequence to style. The range runs from the ESC up
// to the "m", which is not read.
void OutputText::applySgr(TextStyle& style, qint64 from, qint64 to) const
{
    // Fields split by ';', each of sub-parameters split by ':'; -1 for an empty one.
    constexpr int kFields = 32;
    constexpr int kParts = 6;
    struct Field {
        int parts[kParts];
        int count;
    };
    // One part, and it is empty: a field exists as soon as its separator does, so "ESC[m" has one
    // field, whose code counts as 0.
    constexpr Field kEmptyField = { { -1, -1, -1, -1, -1, -1 }, 1 };
    // Only the fields in use are set: this runs for every colour a log sets.
    Field fields[kFields];
    fields[0] = kEmptyField;
    int fieldCount = 1;
    bool inParameters = false;
    for (qint64 q = from; q < to; ++q) {
        const auto byte = static_cast<unsigned char>(m_data[q]);
        // The ESC, what a line break put between it and the '[', and the '['.
        if (!inParameters) {
            // Everything up to and including the "[" is passed over; parameters begin after it.
            inParameters = byte == '[';
            continue;
        }
        if (byte < 0x20)
            continue;
        if (byte == '<' || byte == '=' || byte == '>' || byte == '?' || (byte >= 0x20 && byte <= 0x2F))
            return; // a private or intermediate form: not SGR
        Field& field = fields[fieldCount - 1];
        if (byte == ';') {
            // The fields array is full. The 32 fields read so far are still applied and the rest
            // is dropped.
            if (fieldCount == kFields)
                break;
            fields[fieldCount++] = kEmptyField;
        } else if (byte == ':') {
            if (field.count < kParts)
                ++field.count;
        } else if (byte >= '0' && byte <= '9') {
            int& value = field.parts[field.count - 1];
            // The first digit replaces the -1 of an empty part: "31" goes from -1 to 3 to 31. The
            // cap keeps a long row of digits from overflowing an int.
            value = std::min((value < 0 ? 0 : value) * 10 + (byte - '0'), 99999);
        }
    }
    // A part left empty means 0, so ";1" resets first and then sets bold.
    const auto valueOf = [](int part) { return part < 0 ? 0 : part; };
    for (int i = 0; i < fieldCount; ++i) {
        const Field& field = fields[i];
        const int code = valueOf(field.parts[0]);
        // These three take a colour in the fields or parts after them, so they are dealt with
        // apart from the single codes.
        if (code == 38 || code == 48 || code == 58) {
            quint32 colour = TextStyle::kDefaultColour;
            if (field.count > 1) {
                // ITU T.416's own form: 38:5:n, 38:2:colour-space:r:g:b or 38:2:r:g:b.
                if (field.parts[1] == 5 && field.count > 2)
                    colour = indexedColour(field.parts[2]);
                else if (field.parts[1] == 2 && field.count >= 6)
                    colour = rgbColour(valueOf(field.parts[3]), valueOf(field.parts[4]), valueOf(field.parts[5]));
                else if (field.parts[1] == 2 && field.count == 5)
                    colour = rgbColour(valueOf(field.parts[2]), valueOf(field.parts[3]), valueOf(field.parts[4]));
            } else if (i + 2 < fieldCount && fields[i + 1].parts[0] == 5) {
                // The common form with semicolons: in "38;5;208;1" the colour uses up three
                // fields. Skipping two here and one in the loop goes on with the "1", which would
                // otherwise be missed or the 5 be read as a code.
                colour = indexedColour(fields[i + 2].parts[0]);
                i += 2;
            } else if (i + 4 < fieldCount && fields[i + 1].parts[0] == 2) {
                // "38;2;255;128;0" takes five fields in all, so four are skipped besides the
                // loop's own step.
                colour = rgbColour(valueOf(fields[i + 2].parts[0]), valueOf(fields[i + 3].parts[0]), valueOf(fields[i + 4].parts[0]));
                i += 4;
            } else {
                // What follows cannot be told apart from the colour's own fields.
                break;
            }
            // 58 colours underlines, which show in the text's own colour.
            if (colour != TextStyle::kDefaultColour && code != 58)
                (code == 38 ? style.foreground : style.background) = colour;
            continue;
        }
        // Switches one or several attribute bits and keeps the others.
        const auto set = [&](quint8 attribute, bool on) {
            style.attributes = on ? (style.attributes | attribute) : (style.attributes & ~attribute);
        };
        // Code 22 clears bold and faint together, and "4:0" takes an underline off while other
        // forms of 4 put one on. Codes 90 to 97 and 100 to 107 are the bright colours, which
        // follow the first eight: 91 becomes index 9. A code not listed changes nothing.
        if (code == 0)
            style = TextStyle();
        else if (code == 1)
            set(TextStyle::Bold, true);
        else if (code == 2)
            set(TextStyle::Faint, true);
        else if (code == 3)
            set(TextStyle::Italic, true);
        else if (code == 4)
            set(TextStyle::Underline, !(field.count > 1 && field.parts[1] == 0));
        else if (code == 7)
            set(TextStyle::Inverse, true);
        else if (code == 9)
            set(TextStyle::Strikeout, true);
        else if (code == 21)
            set(TextStyle::Underline, true);
        else if (code == 22)
            set(TextStyle::Bold | TextStyle::Faint, false);
        else if (code == 23)
            set(TextStyle::Italic, false);
        else if (code == 24)
            set(TextStyle::Underline, false);
        else if (code == 27)
            set(TextStyle::Inverse, false);
        else if (code == 29)
            set(TextStyle::Strikeout, false);
        else if (code >= 30 && code <= 37)
            style.foreground = indexedColour(code - 30);
        else if (code == 39)
            style.foreground = TextStyle::kDefaultColour;
        else if (code >= 40 && code <= 47)
            style.background = indexedColour(code - 40);
        else if (code == 49)
            style.background = TextStyle::kDefaultColour;
        else if (code >= 90 && code <= 97)
            style.foreground = indexedColour(code - 90 + 8);
        else if (code >= 100 && code <= 107)
            style.background = indexedColour(code - 100 + 8);
    }
}

bool OutputText::isEscapeLine(qint64 line) const
{
    if (m_escapeLines.empty())
        return false;
    const auto after = std::upper_bound(m_escapeLines.begin(), m_escapeLines.end(), line, [](qint64 value, const LineRange& range) { return value < range.first; });
    return after != m_escapeLines.begin() && std::prev(after)->last >= line;
}

void OutputText::markEscapeLine(qint64 line)
{
    // Lines are marked in order, the last one perhaps again as it grows.
    if (!m_escapeLines.empty() && m_escapeLines.back().last + 1 >= line)
        m_escapeLines.back().last = std::max(m_escapeLines.back().last, line);
    else
        m_escapeLines.push_back({ line, line });
}

// Both ends of a range belong to it, hence the one added for each.
qint64 OutputText::escapeLineCount() const
{
    qint64 count = 0;
    for (const LineRange& range : m_escapeLines)
        count += range.last - range.first + 1;
    return count;
}

// Calls fn for each marked line between the two, both included, in ascending or descending order,
// until fn returns true. Unmarked lines are not visited at all.
template <typename Fn>
void OutputText::forEachEscapeLine(qint64 firstLine, qint64 lastLine, bool backward, Fn&& fn) const
{
    // The ranges that reach into [firstLine, lastLine].
    auto begin = std::upper_bound(m_escapeLines.begin(), m_escapeLines.end(), firstLine, [](qint64 value, const LineRange& range) { return value < range.first; });
    // A range that starts before firstLine may still reach into the span, and upper_bound has
    // stepped past it.
    if (begin != m_escapeLines.begin() && std::prev(begin)->last >= firstLine)
        --begin;
    const auto end = std::upper_bound(begin, m_escapeLines.end(), lastLine, [](qint64 value, const LineRange& range) { return value < range.first; });
    if (!backward) {
        for (auto range = begin; range != end; ++range)
            for (qint64 line = std::max(range->first, firstLine); line <= std::min(range->last, lastLine); ++line)
                if (fn(line))
                    return;
        return;
    }
    for (auto range = end; range != begin;) {
        --range;
        for (qint64 line = std::min(range->last, lastLine); line >= std::max(range->first, firstLine); --line)
            if (fn(line))
                return;
    }
}

// The last entry at or before the line holds for it, since an entry is made only where the state
// changes. Before the first entry the state is the default one.
OutputText::ParseState OutputText::stateAtLineStart(qint64 line) const
{
    const auto after = std::upper_bound(m_lineStates.begin(), m_lineStates.end(), line, [](qint64 value, const LineState& entry) { return value < entry.line; });
    return after == m_lineStates.begin() ? ParseState() : std::prev(after)->state;
}

// Scans the line again from its recorded state. The runs cover it from its start to its shown end,
// so a "\r" before the break is in none of them.
std::vector<OutputText::Run> OutputText::lineRuns(qint64 line) const
{
    const qint64 start = lineStart(line);
    const qint64 end = shownLineEnd(line);
    ParseState state = stateAtLineStart(line);
    // A line that is not marked is one shown run in the style it begins with. It is returned even
    // when the line is empty, unlike the runs of a marked line.
    if (!isEscapeLine(line))
        return { Run { start, end, false, state.style } };
    std::vector<Run> runs;
    scan(state, start, end, [&runs](qint64 from, qint64 to, bool hidden, const TextStyle& style) { runs.push_back({ from, to, hidden, style }); });
    return runs;
}

// Hands fn the stretches of [from, to) that lie between hidden runs, until fn returns true. Only
// marked lines are scanned, so one stretch can reach over any number of plain lines, breaks
// included. If bytes 2 to 6 of nine are hidden, fn gets (0, 2) and (7, 9). Backward, the stretches
// come last first, but each is still given with its lower end first.
template <typename Fn>
void OutputText::forEachShownStretch(qint64 from, qint64 to, bool backward, Fn&& fn) const
{
    if (from >= to)
        return;
    const qint64 firstLine = lineOf(from);
    const qint64 lastLine = lineOf(to - 1);
    // Returning true from the line callback ends the walk but not this function; the flag keeps
    // the final stretch from being handed out after fn has said stop.
    bool stopped = false;
    if (!backward) {
        qint64 cursor = from;
        forEachEscapeLine(firstLine, lastLine, false, [&](qint64 line) {
            for (const Run& run : lineRuns(line)) {
                const qint64 a = std::max(run.start, from);
                const qint64 b = std::min(run.end, to);
                if (!run.hidden || a >= b)
                    continue;
                if (a > cursor && fn(cursor, a))
                    return stopped = true;
                // The cursor is where the next shown stretch begins: after the hidden run just
                // met.
                cursor = std::max(cursor, b);
            }
            return false;
        });
        if (!stopped && cursor < to)
            fn(cursor, to);
        return;
    }
    // Here the cursor is the upper end of the stretch still to be handed out, and it moves down to
    // the start of each hidden run.
    qint64 cursor = to;
    forEachEscapeLine(firstLine, lastLine, true, [&](qint64 line) {
        const std::vector<Run> runs = lineRuns(line);
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            const qint64 a = std::max(run->start, from);
            const qint64 b = std::min(run->end, to);
            if (!run->hidden || a >= b)
                continue;
            if (b < cursor && fn(b, cursor))
                return stopped = true;
            cursor = std::min(cursor, a);
        }
        return false;
    });
    if (!stopped && from < cursor)
        fn(from, cursor);
}

// Walks over count shown bytes from the offset and tells where that ends, passing over hidden
// ones. With bytes 2 to 6 hidden, two bytes forward from 1 are bytes 1 and 7, so the answer is 8.
// If the text ends first, the answer is its end, or 0 backward.
qint64 OutputText::shownBytesAway(qint64 offset, qint64 count, bool backward) const
{
    qint64 remaining = count;
    qint64 reached = backward ? 0 : m_size;
    if (!backward) {
        forEachShownStretch(offset, m_size, false, [&](qint64 a, qint64 b) {
            // When a stretch has exactly the bytes that remain, the walk ends at its edge and does
            // not take in the hidden run beyond.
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

// The hidden run that holds the offset, or {-1, -1}. Plain lines are told by the range lookup
// alone, so this is cheap for most offsets of a log with few sequences.
std::pair<qint64, qint64> OutputText::hiddenRunAt(qint64 offset) const
{
    if (offset < 0 || offset >= m_size || m_escapeLines.empty())
        return { -1, -1 };
    const qint64 line = lineOf(offset);
    if (!isEscapeLine(line))
        return { -1, -1 };
    for (const Run& run : lineRuns(line))
        if (run.hidden && offset >= run.start && offset < run.end)
            return { run.start, run.end };
    return { -1, -1 };
}

bool OutputText::isHidden(qint64 offset) const
{
    return hiddenRunAt(offset).first >= 0;
}

// The style of the last shown run that starts at or before the offset. An offset inside a sequence
// thus gets the style before it, not the one the sequence sets.
TextStyle OutputText::styleAt(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, m_size);
    const qint64 line = lineOf(offset);
    TextStyle style = stateAtLineStart(line).style;
    for (const Run& run : lineRuns(line)) {
        if (run.start > offset)
            break;
        if (!run.hidden)
            style = run.style;
    }
    return style;
}

// Shows bytes that belong to the caller without copying them, so they must stay valid and
// unchanged until the text is cleared, destroyed, or has had something appended.
void OutputText::borrow(QByteArrayView bytes)
{
    clear();
    if (bytes.isEmpty())
        return;
    // NB: only read while borrowed; reserveFor moves the bytes out before anything is added.
    m_data = const_cast<char*>(bytes.data());
    m_size = bytes.size();
    m_borrowed = true;
    // The whole text counts as new: clear() has just set the index and the parse state back to the
    // start.
    indexAppended(0);
}

// Back to an empty text with one empty line. The bytes are released according to who owns them:
// the store, the caller of borrow(), or this object.
void OutputText::clear()
{
    // A search under way holds offsets into the text that is about to go.
    m_search.reset();
    if (m_store)
        closeFile();
    else if (!m_borrowed)
        std::free(m_data);
    m_borrowed = false;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    // A new text may try the folder again; a file that failed stays given up.
    m_fileRefused = false;
    m_lineStarts.clear();
    m_utf16Starts.clear();
    m_lastLineCells = 0;
    m_maxCells = 0;
    m_parse = ParseState();
    m_escapeLines.clear();
    m_lineStates.clear();
}

// --- Lines and columns

qint64 OutputText::lineOf(qint64 offset) const
{
    return m_lineStarts.upperBound(offset) - 1;
}

// The offset of the break itself, which is one before the next line's start; the last line has no
// break and ends with the text.
qint64 OutputText::lineEnd(qint64 line) const
{
    return line + 1 < lineCount() ? lineStart(line + 1) - 1 : m_size;
}

qint64 OutputText::shownLineEnd(qint64 line) const
{
    const qint64 end = lineEnd(line);
    // Leaves out the "\r" of a "\r\n" pair. On the last line a "\r" stays, since no break follows
    // it. For "ab\r\n" the line ends at 3 and its shown end is 2.
    return end > lineStart(line) && line + 1 < lineCount() && m_data[end - 1] == '\r' ? end - 1 : end;
}

std::pair<qint64, qint64> OutputText::lineRangeAt(qint64 offset) const
{
    const qint64 line = lineOf(std::clamp<qint64>(offset, 0, m_size));
    return { lineStart(line), lineEnd(line) };
}

// Counts cells from the line's start to the offset, by the same rules as addCells(), and leaves
// hidden bytes out. An offset inside a sequence has the column at which the sequence stands.
qint64 OutputText::columnOf(qint64 offset) const
{
    const qint64 line = lineOf(offset);
    qint64 column = 0;
    const auto count = [&](qint64 from, qint64 to) {
        for (qint64 p = from; p < to; ++p) {
            if (m_data[p] == '\t')
                column = nextTab(column);
            else if (!isContinuation(m_data[p]))
                ++column;
        }
    };
    if (!isEscapeLine(line)) {
        count(lineStart(line), offset);
        return column;
    }
    qint64 counted = lineStart(line);
    for (const Run& run : lineRuns(line)) {
        if (run.start >= offset)
            break;
        if (!run.hidden)
            count(run.start, std::min(run.end, offset));
        // Remembers how far the runs have taken the count, so that the rest of the way to the
        // offset is not counted twice.
        counted = std::min(run.end, offset);
    }
    // The "\r" before the break, which the runs leave out.
    count(counted, offset);
    return column;
}

qint64 OutputText::offsetAtColumn(qint64 line, qint64 column) const
{
    // The same walk as for a plain line below, but over the shown runs only, so the answer lies in
    // or at the edge of shown text.
    if (isEscapeLine(line)) {
        qint64 at = 0;
        qint64 p = lineStart(line);
        for (const Run& run : lineRuns(line)) {
            p = run.end;
            if (run.hidden)
                continue;
            for (qint64 q = run.start; q < run.end; q = rawNext(q)) {
                const qint64 next = m_data[q] == '\t' ? nextTab(at) : at + 1;
                // The nearer edge wins and a tie goes to the start. For a tab over cells 0 to 7,
                // columns up to 4 give the tab itself and 5 to 7 the offset after it.
                if (next > column)
                    return column - at > next - column ? rawNext(q) : q;
                at = next;
            }
        }
        // The column lies beyond the line's last cell, so the answer is the end of its last run.
        return p;
    }
    const qint64 end = shownLineEnd(line);
    qint64 p = lineStart(line);
    qint64 at = 0;
    while (p < end) {
        const qint64 next = m_data[p] == '\t' ? nextTab(at) : at + 1;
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
    // Finds the bytes that show in a window of columns. The span may contain sequences, and a
    // caller that draws it must leave them out, as shownRuns() does.
    if (isEscapeLine(line)) {
        ShownSpan span;
        span.start = span.end = lineStart(line);
        qint64 column = 0;
        bool started = false;
        for (const Run& run : lineRuns(line)) {
            if (run.hidden)
                continue;
            for (qint64 q = run.start; q < run.end; q = rawNext(q)) {
                const qint64 next = m_data[q] == '\t' ? nextTab(column) : column + 1;
                // The first character that reaches past the left edge. If it is a tab cut by that
                // edge, startColumn lies left of firstColumn, so that the tab is still expanded to
                // its full width.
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
        // The window lies wholly right of the text: an empty span at the line's end.
        if (!started)
            span.start = span.end = shownLineEnd(line), span.startColumn = column;
        return span;
    }
    const qint64 end = shownLineEnd(line);
    // Past the characters wholly left of the first column...
    qint64 p = lineStart(line);
    qint64 column = 0;
    while (p < end) {
        const qint64 next = m_data[p] == '\t' ? nextTab(column) : column + 1;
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
        column = m_data[p] == '\t' ? nextTab(column) : column + 1;
        p = rawNext(p);
    }
    span.end = p;
    return span;
}

// startColumn is the cell in which start stands; with a wrong one, tabs would run to the wrong
// stops. The range is meant to lie within a line, since a break inside it comes out as its control
// picture.
QString OutputText::shownText(qint64 start, qint64 end, qint64 startColumn) const
{
    start = std::clamp<qint64>(start, 0, m_size);
    end = std::clamp<qint64>(end, start, m_size);
    QString shown;
    qint64 column = startColumn;
    forEachShownStretch(start, end, false, [&](qint64 a, qint64 b) {
        appendShown(shown, m_data + a, m_data + b, column);
        return false;
    });
    return shown;
}

// The visible part of a line, cut into pieces of one style with the columns each one covers. The
// column runs on from piece to piece, so a tab after a colour change still ends at the right stop.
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
        // Runs parted by a sequence that changed nothing are joined into one piece.
        if (shown.empty() || !(shown.back().style == run.style))
            shown.push_back({ QString(), column, column, run.style });
        appendShown(shown.back().text, m_data + a, m_data + b, column);
        shown.back().endColumn = column;
    }
    return shown;
}

QString OutputText::shownLine(qint64 line) const
{
    line = std::clamp<qint64>(line, 0, lineCount() - 1);
    return shownText(lineStart(line), shownLineEnd(line), 0);
}

// One QChar for one QChar, so a replacement moves neither offsets nor columns. Other characters
// come back as they are.
QChar OutputText::shownBidiControl(QChar c)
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
    // Moves by one character in the bytes as they are, sequences included. If a two-byte character
    // stands at 5, the result for 5 is 7; rawPrevious() goes from 7 back to 5.
    if (offset >= m_size)
        return m_size;
    ++offset;
    while (offset < m_size && isContinuation(m_data[offset]))
        ++offset;
    return offset;
}

qint64 OutputText::rawPrevious(qint64 offset) const
{
    if (offset <= 0)
        return 0;
    --offset;
    // Stops at 0 even on a stray continuation byte, so malformed text cannot lead it out of range.
    while (offset > 0 && isContinuation(m_data[offset]))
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

// The mirror of nextCharacter(): if the byte before belongs to a hidden run, the character before
// that run is the answer.
qint64 OutputText::previousCharacter(qint64 offset) const
{
    qint64 previous = rawPrevious(std::min(offset, m_size));
    const auto [hiddenStart, hiddenEnd] = hiddenRunAt(previous);
    if (hiddenStart >= 0)
        previous = rawPrevious(hiddenStart);
    return previous;
}

// The offset must be below m_size, as the byte is read unchecked; the callers test that first.
bool OutputText::isWordByte(qint64 offset) const
{
    const auto byte = static_cast<unsigned char>(m_data[offset]);
    // Any non-ASCII character counts as a letter: cheap, and right for most scripts.
    return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || (asciiLower(byte) >= 'a' && asciiLower(byte) <= 'z');
}

// Passes what lies before the next word, then the word itself. From 0 in "  foo bar" the answer is
// 5. A sequence within a word does not end it, as the moves go by shown characters.
qint64 OutputText::nextWordEnd(qint64 offset) const
{
    while (offset < m_size && !isWordByte(offset))
        offset = nextCharacter(offset);
    while (offset < m_size && isWordByte(offset))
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

// Takes the word the offset is in, else the word that ends right there, else the one character
// that follows. In "foo bar", offsets 1 and 3 both give 0 to 3. At the end of the text with no
// word before it, the range is empty.
std::pair<qint64, qint64> OutputText::wordRangeAt(qint64 offset) const
{
    qint64 start = offset;
    qint64 end = offset;
    if (offset < m_size && isWordByte(offset)) {
        end = nextWordEnd(offset);
        // nextWordEnd() gives the end from any place in a word, but previousWordStart() would run
        // on to the word before if the offset were a start already.
        start = offset > 0 && isWordByte(previousCharacter(offset)) ? previousWordStart(offset) : offset;
    } else if (offset > 0 && isWordByte(previousCharacter(offset))) {
        start = previousWordStart(offset);
    } else if (offset < m_size) {
        end = nextCharacter(offset);
    }
    return { start, end };
}

// The column comes from the caller, so that moves over short lines can come back to the one they
// began with.
qint64 OutputText::offsetLinesAway(qint64 offset, qint64 lines, qint64 column) const
{
    const qint64 line = lineOf(offset);
    const qint64 target = std::clamp<qint64>(line + lines, 0, lineCount() - 1);
    // The move was stopped by the first or last line: down from the last line goes to the end of
    // the text, and up from the first to its beginning.
    if (target == line && lines != 0)
        return lines > 0 ? (line == lineCount() - 1 ? m_size : offset) : (line == 0 ? 0 : offset);
    return offsetAtColumn(target, column);
}

// --- UTF-16 offsets

void OutputText::extendUtf16Index(qint64 line) const
{
    // Line by line from the last one indexed, without looking a line up: a screen reader asks
    // for this at every frame of a flood, and a line without escape sequences (most of them)
    // shows every byte.
    qint64 known = m_utf16Starts.size() - 1;
    // Entry n holds the units shown before line n. Only starts of lines are kept, which later
    // appends leave unchanged; what follows the last start is counted on demand.
    if (known >= line)
        return;
    auto range = std::upper_bound(m_escapeLines.begin(), m_escapeLines.end(), known, [](qint64 value, const LineRange& r) { return value < r.first; });
    // The range found may be one too late when an earlier one still reaches the first line to be
    // counted.
    if (range != m_escapeLines.begin() && std::prev(range)->last >= known)
        --range;
    qint64 start = lineStart(known);
    qint64 units = m_utf16Starts.back();
    for (; known < line; ++known) {
        // Lines and ranges both ascend, so one pass along the ranges is enough for all the lines.
        while (range != m_escapeLines.end() && range->last < known)
            ++range;
        const qint64 next = lineStart(known + 1);
        const bool escapes = range != m_escapeLines.end() && range->first <= known;
        units += escapes ? utf16Between(start, next) : utf16Count(m_data + start, m_data + next);
        m_utf16Starts.push_back(units);
        start = next;
    }
}

// Counts shown bytes only; an offset inside a sequence therefore has the same UTF-16 position as
// the sequence's start.
qint64 OutputText::utf16Between(qint64 from, qint64 to) const
{
    qint64 count = 0;
    forEachShownStretch(from, to, false, [&](qint64 a, qint64 b) {
        count += utf16Count(m_data + a, m_data + b);
        return false;
    });
    return count;
}

qint64 OutputText::utf16Length() const
{
    const qint64 last = lineCount() - 1;
    extendUtf16Index(last);
    // The last line is counted afresh at each call, since it may still grow.
    return m_utf16Starts[last] + utf16Between(lineStart(last), m_size);
}

qint64 OutputText::utf16FromOffset(qint64 offset) const
{
    offset = std::clamp<qint64>(offset, 0, m_size);
    const qint64 line = lineOf(offset);
    extendUtf16Index(line);
    return m_utf16Starts[line] + utf16Between(lineStart(line), offset);
}

qint64 OutputText::offsetFromUtf16(qint64 utf16) const
{
    extendUtf16Index(lineCount() - 1);
    utf16 = std::max<qint64>(0, utf16);
    // If several lines begin at the same position because the text between them is hidden, this
    // picks the last of them.
    const qint64 line = m_utf16Starts.upperBound(utf16) - 1;
    qint64 remaining = utf16 - m_utf16Starts[line];
    qint64 p = lineStart(line);
    const auto walk = [&](qint64 end) {
        while (p < end && remaining > 0) {
            // A position between the two halves of a surrogate pair takes the remainder to -1, and
            // the answer is the offset after the character.
            remaining -= static_cast<unsigned char>(m_data[p]) >= 0xF0 ? 2 : 1;
            p = rawNext(p);
        }
    };
    if (isEscapeLine(line)) {
        for (const Run& run : lineRuns(line)) {
            // Asked before the next run is entered, so a position at the edge of a sequence gives
            // the offset before it.
            if (remaining <= 0)
                return p;
            if (run.hidden)
                p = run.end;
            else
                walk(run.end);
        }
    }
    // Goes on over a "\r" and the break, which are in no run. For a position past the end it stops
    // at m_size.
    walk(m_size);
    return p;
}

QString OutputText::textBetween(qint64 startOffset, qint64 endOffset) const
{
    startOffset = std::clamp<qint64>(startOffset, 0, m_size);
    endOffset = std::clamp<qint64>(endOffset, startOffset, m_size);
    // With no sequence in the whole text, the bytes are decoded as they lie, without a copy in
    // between.
    if (m_escapeLines.empty())
        return QString::fromUtf8(m_data + startOffset, endOffset - startOffset);
    // The text as it is, with tabs, breaks and control characters kept, unlike shownText(); just
    // the sequences are left out.
    QByteArray shown;
    forEachShownStretch(startOffset, endOffset, false, [&](qint64 a, qint64 b) {
        shown.append(m_data + a, b - a);
        return false;
    });
    return QString::fromUtf8(shown);
}

// --- Find

bool OutputText::beginFind(QByteArrayView needle, bool backward, qint64 selectionStart, qint64 selectionEnd)
{
    // A new search replaces the one under way even if it turns out not to be possible. A needle
    // longer than the text cannot match.
    m_search.reset();
    if (needle.isEmpty() || needle.size() > m_size)
        return false;
    selectionStart = std::clamp<qint64>(selectionStart, 0, m_size);
    selectionEnd = std::clamp<qint64>(selectionEnd, selectionStart, m_size);
    Search& search = m_search.emplace(needle, backward);
    // The second leg overlaps the first by one byte less than the needle. With length 3 and a
    // selection end at 10 it reads up to 12, so a match from 9 to 11 is found; one that starts at
    // 10 was covered by the first leg. Backward from a start at 10, the second leg reads down to 8
    // for the same reason.
    const qint64 length = needle.size();
    if (!backward) {
        // Then round once: a match may start before the old start and run across it.
        search.at = selectionEnd;
        search.end = m_size;
        search.wrapAt = 0;
        search.wrapEnd = std::min(m_size, selectionEnd + length - 1);
    } else {
        // A wrapped search that finds only the current selection again still finds it.
        search.at = selectionStart;
        search.end = 0;
        search.wrapAt = m_size;
        search.wrapEnd = std::max<qint64>(0, selectionStart - length + 1);
    }
    return true;
}

// Searches at most budget bytes, hidden ones included, and keeps its place in m_search. Found and
// an unsuccessful end both drop the search; Searching asks for another call. Each slice goes
// through forEachShownStretch(), and the matcher carries a partial match over gaps and slices
// alike.
OutputText::FindStep OutputText::findMore(qint64 budget)
{
    if (!m_search)
        return {};
    Search& search = *m_search;
    // At least a byte a step, so that every step gets on.
    budget = std::max<qint64>(budget, 1);
    for (;;) {
        // The distance still to go in this leg, positive in both directions.
        const qint64 left = search.backward ? search.at - search.end : search.end - search.at;
        const qint64 take = std::min(left, budget);
        const qint64 stop = search.backward ? search.at - take : search.at + take;
        // Only what shows is read: a match may run across a sequence, and then holds it.
        const qint64 length = search.matcher.needleSize();
        qint64 start = -1;
        qint64 end = -1;
        if (!search.backward) {
            forEachShownStretch(search.at, stop, false, [&](qint64 a, qint64 b) {
                const qint64 found = search.matcher.find(m_data, a, b);
                if (found >= 0)
                    end = found + length;
                return found >= 0;
            });
            // The matcher's result is certain only at the end where it stopped: if a sequence lies
            // within the match, the start is further back than the needle's length. It is found by
            // walking back over that many shown bytes.
            if (end >= 0)
                start = shownBytesAway(end, length, true);
        } else {
            forEachShownStretch(stop, search.at, true, [&](qint64 a, qint64 b) {
                // Backward, the matcher takes the upper end first. Here the start is the certain
                // side, and the end is walked to below.
                start = search.matcher.find(m_data, b, a);
                return start >= 0;
            });
            if (start >= 0)
                end = shownBytesAway(start, length, false);
        }
        if (start >= 0) {
            // The reference search is dead from here on; the result has been copied into start and
            // end before.
            m_search.reset();
            return { FindOutcome::Found, start, end };
        }
        search.at = stop;
        budget -= take;
        if (search.at == search.end) {
            // Both legs are done without a match, so the search is over.
            if (!search.wraps) {
                m_search.reset();
                return {};
            }
            // Cleared so that the text is gone round once and not for ever.
            search.wraps = false;
            search.at = search.wrapAt;
            search.end = search.wrapEnd;
            // The end and the beginning of the text are not neighbours: half a match from one must
            // not be completed in the other.
            search.matcher.reset();
            // If the budget is used up just here, the next turn reads nothing and answers
            // Searching, or ends the search when the second leg is empty.
            continue;
        }
        if (budget == 0)
            return { FindOutcome::Searching, 0, 0 };
    }
}

} // namespace platform::qt
