#include "platform/TextStream.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

std::uint64_t loadWord(const char* at)
{
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The length of the well-formed sequence that starts with this byte; 0 for a byte that cannot
// start one.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The valid range of the second byte after this lead (Unicode table 3-7); the bytes after it
// are always 80..BF.
bool secondByteFits(unsigned char lead, unsigned char second)
{
    switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
    }
}

enum class Scan { Complete, Invalid, Incomplete };

// Looks at the sequence at text[i]: Complete with its length, Invalid with the length of the
// maximal invalid subpart to replace, or Incomplete when the text ends inside a sequence that
// is still well-formed so far.
Scan scanSequence(std::string_view text, std::size_t i, std::size_t& length)
{
    auto lead = static_cast<unsigned char>(text[i]);
    int expected = sequenceLength(lead);
    if (expected == 0) {
        length = 1;
        return Scan::Invalid;
    }
    for (int k = 1; k < expected; ++k) {
        if (i + k >= text.size()) {
            length = static_cast<std::size_t>(k);
            return Scan::Incomplete;
        }
        auto byte = static_cast<unsigned char>(text[i + k]);
        bool fits = k == 1 ? secondByteFits(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
        if (!fits) {
            length = static_cast<std::size_t>(k);
            return Scan::Invalid;
        }
    }
    length = static_cast<std::size_t>(expected);
    return Scan::Complete;
}

// The vector check: 32 bytes a step, each byte tested against the three before it, with
// compares and masks alone (any vector unit has them: SSE2, AVX2, NEON). A server's text holds
// a character past ASCII every few dozen bytes (accents, symbols), so the check may not leave
// the vector unit for one.
// NB: no vector crosses a call (no function here takes or returns one), since the ABI for
// 32-byte vectors depends on AVX.
using Block = unsigned char __attribute__((vector_size(32)));
constexpr std::size_t kBlock = sizeof(Block);

// The rules of UTF-8 for one block, every lane's byte against the three before it (as unsigned
// values), into `broken`: a byte that must continue a sequence and does not, or one that may
// not and does; a lead that no sequence has (C0, C1, F5..FF); a second byte out of its lead's
// range (after E0, ED, F0, F4: overlong forms, surrogates, past U+10FFFF). Without a branch: in
// a mixed text whether a block is all ASCII is a coin's toss, and a guess missed costs more
// than the check.
[[gnu::always_inline]] inline void addBrokenBytes(const unsigned char* block, Block& broken)
{
    Block current, before1, before2, before3;
    std::memcpy(&current, block, kBlock);
    std::memcpy(&before1, block - 1, kBlock);
    std::memcpy(&before2, block - 2, kBlock);
    std::memcpy(&before3, block - 3, kBlock);
    const Block needsContinuation = __builtin_bit_cast(Block, before1 >= 0xC0)
        | __builtin_bit_cast(Block, before2 >= 0xE0) | __builtin_bit_cast(Block, before3 >= 0xF0);
    const Block isContinuation = __builtin_bit_cast(Block, (current & 0xC0) == 0x80);
    broken |= needsContinuation ^ isContinuation;
    broken |= __builtin_bit_cast(Block, current >= 0xF5) | __builtin_bit_cast(Block, (current & 0xFE) == 0xC0);
    // After those four leads the byte is a continuation (80..BF) or broken already: bit 5 tells
    // 80..9F from A0..BF, bits 4 and 5 80..8F from 90..BF.
    const Block below0xA0 = __builtin_bit_cast(Block, (current & 0x20) == 0);
    const Block below0x90 = __builtin_bit_cast(Block, (current & 0x30) == 0);
    broken |= (__builtin_bit_cast(Block, before1 == 0xE0) & below0xA0)
        | (__builtin_bit_cast(Block, before1 == 0xED) & ~below0xA0)
        | (__builtin_bit_cast(Block, before1 == 0xF0) & below0x90)
        | (__builtin_bit_cast(Block, before1 == 0xF4) & ~below0x90);
}

[[gnu::always_inline]] inline bool anyByte(const Block& v)
{
    std::uint64_t words[kBlock / 8];
    std::memcpy(words, &v, kBlock);
    std::uint64_t all = 0;
    for (std::uint64_t word : words)
        all |= word;
    return all != 0;
}

// From `at` (a sequence's start, whatever came before it), a block at a time while blocks are
// whole: how far the text is valid for sure. Returns a sequence's start at or before the first
// sequence that is broken or cut off by the last whole block, never before `at`.
[[gnu::always_inline]] inline std::size_t validBlocksFrom(const unsigned char* data, std::size_t at, std::size_t size)
{
    if (size - at < kBlock)
        return at;
    // The first block sees none of the bytes before `at`: they began no sequence it continues.
    unsigned char first[kBlock + 3] = {};
    std::memcpy(first + 3, data + at, kBlock);
    Block broken {};
    addBrokenBytes(first + 3, broken);
    std::size_t end = at;
    if (!anyByte(broken)) {
        end += kBlock;
        // Four blocks a step, looked at once: a broken one is found again a block at a time.
        for (; end + 4 * kBlock <= size; end += 4 * kBlock) {
            for (std::size_t k = 0; k < 4; ++k)
                addBrokenBytes(data + end + k * kBlock, broken);
            if (anyByte(broken))
                break;
        }
        for (; end + kBlock <= size; end += kBlock) {
            broken = Block {};
            addBrokenBytes(data + end, broken);
            if (anyByte(broken))
                break;
        }
    }
    // A sequence that the last block cuts off starts in its last three bytes.
    if (end > at && data[end - 1] >= 0xC0)
        return end - 1;
    if (end - at >= 2 && data[end - 2] >= 0xE0)
        return end - 2;
    if (end - at >= 3 && data[end - 3] >= 0xF0)
        return end - 3;
    return end;
}

std::size_t validBlocksPortable(const unsigned char* data, std::size_t at, std::size_t size)
{
    return validBlocksFrom(data, at, size);
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// The same in one AVX2 instruction a step where the processor has it: twice the pace of the
// two SSE2 halves.
__attribute__((target("avx2"))) std::size_t validBlocksAvx2(const unsigned char* data, std::size_t at, std::size_t size)
{
    return validBlocksFrom(data, at, size);
}

std::size_t validBlocks(const unsigned char* data, std::size_t at, std::size_t size)
{
    static const auto check = __builtin_cpu_supports("avx2") ? validBlocksAvx2 : validBlocksPortable;
    return check(data, at, size);
}
#else
std::size_t validBlocks(const unsigned char* data, std::size_t at, std::size_t size)
{
    return validBlocksPortable(data, at, size);
}
#endif

// Where the first sequence at or after `at` begins that is not complete and well-formed, with
// what scanSequence says of it; text.size() when every one is. Whole blocks go through the
// vector check; what it leaves (the last bytes, a broken sequence's block) is tested a
// sequence at a time, ASCII a word at a time.
std::size_t findEndOfValid(std::string_view text, std::size_t at, Scan& scan, std::size_t& length)
{
    const std::size_t size = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Where the block the vector check stopped at ends: up to there, a sequence at a time.
    std::size_t byHandUntil = 0;
    while (at < size) {
        if (at >= byHandUntil) {
            const std::size_t checked = validBlocks(bytes, at, size);
            byHandUntil = checked + kBlock + 3;
            at = checked;
        }
        while (at + sizeof(std::uint64_t) <= size) {
            const std::uint64_t high = loadWord(text.data() + at) & kHighBits;
            if (high != 0) {
                // The first byte with its high bit set: the lowest one in memory order.
                if constexpr (std::endian::native == std::endian::little)
                    at += static_cast<std::size_t>(std::countr_zero(high)) / 8;
                break;
            }
            at += sizeof(std::uint64_t);
        }
        while (at < size && static_cast<unsigned char>(text[at]) < 0x80)
            ++at;
        if (at == size)
            break;
        // The usual two- and three-byte characters (Latin letters with accents, CJK) without the
        // full look at the sequence: leads whose bytes after them are all 80..BF.
        const auto lead = static_cast<unsigned char>(text[at]);
        auto continues = [&](std::size_t k) { return at + k < size && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80; };
        if (lead >= 0xC2 && lead <= 0xDF && continues(1)) {
            at += 2;
            continue;
        }
        if (((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) && continues(1) && continues(2)) {
            at += 3;
            continue;
        }
        scan = scanSequence(text, at, length);
        if (scan != Scan::Complete)
            return at;
        at += length;
    }
    return size;
}

} // namespace

std::size_t UTF8StreamDecoder::completeHeldBack(std::string_view bytes, std::string& out)
{
    if (m_pending.empty())
        return 0;
    // The held-back bytes begin a sequence of at most four; only the piece's first bytes can end
    // it, so the piece itself is not copied.
    const std::size_t held = m_pending.size();
    std::string seam = std::move(m_pending);
    seam.append(bytes.substr(0, 3));
    m_pending.clear();
    std::size_t length = 0;
    switch (scanSequence(seam, 0, length)) {
    case Scan::Complete:
        out.append(seam, 0, length);
        break;
    case Scan::Invalid:
        out.append(kReplacement);
        break;
    case Scan::Incomplete:
        // Still short: the piece is all in the seam, and all of it is held back.
        m_pending = std::move(seam);
        return bytes.size();
    }
    // The sequence, or its invalid part, reaches into the piece: the held-back bytes are valid
    // so far.
    return length - held;
}

void UTF8StreamDecoder::decodeInto(std::string_view bytes, std::string& out)
{
    std::size_t at = completeHeldBack(bytes, out);
    if (!m_pending.empty())
        return;
    while (at < bytes.size()) {
        Scan scan = Scan::Complete;
        std::size_t length = 0;
        const std::size_t end = findEndOfValid(bytes, at, scan, length);
        out.append(bytes.substr(at, end - at));
        if (end == bytes.size())
            return;
        if (scan == Scan::Incomplete) {
            m_pending.assign(bytes.substr(end));
            return;
        }
        out.append(kReplacement);
        at = end + length;
    }
}

std::string UTF8StreamDecoder::decode(std::string_view bytes)
{
    std::string out;
    out.reserve(m_pending.size() + bytes.size());
    decodeInto(bytes, out);
    return out;
}

std::string UTF8StreamDecoder::decode(std::string bytes)
{
    return decode(std::move(bytes), 0);
}

std::string UTF8StreamDecoder::decode(std::string buffer, std::size_t from)
{
    if (m_pending.empty()) {
        Scan scan = Scan::Complete;
        std::size_t length = 0;
        const std::size_t end = findEndOfValid(buffer, from, scan, length);
        if (end == buffer.size())
            return buffer;
        if (scan == Scan::Incomplete) {
            // Only a character cut off by the piece's end: it waits for its rest.
            m_pending.assign(buffer, end);
            buffer.resize(end);
            return buffer;
        }
    }
    std::string out;
    out.reserve(m_pending.size() + buffer.size());
    out.append(buffer, 0, from);
    decodeInto(std::string_view(buffer).substr(from), out);
    return out;
}

std::string UTF8StreamDecoder::finish()
{
    if (m_pending.empty())
        return {};
    m_pending.clear();
    return std::string(kReplacement);
}

StreamTextSearch::StreamTextSearch(std::string needle)
    : m_needle(std::move(needle))
{
    // The byte looked at for each place the needle could be: the last one that occurs in it
    // once (else its last), so that a banner of the needle's own asterisks holds no candidate,
    // and where places are taken one at a time (the last few of a text), most are passed over
    // by how far the text's byte there is from its nearest copy left of the probe.
    const std::size_t size = m_needle.size();
    m_probe = size == 0 ? 0 : size - 1;
    for (std::size_t i = size; i-- > 0;) {
        if (std::count(m_needle.begin(), m_needle.end(), m_needle[i]) == 1) {
            m_probe = i;
            break;
        }
    }
    m_skip.fill(static_cast<std::uint8_t>(std::min<std::size_t>(m_probe + 1, 255)));
    for (std::size_t i = 0; i < m_probe && i < size; ++i)
        m_skip[static_cast<unsigned char>(m_needle[i])] = static_cast<std::uint8_t>(std::min<std::size_t>(m_probe - i, 255));
}

namespace {

// 16 bytes at a time, in whatever vector unit the target has (SSE2, NEON).
using Bytes = unsigned char __attribute__((vector_size(16)));
using Words = std::uint64_t __attribute__((vector_size(16)));

Bytes loadBytes(const char* at)
{
    Bytes v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

Bytes splatByte(char c)
{
    Bytes v;
    for (int i = 0; i < 16; ++i)
        v[i] = static_cast<unsigned char>(c);
    return v;
}

} // namespace

std::size_t StreamTextSearch::find(std::string_view text, std::size_t from) const
{
    const std::size_t size = m_needle.size();
    if (text.size() < size)
        return std::string_view::npos;
    const std::size_t lastPlace = text.size() - size;
    if (size >= 2 && from <= lastPlace) {
        // Sixteen places at once, four times sixteen in a row where none holds a candidate: a
        // place is compared in full only where the text holds both the probe and the byte
        // beside it (after it, or before a probe at the end) where the needle does, about one
        // place in nine thousand of a mixed text.
        static_assert(std::endian::native == std::endian::little, "the masks are read from their low byte up");
        const std::size_t second = m_probe + 1 < size ? m_probe + 1 : m_probe - 1;
        const Bytes probe = splatByte(m_needle[m_probe]);
        const Bytes next = splatByte(m_needle[second]);
        const char* data = text.data();
        const auto candidates = [&](std::size_t at) {
            return (loadBytes(data + at + m_probe) == probe) & (loadBytes(data + at + second) == next);
        };
        const auto compareEach = [&](std::size_t at, auto found) -> std::size_t {
            const auto halves = std::bit_cast<Words>(found);
            for (int half = 0; half < 2; ++half) {
                for (std::uint64_t bits = halves[half]; bits != 0;) {
                    const int byte = std::countr_zero(bits) / 8;
                    const std::size_t place = at + static_cast<std::size_t>(8 * half + byte);
                    if (std::memcmp(data + place, m_needle.data(), size) == 0)
                        return place;
                    bits &= ~(std::uint64_t(0xFF) << (8 * byte));
                }
            }
            return std::string_view::npos;
        };
        const auto any = [](auto found) {
            const auto halves = std::bit_cast<Words>(found);
            return (halves[0] | halves[1]) != 0;
        };
        for (; from + 63 <= lastPlace; from += 64) {
            const auto a = candidates(from);
            const auto b = candidates(from + 16);
            const auto c = candidates(from + 32);
            const auto d = candidates(from + 48);
            if (!any(a | b | c | d))
                continue;
            for (std::size_t k = 0; k < 4; ++k) {
                const auto found = k == 0 ? a : k == 1 ? b : k == 2 ? c : d;
                if (const std::size_t place = compareEach(from + 16 * k, found); place != std::string_view::npos)
                    return place;
            }
        }
        for (; from + 15 <= lastPlace; from += 16) {
            if (const std::size_t place = compareEach(from, candidates(from)); place != std::string_view::npos)
                return place;
        }
    }
    // A place `at` holds the needle only where the text's byte under the probe is the
    // probe's; otherwise the next place where that byte can line up with the same byte of
    // the needle is m_skip of it further on (the table holds each byte's distance to its last
    // copy left of the probe, capped at the probe's place plus one).
    const char probe = m_needle[m_probe];
    const char* data = text.data();
    const std::size_t last = text.size() - size;
    for (std::size_t at = from; at <= last;) {
        const char c = data[at + m_probe];
        if (c == probe && std::memcmp(data + at, m_needle.data(), size) == 0)
            return at;
        at += m_skip[static_cast<unsigned char>(c)];
    }
    return std::string_view::npos;
}

bool StreamTextSearch::feed(std::string_view text)
{
    if (m_needle.empty())
        return true;
    return !feedAndLocate(text).empty();
}

std::vector<std::uint64_t> StreamTextSearch::feedAndLocate(std::string_view text)
{
    std::vector<std::uint64_t> starts;
    if (m_needle.empty())
        return starts;
    if (!m_tail.empty()) {
        // Only the seam needs the carried tail; the rest is searched in place. A match in the
        // seam starts in the tail, since the piece's share of the seam is shorter than the needle.
        std::string seam = m_tail;
        seam.append(text.substr(0, std::min(text.size(), m_needle.size() - 1)));
        for (std::size_t at = find(seam, 0); at != std::string_view::npos; at = find(seam, at + 1))
            starts.push_back(m_offset - m_tail.size() + at);
    }
    for (std::size_t at = find(text, 0); at != std::string_view::npos; at = find(text, at + 1))
        starts.push_back(m_offset + at);
    m_offset += text.size();
    // Keep the last needle-1 bytes: a match that ends in the next piece starts within them.
    std::size_t keep = m_needle.size() - 1;
    if (text.size() >= keep) {
        m_tail.assign(text.substr(text.size() - keep));
    } else {
        m_tail.append(text);
        if (m_tail.size() > keep)
            m_tail.erase(0, m_tail.size() - keep);
    }
    return starts;
}

bool isValidUTF8(std::string_view text)
{
    Scan scan = Scan::Complete;
    std::size_t length = 0;
    return findEndOfValid(text, 0, scan, length) == text.size();
}

} // namespace platform
