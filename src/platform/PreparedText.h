#pragma once

#include <memory>
#include <string_view>

namespace platform {

// What a text view works out from an appended text's bytes alone (where its lines break, the
// words it looks for), worked out ahead of the main thread by the thread that read the text,
// so that the view only places it. Opaque outside the view that made its preparer.
class PreparedText {
public:
    virtual ~PreparedText() = default;
};

// Prepares the texts of one stream for one view, in the order they are appended: a view may
// carry what one text leaves open on to the next. Any thread, one at a time.
class TextPreparer {
public:
    virtual ~TextPreparer() = default;
    // Null where the view had better read the text itself (too short to be worth it).
    virtual std::unique_ptr<PreparedText> prepare(std::string_view text) = 0;
};

} // namespace platform
