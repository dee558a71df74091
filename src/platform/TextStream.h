#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Decodes a byte stream that arrives in pieces as UTF-8. A character split between two
// pieces is carried over to the next; bytes that are not UTF-8 become U+FFFD (one for each
// maximal invalid subpart, as Unicode recommends). The result is always valid UTF-8.
class UTF8StreamDecoder {
public:
    std::string decode(std::string_view bytes);
    std::string decode(const char* bytes) { return decode(std::string_view(bytes)); }
    // The same for bytes in a buffer of their own: when they are valid and nothing is held
    // back from before, the buffer itself is the text (at most shortened by a character cut off
    // at its end), without a copy.
    std::string decode(std::string bytes);
    // The same for the buffer's bytes from `from` on; the ones before it are text already (what
    // the caller puts in front of the piece) and stay in front of all of the piece's text.
    std::string decode(std::string buffer, std::size_t from);
    // The end of the stream: bytes still held back are an incomplete character.
    std::string finish();

private:
    // Ends the character held back from the last piece with this piece's first bytes, into
    // out; how many of them it took.
    std::size_t completeHeldBack(std::string_view bytes, std::string& out);
    void decodeInto(std::string_view bytes, std::string& out);

    std::string m_pending;
};

// Finds a text in a stream of texts that arrive in pieces, also where a piece boundary cuts
// it. Case-sensitive.
class StreamTextSearch {
public:
    explicit StreamTextSearch(std::string needle);
    // Whether the needle ends within this piece.
    bool feed(std::string_view text);
    // Where in the whole stream (byte offsets from its start) each occurrence of the needle
    // begins that ends within this piece, overlapping ones included, in order. Nothing for an
    // empty needle.
    std::vector<std::uint64_t> feedAndLocate(std::string_view text);

private:
    // The first occurrence in text at or after `from`; npos when there is none.
    std::size_t find(std::string_view text, std::size_t from) const;

    std::string m_needle;
    // The needle's byte that the search looks at first; a place is compared in full only
    // where the text holds it there.
    std::size_t m_probe = 0;
    // For each byte value: how far the search moves on when the text holds it under the probe.
    std::array<std::uint8_t, 256> m_skip {};
    std::string m_tail;
    std::uint64_t m_offset = 0; // the stream's length before the next piece
};

// Whether the text holds valid UTF-8 throughout.
bool isValidUTF8(std::string_view text);

} // namespace platform
