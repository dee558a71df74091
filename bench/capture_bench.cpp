// The standard output capture's worker on its own, without the view: what each of its steps
// costs per MB of a server's flood, and what the whole worker costs when a writer floods its
// pipe. The text is flood-server.js's (lines of 0-300 characters, now and then a 2- or 3-byte
// character), made by the same generator.
//
// capture_bench [MB [steps|worker|worker-log|worker-tee]] (default 256, everything): per step, the best of
// 5 passes over MB megabytes in chunks of 64 KiB and of 1 MiB, each chunk's buffer beginning
// with the line feed the view puts in front of it (so characters are split at every chunk edge):
//  - decode: the UTF-8 check (OutputCapture::decode without a quit line);
//  - quit line: the search alone;
//  - decode + quit line: what the capture does to each chunk;
//  - log hand-over: RunLog::appendOutput on the caller's side (its writer thread writes a
//    folder in $TMPDIR meanwhile, the folder's 200 MB limit);
// then the worker: a thread writes the flood into the server's kind of pipe in 64 KiB writes and
// this thread runs OutputCapture as the launcher's worker does (reads into buffers given back
// as the view gives them back; the log off, handed a copy of each chunk, or taking the bytes
// from the pipe by tee), with its own CPU time per MB (user and system) and the MB/s it read
// at, the median of 5 runs. "worker", "worker-log" or "worker-tee": that row alone, once (for
// perf).

#include "OutputCapture.h"

#include "platform/Pipe.h"
#include "platform/RunLog.h"
#include "platform/RunLoop.h"
#include "platform/core/SystemCalls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::string_view kQuitLine = "**PIMLO QUIT BY USER**";

// flood-server.js's text: the same generator, the same 4 MiB.
std::string floodText()
{
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    std::string text;
    for (unsigned n = 0; text.size() < 4 * 1024 * 1024; ++n) {
        const unsigned length = next() % 301;
        std::string line = (std::to_string(n) + " ").substr(0, length);
        unsigned units = static_cast<unsigned>(line.size()); // UTF-16 units, as JavaScript counts
        while (units < length) {
            const unsigned r = next() % 64;
            if (r == 0)
                line += "\xC3\xA9";
            else if (r == 1)
                line += "\xE6\xBC\xA2";
            else
                line += static_cast<char>(32 + next() % 95);
            ++units;
        }
        text += line;
        text += '\n';
    }
    return text;
}

double threadSeconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The bytes of `total` from the text, in chunks of `chunk`, each in a buffer after a line feed.
// `settle` runs after each step, not timed.
template <typename Step, typename Settle>
double bestMsPerMB(const std::string& text, std::size_t total, std::size_t chunk, Step step, Settle settle)
{
    double best = 1e300;
    for (int pass = 0; pass < 5; ++pass) {
        std::string buffer;
        double spent = 0;
        for (std::size_t done = 0; done < total;) {
            const std::size_t size = std::min(chunk, total - done);
            buffer.resize(1 + size);
            buffer[0] = '\n';
            for (std::size_t filled = 0; filled < size;) {
                const std::size_t at = (done + filled) % text.size();
                const std::size_t piece = std::min(size - filled, text.size() - at);
                std::memcpy(buffer.data() + 1 + filled, text.data() + at, piece);
                filled += piece;
            }
            const double start = threadSeconds();
            buffer = step(std::move(buffer));
            spent += threadSeconds() - start;
            settle();
            done += size;
        }
        best = std::min(best, spent * 1e3 / (static_cast<double>(total) / 1e6));
    }
    return best;
}

std::string temporaryFolder(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(folder);
    return folder;
}

struct WorkerFigures {
    double cpuMsPerMB = 0;
    double userMsPerMB = 0;
    double systemMsPerMB = 0;
    double mbPerSecond = 0;
    double kibPerRead = 0;
};

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// A writer floods the pipe; this thread serves the capture as the launcher's worker does. The
// view's side is a stand-in that takes each chunk at once and gives its buffer back.
// The log: none, handed each chunk's bytes (a copy), or taking them from the pipe (tee).
enum class Log { Off, Copied, Teed };

WorkerFigures workerRun(const std::string& text, std::size_t total, Log logMode)
{
    const bool withLog = logMode != Log::Off;
    auto pipe = platform::Pipe::create();
    const int writeFd = pipe->fileHandleForWriting()->fileDescriptor();
    std::shared_ptr<platform::RunLog> log;
    const std::string folder = temporaryFolder("pimlo-capture-bench");
    if (withLog) {
        log = platform::RunLog::open({ .folder = folder }, { { "capture_bench" }, 0 });
        log->didLaunch(::getpid());
    }
    std::mutex spareLock;
    std::deque<std::string> spares;
    std::size_t taken = 0;
    std::size_t reads = 0;
    bool ended = false;
    auto capture = std::make_shared<OutputCapture>(kQuitLine);
    capture->start(pipe->fileHandleForReading(), {
        .bytes = log ? std::function<void(std::string_view)>([&](std::string_view bytes) { log->appendOutput(bytes); }) : nullptr,
        .takeBytes = logMode == Log::Teed ? std::function<std::size_t(int, std::size_t)>([&](int readEnd, std::size_t limit) { return log->teeOutput(readEnd, limit); }) : nullptr,
        .chunk = [&](std::string chunkText, bool) {
            taken += chunkText.size();
            ++reads;
            std::lock_guard guard(spareLock);
            if (spares.size() < 3)
                spares.push_back(std::move(chunkText));
        },
        .end = [&](std::string) { ended = true; },
        .beforeEachChunk = "\n",
        .spareBuffer = [&] {
            std::lock_guard guard(spareLock);
            if (spares.empty())
                return std::string();
            std::string spare = std::move(spares.front());
            spares.pop_front();
            return spare;
        },
    });
    std::thread writer([&] {
        constexpr std::size_t kWrite = 64 * 1024;
        for (std::size_t written = 0; written < total;) {
            const std::size_t at = written % text.size();
            const std::size_t size = std::min({ kWrite, text.size() - at, total - written });
            if (!platform::sys::writeAll(writeFd, text.data() + at, size))
                std::abort();
            written += size;
        }
        pipe->fileHandleForWriting()->closeFile();
    });
    rusage before {};
    ::getrusage(RUSAGE_THREAD, &before);
    const auto start = std::chrono::steady_clock::now();
    platform::RunLoop::current().runUntil([&] { return ended; });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after {};
    ::getrusage(RUSAGE_THREAD, &after);
    writer.join();
    capture->end();
    if (log) {
        log->didEnd(platform::RunLog::EndReason::Exit, 0);
        log.reset();
        platform::RunLog::waitForWritersToFinish(std::chrono::seconds(30));
    }
    std::filesystem::remove_all(folder);
    const double mb = static_cast<double>(total) / 1e6;
    WorkerFigures figures;
    figures.userMsPerMB = (seconds(after.ru_utime) - seconds(before.ru_utime)) * 1e3 / mb;
    figures.systemMsPerMB = (seconds(after.ru_stime) - seconds(before.ru_stime)) * 1e3 / mb;
    figures.cpuMsPerMB = figures.userMsPerMB + figures.systemMsPerMB;
    figures.mbPerSecond = mb / wall;
    figures.kibPerRead = static_cast<double>(total) / 1024.0 / static_cast<double>(std::max<std::size_t>(reads, 1));
    if (taken < total)
        std::fprintf(stderr, "capture_bench: the view took %zu of %zu bytes\n", taken, total);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t total = megabytes * 1000 * 1000;
    const std::string_view only = argc > 2 ? argv[2] : "";
    const std::string text = floodText();
    if (only == "worker" || only == "worker-log" || only == "worker-tee") {
        const WorkerFigures figures = workerRun(text, total, only == "worker" ? Log::Off : only == "worker-log" ? Log::Copied : Log::Teed);
        std::printf("%s: %.3f CPU ms/MB (user %.3f, system %.3f), %.0f MB/s, %.0f KiB a read\n", argv[2], figures.cpuMsPerMB, figures.userMsPerMB, figures.systemMsPerMB, figures.mbPerSecond, figures.kibPerRead);
        return 0;
    }
    std::printf("capture steps, %zu MB of flood-server.js's text, ms per MB (best of 5):\n", megabytes);
    std::printf("%-22s %10s %10s\n", "step", "64 KiB", "1 MiB");
    const auto row = [&](const char* name, auto makeStep, auto settle) {
        double figures[2];
        const std::size_t chunks[2] = { 64 * 1024, 1024 * 1024 };
        for (int i = 0; i < 2; ++i)
            figures[i] = bestMsPerMB(text, total, chunks[i], makeStep(), settle);
        std::printf("%-22s %10.3f %10.3f\n", name, figures[0], figures[1]);
    };
    row("decode", [] {
        return [capture = std::make_shared<OutputCapture>()](std::string buffer) {
            bool quit = false;
            return capture->decode(std::move(buffer), 1, &quit);
        };
    }, [] {});
    row("quit line", [] {
        return [search = std::make_shared<platform::StreamTextSearch>(std::string(kQuitLine))](std::string buffer) {
            if (search->feed(std::string_view(buffer).substr(1)))
                std::abort();
            return buffer;
        };
    }, [] {});
    row("decode + quit line", [] {
        return [capture = std::make_shared<OutputCapture>(kQuitLine)](std::string buffer) {
            bool quit = false;
            return capture->decode(std::move(buffer), 1, &quit);
        };
    }, [] {});
    {
        const std::string folder = temporaryFolder("pimlo-capture-bench-log");
        auto log = platform::RunLog::open({ .folder = folder }, { { "capture_bench" }, 0 });
        log->didLaunch(::getpid());
        row("log hand-over", [&] {
            return [&](std::string buffer) {
                log->appendOutput(std::string_view(buffer).substr(1));
                return buffer;
            };
        }, [&] {
            // What the disk takes is not this step's cost; a full queue would leave bytes out.
            log->waitUntilWritten(std::chrono::seconds(10));
        });
        log.reset();
        platform::RunLog::waitForWritersToFinish(std::chrono::seconds(30));
        std::filesystem::remove_all(folder);
    }
    if (only == "steps")
        return 0;
    std::printf("\nthe worker, a writer flooding its pipe in 64 KiB writes, %zu MB (the median of 5 by CPU):\n", megabytes);
    std::printf("%-22s %10s %10s %10s %10s %10s\n", "", "CPU ms/MB", "user", "system", "MB/s", "KiB/read");
    for (const Log logMode : { Log::Off, Log::Copied, Log::Teed }) {
        std::vector<WorkerFigures> runs;
        for (int pass = 0; pass < 5; ++pass)
            runs.push_back(workerRun(text, total, logMode));
        std::sort(runs.begin(), runs.end(), [](const WorkerFigures& a, const WorkerFigures& b) { return a.cpuMsPerMB < b.cpuMsPerMB; });
        const WorkerFigures& median = runs[runs.size() / 2];
        const char* names[] = { "worker, log off", "worker, log copied", "worker, log teed" };
        std::printf("%-22s %10.3f %10.3f %10.3f %10.0f %10.0f\n", names[static_cast<int>(logMode)], median.cpuMsPerMB, median.userMsPerMB, median.systemMsPerMB, median.mbPerSecond, median.kibPerRead);
    }
    return 0;
}
