#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One server run's log on disk, in a folder shared by every run: its standard output and
// standard error, byte for byte as the server wrote them, in STAMP.out and STAMP.err, and what
// is known of the run in STAMP.run, "key: value" lines a user can read. STAMP is the run's
// start, local time, as 2026-12-31_18-03-07; a second run in the same second is
// 2026-12-31_18-03-07_2 (never written over).
//
// A thread of the log's own does every file operation, so no caller waits on the disk. What is
// handed over waits for it in a queue of at most queueLimitBytes; NB: when the disk cannot keep
// up and the queue is full, what comes is not logged (the server is never held for its log),
// the warning says so once and the .run file counts the bytes left out.
//
// The folder is kept under limitBytes: once it would hold more, the oldest runs' files go
// first, then this run's oldest parts: each stream's file is turned into a part (STAMP.out.1,
// STAMP.out.2, …, then STAMP.out again) at an eighth of the limit, so a run bigger than the
// limit keeps its newest part. A folder that cannot be made or written, or a full disk, ends
// the run's log with one warning; the run goes on.
class RunLog {
public:
    struct Options {
        std::string folder;
        std::uint64_t limitBytes = 200ull * 1024 * 1024;
        std::size_t queueLimitBytes = 16 * 1024 * 1024;
        // At most once per run, on the log's thread: what went wrong, in a sentence.
        std::function<void(std::string warning)> warn = nullptr;
    };
    // What the .run file tells at the start.
    struct Start {
        std::vector<std::string> commandLine;
        std::int64_t port = 0;
    };
    // How the run ended.
    enum class EndReason { Exit, UncaughtSignal };

    // $XDG_STATE_HOME/pimlo-launcher/logs, or ~/.local/state/pimlo-launcher/logs where it is
    // not set or not absolute. Makes nothing. Any thread.
    static std::string defaultFolder();
    // Makes the folder, and those above it, where they are not there yet (only the user may
    // read them); what went wrong, in words, if it is no folder after that. Any thread.
    static std::optional<std::string> makeFolder(const std::string& folder);

    // A log for a run about to start; nothing is written before didLaunch. Returns nothing
    // when the system has no thread left for it (then the run goes on without a log). Any
    // thread.
    static std::shared_ptr<RunLog> open(Options options, Start start);
    ~RunLog();

    // The server runs, with this process id: the files are made and the .run file written.
    // Any thread.
    void didLaunch(std::int64_t processIdentifier);
    // A stream's bytes, as they came; each stream from one thread at a time. Any thread.
    void appendOutput(std::string_view bytes);
    void appendErrors(std::string_view bytes);
    // Standard output's next bytes taken from the pipe they come in (`readEnd`, its read end)
    // before they are read, without a copy in this process: up to `limit` of what the pipe
    // holds now are copied into a pipe of the log's own (Linux: tee), which its thread moves
    // into the file. Returns how many; the caller reads exactly that many next and does not
    // hand them to appendOutput. 0 where it cannot (the pipe empty, the log's own full, a
    // system without it, the log ended): then the caller reads as it would and hands its
    // bytes to appendOutput. Standard output's thread.
    std::size_t teeOutput(int readEnd, std::size_t limit);
    // The server has ended: the .run file is completed. A stream's bytes that still come (a
    // child of the server holding the pipe) still go into its file. Any thread.
    void didEnd(EndReason reason, int status);
    // Waits until all handed over so far is on disk or left out, for at most `timeout`; returns
    // whether it is. Tests use it. Any thread but the log's own.
    bool waitUntilWritten(std::chrono::milliseconds timeout);
    // Waits until the thread of every log let go of has written what it was handed and ended,
    // for at most `timeout`; returns whether they have. For the launcher's end, and for tests
    // before they remove a folder a log writes in. Any thread.
    static bool waitForWritersToFinish(std::chrono::milliseconds timeout);
    // The files' path without the extension (FOLDER/STAMP); empty until made. Any thread.
    std::string pathStem() const;

    struct Writer;

private:
    explicit RunLog(std::shared_ptr<Writer> writer);
    std::shared_ptr<Writer> m_writer;
};

} // namespace platform
