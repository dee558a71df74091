#pragma once

#include <string>
#include <string_view>

// Text as a terminal shows it: without colour or any other escape sequence, as the platform's
// one escape grammar (platform/EscapeParser.h) reads them, and without control characters but
// the tab, C1 ones included. The error-line reader's performer of that grammar.
std::string shownText(std::string_view text);
