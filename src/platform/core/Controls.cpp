/*
 * Reads the whole number at the start of a text field: blanks, one optional sign, then digits up
 * to the first other character, so "12ab" gives 12 and "abc" gives 0.
 */
#include "platform/Controls.h"

#include <cctype>
#include <limits>

namespace platform {

std::int64_t TextField::integerValue() const
{
    std::string text = stringValue();
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Digits that overflow saturate, as the desktop's text fields do.
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        // Tested before multiplying, so the sum cannot overflow: at 922337203685477580 a 7 still
        // fits, an 8 does not.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return negative ? -value : value;
}

} // namespace platform
