#include "platform/TextStream.h"

#include <algorithm>

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

} // namespace

std::string UTF8StreamDecoder::decode(std::string_view bytes)
{
    std::string input;
    std::string_view text = bytes;
    if (!m_pending.empty()) {
        input = m_pending + std::string(bytes);
        m_pending.clear();
        text = input;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    std::size_t runStart = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i; // the common case: plain ASCII is copied as one run below
            continue;
        }
        std::size_t length = 0;
        Scan scan = scanSequence(text, i, length);
        if (scan == Scan::Complete) {
            i += length;
            continue;
        }
        out.append(text.substr(runStart, i - runStart));
        if (scan == Scan::Incomplete) {
            m_pending.assign(text.substr(i));
            return out;
        }
        out.append(kReplacement);
        i += length;
        runStart = i;
    }
    out.append(text.substr(runStart));
    return out;
}

std::string UTF8StreamDecoder::finish()
{
    if (m_pending.empty())
        return {};
    m_pending.clear();
    return std::string(kReplacement);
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
        for (std::size_t at = seam.find(m_needle); at != std::string::npos; at = seam.find(m_needle, at + 1))
            starts.push_back(m_offset - m_tail.size() + at);
    }
    for (std::size_t at = text.find(m_needle); at != std::string_view::npos; at = text.find(m_needle, at + 1))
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
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        if (scanSequence(text, i, length) != Scan::Complete)
            return false;
        i += length;
    }
    return true;
}

} // namespace platform
