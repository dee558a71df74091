/*
 * Packs each line's level and colour flag into four bits, an even line in the low half of its
 * byte, and searches those bytes for lines with a level.
 */
#include "platform/qt/LineLevels.h"

#include <algorithm>
#include <cstring>

namespace platform::qt {

void LineLevels::raise(qint64 line, LineLevel level, bool coloured)
{
    const auto entry = static_cast<quint8>(static_cast<quint8>(level) | (coloured ? kColoured : 0));
    // Leaves before the resize, so a line with nothing to tell never grows the vector.
    if (entry == 0)
        return;
    const auto byte = static_cast<std::size_t>(line >> 1);
    if (byte >= m_packed.size())
        m_packed.resize(byte + 1);
    const int shift = static_cast<int>(line & 1) * 4;
    const auto old = static_cast<quint8>(m_packed[byte] >> shift & 0xF);
    // The higher level wins and the colour bit sticks: 5 (coloured warning) raised by 2 (error)
    // gives 6.
    const auto raised = static_cast<quint8>(std::max(old & kLevelMask, entry & kLevelMask) | ((old | entry) & kColoured));
    m_packed[byte] = static_cast<quint8>((m_packed[byte] & ~(0xF << shift)) | raised << shift);
}

qint64 LineLevels::nextWithLevel(qint64 line) const
{
    // Without the colour bits, so a line with colour alone is passed over.
    constexpr quint8 kLevels = kLevelMask | kLevelMask << 4;
    auto byte = static_cast<std::size_t>(std::max<qint64>(line, 0) >> 1);
    if (byte < m_packed.size() && (line & 1) == 0 && (m_packed[byte] & kLevelMask) != 0)
        return line;
    if (byte < m_packed.size() && (m_packed[byte] >> 4 & kLevelMask) != 0)
        return static_cast<qint64>(byte) * 2 + 1;
    ++byte;
    // Four bytes (eight lines) at a time past those without a level.
    constexpr quint32 kWord = 0x01010101u * kLevels;
    // Stops at the start of a group with a level; the loop below finds the line, and reads the
    // last bytes short of a group.
    for (; byte + 4 <= m_packed.size(); byte += 4) {
        quint32 word;
        std::memcpy(&word, &m_packed[byte], sizeof word);
        if ((word & kWord) != 0)
            break;
    }
    for (; byte < m_packed.size(); ++byte) {
        if ((m_packed[byte] & kLevelMask) != 0)
            return static_cast<qint64>(byte) * 2;
        if ((m_packed[byte] >> 4 & kLevelMask) != 0)
            return static_cast<qint64>(byte) * 2 + 1;
    }
    return -1;
}

} // namespace platform::qt
