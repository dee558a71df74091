#pragma once

#include <string>
#include <string_view>

// Text as a terminal shows it: without colour or any other escape sequence (a CSI's parameters
// and final byte, a string such as OSC or DCS up to its terminator, another escape's
// intermediates and final byte; a sequence cut short ends before what cannot belong to it), and
// without control characters but the tab, C1 ones included. The error-line reader's one use of
// an escape grammar, kept apart so that a shared grammar can take its place.
std::string shownText(std::string_view text);
