#include "platform/qt/OffsetIndex.h"

#include <algorithm>

namespace platform::qt {

void OffsetIndex::clear()
{
    // NB: swapped out, as clear() would keep the vectors' capacity, which a log of long lines
    // makes large.
    std::vector<std::unique_ptr<Block[]>>().swap(m_pages);
    std::vector<qint64>().swap(m_wide);
    m_size = 0;
    push_back(0);
}

void OffsetIndex::pushBackSlowly(qint64 value)
{
    const qint64 b = m_size >> kBlockShift;
    const auto j = static_cast<std::size_t>(m_size & (kBlockSize - 1));
    if (j == 0) {
        if ((b & (kPageBlocks - 1)) == 0)
            m_pages.push_back(std::make_unique_for_overwrite<Block[]>(static_cast<std::size_t>(kPageBlocks)));
        Block& block = blockAt(b);
        m_current = &block;
        block.base = value;
        block.wide = -1;
        block.near[0] = 0;
    } else {
        Block& block = blockAt(b);
        if (block.wide >= 0) {
            m_wide.push_back(value);
        } else if (value - block.base <= 0xFFFF) {
            block.near[j] = static_cast<quint16>(value - block.base);
        } else {
            // Only the last block ever widens, so its offsets end the side table.
            block.wide = static_cast<qint64>(m_wide.size());
            for (std::size_t k = 0; k < j; ++k)
                m_wide.push_back(block.base + block.near[k]);
            m_wide.push_back(value);
        }
    }
    ++m_size;
    m_last = value;
}

qint64 OffsetIndex::upperBound(qint64 value) const
{
    // The first block whose first offset is above the value; the answer is in the one before.
    qint64 low = 0;
    qint64 high = (m_size + kBlockSize - 1) >> kBlockShift;
    while (low < high) {
        const qint64 mid = low + (high - low) / 2;
        if (blockAt(mid).base > value)
            high = mid;
        else
            low = mid + 1;
    }
    if (low == 0)
        return 0;
    qint64 first = (low - 1) << kBlockShift;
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

} // namespace platform::qt
