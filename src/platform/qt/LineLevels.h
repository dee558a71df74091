#pragma once

// The level of each line of an output text: four bits a line, two lines a byte, kept only up
// to the last line that has one, so output without level words or red and yellow costs
// nothing here and a flood of error lines half a byte a line.

#include <QtGlobal>

#include <vector>

namespace platform::qt {

enum class LineLevel : quint8 {
    None = 0,
    Warning = 1,
    Error = 2,
};

class LineLevels {
public:
    void clear() { std::vector<quint8>().swap(m_packed); }
    LineLevel levelOf(qint64 line) const { return static_cast<LineLevel>(at(line) & kLevelMask); }
    // Whether a character of the line has a colour of its own.
    bool isColoured(qint64 line) const { return (at(line) & kColoured) != 0; }
    // The line's level is at least `level`; `coloured`, a character of it has a colour.
    void raise(qint64 line, LineLevel level, bool coloured);
    // The first line at or after `line` with a level, or -1: skips eight lines without one at a
    // time.
    qint64 nextWithLevel(qint64 line) const;

private:
    static constexpr quint8 kLevelMask = 3;
    static constexpr quint8 kColoured = 4;

    quint8 at(qint64 line) const
    {
        const auto byte = static_cast<std::size_t>(line >> 1);
        return byte < m_packed.size() ? static_cast<quint8>(m_packed[byte] >> ((line & 1) * 4) & 0xF) : 0;
    }

    std::vector<quint8> m_packed;
};

} // namespace platform::qt
