#pragma once

// Counting a UTF-8 text's characters and UTF-16 units eight bytes at a time: a text of hundreds
// of megabytes is counted once, when it is added, and assistive technologies ask for the offset
// of every frame's new text.

#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace platform::qt {

inline bool isContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many bytes of [begin, end) are marked, eight at a time: `marks` gives a word's marked
// bytes as their top bits, `marked` one byte's answer. One bit a byte, summed into the top byte
// by a multiplication: no popcount instruction needed.
template <typename WordMarks, typename ByteMarked>
inline qint64 countMarked(const char* begin, const char* end, WordMarks marks, ByteMarked marked)
{
    constexpr std::uint64_t kTopBits = 0x8080808080808080;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    qint64 count = 0;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        count += static_cast<qint64>((((marks(word) & kTopBits) >> 7) * kOnes) >> 56);
    }
    for (; p < end; ++p)
        count += marked(static_cast<unsigned char>(*p)) ? 1 : 0;
    return count;
}

// Characters of UTF-8: a text of hundreds of megabytes is counted once, when it is added.
inline qint64 characterCount(const char* begin, const char* end)
{
    // A continuation byte is 10xxxxxx: its top bit set, the one below it clear (shifted left,
    // a byte's lower bits land in its own top bit; what crosses from the byte below lands
    // under it, which the mask drops).
    const qint64 continuations = countMarked(
        begin, end, [](std::uint64_t word) { return word & ~(word << 1); }, [](unsigned char byte) { return (byte & 0xC0) == 0x80; });
    return (end - begin) - continuations;
}

// UTF-16 units of well-formed UTF-8: one per character, two for those beyond the BMP, whose
// first byte is 11110xxx. Assistive technologies ask for the offset of every frame's new text,
// so a flood is counted as it comes: sixteen bytes a step, both in one pass.
inline qint64 utf16Count(const char* begin, const char* end)
{
    // NB: the compilers' vector extension, not an instruction set's intrinsics: the same code on
    // every target.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    using Marks = signed char __attribute__((vector_size(16)));
    constexpr int kLanes = 16;
    // Each step adds at most 2 a lane, as -1s: a lane's byte holds 63 steps.
    constexpr qint64 kStepsPerSum = 63;
    qint64 count = 0;
    const char* p = begin;
    while (end - p >= kLanes) {
        const char* stop = p + std::min<qint64>((end - p) / kLanes, kStepsPerSum) * kLanes;
        Marks sum = {};
        for (; p < stop; p += kLanes) {
            Bytes bytes;
            std::memcpy(&bytes, p, sizeof bytes);
            // A comparison gives -1 in each lane where it holds.
            sum += ((bytes & 0xC0) != 0x80) + (bytes >= 0xF0);
        }
        for (int lane = 0; lane < kLanes; ++lane)
            count -= sum[lane];
    }
    for (; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        count += ((byte & 0xC0) != 0x80 ? 1 : 0) + (byte >= 0xF0 ? 1 : 0);
    }
    return count;
}

} // namespace platform::qt
