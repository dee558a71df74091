#pragma once

// The colours and attributes that SGR sequences (CSI ... m) give the characters after them.

#include "platform/EscapeParser.h"

#include <QtGlobal>

namespace platform::qt {

struct TextStyle {
    enum Attribute : quint8 {
        Bold = 1,
        Faint = 2,
        Italic = 4,
        Underline = 8,
        Inverse = 16,
        Strikeout = 32,
    };
    // A colour: kDefaultColour (the view's own), kIndexed | 0..255 (the 16 standard colours,
    // then the 256-colour palette's cube and greys), or kRgb | 0xRRGGBB.
    static constexpr quint32 kDefaultColour = 0;
    static constexpr quint32 kIndexed = 0x01000000;
    static constexpr quint32 kRgb = 0x02000000;
    static constexpr quint32 kKindMask = 0xFF000000;

    quint32 foreground = kDefaultColour;
    quint32 background = kDefaultColour;
    quint8 attributes = 0;

    bool has(Attribute attribute) const { return (attributes & attribute) != 0; }
    bool isPlain() const { return foreground == kDefaultColour && background == kDefaultColour && attributes == 0; }
    // What an SGR sequence's parameters change, as xterm reads them: codes it does not show
    // (blink, conceal, overline, underline colours) change nothing.
    void applySgr(const platform::EscapeParameters& parameters);
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

} // namespace platform::qt
