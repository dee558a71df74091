// The escape grammar's actions as a performer other than the view sees them: what each
// dispatch carries (markers, intermediates, sub-parameters, a string's kind and end), which
// the view's own tests cannot tell apart since every sequence hides there. Every case is also
// read split at each byte, and one byte at a time: the parser keeps its state across calls.

#include "platform/EscapeParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The actions as text; prints and string pieces that follow one another are joined, since
// where they split is the caller's.
struct Recorder : platform::EscapePerformer {
    std::string log;
    bool inPrint = false;

    void open(const char* what)
    {
        inPrint = false;
        log += what;
    }
    void print(const char* begin, const char* end)
    {
        if (!inPrint)
            log += " text:";
        log.append(begin, end);
        inPrint = true;
    }
    void execute(char control)
    {
        open(" exec:");
        log += std::to_string(static_cast<int>(control));
    }
    void escDispatch(const platform::EscapeSequence& sequence, char final)
    {
        open(" esc:");
        log += std::string(sequence.intermediateBytes()) + final;
    }
    void csiDispatch(const platform::EscapeSequence& sequence, const platform::EscapeParameters& parameters, char final)
    {
        open(" csi:");
        if (sequence.privateMarker)
            log += sequence.privateMarker;
        for (int field = 0; field < parameters.fieldCount(); ++field) {
            for (int part = 0; part < parameters.partCount(field); ++part) {
                const int value = parameters.part(field, part);
                // Appended in turn: a literal + std::string is an insert that GCC 12 takes at -O3
                // for an overlapping copy (-Wrestrict, a false positive).
                log += part > 0 ? ":" : field > 0 ? ";" : "";
                if (value != platform::EscapeParameters::kAbsent)
                    log += std::to_string(value);
            }
        }
        log += std::string(sequence.intermediateBytes()) + final;
        if (sequence.ignored)
            log += "(ignored)";
        if (parameters.isFull())
            log += "(full)";
    }
    void stringBegin(platform::EscapeString kind)
    {
        static const char* const kNames[] = { " osc:", " dcs:", " sos:", " pm:", " apc:" };
        open(kNames[static_cast<int>(kind)]);
    }
    void stringPiece(const char* begin, const char* end) { log.append(begin, end); }
    void stringEnd(bool terminated)
    {
        log += terminated ? "|end" : "|cut";
    }
};

struct Case {
    const char* name;
    std::string bytes;
    std::string actions;
};

std::string actionsOf(const std::vector<std::string>& pieces)
{
    platform::EscapeParser parser;
    Recorder recorder;
    for (const std::string& piece : pieces)
        parser.advance(recorder, piece.data(), piece.data() + piece.size());
    return recorder.log;
}

TEST(EscapeParserTest, HandsEachSequenceToThePerformerWithWhatItCarriesHoweverItIsSplit)
{
    const auto repeated = [](const std::string& text, int times) {
        std::string all;
        for (int i = 0; i < times; ++i)
            all += text;
        return all;
    };
    const Case cases[] = {
        { "text and controls in ground are printed", "a\tb\r\x01\xC2\x9B" "c", " text:a\tb\r\x01\xC2\x9B" "c" },
        { "SGR with fields and empty ones", "\x1b[1;;31mx", " csi:1;;31m text:x" },
        { "sub-parameters", "\x1b[38:2::1:2:3m\x1b[4:m", " csi:38:2::1:2:3m csi:4:m" },
        { "a private marker", "\x1b[?25l", " csi:?25l" },
        { "a marker after a parameter is malformed", "\x1b[1?m", " csi:1m(ignored)" },
        { "intermediates", "\x1b[2 q\x1b[!p", " csi:2 q csi:!p" },
        { "a parameter after an intermediate is malformed", "\x1b[ 1q", " csi:1 q(ignored)" },
        { "fields past the limit are not read, a marker there neither", "\x1b[" + repeated("1;", 33) + "?m", " csi:1" + repeated(";1", 31) + "m(full)" },
        { "escapes with intermediates", "\x1b(B\x1b#8\x1b" "7", " esc:(B esc:#8 esc:7" },
        { "OSC ended by BEL and by ST", "\x1b]0;title\x07\x1b]8;;http://x/\x1b\\", " osc:0;title|end osc:8;;http://x/|end" },
        { "DCS, SOS, PM and APC", "\x1bPq#0\x1b\\\x1bXs\x1b\\\x1b^p\x1b\\\x1b_a\x07", " dcs:q#0|end sos:s|end pm:p|end apc:a|end" },
        { "CAN and SUB cut a string and a CSI short", "\x1b]0;a\x18x\x1b[31\x1ay", " osc:0;a|cut text:xy" },
        { "an ESC in a string begins the next sequence", "\x1b]0;a\x1b[1m", " osc:0;a|cut csi:1m" },
        { "a C0 control inside a sequence is executed and the sequence goes on", "\x1b[1\t;31m\x1b\ra", " exec:9 csi:1;31m exec:13 esc:a" },
        { "DEL or a non-ASCII byte ends a sequence and is printed", "\x1b[1\x7fx\x1b\xC3\xA9", " text:\x7fx\xC3\xA9" },
        { "an ESC at the end waits for what follows", "ab\x1b", " text:ab" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(actionsOf({ c.bytes }), c.actions);
        for (std::size_t split = 1; split < c.bytes.size(); ++split) {
            SCOPED_TRACE(split);
            ASSERT_EQ(actionsOf({ c.bytes.substr(0, split), c.bytes.substr(split) }), c.actions);
        }
        std::vector<std::string> bytes;
        for (const char byte : c.bytes)
            bytes.emplace_back(1, byte);
        EXPECT_EQ(actionsOf(bytes), c.actions);
    }
}

TEST(EscapeParserTest, WhatACallerPassesOverCountsTowardsTheLimitOfASequence)
{
    // As a view hands in its lines without their breaks: the string is cut at its limit, and
    // the byte there is text again.
    const std::size_t limit = platform::EscapeParser::kMaxSequenceBytes;
    for (const std::size_t passedOver : { limit - 5, limit - 4 }) {
        SCOPED_TRACE(passedOver);
        platform::EscapeParser parser;
        Recorder recorder;
        const std::string opening = "\x1b]0;";
        parser.advance(recorder, opening.data(), opening.data() + opening.size());
        parser.passOver(passedOver);
        EXPECT_TRUE(parser.isInSequence());
        const std::string rest = "xy";
        parser.advance(recorder, rest.data(), rest.data() + rest.size());
        EXPECT_EQ(recorder.log, passedOver == limit - 5 ? " osc:0;x|cut text:y" : " osc:0;|cut text:xy");
        EXPECT_FALSE(parser.isInSequence());
    }
}

} // namespace
