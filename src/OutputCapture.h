#pragma once

#include "platform/FileHandle.h"
#include "platform/NotificationCenter.h"
#include "platform/TextStream.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// One capture of a server's standard output: the read end of its own pipe, the UTF-8 decoding
// that carries a character split between chunks over, the search for the quit line across
// chunk edges, and its data-available registration. It reports each chunk's text, whether the
// quit line ends in it, and the end of the stream.
//
// The launch worker that starts it serves its reports; every method but decode and finish is
// for that thread only.
class OutputCapture : public std::enable_shared_from_this<OutputCapture> {
public:
    struct Reports {
        // Each chunk's text, as decoded (empty when all its bytes are held back), and whether
        // the quit line ends within it.
        std::function<void(std::string chunkText, bool completesQuitLine)> chunk;
        // The end: what a character cut off by the end of the stream became (U+FFFD), or "".
        std::function<void(std::string rest)> end;
    };

    explicit OutputCapture(std::string_view quitLine);

    // The stream's next bytes, decoded, and whether the quit line ends within them. Pure: the
    // benchmark and the fuzz target drive it as the reports do. One caller at a time.
    std::string decode(std::string_view bytes, bool* completesQuitLine);
    // The end of the stream: bytes still held back are an incomplete character.
    std::string finish();

    // Reads `readEnd` from now on: each time data can be read, one chunk is read and reported
    // and the next report armed; at the end of the stream the capture ends.
    void start(std::shared_ptr<platform::FileHandle> readEnd, Reports reports);
    // Ends the capture now, also while a child of the server still holds the pipe: the rest is
    // reported, then the registration and the read end go. Once; later calls do nothing.
    void end();

private:
    void readChunk();

    static constexpr std::size_t kSmallChunk = 4096;
    static constexpr std::chrono::milliseconds kBusyGap { 2 };
    static constexpr double kFillPauseSeconds = 0.002;

    platform::UTF8StreamDecoder m_decoder;
    platform::StreamTextSearch m_quitLineSearch;
    std::shared_ptr<platform::FileHandle> m_readEnd;
    platform::ObserverToken m_registration = 0;
    Reports m_reports;
    bool m_ended = false;
    std::chrono::steady_clock::time_point m_lastRead;
};
