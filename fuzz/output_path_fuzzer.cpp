// Drives the launcher's output capture (OutputCapture, what the chunk handler is given) as its
// reports do: bytes arrive in chunks, each is decoded as UTF-8 with carry-over and searched for
// the quit line across chunk edges. The chunk boundaries come from the input itself.
//
// Input: the last byte N (0..15) says how many bytes before it are chunk lengths (each 1..256,
// used in turn); everything before those is the stream.
//
// Checked for every input:
// - decoding in chunks gives exactly what decoding the whole stream in one piece gives;
// - both equal an independent reference decoding: valid UTF-8 is copied unchanged, and each
//   maximal invalid subpart becomes one U+FFFD (so the result is valid UTF-8 and U+FFFD appears
//   only for invalid bytes, or where the input itself held one);
// - a chunk in a buffer of its own after a line feed, as a read gives it, comes out as the
//   line feed and the same text, with the same answer about the quit line;
// - the quit line is reported in the chunk where it ends, at the stream offset where it begins,
//   once for each occurrence in the decoded text, and the yes/no search agrees;
// - the escape grammar (platform::EscapeParser) hands on the same actions, in the same order,
//   whether it reads the decoded text in those chunks or in one piece (a print or a string
//   split by a chunk's edge counts as one);
// - the output view's text (OutputText), given the decoded text in those chunks, shows what it
//   shows given it in one piece: its lines, their styled runs and cells, the text as shown and
//   its UTF-16 length, each line's level and tint; and nothing of an escape sequence is shown;
// - so does the same text given those chunks read ahead (PreparedAppend, from what was read of
//   the chunks before), one chunk in three appended as it is, as a piece the reader never saw;
// - what the view's text keeps of each line's runs as the text arrives (which bytes hide, the
//   style of each shown one) is what one scan of the whole text, line after line, reads.

#include "OutputCapture.h"
#include "platform/EscapeParser.h"
#include "platform/TextStream.h"
#include "platform/qt/EscapeScanner.h"
#include "platform/qt/OutputText.h"
#include "platform/qt/PreparedAppend.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string kQuitLine = "**PIMLO QUIT BY USER**";
const std::string kReplacement = "\xEF\xBF\xBD";

// The reference: code point arithmetic, not the decoder's table of second bytes.
// The length of the longest prefix of text[i..] that starts a well-formed sequence, and whether
// that prefix is a whole sequence.
std::size_t wellFormedPrefix(std::string_view text, std::size_t i, bool& whole)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t lowest = 0;
    if (lead < 0x80) {
        whole = true;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1Fu, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0Fu, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07u, lowest = 0x10000;
    } else {
        whole = false;
        return 0;
    }
    // After k bytes, the code point lies in [value << rest, (value << rest) | (2^rest - 1)].
    auto possible = [&](std::size_t k) {
        unsigned rest = static_cast<unsigned>(6 * (length - k));
        std::uint64_t low = static_cast<std::uint64_t>(value) << rest;
        std::uint64_t high = low | ((std::uint64_t { 1 } << rest) - 1);
        bool allSurrogate = low >= 0xD800 && high <= 0xDFFF;
        return high >= lowest && low <= 0x10FFFF && !allSurrogate;
    };
    if (!possible(1)) {
        whole = false;
        return 0;
    }
    std::size_t k = 1;
    while (k < length && i + k < text.size() && (byte(k) & 0xC0) == 0x80) {
        std::uint32_t next = (value << 6) | (byte(k) & 0x3Fu);
        std::uint32_t saved = value;
        value = next;
        if (!possible(k + 1)) {
            value = saved;
            break;
        }
        ++k;
    }
    whole = k == length;
    return k;
}

std::string referenceDecode(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool whole = false;
        std::size_t length = wellFormedPrefix(text, i, whole);
        if (whole) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            i += length == 0 ? 1 : length;
        }
    }
    return out;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The actions a parser hands on, as text: a print or a string's pieces that follow one another
// are joined, since where they split is the caller's.
struct ActionLog : platform::EscapePerformer {
    std::string log;
    char joining = 0;

    void add(char kind, std::string_view text)
    {
        if (joining != kind)
            log += kind;
        joining = kind == 'p' || kind == 's' ? kind : 0;
        log += text;
    }
    void print(const char* begin, const char* end) { add('p', { begin, static_cast<std::size_t>(end - begin) }); }
    void execute(char control) { add('x', { &control, 1 }); }
    void escDispatch(const platform::EscapeSequence& sequence, char final)
    {
        add('e', sequence.intermediateBytes());
        log += final;
    }
    void csiDispatch(const platform::EscapeSequence& sequence, const platform::EscapeParameters& parameters, char final)
    {
        add('c', { &sequence.privateMarker, 1 });
        log += sequence.intermediateBytes();
        log += sequence.ignored ? '!' : '.';
        for (int field = 0; field < parameters.fieldCount(); ++field) {
            for (int part = 0; part < parameters.partCount(field); ++part)
                log += std::to_string(parameters.part(field, part)) + ':';
            log += ';';
        }
        log += final;
    }
    void stringBegin(platform::EscapeString kind) { add('b', std::to_string(static_cast<int>(kind))); }
    void stringPiece(const char* begin, const char* end) { add('s', { begin, static_cast<std::size_t>(end - begin) }); }
    void stringEnd(bool terminated) { add('z', terminated ? "1" : "0"); }
};

// What a text shows, line by line, as one string to compare.
std::string shownOf(const platform::qt::OutputText& text)
{
    std::string shown = std::to_string(text.lineCount()) + ' ' + std::to_string(text.maxCells()) + ' '
        + std::to_string(text.escapeLineCount()) + ' ' + std::to_string(text.utf16Length()) + '\n';
    for (qint64 line = 0; line < text.lineCount(); ++line) {
        for (const auto& run : text.shownRuns(line, 0, text.maxCells() + 1)) {
            shown += run.text.toStdString() + '|' + std::to_string(run.startColumn) + '-' + std::to_string(run.endColumn) + '|'
                + std::to_string(run.style.foreground) + '/' + std::to_string(run.style.background) + '/'
                + std::to_string(run.style.attributes) + '|';
        }
        shown += std::to_string(text.lineCells(line)) + '\n';
    }
    return shown + text.textBetween(0, text.size()).toStdString();
}

// Each line's runs as one scan of the whole text reads them, the parser and the style going on
// from line to line (a line's break passed over), against what the text keeps: byte by byte,
// hidden or shown, and the style of each shown one.
void checkRunsAgainstOneScan(const platform::qt::OutputText& text, const std::string& bytes)
{
    using platform::qt::EscapeScanner;
    EscapeScanner::State state;
    for (qint64 line = 0; line < text.lineCount(); ++line) {
        const qint64 start = text.lineStart(line);
        const qint64 shownEnd = text.shownLineEnd(line);
        EscapeScanner::State atLine = state;
        std::vector<EscapeScanner::Run> runs;
        EscapeScanner::scan(bytes.data() + start, bytes.data() + shownEnd, start, atLine,
            [&](qint64 from, qint64 to, bool hidden, const platform::qt::TextStyle& style) { runs.push_back({ from, to, hidden, style }); });
        for (const auto& run : runs) {
            for (qint64 at = run.start; at < run.end; ++at) {
                check(text.isHidden(at) == run.hidden);
                check(run.hidden || text.styleAt(at) == run.style);
            }
        }
        const qint64 end = text.lineEnd(line);
        EscapeScanner::scan(bytes.data() + start, bytes.data() + end, start, state, [](qint64, qint64, bool, const platform::qt::TextStyle&) {});
        state.parser.passOver(1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t lengthCount = std::min<std::size_t>(static_cast<unsigned char>(input.back()) % 16, size - 1);
    std::string_view lengths = input.substr(size - 1 - lengthCount, lengthCount);
    std::string_view stream = input.substr(0, size - 1 - lengthCount);

    OutputCapture capture(kQuitLine);
    // The same stream as a read hands it over: each chunk in a buffer of its own, after a line feed.
    OutputCapture read(kQuitLine);
    // Where each occurrence begins, to hold the capture's yes/no answer against.
    platform::StreamTextSearch located(kQuitLine);
    std::string decoded;
    std::vector<std::uint64_t> reported;
    platform::EscapeParser parser;
    ActionLog actions;
    platform::qt::OutputText view;
    platform::qt::OutputText readAhead;
    platform::qt::EscapeScanner::State readerState;
    const auto appendReadAhead = [&](const std::string& text, std::size_t turn) {
        const QByteArrayView bytes(text.data(), static_cast<qsizetype>(text.size()));
        if (turn % 3 == 2) {
            readAhead.append(bytes);
            return;
        }
        const auto prepared = platform::qt::PreparedAppend::of(text.data(), static_cast<qint64>(text.size()), readerState);
        readAhead.append(bytes, prepared.get());
    };
    std::size_t at = 0;
    for (std::size_t turn = 0; at < stream.size(); ++turn) {
        std::size_t length = lengths.empty() ? stream.size() : static_cast<unsigned char>(lengths[turn % lengths.size()]) + 1u;
        std::string_view chunk = stream.substr(at, length);
        at += chunk.size();
        bool completesQuitLine = false;
        std::string text = capture.decode(chunk, &completesQuitLine);
        parser.advance(actions, text.data(), text.data() + text.size());
        view.append(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
        appendReadAhead(text, turn);
        bool readCompletesQuitLine = false;
        check(read.decode("\n" + std::string(chunk), 1, &readCompletesQuitLine) == "\n" + text);
        check(readCompletesQuitLine == completesQuitLine);
        std::uint64_t before = decoded.size();
        decoded += text;
        auto starts = located.feedAndLocate(text);
        for (auto start : starts) {
            // Where the stream holds it, ending in this chunk's text.
            check(decoded.compare(start, kQuitLine.size(), kQuitLine) == 0);
            check(start + kQuitLine.size() > before && start + kQuitLine.size() <= decoded.size());
        }
        check(completesQuitLine == !starts.empty());
        reported.insert(reported.end(), starts.begin(), starts.end());
    }
    const std::string rest = capture.finish();
    check(read.finish() == rest);
    decoded += rest;
    parser.advance(actions, rest.data(), rest.data() + rest.size());
    view.append(QByteArrayView(rest.data(), static_cast<qsizetype>(rest.size())));
    appendReadAhead(rest, 0);

    platform::EscapeParser wholeParser;
    ActionLog wholeActions;
    wholeParser.advance(wholeActions, decoded.data(), decoded.data() + decoded.size());
    check(actions.log == wholeActions.log);
    platform::qt::OutputText wholeView;
    wholeView.append(QByteArrayView(decoded.data(), static_cast<qsizetype>(decoded.size())));
    const std::string shown = shownOf(view);
    check(shown == shownOf(wholeView));
    check(view.textBetween(0, view.size()).indexOf(QChar(0x1B)) < 0);
    checkRunsAgainstOneScan(view, decoded);
    check(view.lineCount() == wholeView.lineCount());
    for (qint64 line = 0; line < view.lineCount(); ++line) {
        check(view.lineLevel(line) == wholeView.lineLevel(line));
        check(view.lineTint(line) == wholeView.lineTint(line));
    }
    check(view.nextLevelLine(0) == wholeView.nextLevelLine(0));
    check(shownOf(readAhead) == shown);
    checkRunsAgainstOneScan(readAhead, decoded);
    for (qint64 line = 0; line < view.lineCount(); ++line) {
        check(readAhead.lineLevel(line) == wholeView.lineLevel(line));
        check(readAhead.lineTint(line) == wholeView.lineTint(line));
        check(readAhead.styleAtLineStart(line) == wholeView.styleAtLineStart(line));
    }

    platform::UTF8StreamDecoder whole;
    std::string inOnePiece = whole.decode(stream) + whole.finish();
    check(decoded == inOnePiece);
    check(decoded == referenceDecode(stream));
    check(platform::isValidUTF8(decoded));

    std::vector<std::uint64_t> expected;
    for (std::size_t found = decoded.find(kQuitLine); found != std::string::npos; found = decoded.find(kQuitLine, found + 1))
        expected.push_back(found);
    check(reported == expected);
    return 0;
}
