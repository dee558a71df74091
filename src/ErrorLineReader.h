#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// What the controller keeps of a server's standard error for the notice of its end: the last
// line with more than blanks, as a terminal shows it (shownText), and whether the server wrote
// anything. It reads the stream's text as it is decoded, from the error capture's thread, and
// is asked from any thread.
class ErrorLineReader {
public:
    // How much of one line is kept: enough for any message worth telling.
    static constexpr std::size_t kLineLimit = 4096;

    // A new server's stream: nothing read yet. Any thread.
    void restart();
    // The stream's next text. Any thread, one reader at a time.
    void read(std::string_view text);
    // The last line with more than blanks, the line being written included, without its line
    // end; "" when none. Any thread.
    std::string lastLine() const;
    // Whether any text came since the restart. Any thread.
    bool hasRead() const;
    // The line feeds in the text, sixteen bytes a step: the errors' pane counts its lines as
    // they come, by the megabyte in a flood (a byte a step took a fifth of the main thread).
    static std::uint64_t lineFeedCount(std::string_view text);

private:
    // Adds a piece of the line being written to what is kept of it.
    void keepOfLine(std::string_view piece);
    // Keeps the line as the last one if it shows more than blanks; whether it does.
    bool keepIfText(std::string_view line);

    mutable std::mutex m_lock;
    bool m_hasRead = false;
    std::string m_line; // the line being written, its first kLineLimit bytes at most
    bool m_lineCut = false;
    std::string m_lastLine;
};
