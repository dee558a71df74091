#include "platform/qt/LevelScanner.h"

#include <bit>
#include <cstring>
#include <utility>

namespace platform::qt {

namespace {

bool isAsciiLetter(char c)
{
    const unsigned lower = static_cast<unsigned char>(c) | 0x20u;
    return lower >= 'a' && lower <= 'z';
}

bool isPair(const char* p)
{
    const unsigned first = static_cast<unsigned char>(p[0]) | 0x20u;
    const unsigned second = static_cast<unsigned char>(p[1]) | 0x20u;
    return (second == 'r' && (first == 'e' || first == 'c')) || (second == 'a' && (first == 'f' || first == 'w'));
}

// 16 bytes at a time, in whatever vector unit the target has (SSE2, NEON).
using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes load(const char* p)
{
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr Bytes splat(unsigned char c)
{
    return Bytes { c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c };
}

// For the 16 places from p (reading p - 1 to p + 16): a byte of 0xFF where the two letters a
// level word starts with are ("er", "cr", "fa", "wa", in either case), after a byte that is no
// letter; in two halves, the first place in the low byte. Two letters rather than three: as
// few words start so, and the fewer operations keep text without them fast.
[[gnu::always_inline]] inline std::pair<quint64, quint64> startsAt(const char* p)
{
    static_assert(std::endian::native == std::endian::little, "the halves are read from their low byte up");
    constexpr Bytes lowerCase = splat(0x20);
    const Bytes before = load(p - 1) | lowerCase;
    const Bytes first = load(p) | lowerCase;
    const Bytes second = load(p + 1) | lowerCase;
    const auto r = (second == splat('r')) & ((first == splat('e')) | (first == splat('c')));
    const auto a = (second == splat('a')) & ((first == splat('f')) | (first == splat('w')));
    const auto letterBefore = static_cast<Bytes>(before - splat('a')) < splat(26);
    const auto starts = (r | a) & ~letterBefore;
    quint64 halves[2];
    std::memcpy(halves, &starts, sizeof halves);
    return { halves[0], halves[1] };
}

constexpr quint64 keyOf(const char* word)
{
    quint64 key = 0;
    for (int i = 0; word[i] != 0; ++i)
        key |= quint64(static_cast<unsigned char>(word[i])) << (8 * i);
    return key;
}

// A word in lower case, one byte a letter from the low end.
LineLevel levelOfKey(quint64 key)
{
    switch (key) {
    case keyOf("error"):
    case keyOf("err"):
    case keyOf("fatal"):
    case keyOf("critical"):
        return LineLevel::Error;
    case keyOf("warn"):
    case keyOf("warning"):
        return LineLevel::Warning;
    default:
        return LineLevel::None;
    }
}

} // namespace

void LevelScanner::scanWords(const char* floor, const char* begin, const char* from, const char* end, ReportWord report, const void* callee)
{
    // The word from a start: reported when it is a level word that ends before end. Where to
    // look on from: past the word, or past the two letters it starts with, after which only
    // a byte that is no letter can start another.
    const auto readWord = [&](const char* start) {
        if (start > begin && isWordByte(start[-1]))
            return start + 1;
        if (end - start <= kLongestWord) {
            const char* p = start;
            while (p < end && p - start <= kLongestWord && isWordByte(*p))
                ++p;
            if (p < end) {
                if (const LineLevel level = levelOfWord(start, p); level != LineLevel::None)
                    report(callee, start, level);
            }
            return std::min(p, start + 2);
        }
        // Eight bytes at once, in lower case where they are letters, against each level word
        // and the byte after it: no loop whose length a branch would have to guess.
        quint64 bytes;
        std::memcpy(&bytes, start, sizeof bytes);
        const quint64 lower = bytes | 0x2020202020202020u;
        const auto is = [&](quint64 key, int length) {
            const quint64 mask = length == 8 ? ~quint64(0) : (quint64(1) << (8 * length)) - 1;
            return ((lower & mask) == key) & !isWordByte(start[length]);
        };
        const bool error = is(keyOf("err"), 3) | is(keyOf("error"), 5) | is(keyOf("fatal"), 5) | is(keyOf("critical"), 8);
        const bool warning = is(keyOf("warn"), 4) | is(keyOf("warning"), 7);
        if (error | warning)
            report(callee, start, error ? LineLevel::Error : LineLevel::Warning);
        return start + 2;
    };
    const char* p = from;
    // The byte before begin is no word's, whatever it is: a place of its own.
    if (p == begin && end - p >= 2)
        p = isPair(p) ? readWord(p) : p + 1;
    while (end - p >= 2) {
        // 16 places from p; the last ones of [p, end) from the 17 bytes that end at end, those
        // before p masked off, else (at the start of the text) from a copy, zeros after end.
        const char* at = p;
        std::pair<quint64, quint64> halves;
        if (end - p >= 17) {
            halves = startsAt(p);
        } else if (end - floor >= 18) {
            at = end - 17;
            halves = startsAt(at);
            const auto skip = static_cast<int>(p - at);
            if (skip >= 8) {
                halves.first = 0;
                halves.second &= ~quint64(0) << ((skip - 8) * 8);
            } else {
                halves.first &= ~quint64(0) << (skip * 8);
            }
        } else {
            char copy[18] {};
            copy[0] = p[-1];
            std::memcpy(copy + 1, p, static_cast<std::size_t>(end - p));
            halves = startsAt(copy + 1);
        }
        const char* after = p;
        for (int half = 0; half < 2; ++half) {
            for (quint64 bits = half ? halves.second : halves.first; bits != 0;) {
                const int bit = std::countr_zero(bits) & ~7;
                bits &= ~(quint64(0xFF) << bit);
                const char* start = at + half * 8 + bit / 8;
                if (start >= after)
                    after = readWord(start);
            }
        }
        p = std::max(at + 16, after);
    }
}

const char* LevelScanner::continueWord(const char* begin, const char* end)
{
    const char* p = begin;
    for (; p < end && isWordByte(*p); ++p) {
        if (m_wordLength == kNoLevelWord)
            continue;
        if (m_wordLength == kLongestWord || !isAsciiLetter(*p))
            m_wordLength = kNoLevelWord;
        else
            m_word[m_wordLength++] = *p;
    }
    return p;
}

void LevelScanner::keepWordAtEnd(const char* begin, const char* end)
{
    // At most kLongestWord bytes back to tell it.
    const char* wordStart = end;
    while (wordStart > begin && end - wordStart <= kLongestWord && isWordByte(wordStart[-1]))
        --wordStart;
    const auto length = end - wordStart;
    if (length == 0) {
        m_wordLength = 0;
        return;
    }
    if (length > kLongestWord || (wordStart > begin && isWordByte(wordStart[-1]))) {
        m_wordLength = kNoLevelWord;
        return;
    }
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        if (!isAsciiLetter(wordStart[i])) {
            m_wordLength = kNoLevelWord;
            return;
        }
        m_word[i] = wordStart[i];
    }
    m_wordLength = static_cast<quint8>(length);
}

LineLevel LevelScanner::pendingLevel() const
{
    return m_wordLength == 0 || m_wordLength == kNoLevelWord ? LineLevel::None : levelOfWord(m_word, m_word + m_wordLength);
}

LineLevel LevelScanner::levelOfWord(const char* begin, const char* end)
{
    const auto length = end - begin;
    if (length < 3 || length > kLongestWord)
        return LineLevel::None;
    quint64 key = 0;
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        if (!isAsciiLetter(begin[i]))
            return LineLevel::None;
        key |= quint64(static_cast<unsigned char>(begin[i]) | 0x20u) << (8 * i);
    }
    return levelOfKey(key);
}

LineLevel LevelScanner::levelOfColour(quint32 colour)
{
    const quint32 value = colour & ~TextStyle::kKindMask;
    int red = 0;
    int green = 0;
    int blue = 0;
    switch (colour & TextStyle::kKindMask) {
    case TextStyle::kIndexed:
        if (value < 16)
            return value == 1 || value == 9 ? LineLevel::Error : value == 3 || value == 11 ? LineLevel::Warning : LineLevel::None;
        if (value >= 232)
            return LineLevel::None;
        {
            // The 6x6x6 cube, as the view paints it.
            const auto level = [](quint32 step) { return step == 0 ? 0 : static_cast<int>(55 + step * 40); };
            const quint32 cube = value - 16;
            red = level(cube / 36);
            green = level(cube / 6 % 6);
            blue = level(cube % 6);
        }
        break;
    case TextStyle::kRgb:
        red = static_cast<int>(value >> 16 & 0xFF);
        green = static_cast<int>(value >> 8 & 0xFF);
        blue = static_cast<int>(value & 0xFF);
        break;
    default:
        return LineLevel::None;
    }
    const int brightest = std::max({ red, green, blue });
    const int chroma = brightest - std::min({ red, green, blue });
    if (brightest < 0x5F || chroma * 2 < brightest)
        return LineLevel::None;
    // The hue in degrees, from the brightest part.
    double hue = 0;
    if (brightest == red)
        hue = 60.0 * (green - blue) / chroma;
    else if (brightest == green)
        hue = 120.0 + 60.0 * (blue - red) / chroma;
    else
        hue = 240.0 + 60.0 * (red - green) / chroma;
    if (hue < 0)
        hue += 360.0;
    if (hue >= 345.0 || hue < 20.0)
        return LineLevel::Error;
    if (hue < 65.0)
        return LineLevel::Warning;
    return LineLevel::None;
}

} // namespace platform::qt
