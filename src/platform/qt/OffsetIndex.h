#pragma once

#include <QtGlobal>

#include <array>
#include <memory>
#include <vector>

namespace platform::qt {

// Offsets that never decrease, one per line, in about 2.25 bytes each instead of 8: blocks of
// 64, each with its first offset in full and the others as 16-bit distances from it; a block
// that spans more than 64 KiB keeps its offsets in full in a side table. 100 million lines of
// a 10 GB log take 225 MB. Starts as { 0 }.
class OffsetIndex {
public:
    OffsetIndex() { clear(); }

    // Back to { 0 }, letting go of what the offsets took.
    void clear();
    void push_back(qint64 value)
    {
        // Inline, the usual case: a line within its block's 64 KiB.
        const auto j = static_cast<std::size_t>(m_size & (kBlockSize - 1));
        if (j != 0 && m_current->wide < 0 && value - m_current->base <= 0xFFFF) {
            m_current->near[j] = static_cast<quint16>(value - m_current->base);
            ++m_size;
            m_last = value;
            return;
        }
        pushBackSlowly(value);
    }
    qint64 size() const { return m_size; }
    qint64 back() const { return m_last; }
    qint64 operator[](qint64 i) const
    {
        const Block& block = blockAt(i >> kBlockShift);
        const auto j = static_cast<std::size_t>(i & (kBlockSize - 1));
        return block.wide < 0 ? block.base + block.near[j] : m_wide[static_cast<std::size_t>(block.wide) + j];
    }
    // What the index holds on the heap, in bytes.
    qint64 heapBytes() const
    {
        return static_cast<qint64>(m_pages.size()) * kPageBlocks * static_cast<qint64>(sizeof(Block))
            + static_cast<qint64>(m_pages.capacity() * sizeof(m_pages[0]) + m_wide.capacity() * sizeof(qint64));
    }
    // As std::upper_bound: the first entry above the value, or size().
    qint64 upperBound(qint64 value) const;

private:
    static constexpr int kBlockShift = 6;
    static constexpr qint64 kBlockSize = qint64(1) << kBlockShift;
    static constexpr int kPageShift = 10;
    static constexpr qint64 kPageBlocks = qint64(1) << kPageShift;
    // NB: no initialisers: a page is allocated without being written, so the memory it takes
    // is the part that offsets have reached (a new view's page would be 144 KB of zeros on the
    // heap). push_back sets a block's fields before anything reads them.
    struct Block {
        qint64 base;
        // Where the block's offsets start in m_wide; -1 while they fit in near.
        qint64 wide;
        std::array<quint16, kBlockSize> near;
    };

    void pushBackSlowly(qint64 value);
    Block& blockAt(qint64 b) { return m_pages[static_cast<std::size_t>(b >> kPageShift)][static_cast<std::size_t>(b & (kPageBlocks - 1))]; }
    const Block& blockAt(qint64 b) const { return m_pages[static_cast<std::size_t>(b >> kPageShift)][static_cast<std::size_t>(b & (kPageBlocks - 1))]; }

    // Pages of blocks: growth allocates a page, never moves what is there.
    std::vector<std::unique_ptr<Block[]>> m_pages;
    std::vector<qint64> m_wide;
    qint64 m_size = 0;
    qint64 m_last = 0;
    // The last block, which push_back fills.
    Block* m_current = nullptr;
};

} // namespace platform::qt
