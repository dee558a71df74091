#pragma once

#include "platform/Object.h"
#include "platform/PreparedText.h"
#include "platform/ServerStatus.h"
#include "platform/URL.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A span of a text view's text, in the view's own text units.
struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
};

// A read-only, scrolling view of plain text. Main thread only.
class TextView : public Object {
public:
    // The whole text, as UTF-8.
    virtual std::string string() const = 0;
    virtual void setString(std::string_view text) = 0;
    // Adds text at the end: the same text as setString(string() + text), at the cost of the
    // added text only.
    virtual void appendString(std::string_view text) = 0;
    // What works out, ahead of the main thread, what appendPrepared needs of the texts a
    // reader will hand it; null where the view reads every text itself. Any thread: it uses
    // nothing of the view.
    virtual std::shared_ptr<TextPreparer> makePreparer() const { return nullptr; }
    // appendString with what the view's preparer made of the same bytes (or null): the text
    // is the same either way.
    virtual void appendPrepared(std::string_view text, const PreparedText* prepared)
    {
        (void)prepared;
        appendString(text);
    }
    // The length of the text in the view's own text units.
    virtual std::size_t length() const = 0;
    virtual void scrollRangeToVisible(Range range) = 0;
    // Marks the end of the text as where something new begins (a server run): the view shows a
    // divider there with the label, which is no part of the text (string() stays as it is).
    // setString takes the dividers away with the text.
    virtual void addDivider(std::string_view label) = 0;
};

// A text view in a pane of its own beside the window's main view, behind a title: it stays out
// of sight until it is first shown, and can be brought in front of the other panes. Main thread
// only.
class TextPane : public TextView {
public:
    virtual void setTitle(std::string_view title) = 0;
    virtual std::string title() const = 0;
    // Makes the pane part of the window from now on; it need not come to the front.
    virtual void showPane() = 0;
    virtual bool isPaneShown() const = 0;
    // Shows the pane if it is not shown yet, and puts it in front.
    virtual void bringToFront() = 0;
    virtual bool isInFront() const = 0;
};

// A one-line editable text field. Main thread only.
class TextField : public Object {
public:
    virtual void setStringValue(std::string_view text) = 0;
    virtual std::string stringValue() const = 0;
    // The integer that the text begins with, after blanks; 0 when it holds none.
    std::int64_t integerValue() const;
};

// Shows a folder, given as a file URL. Main thread only.
class PathCell : public Object {
public:
    virtual void setObjectValue(const URL& url) = 0;
    void setURL(const URL& url) { setObjectValue(url); }
    virtual std::optional<URL> url() const = 0;
};

// The control that hosts the path cell. Main thread only.
class PathControl : public Object {};

// A menu item. Main thread only.
class MenuItem : public Object {
public:
    // A disabled item shows so and sends nothing when chosen.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // A checkable item's check mark (one that is not checkable shows none).
    virtual void setChecked(bool checked) = 0;
    virtual bool isChecked() const = 0;
    // Its words, "&" before its access key; a hidden item is not there for the user at all.
    virtual void setTitle(std::string_view title) = 0;
    virtual std::string title() const = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
};

// A one-line status text at the foot of a window. Main thread only.
class StatusLine : public Object {
public:
    virtual void setStatusText(std::string_view text) = 0;
    virtual std::string statusText() const = 0;
    // The server's state and, while it runs, the address it serves ("" otherwise), as the
    // backend hands it on from the window's ServerStatus.
    virtual void setServerState(ServerState state, std::string_view address) = 0;
    virtual ServerState serverState() const = 0;
    virtual std::string serverAddress() const = 0;
};

class Window;

// Answers a window's questions about closing. Main thread only.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // Asked when the user wants the window closed; it closes only on true.
    virtual bool windowShouldClose(Window& sender) = 0;
    // Told just before the window closes.
    virtual void windowWillClose(const struct Notification& notification) = 0;
};

// A top-level window. Main thread only.
class Window : public Object {
public:
    virtual void center() = 0;
    virtual void setDelegate(std::weak_ptr<WindowDelegate> delegate) = 0;
};

// The content of a window. Main thread only.
class View : public Object {
public:
    // The window that shows the view; none before it is placed in one.
    virtual std::shared_ptr<Window> window() const = 0;
};

} // namespace platform
