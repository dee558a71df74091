#pragma once

// What a view paints beside its text and what is no part of it: when each stretch of the text
// arrived, and the dividers where something new begins (a server run). Offsets are byte offsets
// into the text, which only grows; clear() goes with the text's own.
//
// Arrival times cost a few bytes per append, never per byte: an append in the same millisecond
// as the last one adds nothing, so a flood of tiny appends takes at most one entry a
// millisecond. An entry is the distances from the one before, in bytes and in milliseconds, as
// variable-length numbers (3 to 5 bytes under a flood), with every 64th entry kept in full to
// start a lookup from. Nothing is allocated before the first arrival. QtCore only, as the
// text is.

#include <QString>

#include <vector>

namespace platform::qt {

// Any thread, one at a time, as the text it belongs to.
class OutputMarks {
public:
    // The bytes from offset on (up to the next arrival) came at msecs since the epoch. Offsets
    // never go down. NB: times never go down either: a clock set back keeps the last time until
    // it has caught up, so that the table stays ordered and compact.
    void arrived(qint64 offset, qint64 msecs);
    // When the byte at offset came, in milliseconds since the epoch; -1 before any arrival.
    qint64 arrivalAt(qint64 offset) const;
    // Arrivals kept (entries), for the benchmark and the tests.
    qint64 arrivalCount() const { return m_count; }
    qint64 heapBytes() const;

    struct Divider {
        qint64 offset = 0;
        QString label;
    };
    // A divider before the text from offset on; it shows above the first line that starts
    // there or later.
    void addDivider(qint64 offset, const QString& label);
    const std::vector<Divider>& dividers() const { return m_dividers; }

    void clear();

private:
    struct Entry {
        qint64 offset = 0;
        qint64 time = 0;
    };
    // Every kStep-th entry in full, and where the distances after it begin.
    struct Checkpoint {
        Entry entry;
        qint64 at = 0;
    };
    static constexpr qint64 kStep = 64;

    qint64 m_count = 0;
    Entry m_last;
    std::vector<Checkpoint> m_checkpoints;
    std::vector<unsigned char> m_distances;
    std::vector<Divider> m_dividers;
};

} // namespace platform::qt
