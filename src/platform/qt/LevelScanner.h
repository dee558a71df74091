#pragma once

// The level of the line an output text is adding to, told from what the line shows, as it
// arrives: Error where a level word for errors (ERROR, ERR, FATAL, CRITICAL) stands as a whole
// word in any case or where the server coloured a character red, Warning for WARN or WARNING
// or yellow, None otherwise; the higher one where a line has both. A word is a run of ASCII
// letters, digits, '_' and non-ASCII characters, as a double click takes it: "TERROR",
// "ERRORS", "warnings", "error_code" and "ERR42" hold no level word; "[ERROR]", "level=warn",
// "npm ERR!" and "Error:" do.
//
// Red and yellow are told from the colour's value, the same for every palette: the standard
// red and bright red (SGR 31, 91, 41, 101) and yellow and bright yellow (33, 93, 43, 103); a
// 256-colour cube entry or a 24-bit colour by its hue, when it is neither grey (its chroma
// under half its brightest part) nor dark (that part under 0x5F): hues from 345 to 20 degrees
// are red, from 20 to 65 yellow, so orange and amber warn. The greys and every other hue
// tell nothing. A foreground and a background count alike.
//
// The caller hands over the line's shown bytes in order, in as many pieces as it likes: a word
// split between two appends, or by an escape sequence, is read as the one word it shows.
// The state between pieces is a few bytes; the bytes themselves are looked at 16 at a time
// for the two letters a level word starts with.

#include "platform/qt/LineLevels.h"
#include "platform/qt/TextStyle.h"

#include <QtGlobal>

namespace platform::qt {

class LevelScanner {
public:
    void clear() { *this = LevelScanner(); }
    // Shown bytes of the line, after those handed over before.
    void scanShown(const char* begin, const char* end);
    // Shown characters of the line in this style.
    void noteStyle(const TextStyle& style)
    {
        if (style.foreground != TextStyle::kDefaultColour || style.background != TextStyle::kDefaultColour)
            noteColours(style.foreground, style.background);
    }
    // What LineLevels keeps of the line so far: a word at its end counts as if the line ended
    // there, as it does until more comes.
    quint8 entry() const;
    // The line ends: its entry, and the next line starts afresh.
    quint8 endLine();

    static LineLevel levelOfColour(quint32 colour);
    // The level a whole word tells.
    static LineLevel levelOfWord(const char* begin, const char* end);

private:
    static constexpr int kLongestWord = 8;
    // The word at the end so far is no level word, whatever follows.
    static constexpr quint8 kNoLevelWord = 0xFF;

    void noteColours(quint32 foreground, quint32 background);
    void commit(LineLevel level)
    {
        m_entry = static_cast<quint8>(m_entry | static_cast<quint8>(level));
    }
    void endWord();

    // Level bits as LineLevels keeps them: Error and Warning are bits of their own here, and
    // the higher one is what the line reports.
    quint8 m_entry = 0;
    // The word at the end of the bytes so far: 0 when the last byte shown ends none, its
    // length while it may still be a level word (its letters, in lower case, in m_word), or
    // kNoLevelWord.
    quint8 m_wordLength = 0;
    char m_word[kLongestWord] {};
};

} // namespace platform::qt
