/*
 * Folds the numeric fields of one SGR sequence into a TextStyle, left to right, so a later field
 * overrides what an earlier one set. The style keeps its state between calls: a sequence changes
 * only what its codes name, and code 0 clears the rest. Colours pass through two helpers that pack
 * the kind into the top byte and the value below it.
 */
#include "platform/qt/TextStyle.h"

#include <algorithm>

namespace platform::qt {

namespace {

// An index outside 0 to 255 gives kDefaultColour, which applySgr takes as no colour given, so the
// present colour stays.
quint32 indexedColour(int index)
{
    return index >= 0 && index <= 255 ? TextStyle::kIndexed | static_cast<quint32>(index) : TextStyle::kDefaultColour;
}

quint32 rgbColour(int red, int green, int blue)
{
    // Clamping keeps each part within its eight bits: 300 becomes 255 instead of spilling into the
    // next part or the kind byte.
    const auto part = [](int value) { return static_cast<quint32>(std::clamp(value, 0, 255)); };
    return TextStyle::kRgb | part(red) << 16 | part(green) << 8 | part(blue);
}

} // namespace

void TextStyle::applySgr(const platform::EscapeParameters& parameters)
{
    const int fieldCount = parameters.fieldCount();
    const auto part = [&](int field, int index) { return parameters.part(field, index); };
    // A negative part counts as 0, so a field with a negative code resets the style.
    const auto valueOf = [](int value) { return value < 0 ? 0 : value; };
    for (int i = 0; i < fieldCount; ++i) {
        const int parts = parameters.partCount(i);
        const int code = valueOf(part(i, 0));
        if (code == 38 || code == 48 || code == 58) {
            quint32 colour = kDefaultColour;
            if (parts > 1) {
                // ITU T.416's own form: 38:5:n, 38:2:colour-space:r:g:b or 38:2:r:g:b.
                if (part(i, 1) == 5 && parts > 2)
                    colour = indexedColour(part(i, 2));
                else if (part(i, 1) == 2 && parts >= 6)
                    colour = rgbColour(valueOf(part(i, 3)), valueOf(part(i, 4)), valueOf(part(i, 5)));
                else if (part(i, 1) == 2 && parts == 5)
                    colour = rgbColour(valueOf(part(i, 2)), valueOf(part(i, 3)), valueOf(part(i, 4)));
            } else if (i + 2 < fieldCount && part(i + 1, 0) == 5) {
                // With 38;5;196 the foreground becomes 0x010000C4.
                colour = indexedColour(part(i + 2, 0));
                // Steps over the colour's own fields; otherwise the 5 and the index would be read
                // as codes of their own.
                i += 2;
            } else if (i + 4 < fieldCount && part(i + 1, 0) == 2) {
                colour = rgbColour(valueOf(part(i + 2, 0)), valueOf(part(i + 3, 0)), valueOf(part(i + 4, 0)));
                // After 48;2;255;128;0 (background 0x02FF8000) the loop's own step lands on the
                // field behind the blue part.
                i += 4;
            } else {
                // What follows cannot be told apart from the colour's own fields.
                break;
            }
            // 58 colours underlines, which show in the text's own colour.
            if (colour != kDefaultColour && code != 58)
                (code == 38 ? foreground : background) = colour;
            continue;
        }
        // Takes a mask, so code 22 clears Bold and Faint in one call.
        const auto set = [&](quint8 attribute, bool on) {
            attributes = on ? (attributes | attribute) : (attributes & ~attribute);
        };
        // Fields after a 0 build on the cleared style: 1;0;3 leaves Italic alone. Bright colours
        // follow the first eight, so 94 gives index 12.
        if (code == 0)
            *this = TextStyle();
        else if (code == 1)
            set(Bold, true);
        else if (code == 2)
            set(Faint, true);
        else if (code == 3)
            set(Italic, true);
        else if (code == 4)
            set(Underline, !(parts > 1 && part(i, 1) == 0));
        else if (code == 7)
            set(Inverse, true);
        else if (code == 9)
            set(Strikeout, true);
        else if (code == 21)
            set(Underline, true);
        else if (code == 22)
            set(Bold | Faint, false);
        else if (code == 23)
            set(Italic, false);
        else if (code == 24)
            set(Underline, false);
        else if (code == 27)
            set(Inverse, false);
        else if (code == 29)
            set(Strikeout, false);
        else if (code >= 30 && code <= 37)
            foreground = indexedColour(code - 30);
        else if (code == 39)
            foreground = kDefaultColour;
        else if (code >= 40 && code <= 47)
            background = indexedColour(code - 40);
        else if (code == 49)
            background = kDefaultColour;
        else if (code >= 90 && code <= 97)
            foreground = indexedColour(code - 90 + 8);
        else if (code >= 100 && code <= 107)
            background = indexedColour(code - 100 + 8);
    }
}

} // namespace platform::qt
