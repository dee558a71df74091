#pragma once

#include "platform/Error.h"
#include "platform/FileHandle.h"
#include "platform/NotificationCenter.h"
#include "platform/TextStream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class RunLoop;
}

// One capture of a server's output stream: the read end of its own pipe, the UTF-8 decoding
// that carries a character split between chunks over, the search for the quit line across
// chunk edges (standard output only), and its data-available registration. It reports each
// chunk's bytes and text, whether the quit line ends in it, and the end of the stream.
//
// Started with start, it is served by the thread that starts it (the launch worker), and every
// method but decode, finish, startOnOwnThread and drainAndEnd is for that thread only. Started
// with startOnOwnThread, it serves a thread of its own.
class OutputCapture : public std::enable_shared_from_this<OutputCapture> {
public:
    struct Reports {
        // Each chunk's bytes as read, before they are decoded, but for those takeBytes took.
        std::function<void(std::string_view bytes)> bytes;
        // Takes the next bytes from the read end itself before they are read, without a copy
        // (the run log's tee): given the read end's descriptor and the most to take, how many
        // it took; exactly those are read next, and bytes is not given them. 0: bytes is.
        std::function<std::size_t(int readEnd, std::size_t limit)> takeBytes = nullptr;
        // Each chunk's text, as decoded (empty when all its bytes are held back) after
        // beforeEachChunk, and whether the quit line ends within it.
        std::function<void(std::string chunkText, bool completesQuitLine)> chunk;
        // The end: what a character cut off by the end of the stream became (U+FFFD), or "".
        std::function<void(std::string rest)> end;
        // Put in front of each chunk's text, not of the end's: each chunk is read in after it,
        // so it costs no copy of the chunk. The quit line is looked for in the stream without it.
        std::string beforeEachChunk;
        // A string done with (an earlier chunk's text, say), whose memory the next read uses
        // again; none: a new one.
        std::function<std::string()> spareBuffer;
    };

    // Without a quit line: nothing in the stream is looked for.
    OutputCapture() = default;
    explicit OutputCapture(std::string_view quitLine);

    // The stream's next bytes, decoded, and whether the quit line ends within them. Pure: the
    // benchmark and the fuzz target drive it as the reports do. One caller at a time.
    std::string decode(std::string_view bytes, bool* completesQuitLine);
    // The same for the bytes of a buffer from `from` on, as a read gives them; the text before
    // them stays in front. A valid chunk comes back in the same buffer (see UTF8StreamDecoder).
    std::string decode(std::string buffer, std::size_t from, bool* completesQuitLine);
    // The end of the stream: bytes still held back are an incomplete character.
    std::string finish();

    // Reads `readEnd` from now on: each time data can be read, one chunk is read and reported
    // and the next report armed; at the end of the stream the capture ends.
    void start(std::shared_ptr<platform::FileHandle> readEnd, Reports reports);
    // Ends the capture now, also while a child of the server still holds the pipe: the rest is
    // reported, then the registration and the read end go. Once; later calls do nothing.
    void end();

    // Reads `readEnd` as start does, on a thread of its own with its own run loop, so that a
    // flood on this stream, or a slow reader of what its reports write, never holds another
    // capture. The reports run on that thread. Any thread.
    void startOnOwnThread(std::shared_ptr<platform::FileHandle> readEnd, Reports reports);
    // Why startOnOwnThread could not start its thread (none left): then no report comes and
    // the read end is closed. Nothing once it has started.
    const std::optional<platform::Error>& failure() const { return m_failure; }
    // For a capture on its own thread, at the server's end: what can be read at once is still
    // read, for a bounded time, then the capture's run ends: the end is reported and the chunk
    // and end reports are let go. While a child of the server still holds the stream, its
    // bytes go on to the bytes report alone until the stream's end; then the read end is
    // closed and the thread ends. Waits at most `timeout` for the run's end and returns
    // whether it has come. Any thread but the capture's own.
    bool drainAndEnd(std::chrono::milliseconds timeout);

    // How long output still readable after the server's end is read.
    static constexpr std::chrono::seconds kDrainTimeLimit { 2 };

private:
    void readChunk();
    // Reports the end and lets go of the chunk and end reports; the stream may go on.
    void endRun();

    static constexpr std::size_t kSmallChunk = 4096;
    // What takeBytes takes at most at a time: more than a pipe holds.
    static constexpr std::size_t kLargestTake = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kBusyGap { 2 };
    static constexpr double kFillPauseSeconds = 0.002;

    platform::UTF8StreamDecoder m_decoder;
    std::optional<platform::StreamTextSearch> m_quitLineSearch;
    std::shared_ptr<platform::FileHandle> m_readEnd;
    platform::ObserverToken m_registration = 0;
    Reports m_reports;
    bool m_ended = false;
    bool m_runEnded = false;
    std::chrono::steady_clock::time_point m_lastRead;

    // A capture on its own thread: that thread's loop while it serves it, and whether its end
    // was asked for and whether its run has ended.
    std::mutex m_threadLock;
    std::condition_variable m_threadChanged;
    platform::RunLoop* m_ownLoop = nullptr;
    bool m_runDone = false;
    std::atomic<bool> m_endRequested = false;
    std::optional<platform::Error> m_failure;
};
