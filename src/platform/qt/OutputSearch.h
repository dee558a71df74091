#pragma once

// Find in an output text, a step at a time: a needle looked for from a selection (or caret) on,
// towards the end or the start, going round once, in the text as shown: a match may run across
// an escape sequence, never into one. ASCII letters match either case. Forward, a match starts
// at the selection's end or later, else anywhere; backward, it ends at the selection's start
// or earlier, else anywhere. A search covers the text as it was when it began, so text may be
// added between its steps; whatever replaces the text ends it (its owner's business).
//
// The home of what reads the whole text on behalf of the view: Find, the count of its matches
// and the filter of lines.

#include "platform/qt/FoldedMatcher.h"
#include "platform/qt/OffsetIndex.h"
#include "platform/qt/TextStyle.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace platform::qt {

class OutputText;

class OutputSearch {
public:
    enum class Outcome { NotFound, Found, Searching };
    struct Step {
        Outcome outcome = Outcome::NotFound;
        // The match, when found.
        qint64 start = 0;
        qint64 end = 0;
    };

    // Over a text of `size` bytes; the needle is not empty and no longer than the text.
    OutputSearch(QByteArrayView needle, bool backward, qint64 selectionStart, qint64 selectionEnd, qint64 size, bool matchCase = false);

    // Reads up to budget bytes of the text; Searching while more is left to read. The search
    // is over with any other outcome.
    Step more(const OutputText& text, qint64 budget);

private:
    FoldedMatcher m_matcher;
    bool m_backward;
    // What is left to read of this part: forward [at, end), backward [end, at).
    qint64 m_at = 0;
    qint64 m_end = 0;
    // The part read once this one has no match; none once it is the part being read.
    bool m_wraps = true;
    qint64 m_wrapAt = 0;
    qint64 m_wrapEnd = 0;
};

// Counts the matches of a needle in the text as shown, a slice at a time, as Find next would
// reach them one after the other: each starts at or after the end of the one before. It counts
// on as the text grows, and keeps where each match starts (about 2.25 bytes a match), so that
// the number of any match is known. Any thread, one at a time.
class OutputMatchCount {
public:
    // The needle is not empty.
    OutputMatchCount(QByteArrayView needle, bool matchCase);

    // Reads up to budget bytes more of the text, up to its size now; true once all of it is
    // read.
    bool more(const OutputText& text, qint64 budget);
    qint64 count() const { return m_starts.size() - 1; }
    // How far the text has been read.
    qint64 countedTo() const { return m_at; }
    // The number, from 1, of the last match that starts at the offset or before; 0 when none.
    qint64 numberAt(qint64 offset) const { return m_starts.upperBound(offset) - 1; }

private:
    FoldedMatcher m_matcher;
    qint64 m_at = 0;
    // A first entry of 0, then the start of each match.
    OffsetIndex m_starts;
};

// The lines of a text that hold a needle as shown (ASCII letters in either case unless
// matchCase) and, for ErrorsAndWarnings, that have a level (OutputText::lineLevel: a level
// word, or the server's red or yellow), picked a slice at a time, and written as a text of
// their own: each line after a line feed but the first, its bytes as they are, colour
// sequences included, after a sequence that gives it the style it starts in, so that it shows
// as it shows in the text. It reads on as the text grows: the last line, which has no break
// yet, passes as soon as it holds the needle and has a level, and the bytes that reach it later
// follow it; one without a level yet is read again as it grows. Any thread, one at a time.
class OutputLineFilter {
public:
    enum class Levels { Any, ErrorsAndWarnings };

    // An empty needle passes every line that the levels pass.
    OutputLineFilter(QByteArrayView needle, bool matchCase, Levels levels = Levels::Any);

    // Reads up to budget bytes more of the text, up to its size now, and appends to `shown`
    // what the lines that pass add to the filter's text; true once the text is read to its
    // end. NB: the text is only ever appended to between calls; whatever replaces it needs a
    // filter of its own.
    bool more(const OutputText& text, qint64 budget, QByteArray& shown);
    // How far the text has been read.
    qint64 readTo() const { return m_at; }
    // Lines of the filter's text so far.
    qint64 lineCount() const { return m_sources.size() - 1; }
    // The line of the text that a line of the filter's text is, below lineCount().
    qint64 sourceLine(qint64 shownLine) const { return m_sources[shownLine + 1]; }
    // The first line of the filter's text that is the line of the text or one after it;
    // lineCount() when none is.
    qint64 shownLineFrom(qint64 line) const;

private:
    void pass(const OutputText& text, qint64 line, QByteArray& shown);
    bool passesLevels(const OutputText& text, qint64 line) const;

    FoldedMatcher m_matcher;
    bool m_hasNeedle;
    bool m_levelsOnly;
    qint64 m_at = 0;
    // A first entry of 0, then the line of the text of each line passed.
    OffsetIndex m_sources;
    // The last line passed is the text's last line, without its break yet: what reaches it
    // goes on after it.
    bool m_open = false;
    // The style the filter's text stands in after the last line passed; none when unknown.
    std::optional<TextStyle> m_style = TextStyle();
    // The line of the text that goes on with a sequence the last line passed left open; -1
    // when none does. The next line passed, if another, ends that sequence first.
    qint64 m_tailLine = -1;
};

} // namespace platform::qt
