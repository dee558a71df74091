#include "platform/qt/LevelScanner.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform::qt {

namespace {

// As OutputText::isWordByte.
bool isWordByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    const unsigned lower = byte | 0x20u;
    return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'z');
}

bool isAsciiLetter(char c)
{
    const unsigned lower = static_cast<unsigned char>(c) | 0x20u;
    return lower >= 'a' && lower <= 'z';
}

// 16 bytes at a time, in whatever vector unit the target has (SSE2, NEON).
using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes load(const char* p)
{
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Bytes splat(unsigned char c)
{
    Bytes v;
    for (int i = 0; i < 16; ++i)
        v[i] = c;
    return v;
}

// Where a level word may start: "er" (error, err), "cr" (critical), "fa" (fatal), "wa" (warn,
// warning), in either case. The first such pair at or after `from` whose first byte is before
// end - 1, or end.
const char* findStart(const char* from, const char* end)
{
    static_assert(std::endian::native == std::endian::little, "the masks are read from their low byte up");
    const Bytes lowerCase = splat(0x20);
    const auto candidates = [&](const char* p) {
        const Bytes first = load(p) | lowerCase;
        const Bytes second = load(p + 1) | lowerCase;
        const auto r = (second == splat('r')) & ((first == splat('e')) | (first == splat('c')));
        const auto a = (second == splat('a')) & ((first == splat('f')) | (first == splat('w')));
        const auto both = r | a;
        quint64 halves[2];
        std::memcpy(halves, &both, sizeof halves);
        return std::pair<quint64, quint64>(halves[0], halves[1]);
    };
    const auto firstSet = [](const std::pair<quint64, quint64>& halves) {
        return halves.first ? std::countr_zero(halves.first) / 8 : 8 + std::countr_zero(halves.second) / 8;
    };
    const char* p = from;
    for (; end - p >= 17; p += 16) {
        const auto halves = candidates(p);
        if (halves.first | halves.second)
            return p + firstSet(halves);
    }
    // The last pairs: one more load that ends at the end, its pairs before p masked off.
    if (end - from >= 17 && p < end - 1) {
        const char* last = end - 17;
        auto halves = candidates(last);
        const auto skip = static_cast<int>(p - last);
        if (skip >= 8) {
            halves.first = 0;
            halves.second &= ~quint64(0) << ((skip - 8) * 8);
        } else {
            halves.first &= ~quint64(0) << (skip * 8);
        }
        return halves.first | halves.second ? last + firstSet(halves) : end;
    }
    for (; end - p >= 2; ++p) {
        const unsigned first = static_cast<unsigned char>(p[0]) | 0x20u;
        const unsigned second = static_cast<unsigned char>(p[1]) | 0x20u;
        if ((second == 'r' && (first == 'e' || first == 'c')) || (second == 'a' && (first == 'f' || first == 'w')))
            return p;
    }
    return end;
}

} // namespace

LineLevel LevelScanner::levelOfWord(const char* begin, const char* end)
{
    const auto length = end - begin;
    if (length < 3 || length > kLongestWord)
        return LineLevel::None;
    char lower[kLongestWord];
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        if (!isAsciiLetter(begin[i]))
            return LineLevel::None;
        lower[i] = static_cast<char>(begin[i] | 0x20);
    }
    const auto is = [&](const char* word) {
        return std::strlen(word) == static_cast<std::size_t>(length) && std::memcmp(lower, word, static_cast<std::size_t>(length)) == 0;
    };
    if (is("error") || is("err") || is("fatal") || is("critical"))
        return LineLevel::Error;
    if (is("warn") || is("warning"))
        return LineLevel::Warning;
    return LineLevel::None;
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

void LevelScanner::noteColours(quint32 foreground, quint32 background)
{
    m_entry |= LineLevels::kColoured;
    commit(levelOfColour(foreground));
    commit(levelOfColour(background));
}

void LevelScanner::endWord()
{
    if (m_wordLength != kNoLevelWord)
        commit(levelOfWord(m_word, m_word + m_wordLength));
    m_wordLength = 0;
}

void LevelScanner::scanShown(const char* begin, const char* end)
{
    const char* p = begin;
    // A word the bytes before left open goes on.
    if (m_wordLength != 0) {
        for (; p < end && isWordByte(*p); ++p) {
            if (m_wordLength == kNoLevelWord)
                continue;
            if (m_wordLength == kLongestWord || !isAsciiLetter(*p))
                m_wordLength = kNoLevelWord;
            else
                m_word[m_wordLength++] = *p;
        }
        if (p == end)
            return;
        endWord();
    }
    // Whole words in between: only where one of the pairs a level word starts with is.
    for (const char* start = findStart(p, end); start < end; start = findStart(p, end)) {
        if (start > begin ? isWordByte(start[-1]) : false) {
            p = start + 1;
            continue;
        }
        const char* wordEnd = start;
        while (wordEnd < end && wordEnd - start <= kLongestWord && isWordByte(*wordEnd))
            ++wordEnd;
        if (wordEnd == end)
            break;
        if (!isWordByte(*wordEnd))
            commit(levelOfWord(start, wordEnd));
        p = wordEnd;
    }
    // The word at the end, which the next bytes may go on with: at most kLongestWord bytes
    // back to tell it.
    const char* wordStart = end;
    while (wordStart > begin && end - wordStart <= kLongestWord && isWordByte(wordStart[-1]))
        --wordStart;
    if (wordStart == end) {
        m_wordLength = 0;
        return;
    }
    const auto length = end - wordStart;
    if (length > kLongestWord || (wordStart > begin && isWordByte(wordStart[-1]))) {
        m_wordLength = kNoLevelWord;
        return;
    }
    m_wordLength = static_cast<quint8>(length);
    for (std::ptrdiff_t i = 0; i < length; ++i) {
        if (!isAsciiLetter(wordStart[i])) {
            m_wordLength = kNoLevelWord;
            return;
        }
        m_word[i] = wordStart[i];
    }
}

quint8 LevelScanner::entry() const
{
    quint8 bits = m_entry;
    if (m_wordLength != 0 && m_wordLength != kNoLevelWord)
        bits |= static_cast<quint8>(levelOfWord(m_word, m_word + m_wordLength));
    const quint8 level = (bits & static_cast<quint8>(LineLevel::Error)) ? static_cast<quint8>(LineLevel::Error) : (bits & static_cast<quint8>(LineLevel::Warning));
    return static_cast<quint8>(level | (bits & LineLevels::kColoured));
}

quint8 LevelScanner::endLine()
{
    endWord();
    const quint8 result = entry();
    m_entry = 0;
    return result;
}

} // namespace platform::qt
