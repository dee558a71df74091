#pragma once

#include <QByteArrayView>

#include <vector>

namespace platform::qt {

// Finds a needle in bytes as the view's Find does: ASCII letters match either case, every other
// byte only itself. Knuth-Morris-Pratt over case-folded bytes: a search reads each byte once
// and falls back at most once per byte read, whatever the needle (a long run of one letter
// included), and it can stop after any byte and go on from there. Any thread; one search per
// object at a time.
class FoldedMatcher {
public:
    enum class Direction { Forward, Backward };

    // With matchCase, every byte matches only itself.
    FoldedMatcher(QByteArrayView needle, Direction direction, bool matchCase = false);

    // The byte as a search compares it: an ASCII letter in lower case.
    static constexpr unsigned char folded(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte; }

    qsizetype needleSize() const { return static_cast<qsizetype>(m_needle.size()); }
    // Forward: reads text[from, to) in order, after the bytes of the calls before, and returns
    // the offset at which the first match starts, or -1. Backward: reads text[to, from) from
    // its end down, before the bytes of the calls before, and returns the offset at which the
    // last match starts, or -1. After a match, or to jump elsewhere, reset().
    qint64 find(const char* text, qint64 from, qint64 to);
    void reset() { m_matched = 0; }
    // Bytes read plus fallbacks since construction: at most twice the bytes read.
    qint64 steps() const { return m_steps; }

private:
    qint64 skipToFirst(const unsigned char* text, qint64 from, qint64 to) const;

    Direction m_direction;
    bool m_matchCase = false;
    // Folded, and reversed for a backward search.
    std::vector<unsigned char> m_needle;
    // Knuth-Morris-Pratt's failure function: the longest proper border of each prefix.
    std::vector<qsizetype> m_border;
    qsizetype m_matched = 0;
    qint64 m_steps = 0;
};

} // namespace platform::qt
