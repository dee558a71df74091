#pragma once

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
    // The end of the stream: bytes still held back are an incomplete character.
    std::string finish();

private:
    std::string m_pending;
};

// Finds a text in a stream of texts that arrive in pieces, also where a piece boundary cuts
// it. Case-sensitive.
class StreamTextSearch {
public:
    explicit StreamTextSearch(std::string needle) : m_needle(std::move(needle)) {}
    // Whether the needle ends within this piece.
    bool feed(std::string_view text);
    // Where in the whole stream (byte offsets from its start) each occurrence of the needle
    // begins that ends within this piece, overlapping ones included, in order. Nothing for an
    // empty needle.
    std::vector<std::uint64_t> feedAndLocate(std::string_view text);

private:
    std::string m_needle;
    std::string m_tail;
    std::uint64_t m_offset = 0; // the stream's length before the next piece
};

// Whether the text holds valid UTF-8 throughout.
bool isValidUTF8(std::string_view text);

} // namespace platform
