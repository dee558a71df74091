/*
 * Formats a failed call as text, such as "open /x: Permission denied".
 */
#include "platform/Error.h"

#include <cstring>

namespace platform {

std::string Error::message() const
{
    std::string text = call;
    if (!subject.empty())
        text += " " + subject;
    text += ": ";
    text += std::strerror(code);
    return text;
}

} // namespace platform
