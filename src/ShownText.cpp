#include "ShownText.h"

#include "platform/EscapeParser.h"

namespace {

// What the text shows of itself: the parser's text, and a tab met inside a sequence, which a
// terminal moves on by as it reads the sequence on; no other control character.
struct Shown : platform::EscapePerformer {
    std::string text;

    void print(const char* begin, const char* end)
    {
        for (const char* p = begin; p < end; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
                continue;
            // A C1 control, in its UTF-8 form.
            if (byte == 0xC2 && p + 1 < end && static_cast<unsigned char>(p[1]) >= 0x80 && static_cast<unsigned char>(p[1]) <= 0x9F) {
                ++p;
                continue;
            }
            text += *p;
        }
    }
    void execute(char control)
    {
        if (control == '\t')
            text += control;
    }
};

} // namespace

std::string shownText(std::string_view text)
{
    // Servers colour their errors; a notification would show the sequences as boxes and
    // bracket codes.
    Shown shown;
    shown.text.reserve(text.size());
    platform::EscapeParser parser;
    parser.advance(shown, text.data(), text.data() + text.size());
    return std::move(shown.text);
}
