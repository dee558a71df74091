#pragma once

// Level words in the shown text of an output, told as it arrives: ERROR, ERR, FATAL and
// CRITICAL tell an error, WARN and WARNING a warning, each as a whole word in any case. A word
// is a run of ASCII letters, digits, '_' and non-ASCII characters, as a double click takes it:
// "TERROR", "ERRORS", "warnings", "error_code" and "ERR42" hold no level word; "[ERROR]",
// "level=warn", "npm ERR!" and "Error:" do. And the server's colours: red tells an error,
// yellow a warning (levelOfColour says which colours are which).
//
// The caller hands over the shown bytes in order, in as many pieces as it likes: a word split
// between two appends, or by an escape sequence, is read as the one word it shows. A line feed
// among them ends a word; where the caller leaves line breaks out, endLine does. The state
// between pieces is the word at the end, at most a few bytes. The bytes themselves are read 16
// at a time for the two letters a level word starts with after a byte that is not a letter.

#include "platform/qt/LineLevels.h"
#include "platform/qt/TextStyle.h"

#include <QtGlobal>

#include <algorithm>
#include <type_traits>

namespace platform::qt {

class LevelScanner {
public:
    void clear() { *this = LevelScanner(); }
    // Reads shown bytes after those handed over before; calls report(at, level) for each level
    // word that ends in them (its end told by the byte after it), with `at` its first byte
    // here, `begin` for one that began before. The bytes from floor up to begin may be read
    // too (they are looked at only to fill the 16 bytes read at once).
    template <typename Report>
    void scanShown(const char* floor, const char* begin, const char* end, Report&& report);
    // Whether the bytes so far end in a word that the next ones may go on with.
    bool continuesWord() const { return m_wordLength != 0; }
    // The level of the word at the end so far, as if the line ended after it; None for none.
    LineLevel pendingLevel() const;
    // The line ends here, without a line feed handed over: the level of the word it ends.
    LineLevel endLine()
    {
        const LineLevel level = pendingLevel();
        m_wordLength = 0;
        return level;
    }

    // Red is an error, yellow a warning, as the colour's value says on every palette: the
    // standard red and bright red (SGR 31, 91, 41, 101) and yellow and bright yellow (33, 93,
    // 43, 103); a 256-colour cube entry or a 24-bit colour by its hue, when it is neither grey
    // (its chroma under half its brightest part) nor dark (that part under 0x5F): hues from 345
    // to 20 degrees are red, from 20 to 65 yellow, so orange and amber warn. The greys and
    // every other hue tell nothing.
    static LineLevel levelOfColour(quint32 colour);
    // A foreground and a background count alike.
    static LineLevel levelOfStyle(const TextStyle& style)
    {
        return std::max(levelOfColour(style.foreground), levelOfColour(style.background));
    }
    static bool hasColour(const TextStyle& style) { return style.foreground != TextStyle::kDefaultColour || style.background != TextStyle::kDefaultColour; }
    // The level a whole word tells.
    static LineLevel levelOfWord(const char* begin, const char* end);
    // As OutputText::isWordByte.
    static bool isWordByte(char c)
    {
        const auto byte = static_cast<unsigned char>(c);
        const unsigned lower = byte | 0x20u;
        return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'z');
    }

private:
    static constexpr int kLongestWord = 8;
    // The word at the end so far is no level word, whatever follows.
    static constexpr quint8 kNoLevelWord = 0xFF;

    using ReportWord = void (*)(const void* callee, const char* at, LineLevel level);
    // Reports the whole level words of [from, end) that end before end; the bytes from floor
    // on may be read, and the byte before begin is no word's.
    static void scanWords(const char* floor, const char* begin, const char* from, const char* end, ReportWord report, const void* callee);
    // Goes on with the word the bytes before left open: past its bytes here.
    const char* continueWord(const char* begin, const char* end);
    // Keeps the word at the end of [begin, end), whose bytes before were no word's.
    void keepWordAtEnd(const char* begin, const char* end);

    // The word at the end of the bytes so far: 0 when the last byte shown ends none, its
    // length while it may still be a level word (its letters in m_word), or kNoLevelWord.
    quint8 m_wordLength = 0;
    char m_word[kLongestWord] {};
};

template <typename Report>
void LevelScanner::scanShown(const char* floor, const char* begin, const char* end, Report&& report)
{
    if (begin == end)
        return;
    const char* p = begin;
    if (m_wordLength != 0) {
        p = continueWord(begin, end);
        if (p == end)
            return;
        if (m_wordLength != kNoLevelWord) {
            if (const LineLevel level = levelOfWord(m_word, m_word + m_wordLength); level != LineLevel::None)
                report(begin, level);
        }
        m_wordLength = 0;
    }
    using Callee = std::remove_reference_t<Report>;
    scanWords(floor, begin, p, end, [](const void* callee, const char* at, LineLevel level) { (*static_cast<const Callee*>(callee))(at, level); }, &report);
    keepWordAtEnd(begin, end);
}

} // namespace platform::qt
