#pragma once

// The one grammar of the escape sequences that servers write into their text (colours, links,
// titles, cursor moves), for every reader of it: a view that styles its lines and a reader that
// tells a line without them are two performers of this parser, not two parsers. It follows the
// states of Paul Williams' DEC/ANSI parser (ground, escape, escape intermediate, CSI, and the
// strings OSC, DCS, SOS, PM and APC), gives no meaning to what it reads, hands each action to a
// performer, and keeps its state between calls: a sequence split across writes, or across
// lines that a caller hands in one at a time, reads as one.
//
// Where it departs from a terminal's parser, since its input is UTF-8 text meant to be read:
// - Ground hands on every byte but ESC in runs (print), controls included: what a control
//   shows as is the performer's (a picture, blanks to a tab stop, nothing). Bytes 0x80-0x9F
//   are UTF-8, never C1 controls.
// - A C0 control inside a sequence is executed and the sequence goes on, as on a terminal;
//   CAN and SUB cancel the sequence, ESC begins a new one.
// - A byte that cannot go on a sequence (DEL, or a non-ASCII byte, in an escape or a CSI) ends
//   it and is printed. A sequence still open after kMaxSequenceBytes was never meant as one:
//   the byte there is printed, and text goes on from it.
// - OSC, DCS, SOS, PM and APC are one kind of string each, up to BEL or ST (ESC \), handed on
//   in pieces, with no parameters parsed (a DCS's are the start of its string). An ESC before
//   anything but '\' ends the string and begins a new sequence.
// - A CSI keeps kMaxFields parameters of kMaxParts parts each; the rest of it, up to its final
//   byte, is not read. Each value stops growing at kMaxValue.
//
// No platform type, no allocation: it can run on any thread, in the behaviour and in a view.
// The parser is a template over its performer, so that a view's runs are built inline: every
// line with a sequence is scanned when it is added and again while it is on screen.
// Any thread; one parser per stream.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform {

// A CSI's parameters: fields split by ';', each of parts split by ':' (sub-parameters, as
// ITU T.416's colours use them).
class EscapeParameters {
public:
    static constexpr int kMaxFields = 32;
    static constexpr int kMaxParts = 6;
    static constexpr int kMaxValue = 99999;
    // What an empty part holds ("" in "1;;3", or "4:" against "4:0").
    static constexpr int kAbsent = -1;

    // NB: user-provided, so that a parser made as a value (State()) does not clear all its
    // fields: only those in use are ever read, and a view makes a parser for every line it scans.
    EscapeParameters() { }
    // Copies only the fields in use, for the same reason.
    EscapeParameters(const EscapeParameters& other) { *this = other; }
    EscapeParameters& operator=(const EscapeParameters& other)
    {
        m_fieldCount = other.m_fieldCount;
        m_full = other.m_full;
        std::memcpy(m_fields, other.m_fields, sizeof(Field) * static_cast<std::size_t>(m_fieldCount));
        return *this;
    }

    // At least one: "" is one field of one absent part.
    int fieldCount() const { return m_fieldCount; }
    // 1..kMaxParts.
    int partCount(int field) const { return m_fields[field].count; }
    // The part's value, or kAbsent.
    int part(int field, int part) const { return m_fields[field].parts[part]; }
    // Whether fields past kMaxFields were left unread.
    bool isFull() const { return m_full; }

    // As ints at the end of a pool, in as many as it holds: for keeping the parameters of a
    // CSI under way at many places of a text. Returns where they start.
    template <typename Pool>
    std::size_t saveTo(Pool& pool) const
    {
        const std::size_t at = pool.size();
        pool.push_back(m_fieldCount);
        pool.push_back(m_full ? 1 : 0);
        for (int field = 0; field < m_fieldCount; ++field) {
            pool.push_back(m_fields[field].count);
            for (int part = 0; part < m_fields[field].count; ++part)
                pool.push_back(m_fields[field].parts[part]);
        }
        return at;
    }
    static EscapeParameters loadFrom(const int* saved)
    {
        EscapeParameters parameters;
        parameters.m_fieldCount = *saved++;
        parameters.m_full = *saved++ != 0;
        for (int field = 0; field < parameters.m_fieldCount; ++field) {
            parameters.startField(field);
            parameters.m_fields[field].count = *saved++;
            for (int part = 0; part < parameters.m_fields[field].count; ++part)
                parameters.m_fields[field].parts[part] = *saved++;
        }
        return parameters;
    }

private:
    friend class EscapeParser;
    struct Field {
        int parts[kMaxParts];
        int count;
    };

    void clear()
    {
        m_fieldCount = 1;
        m_full = false;
        startField(0);
    }
    void startField(int field)
    {
        m_fields[field] = { { kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent }, 1 };
    }
    // A byte of '0'-'9', ':' or ';'.
    void add(unsigned char byte)
    {
        Field& field = m_fields[m_fieldCount - 1];
        if (byte == ';') {
            if (m_fieldCount == kMaxFields) {
                m_full = true;
                return;
            }
            startField(m_fieldCount++);
        } else if (byte == ':') {
            // Past the last part, its digits go on in it.
            if (field.count < kMaxParts)
                ++field.count;
        } else {
            int& value = field.parts[field.count - 1];
            value = (value < 0 ? 0 : value) * 10 + (byte - '0');
            if (value > kMaxValue)
                value = kMaxValue;
        }
    }

    int m_fieldCount = 0;
    bool m_full = false;
    Field m_fields[kMaxFields];
};

// What a dispatched CSI or escape holds besides its final byte.
struct EscapeSequence {
    // A CSI's private marker ('<', '=', '>' or '?') as its first byte, else 0.
    char privateMarker = 0;
    // Up to two intermediate bytes (0x20-0x2F), in order.
    char intermediates[2] = {};
    std::uint8_t intermediateCount = 0;
    // Malformed: a private marker after the first byte, a parameter after an intermediate, or
    // more intermediates than kept. Still dispatched, as Williams' csi_ignore reads to the end.
    bool ignored = false;

    std::string_view intermediateBytes() const { return { intermediates, intermediateCount }; }
    // Neither a marker nor an intermediate nor anything malformed: the plain form, as SGR's.
    bool isPlain() const { return privateMarker == 0 && intermediateCount == 0 && !ignored; }
};

enum class EscapeString : std::uint8_t { Osc, Dcs, Sos, Pm, Apc };

// The actions a parser hands on, each empty: a performer derives from it and hides those it
// acts on. Pointers are into the bytes of the advance() under way, valid during the call.
struct EscapePerformer {
    // Text between sequences: a run of bytes without ESC, controls included.
    void print(const char*, const char*) { }
    // A C0 control met inside a sequence, which goes on after it.
    void execute(char) { }
    // ESC, its intermediates and its final byte (0x30-0x7E).
    void escDispatch(const EscapeSequence&, char) { }
    // CSI, its marker and intermediates, its parameters, and its final byte (0x40-0x7E).
    void csiDispatch(const EscapeSequence&, const EscapeParameters&, char) { }
    // A string's start; its bytes, in pieces (a piece may end inside a character); its end,
    // terminated by BEL or ST, or cut short (CAN, SUB, another ESC, the length limit).
    void stringBegin(EscapeString) { }
    void stringPiece(const char*, const char*) { }
    void stringEnd(bool) { }
};

class EscapeParser {
public:
    static constexpr std::size_t kMaxSequenceBytes = 4096;

    // Reads [begin, end) after the bytes of the calls before, handing each action to the
    // performer as it completes.
    template <typename Performer>
    void advance(Performer& performer, const char* begin, const char* end);
    // Bytes that the caller keeps out of the grammar (a view's line breaks) count into the
    // length of a sequence under way all the same.
    void passOver(std::size_t bytes)
    {
        if (m_mark.state != State::Ground)
            m_mark.length += static_cast<std::uint32_t>(bytes);
    }
    // Inside a sequence: the bytes that come next are hidden until one ends.
    bool isInSequence() const { return m_mark.state != State::Ground; }
    void reset() { m_mark = Mark(); }

    enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
    // Where a parser stands, but for a CSI's parameters: a few bytes, for keeping at each of
    // many places of a text. A parser is its mark and, inside a CSI, its parameters so far.
    struct Mark {
        State state = State::Ground;
        EscapeString string = EscapeString::Osc;
        // A CSI's parameter, marker or intermediate byte has been read: a marker now is misplaced.
        bool csiBody = false;
        // Bytes of the sequence under way so far, its ESC and what passOver counted included.
        std::uint32_t length = 0;
        EscapeSequence sequence;
    };
    const Mark& mark() const { return m_mark; }
    bool isReadingParameters() const { return m_mark.state == State::Csi; }
    const EscapeParameters& parameters() const { return m_parameters; }
    // parameters: those of a mark inside a CSI, else none.
    EscapeParser(const Mark& mark, const EscapeParameters* parameters)
        : m_mark(mark)
    {
        if (parameters && isReadingParameters())
            m_parameters = *parameters;
    }
    // NB: user-provided, as EscapeParameters' is: a parser made as a value clears no fields.
    EscapeParser() { }

private:
    static bool cancels(unsigned char byte) { return byte == 0x18 || byte == 0x1A; }
    void beginSequence()
    {
        m_mark.state = State::Escape;
        m_mark.length = 0;
        m_mark.sequence = EscapeSequence();
    }
    void collect(unsigned char byte)
    {
        EscapeSequence& sequence = m_mark.sequence;
        if (sequence.intermediateCount < 2)
            sequence.intermediates[sequence.intermediateCount++] = static_cast<char>(byte);
        else
            sequence.ignored = true;
    }

    Mark m_mark;
    EscapeParameters m_parameters;
};

template <typename Performer>
void EscapeParser::advance(Performer& performer, const char* begin, const char* end)
{
    constexpr unsigned char kEscape = 0x1B;
    const char* p = begin;
    // Where the string's piece in this call begins.
    const char* piece = begin;
    const auto endString = [&](const char* at, bool terminated) {
        if (at > piece)
            performer.stringPiece(piece, at);
        performer.stringEnd(terminated);
    };
    while (p < end) {
        if (m_mark.state == State::Ground) {
            const void* escape = std::memchr(p, kEscape, static_cast<std::size_t>(end - p));
            const char* stop = escape ? static_cast<const char*>(escape) : end;
            if (stop > p)
                performer.print(p, stop);
            if (stop == end)
                return;
            beginSequence();
            ++m_mark.length;
            p = stop + 1;
            continue;
        }
        const auto byte = static_cast<unsigned char>(*p);
        if (m_mark.length >= kMaxSequenceBytes) {
            if (m_mark.state == State::String)
                endString(p, false);
            else if (m_mark.state == State::StringEscape)
                performer.stringEnd(false);
            m_mark.state = State::Ground;
            m_mark.length = 0;
            continue;
        }
        switch (m_mark.state) {
        case State::Escape:
        case State::EscapeIntermediate:
            if (m_mark.state == State::Escape && byte == '[') {
                m_mark.state = State::Csi;
                m_mark.csiBody = false;
                m_parameters.clear();
            } else if (m_mark.state == State::Escape && (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_')) {
                m_mark.state = State::String;
                m_mark.string = byte == ']' ? EscapeString::Osc
                    : byte == 'P'      ? EscapeString::Dcs
                    : byte == 'X'      ? EscapeString::Sos
                    : byte == '^'      ? EscapeString::Pm
                                       : EscapeString::Apc;
                performer.stringBegin(m_mark.string);
                piece = p + 1;
            } else if (byte >= 0x20 && byte <= 0x2F) {
                m_mark.state = State::EscapeIntermediate;
                collect(byte);
            } else if (byte >= 0x30 && byte <= 0x7E) {
                m_mark.state = State::Ground;
                performer.escDispatch(m_mark.sequence, static_cast<char>(byte));
            } else if (byte == kEscape) {
                beginSequence();
            } else if (cancels(byte)) {
                m_mark.state = State::Ground;
            } else if (byte >= 0x20) {
                // Not a sequence after all: the byte is text.
                m_mark.state = State::Ground;
                continue;
            } else {
                performer.execute(static_cast<char>(byte));
            }
            break;
        case State::Csi:
            if (byte >= 0x40 && byte <= 0x7E) {
                m_mark.state = State::Ground;
                performer.csiDispatch(m_mark.sequence, m_parameters, static_cast<char>(byte));
            } else if (byte == kEscape) {
                beginSequence();
            } else if (cancels(byte)) {
                m_mark.state = State::Ground;
            } else if (byte > 0x3F) {
                m_mark.state = State::Ground;
                continue;
            } else if (byte < 0x20) {
                performer.execute(static_cast<char>(byte));
            } else if (m_parameters.isFull()) {
                // Nothing more of it is read, up to its final byte.
            } else if (byte >= 0x3C) {
                if (!m_mark.csiBody && m_mark.sequence.privateMarker == 0)
                    m_mark.sequence.privateMarker = static_cast<char>(byte);
                else
                    m_mark.sequence.ignored = true;
                m_mark.csiBody = true;
            } else if (byte >= 0x30) {
                if (m_mark.sequence.intermediateCount > 0)
                    m_mark.sequence.ignored = true;
                m_mark.csiBody = true;
                // A run of parameter bytes at once (most of a colour's sequence), each counted
                // into the sequence's length as the loop below would count it.
                const char* run = p;
                while (run < end && static_cast<unsigned char>(*run) >= 0x30 && static_cast<unsigned char>(*run) <= 0x3B
                    && m_mark.length + static_cast<std::uint32_t>(run - p) < kMaxSequenceBytes && !m_parameters.isFull())
                    m_parameters.add(static_cast<unsigned char>(*run++));
                m_mark.length += static_cast<std::uint32_t>(run - p - 1);
                p = run - 1;
            } else {
                collect(byte);
                m_mark.csiBody = true;
            }
            break;
        case State::String:
            if (byte == 0x07 || cancels(byte)) {
                m_mark.state = State::Ground;
                endString(p, byte == 0x07);
            } else if (byte == kEscape) {
                // Whether it is ST is up to the next byte, perhaps in the next call.
                if (p > piece)
                    performer.stringPiece(piece, p);
                m_mark.state = State::StringEscape;
            }
            break;
        case State::StringEscape:
            if (byte == '\\') {
                m_mark.state = State::Ground;
                performer.stringEnd(true);
            } else {
                // The ESC began a new sequence; this byte is its second.
                performer.stringEnd(false);
                beginSequence();
                m_mark.length = 1;
                continue;
            }
            break;
        case State::Ground:
            break;
        }
        ++p;
        ++m_mark.length;
        if (m_mark.state == State::Ground)
            m_mark.length = 0;
    }
    if (m_mark.state == State::String && end > piece)
        performer.stringPiece(piece, end);
}

} // namespace platform
