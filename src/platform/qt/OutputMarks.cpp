/*
 * Packs arrival times into a compact table and looks them up again. An arrival is appended either
 * as a full checkpoint or as two distances from the last entry, so the table can only be read
 * forwards from a checkpoint. A lookup finds its checkpoint by binary search, then adds up
 * distances until it passes the offset.
 */
#include "platform/qt/OutputMarks.h"

#include <algorithm>

namespace platform::qt {

namespace {

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02.
void putNumber(std::vector<unsigned char>& bytes, quint64 value)
{
    while (value >= 0x80) {
        bytes.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<unsigned char>(value));
}

// Moves the pointer past the number; there is no bounds check, so the caller must know that one is
// there.
quint64 takeNumber(const unsigned char*& at)
{
    quint64 value = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char byte = *at++;
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

} // namespace

void OutputMarks::arrived(qint64 offset, qint64 msecs)
{
    if (m_count > 0) {
        const qint64 time = std::max(msecs, m_last.time);
        // Whatever gets past here has both distances above zero, so the unsigned casts below hold.
        if (time == m_last.time || offset <= m_last.offset)
            return;
        if (m_count % kStep != 0) {
            putNumber(m_distances, static_cast<quint64>(offset - m_last.offset));
            putNumber(m_distances, static_cast<quint64>(time - m_last.time));
            m_last = { offset, time };
            ++m_count;
            return;
        }
        msecs = time;
    }
    m_last = { offset, msecs };
    // A checkpoint writes no distances itself; the current size is where those of the next entry
    // will begin.
    m_checkpoints.push_back({ m_last, static_cast<qint64>(m_distances.size()) });
    ++m_count;
}

qint64 OutputMarks::arrivalAt(qint64 offset) const
{
    if (m_count == 0)
        return -1;
    // The last checkpoint at or before the offset (the first one for an offset before it), then
    // the entries after it up to the offset.
    auto checkpoint = std::upper_bound(m_checkpoints.begin(), m_checkpoints.end(), offset,
        [](qint64 value, const Checkpoint& c) { return value < c.entry.offset; });
    if (checkpoint != m_checkpoints.begin())
        --checkpoint;
    Entry entry = checkpoint->entry;
    // The last block may be partly filled: with 130 entries, the third checkpoint covers 2, so one
    // pair is read.
    const qint64 entries = std::min(kStep, m_count - (checkpoint - m_checkpoints.begin()) * kStep);
    const unsigned char* at = m_distances.data() + checkpoint->at;
    for (qint64 i = 1; i < entries; ++i) {
        const qint64 next = entry.offset + static_cast<qint64>(takeNumber(at));
        const qint64 time = entry.time + static_cast<qint64>(takeNumber(at));
        if (next > offset)
            break;
        entry = { next, time };
    }
    return entry.time;
}

qint64 OutputMarks::heapBytes() const
{
    return static_cast<qint64>(m_checkpoints.capacity() * sizeof(Checkpoint) + m_distances.capacity());
}

void OutputMarks::addDivider(qint64 offset, const QString& label)
{
    m_dividers.push_back({ offset, label });
}

void OutputMarks::clear()
{
    m_count = 0;
    m_last = {};
    // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
    std::vector<Checkpoint>().swap(m_checkpoints);
    std::vector<unsigned char>().swap(m_distances);
    std::vector<Divider>().swap(m_dividers);
}

} // namespace platform::qt
