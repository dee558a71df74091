/*
 * Turns each line's runs into a few bytes and appends them to one stream, either as the number of
 * a record seen before or as 0 and the record itself. Adding tries the cheapest way first: a line
 * like a recent one reuses its number, otherwise the record is built, with its styles looked up in
 * a table, and then looked up whole. Tables only grow until everything is cleared, so numbers
 * already in the stream keep their meaning.
 */
#include "platform/qt/RunRecords.h"

#include <algorithm>
#include <cstdint>

namespace platform::qt {

void RunRecords::clear()
{
    // Swapped out, so that a cleared text lets go of them.
    std::string().swap(m_stream);
    std::vector<qint64>().swap(m_blockStarts);
    // The read position goes with the stream: kept, it would send a later read to an offset in
    // bytes that are gone.
    m_count = 0;
    m_nextRecord = 0;
    m_nextRecordAt = 0;
    std::vector<std::string>().swap(m_patterns);
    std::unordered_map<std::string, quint32>().swap(m_patternIds);
    std::vector<TextStyle>().swap(m_styles);
    std::unordered_map<StyleKey, quint32, StyleHash>().swap(m_styleIds);
    // The recent entries are indexes into the tables just emptied, so they must not outlive them.
    forgetRecent();
}

void RunRecords::forgetRecent()
{
    std::fill(std::begin(m_recentPatterns), std::end(m_recentPatterns), UINT32_MAX);
    std::fill(std::begin(m_recentStyles), std::end(m_recentStyles), UINT32_MAX);
    // An entry's other fields are looked at only when its pattern is set, so this alone empties
    // it.
    for (RecentLine& line : m_recentLines)
        line.pattern = UINT32_MAX;
}

// Takes at most kRecentRuns runs, the room in an entry's arrays. When holds comes back false, the
// entry has the new runs but still the old pattern, which the caller must replace.
RunRecords::RecentLine& RunRecords::recentLineFor(const std::vector<Run>& runs, const TextStyle& startStyle, bool& holds)
{
    // The last run's length is the rest of its line; whether it is hidden is kept all the same.
    const auto lengthOf = [&](std::size_t i) { return (i + 1 == runs.size() ? 0 : (runs[i].end - runs[i].start) * 2) + (runs[i].hidden ? 1 : 0); };
    // Cheap: the lengths and the colours, mixed once at the end.
    quint64 hash = startStyle.foreground ^ quint64(startStyle.background) << 1 ^ runs.size();
    for (std::size_t i = 0; i < runs.size(); ++i)
        hash = (hash << 5 | hash >> 59) ^ static_cast<quint64>(lengthOf(i)) ^ (runs[i].hidden ? 0 : runs[i].style.foreground ^ quint64(runs[i].style.background) << 7 ^ runs[i].style.attributes);
    RecentLine& recent = m_recentLines[(hash * 0x9E3779B97F4A7C15ull >> 40) % kRecent];
    // The start style counts because it changes the record: a single shown run is just 0 in the
    // start style, but 2 and a style entry in another.
    holds = recent.pattern != UINT32_MAX && recent.count == runs.size() && recent.startStyle == startStyle;
    // The hash only picks the slot; this comparison decides, so lines that share a slot merely
    // displace each other.
    for (std::size_t i = 0; holds && i < runs.size(); ++i)
        holds = recent.lengths[i] == lengthOf(i) && (runs[i].hidden || recent.styles[i] == runs[i].style);
    if (!holds) {
        recent.count = static_cast<quint32>(runs.size());
        recent.startStyle = startStyle;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            recent.lengths[i] = lengthOf(i);
            // A hidden run's style is not kept in its record.
            recent.styles[i] = runs[i].hidden ? TextStyle() : runs[i].style;
        }
    }
    return recent;
}

void RunRecords::putStyle(std::string& out, const TextStyle& style)
{
    // An entry of the table (+ 1), or 0 and the style in full once the table is full.
    const StyleKey key { style.foreground, style.background, style.attributes };
    quint32& recent = m_recentStyles[StyleHash()(key) % kRecent];
    if (recent != UINT32_MAX && m_styles[recent] == style) {
        putNumber(out, recent + 1);
        return;
    }
    auto found = m_styleIds.find(key);
    // A full table still serves the styles it holds; only new ones are then written in full.
    if (found == m_styleIds.end() && m_styles.size() < kMaxStyles) {
        found = m_styleIds.emplace(key, static_cast<quint32>(m_styles.size())).first;
        m_styles.push_back(style);
    }
    if (found != m_styleIds.end()) {
        recent = found->second;
        putNumber(out, found->second + 1);
        return;
    }
    putNumber(out, 0);
    putNumber(out, style.foreground);
    putNumber(out, style.background);
    out += static_cast<char>(style.attributes);
}

// Reads the fields in the order putStyle writes them, so the two must change together.
TextStyle RunRecords::takeStyle(const char*& p) const
{
    const quint64 entry = takeNumber(p);
    if (entry > 0)
        return m_styles[entry - 1];
    TextStyle style;
    style.foreground = static_cast<quint32>(takeNumber(p));
    style.background = static_cast<quint32>(takeNumber(p));
    style.attributes = static_cast<quint8>(*p++);
    return style;
}

void RunRecords::skipRecord(const char*& p) const
{
    if (takeNumber(p) > 0)
        return;
    // The callback never stops the reading, so p ends just past the last run; the styles are
    // dropped, so any start style will do.
    readRuns(p, TextStyle(), [](qint64, bool, const TextStyle&) { return false; });
}

void RunRecords::add(const std::vector<Run>& runs, const TextStyle& startStyle)
{
    // Noted before the record is written: records 0, 64, 128 and so on each mark where their block
    // begins.
    if (m_count % kBlockLines == 0)
        m_blockStarts.push_back(static_cast<qint64>(m_stream.size()));
    ++m_count;
    RecentLine* recent = nullptr;
    if (!runs.empty() && runs.size() <= kRecentRuns) {
        bool holds = false;
        recent = &recentLineFor(runs, startStyle, holds);
        if (holds) {
            putNumber(m_stream, recent->pattern + 1);
            return;
        }
        // Stays unset if the record turns out not to be kept, so the entry cannot offer the
        // pattern of the runs it held before.
        recent->pattern = UINT32_MAX;
    }
    std::string& record = m_scratch;
    record.clear();
    TextStyle style = startStyle;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const bool last = i + 1 == runs.size();
        // A hidden run leaves the style as it was, so the next shown run is compared with the last
        // shown one, as the reader does.
        const bool styleFollows = !run.hidden && !(run.style == style);
        // A shown run of 10 bytes in a new style gives 10 << 2 | 2 = 42, a hidden one of 3 bytes
        // 13. Length 0 ends the record, so an empty run earlier in the line would cut it short.
        putNumber(record, quint64(last ? 0 : run.end - run.start) << 2 | quint64(styleFollows) << 1 | quint64(run.hidden));
        if (styleFollows) {
            putStyle(record, run.style);
            style = run.style;
        }
    }
    // An empty line: one empty run.
    if (runs.empty())
        putNumber(record, 0);

    const quint32 pattern = patternOf(record);
    if (pattern != UINT32_MAX) {
        if (recent)
            recent->pattern = pattern;
        // One more than the index, as 0 announces a record in full; indexes up to 126 fit in one
        // byte.
        putNumber(m_stream, pattern + 1);
        return;
    }
    putNumber(m_stream, 0);
    m_stream += record;
}

quint32 RunRecords::patternOf(const std::string& record)
{
    if (record.size() > kMaxPatternBytes)
        return UINT32_MAX;
    // FNV-1a: a record is a few bytes.
    std::size_t hash = 2166136261u;
    for (const char byte : record)
        hash = (hash ^ static_cast<quint8>(byte)) * 16777619u;
    quint32& recent = m_recentPatterns[hash % kRecent];
    // Different records can share a slot, so the bytes themselves are compared.
    if (recent != UINT32_MAX && m_patterns[recent] == record)
        return recent;
    auto found = m_patternIds.find(record);
    if (found == m_patternIds.end()) {
        // Nothing is evicted, since the stream refers to entries by index; the caller writes the
        // record in full instead.
        if (m_patterns.size() >= kMaxPatterns)
            return UINT32_MAX;
        found = m_patternIds.emplace(record, static_cast<quint32>(m_patterns.size())).first;
        m_patterns.push_back(record);
    }
    recent = found->second;
    return recent;
}

} // namespace platform::qt
