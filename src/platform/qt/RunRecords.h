#pragma once

// The shown and hidden runs of an output text's lines with escape sequences, kept as they were
// read when the text arrived, so that a line is styled again without its escape sequences
// being parsed again: no byte of the text is read for it, beyond the line's own shown
// characters that its caller takes.
//
// A line's record is a few bytes a run: its length, whether it is hidden, and a shown run's
// style where it changes, as an entry of a table of styles; the last run's length is the
// rest of the line. Servers colour their lines alike (a level word, a timestamp), so whole
// records repeat: a record seen before is one number, most often a byte. Records are read
// from the start of a block of kBlockLines lines, or on from the one read last.
//
// One thread at a time, reading too: a read moves where the next one starts.

#include "platform/qt/TextStyle.h"

#include <QtGlobal>

#include <string>
#include <unordered_map>
#include <vector>

namespace platform::qt {

class RunRecords {
public:
    // Bytes of a line, all shown or all hidden, in one style.
    struct Run {
        qint64 start = 0;
        qint64 end = 0;
        bool hidden = false;
        TextStyle style;
    };

    RunRecords() { forgetRecent(); }
    void clear();
    // Adds the next line's record: its runs, in order, from its start to its end, none empty;
    // the first shown one's style is told against the style at the line's start.
    void add(const std::vector<Run>& runs, const TextStyle& startStyle);
    // Records so far.
    qint64 count() const { return m_count; }
    // Calls fn(run) for each run of the record numbered `record`, a line of [lineStart,
    // lineEnd) that starts in startStyle, in order; stops when fn returns true. A hidden run is
    // in the style of the shown run before it.
    template <typename Fn>
    bool forEach(qint64 record, qint64 lineStart, qint64 lineEnd, const TextStyle& startStyle, Fn&& fn) const;

private:
    static constexpr qint64 kBlockLines = 64;
    // Beyond these, records and styles are written out in full where they are needed.
    static constexpr std::size_t kMaxPatterns = 1 << 14;
    static constexpr std::size_t kMaxPatternBytes = 64;
    static constexpr std::size_t kMaxStyles = 1 << 14;

    struct StyleKey {
        quint32 foreground;
        quint32 background;
        quint8 attributes;
        friend bool operator==(const StyleKey&, const StyleKey&) = default;
    };
    struct StyleHash {
        std::size_t operator()(const StyleKey& key) const
        {
            // Mixed, so that the low bits depend on every field (the standard hash of an integer
            // is the integer itself).
            const quint64 value = (quint64(key.foreground) << 32 | key.background) ^ (quint64(key.attributes) << 24);
            return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> 32);
        }
    };

    static void putNumber(std::string& out, quint64 value)
    {
        while (value >= 0x80) {
            out += static_cast<char>(value | 0x80);
            value >>= 7;
        }
        out += static_cast<char>(value);
    }
    static quint64 takeNumber(const char*& p)
    {
        quint64 value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<quint8>(*p++);
            value |= quint64(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                return value;
        }
    }
    void putStyle(std::string& out, const TextStyle& style);
    void forgetRecent();
    // The entry of the record in m_scratch, found or added; UINT32_MAX where it is not kept.
    quint32 patternOf(const std::string& record);
    TextStyle takeStyle(const char*& p) const;
    // Past one record of the stream.
    void skipRecord(const char*& p) const;
    // Past a record's runs, each handed to fn as (length, hidden, style).
    template <typename Fn>
    bool readRuns(const char*& p, const TextStyle& startStyle, Fn&& fn) const;

    // A number a record: its pattern + 1, or 0 and the record in full.
    std::string m_stream;
    // Where each block of kBlockLines records starts in the stream.
    std::vector<qint64> m_blockStarts;
    qint64 m_count = 0;
    std::vector<std::string> m_patterns;
    std::unordered_map<std::string, quint32> m_patternIds;
    std::vector<TextStyle> m_styles;
    std::unordered_map<StyleKey, quint32, StyleHash> m_styleIds;
    // The entries met last, looked at before the tables: a log's lines take a few styles and
    // a few records over and over. UINT32_MAX where none.
    static constexpr std::size_t kRecent = 64;
    quint32 m_recentPatterns[kRecent];
    quint32 m_recentStyles[kRecent];
    // Lines of a few runs met last, as their runs: a line like one of them is its record
    // without the record being made again.
    static constexpr std::size_t kRecentRuns = 6;
    struct RecentLine {
        quint32 pattern = UINT32_MAX;
        quint32 count = 0;
        TextStyle startStyle;
        // Each run's length (but the last one's) and whether it is hidden, and its style.
        qint64 lengths[kRecentRuns];
        TextStyle styles[kRecentRuns];
    };
    RecentLine m_recentLines[kRecent];
    // The entry of m_recentLines for the runs, and whether it holds them.
    RecentLine& recentLineFor(const std::vector<Run>& runs, const TextStyle& startStyle, bool& holds);
    std::string m_scratch;
    // The record after the one read last, and where it starts in the stream.
    mutable qint64 m_nextRecord = 0;
    mutable qint64 m_nextRecordAt = 0;
};

template <typename Fn>
bool RunRecords::readRuns(const char*& p, const TextStyle& startStyle, Fn&& fn) const
{
    // Each run: (length << 2 | style follows << 1 | hidden), then the style if it follows; the
    // last one's length is 0, for the rest of the line.
    TextStyle style = startStyle;
    for (;;) {
        const quint64 value = takeNumber(p);
        if (value & 2)
            style = takeStyle(p);
        const qint64 length = static_cast<qint64>(value >> 2);
        if (fn(length, (value & 1) != 0, style))
            return true;
        if (length == 0)
            return false;
    }
}

template <typename Fn>
bool RunRecords::forEach(qint64 record, qint64 lineStart, qint64 lineEnd, const TextStyle& startStyle, Fn&& fn) const
{
    // From the block's start, or on from the record read last where this one is after it in
    // its block (lines are most often read one after another).
    const bool onFromLast = m_nextRecord <= record && m_nextRecord / kBlockLines == record / kBlockLines;
    qint64 at = onFromLast ? m_nextRecord : record / kBlockLines * kBlockLines;
    const char* p = m_stream.data() + (onFromLast ? m_nextRecordAt : m_blockStarts[static_cast<std::size_t>(record / kBlockLines)]);
    for (; at < record; ++at)
        skipRecord(p);
    const char* next = p;
    skipRecord(next);
    m_nextRecord = record + 1;
    m_nextRecordAt = next - m_stream.data();
    const quint64 pattern = takeNumber(p);
    if (pattern > 0)
        p = m_patterns[pattern - 1].data();
    qint64 runStart = lineStart;
    return readRuns(p, startStyle, [&](qint64 length, bool hidden, const TextStyle& style) {
        const qint64 end = length == 0 ? lineEnd : runStart + length;
        const Run run { runStart, end, hidden, style };
        runStart = end;
        return run.start < run.end && fn(run);
    });
}

} // namespace platform::qt
