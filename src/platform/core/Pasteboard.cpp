/*
 * Passes text to and from the installed backend, with PasteboardTypeString as the sole type let
 * through. declareTypes must come before setStringForType, which refuses a type missing from the
 * latest declaration. Without a backend, writes return false and reads return nullopt.
 */
#include "platform/Pasteboard.h"

#include "platform/core/InstalledBackend.h"

#include <algorithm>

namespace platform {

namespace {
PasteboardBackend* g_backend = nullptr;
std::vector<std::string> g_declared;
}

void setPasteboardBackend(PasteboardBackend* backend)
{
    g_backend = backend;
}

Pasteboard& Pasteboard::generalPasteboard()
{
    static Pasteboard& pasteboard = *new Pasteboard;
    return pasteboard;
}

void Pasteboard::declareTypes(const std::vector<std::string>& types)
{
    // Replaces the previous declaration instead of adding to it, in step with clearing the
    // backend.
    g_declared = types;
    if (g_backend)
        g_backend->clear();
}

bool Pasteboard::setStringForType(std::string_view text, std::string_view type)
{
    if (!g_backend || type != PasteboardTypeString)
        return false;
    if (std::find(g_declared.begin(), g_declared.end(), type) == g_declared.end())
        return false;
    return g_backend->setPlainText(text);
}

std::optional<std::string> Pasteboard::stringForType(std::string_view type) const
{
    if (!g_backend || type != PasteboardTypeString)
        return std::nullopt;
    return g_backend->plainText();
}

} // namespace platform
