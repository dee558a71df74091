#pragma once

// What OutputText::append reads of the added bytes alone, read before they reach it: on the
// thread that hands them over, so that under a flood the main thread only places the lines,
// cells and level words found here, their offsets from the text's size on. What the bytes
// before leave open (the last line's cells, a level word that goes on into them) is joined up
// at the append, from what is kept here of the bytes' start. Of bytes with escape sequences, the
// whole lines after the first line feed are read ahead from the state the stream's bytes
// before left (as far as the reader saw them), with their runs; the append reads the rest, and
// all of them where its own state there is another.

#include "platform/PreparedText.h"
#include "platform/qt/EscapeScanner.h"
#include "platform/qt/LevelScanner.h"
#include "platform/qt/LineLevels.h"

#include <QtGlobal>

#include <memory>
#include <string_view>
#include <vector>

namespace platform::qt {

struct PreparedAppend final : platform::PreparedText {
    // Of the bytes prepared: an append of other bytes reads them itself.
    qint64 size = 0;
    // Where each line feed is, from the first byte.
    std::vector<quint32> lineFeeds;
    // An escape byte: what follows is not read, but the region of whole lines below.
    bool hasEscape = false;
    bool hasTab = false;
    // Of bytes with an escape byte: the whole lines from regionStart (after the first line
    // feed) to regionEnd (after a line feed), each one's sequences ending on it, read from
    // regionStyle with no sequence open; -1: none.
    qint64 regionStart = -1;
    qint64 regionEnd = -1;
    TextStyle regionStyle;
    struct Line {
        // Its line feed.
        quint32 end;
        // Its runs in `runs`; none for a line without an escape byte.
        quint32 firstRun;
        quint32 runCount;
        LineLevel level;
        bool coloured;
        TextStyle styleAfter;
    };
    // Cells of the region's widest line.
    qint64 widestRegionCells = 0;
    std::vector<Line> lines;
    // Offsets from the first byte.
    std::vector<EscapeScanner::Run> runs;
    // Cells: of the bytes before the first line feed (all of them without one), unless they
    // hold a tab, whose stop depends on the cells before; of the widest line between two line
    // feeds; of the bytes after the last one. All lines but the first start at column 0.
    bool leadHasTab = false;
    qint64 leadCells = 0;
    qint64 widestCells = 0;
    qint64 tailCells = 0;
    // The level words, as a scanner reads them that starts after a byte that is no word's: the
    // line each is on (0: the line these bytes go on with) and where it starts.
    struct LevelWord {
        quint32 line;
        quint32 at;
        LineLevel level;
    };
    std::vector<LevelWord> levelWords;
    // The word bytes the bytes start with: a word left open before goes on through them.
    qint64 leadingWordBytes = 0;
    // The scanner after these bytes, from that start.
    LevelScanner scannerAfter;

    // Reads the bytes: all of it is theirs alone, but for the lines with escape sequences,
    // read from `state` (that of the bytes before), which is left as it is after them.
    static std::unique_ptr<PreparedAppend> of(const char* data, qint64 size, EscapeScanner::State& state);
    // From no sequence open and no style.
    static std::unique_ptr<PreparedAppend> of(const char* data, qint64 size);
};

// For a stream's texts on the way to an output view: texts shorter than kMinBytes are left to
// the view (a byte at a time costs the main thread little, and would cost this more).
class AppendPreparer final : public platform::TextPreparer {
public:
    static constexpr std::size_t kMinBytes = 16 * 1024;
    std::unique_ptr<platform::PreparedText> prepare(std::string_view text) override;

private:
    // After the texts read so far.
    EscapeScanner::State m_state;
};

} // namespace platform::qt
