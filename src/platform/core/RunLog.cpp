#include "platform/RunLog.h"

#include "platform/FileManager.h"
#include "platform/Task.h"
#include "platform/core/SystemCalls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view kExtensions[] = { ".out", ".err" };
constexpr const char* kStreamNames[] = { "standard output", "standard error" };
// Bytes of one stream gathered into one queued item at most, so a flood of small chunks costs
// few items and few writes.
constexpr std::size_t kItemGathering = 256 * 1024;
// What the folder's limit leaves at least to a part of a run's stream.
constexpr std::uint64_t kSmallestPart = 256;
// The most moved from the tee pipe into a file at once (as much as the pipe holds): a move
// holds the pipe, so teeOutput waits for it, but smaller steps cost the log's thread more
// calls than they save the stream's.
constexpr std::size_t kMoveStep = 1024 * 1024;

std::string errorText(int code)
{
    return std::strerror(code);
}

std::string stamp(std::time_t time, const char* format)
{
    std::tm local {};
    ::localtime_r(&time, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// A word of a command line as a shell would take it back: quoted only where it must be.
std::string shellWord(std::string_view word)
{
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,+@%", c);
    });
    if (plain)
        return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// All of the bytes, or the system's reason why not.
bool writeAll(int fd, std::string_view bytes, int* error)
{
    if (sys::writeAll(fd, bytes.data(), bytes.size()))
        return true;
    *error = errno;
    return false;
}

// A run's stamp: YYYY-MM-DD_HH-MM-SS, then _N for a later run in the same second. Its order
// key sorts runs by start: the stamp, then N (none is 1).
std::optional<std::pair<std::string, unsigned long>> runKey(std::string_view stem)
{
    constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
    if (stem.size() < shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(stem[i]));
        if (shape[i] == 'd' ? !digit : stem[i] != shape[i])
            return std::nullopt;
    }
    unsigned long number = 1;
    if (stem.size() > shape.size()) {
        std::string_view rest = stem.substr(shape.size());
        if (rest.size() < 2 || rest[0] != '_' || !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        number = std::stoul(std::string(rest.substr(1)));
    }
    return std::pair { std::string(stem.substr(0, shape.size())), number };
}

// The logs' threads that have not ended yet.
struct RunningWriters {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;
};

RunningWriters& runningWriters()
{
    static RunningWriters& writers = *new RunningWriters;
    return writers;
}

} // namespace

struct RunLog::Writer {
    // OutputInPipe: `number` bytes of standard output, waiting in the tee pipe.
    enum class Kind { Launch, Output, OutputInPipe, Errors, End, Behind };
    struct Item {
        Kind kind;
        std::string bytes;
        std::int64_t number = 0;
        int status = 0;
    };
    struct Part {
        std::string path;
        std::uint64_t size;
    };
    struct Stream {
        int fd = -1;
        std::uint64_t size = 0; // of the file being written
        std::deque<Part> parts;  // oldest first
        unsigned partCount = 0;
        std::uint64_t removedBytes = 0;
        std::uint64_t droppedBytes = 0; // under the lock
    };
    struct OtherRun {
        std::pair<std::string, unsigned long> key;
        std::vector<std::pair<std::string, std::uint64_t>> files;
        std::uint64_t size = 0;
    };

    Options options;
    Start start;
    std::time_t startTime = std::time(nullptr);

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Item> queue;
    std::size_t queuedBytes = 0;
    bool busy = false;
    bool released = false;
    bool behindWarned = false; // under the lock
    bool failed = false;       // under the lock; the log's thread sets it
    std::string stem;          // under the lock
    // The pipe standard output's bytes are copied into by teeOutput, made by its first call;
    // teeing stops for good when it cannot be made or the system has no tee.
    int teeFds[2] = { -1, -1 }; // under the lock until made
    bool teeOff = false;        // under the lock

    // The log's thread only.
    Stream streams[2];
    std::vector<OtherRun> others; // oldest first
    std::uint64_t runFileSize = 0;
    std::uint64_t total = 0;
    std::int64_t processIdentifier = 0;
    std::string facts;
    bool warned = false;

    std::uint64_t partLimit() const { return std::max(kSmallestPart, options.limitBytes / 8); }

    void hand(Item item)
    {
        std::lock_guard guard(lock);
        if (failed)
            return;
        const bool wake = queue.empty() && !busy;
        queue.push_back(std::move(item));
        if (wake)
            changed.notify_all();
    }

    // A stream's bytes, copied once: into the queue's last item when it is of the same stream
    // and has room, else into a new one with room for more. NB: the queue's limit counts the
    // items' memory, room included, so small chunks cannot make it hold more than its limit.
    void handBytes(Kind kind, std::string_view bytes)
    {
        std::unique_lock guard(lock);
        if (failed || bytes.empty())
            return;
        if (!queue.empty() && queue.back().kind == kind && queue.back().bytes.size() + bytes.size() <= queue.back().bytes.capacity()) {
            queue.back().bytes += bytes;
            return;
        }
        const std::size_t room = std::max(bytes.size(), std::clamp<std::size_t>(4 * bytes.size(), 4096, kItemGathering));
        if (queuedBytes + room > options.queueLimitBytes) {
            streams[kind == Kind::Output ? 0 : 1].droppedBytes += bytes.size();
            if (!std::exchange(behindWarned, true)) {
                guard.unlock();
                hand({ Kind::Behind, {} });
            }
            return;
        }
        std::string gathered;
        gathered.reserve(room);
        gathered.append(bytes);
        queuedBytes += gathered.capacity();
        const bool wake = queue.empty() && !busy;
        queue.push_back({ kind, std::move(gathered) });
        if (wake)
            changed.notify_all();
    }

    std::size_t teeOutput(int readEnd, std::size_t limit)
    {
        int into = -1;
        {
            std::lock_guard guard(lock);
            if (failed || teeOff)
                return 0;
            if (teeFds[1] < 0 && sys::nonBlockingCloseOnExecPipe(teeFds)) {
                teeOff = true;
                return 0;
            }
            into = teeFds[1];
        }
        const long count = sys::teePipe(readEnd, into, limit);
        if (count <= 0) {
            if (count < 0 && errno != EAGAIN) {
                std::lock_guard guard(lock);
                teeOff = true;
            }
            return 0;
        }
        // NB: the bytes wait in the pipe in the order of these items, so the item goes in now,
        // before anything else of this stream is handed over. A log that has failed meanwhile
        // takes no item; what it leaves in the pipe is never read.
        hand({ Kind::OutputInPipe, {}, count });
        return static_cast<std::size_t>(count);
    }

    void run()
    {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return !queue.empty() || released; });
            if (queue.empty())
                break;
            std::deque<Item> items;
            items.swap(queue);
            busy = true;
            guard.unlock();
            std::size_t taken = 0;
            for (Item& item : items) {
                if (item.kind == Kind::Output || item.kind == Kind::Errors)
                    taken += item.bytes.capacity();
                perform(item);
            }
            guard.lock();
            queuedBytes -= taken;
            busy = false;
            changed.notify_all();
        }
        guard.unlock();
        for (Stream& stream : streams) {
            if (stream.fd >= 0)
                ::close(stream.fd);
        }
        for (int fd : teeFds) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    void warnOnce(std::string text)
    {
        if (std::exchange(warned, true) || !options.warn)
            return;
        options.warn(std::move(text));
    }

    void fail(std::string text)
    {
        warnOnce("Log not kept: " + text);
        std::lock_guard guard(lock);
        failed = true;
        queue.clear();
        queuedBytes = 0;
    }

    bool isFailed()
    {
        std::lock_guard guard(lock);
        return failed;
    }

    void perform(Item& item)
    {
        if (isFailed())
            return;
        switch (item.kind) {
        case Kind::Launch:
            launch(item.number);
            break;
        case Kind::Behind:
            warnOnce("Log behind: the disk does not keep up with the server, so some of its output is left out of the log in " + options.folder);
            break;
        case Kind::Output:
        case Kind::Errors:
            write(streams[item.kind == Kind::Output ? 0 : 1], item.kind == Kind::Output ? 0 : 1, item.bytes, 0);
            break;
        case Kind::OutputInPipe:
            write(streams[0], 0, {}, static_cast<std::uint64_t>(item.number));
            break;
        case Kind::End:
            end(item.number, item.status);
            break;
        }
    }

    // NB: not O_APPEND: a file opened so takes nothing from a pipe without a copy (splice).
    // Only this thread writes it, from its start on.
    int openNew(const std::string& path)
    {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }

    // `count` bytes from the tee pipe into the file: moved where the system can, else read and
    // written. NB: the bytes are there, teeOutput put them in before it handed the item over.
    bool moveFromPipe(int fd, std::uint64_t count, int* error)
    {
        while (count > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMoveStep));
            long moved = sys::movePipeToFile(teeFds[0], fd, step);
            if (moved < 0 && errno == EINVAL) {
                std::string bytes(step, '\0');
                moved = sys::retryOnInterrupt([&] { return ::read(teeFds[0], bytes.data(), step); });
                if (moved > 0 && !writeAll(fd, std::string_view(bytes).substr(0, static_cast<std::size_t>(moved)), error))
                    return false;
            }
            if (moved <= 0) {
                *error = moved < 0 ? errno : EIO;
                return false;
            }
            count -= static_cast<std::uint64_t>(moved);
        }
        return true;
    }

    // Bytes of the tee pipe that no file takes (no run's files yet): read and let go, so that
    // the next item's bytes are the next in the pipe.
    void skipInPipe(std::uint64_t count)
    {
        char scratch[16 * 1024];
        while (count > 0) {
            const long got = sys::retryOnInterrupt([&] { return ::read(teeFds[0], scratch, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch))); });
            if (got <= 0)
                return;
            count -= static_cast<std::uint64_t>(got);
        }
    }

    void launch(std::int64_t pid)
    {
        processIdentifier = pid;
        if (auto problem = RunLog::makeFolder(options.folder)) {
            fail(*problem);
            return;
        }
        const std::string base = stringByAppendingPathComponent(options.folder, stamp(startTime, "%Y-%m-%d_%H-%M-%S"));
        std::string chosen;
        for (unsigned number = 1; chosen.empty(); ++number) {
            const std::string candidate = number == 1 ? base : base + "_" + std::to_string(number);
            // NB: the .out file claims the stamp: made only if none is there, so a second run in
            // the same second (or another launcher's) takes the next number.
            const int fd = openNew(candidate + ".out");
            if (fd >= 0) {
                streams[0].fd = fd;
                chosen = candidate;
            } else if (errno != EEXIST) {
                fail("cannot write in the folder " + options.folder + " (" + errorText(errno) + ")");
                return;
            }
        }
        streams[1].fd = openNew(chosen + ".err");
        if (streams[1].fd < 0) {
            fail("cannot write " + chosen + ".err (" + errorText(errno) + ")");
            return;
        }
        {
            std::lock_guard guard(lock);
            stem = chosen;
        }
        std::string command;
        for (const std::string& word : start.commandLine) {
            // Appended in turn: a literal + std::string here is what GCC 12 takes for an
            // overlapping copy at -O3 (-Wrestrict).
            if (!command.empty())
                command += ' ';
            command += shellWord(word);
        }
        facts = "start: " + stamp(startTime, "%Y-%m-%d %H:%M:%S %z") + "\n"
            + "command: " + command + "\n"
            + "port: " + std::to_string(start.port) + "\n"
            + "process: " + std::to_string(pid) + "\n";
        writeRunFile();
        readOthers();
        keepUnderLimit();
    }

    // The .run file whole, through a file beside it that takes its place, so a reader never
    // finds half of it.
    void writeRunFile()
    {
        const std::string path = stem + ".run";
        const auto slash = stem.rfind('/');
        const std::string temporary = stem.substr(0, slash + 1) + "." + stem.substr(slash + 1) + ".run.new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int error = 0;
        if (fd < 0) {
            fail("cannot write " + temporary + " (" + errorText(errno) + ")");
            return;
        }
        const bool written = writeAll(fd, facts, &error);
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
            if (written)
                error = errno;
            ::unlink(temporary.c_str());
            fail("cannot write " + path + " (" + errorText(error) + ")");
            return;
        }
        total = total - runFileSize + facts.size();
        runFileSize = facts.size();
    }

    // What the folder holds of other runs, oldest first. Files that are no run's are left
    // alone and not counted.
    void readOthers()
    {
        DIR* folder = ::opendir(options.folder.c_str());
        if (!folder)
            return;
        const std::string ownName = stem.substr(stem.rfind('/') + 1);
        std::map<std::pair<std::string, unsigned long>, OtherRun> runs;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view name = entry->d_name;
            const std::string_view runName = name.substr(0, name.find('.'));
            const auto key = runKey(runName);
            if (!key || runName == ownName || runName.size() == name.size())
                continue;
            struct stat status {};
            const std::string path = stringByAppendingPathComponent(options.folder, name);
            if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                continue;
            OtherRun& run = runs[*key];
            run.key = *key;
            run.files.emplace_back(path, static_cast<std::uint64_t>(status.st_size));
            run.size += static_cast<std::uint64_t>(status.st_size);
        }
        ::closedir(folder);
        others.clear();
        for (auto& [key, run] : runs) {
            total += run.size;
            others.push_back(std::move(run));
        }
    }

    // Removes the oldest runs, then this run's oldest parts, until the folder is within its
    // limit.
    void keepUnderLimit()
    {
        while (total > options.limitBytes && !others.empty()) {
            for (const auto& [path, size] : others.front().files)
                ::unlink(path.c_str());
            total -= others.front().size;
            others.erase(others.begin());
        }
        while (total > options.limitBytes) {
            Stream* fullest = nullptr;
            for (Stream& stream : streams) {
                if (!stream.parts.empty() && (!fullest || stream.parts.front().size > fullest->parts.front().size))
                    fullest = &stream;
            }
            if (!fullest)
                break;
            ::unlink(fullest->parts.front().path.c_str());
            total -= fullest->parts.front().size;
            fullest->removedBytes += fullest->parts.front().size;
            fullest->parts.pop_front();
        }
    }

    // A stream's bytes: `bytes`, or as many from the tee pipe.
    void write(Stream& stream, int index, std::string_view bytes, std::uint64_t inPipe)
    {
        if (stream.fd < 0) {
            skipInPipe(inPipe);
            return;
        }
        const std::string path = stem + std::string(kExtensions[index]);
        while (!bytes.empty() || inPipe > 0) {
            if (stream.size >= partLimit()) {
                // The file becomes the run's newest part, and a new one takes its name.
                const std::string partPath = path + "." + std::to_string(++stream.partCount);
                if (::rename(path.c_str(), partPath.c_str()) != 0) {
                    fail("cannot rename " + path + " (" + errorText(errno) + ")");
                    return;
                }
                ::close(stream.fd);
                stream.parts.push_back({ partPath, stream.size });
                stream.size = 0;
                stream.fd = openNew(path);
                if (stream.fd < 0) {
                    fail("cannot write " + path + " (" + errorText(errno) + ")");
                    return;
                }
            }
            const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(partLimit() - stream.size, inPipe > 0 ? inPipe : bytes.size()));
            int error = 0;
            if (inPipe > 0 ? !moveFromPipe(stream.fd, room, &error) : !writeAll(stream.fd, bytes.substr(0, room), &error)) {
                fail("writing " + path + " failed (" + errorText(error) + ")");
                return;
            }
            if (inPipe > 0)
                inPipe -= room;
            else
                bytes.remove_prefix(room);
            stream.size += room;
            total += room;
            keepUnderLimit();
        }
    }

    void end(std::int64_t reason, int status)
    {
        if (stem.empty())
            return;
        facts += "end: " + stamp(std::time(nullptr), "%Y-%m-%d %H:%M:%S %z") + "\n";
        if (static_cast<EndReason>(reason) == EndReason::UncaughtSignal)
            facts += "signal: " + signalName(status) + "\n";
        else
            facts += "exit code: " + std::to_string(status) + "\n";
        for (int index = 0; index < 2; ++index) {
            std::uint64_t dropped = 0;
            {
                std::lock_guard guard(lock);
                dropped = streams[index].droppedBytes;
            }
            if (dropped)
                facts += std::string("not logged: ") + std::to_string(dropped) + " bytes of " + kStreamNames[index] + " (the disk did not keep up)\n";
            if (streams[index].removedBytes)
                facts += std::string("removed: the first ") + std::to_string(streams[index].removedBytes) + " bytes of " + kStreamNames[index] + " (the folder's size limit)\n";
        }
        writeRunFile();
    }
};

std::string RunLog::defaultFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base = state && state[0] == '/' ? std::string(state) : homeDirectory() + "/.local/state";
    return stringByAppendingPathComponent(stringByAppendingPathComponent(base, "pimlo-launcher"), "logs");
}

std::optional<std::string> RunLog::makeFolder(const std::string& folder)
{
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string made = folder.substr(0, at);
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot make the folder " + made + " (" + errorText(errno) + ")";
        if (at == std::string::npos)
            break;
    }
    struct stat status {};
    const int error = ::stat(folder.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (error)
        return "cannot make the folder " + folder + " (" + errorText(error) + ")";
    return std::nullopt;
}

std::shared_ptr<RunLog> RunLog::open(Options options, Start start)
{
    auto writer = std::make_shared<Writer>();
    writer->options = std::move(options);
    writer->start = std::move(start);
    RunningWriters& writers = runningWriters();
    {
        std::lock_guard guard(writers.lock);
        ++writers.count;
    }
    try {
        // NB: the thread holds the writer, so what is queued is still written after the
        // RunLog has gone; waitForWritersToFinish waits for that.
        std::thread([writer] {
            writer->run();
            RunningWriters& all = runningWriters();
            std::lock_guard guard(all.lock);
            --all.count;
            all.ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard guard(writers.lock);
        --writers.count;
        return nullptr;
    }
    return std::shared_ptr<RunLog>(new RunLog(std::move(writer)));
}

RunLog::RunLog(std::shared_ptr<Writer> writer)
    : m_writer(std::move(writer))
{
}

RunLog::~RunLog()
{
    std::lock_guard guard(m_writer->lock);
    m_writer->released = true;
    m_writer->changed.notify_all();
}

void RunLog::didLaunch(std::int64_t processIdentifier)
{
    m_writer->hand({ Writer::Kind::Launch, {}, processIdentifier });
}

void RunLog::appendOutput(std::string_view bytes)
{
    m_writer->handBytes(Writer::Kind::Output, bytes);
}

void RunLog::appendErrors(std::string_view bytes)
{
    m_writer->handBytes(Writer::Kind::Errors, bytes);
}

std::size_t RunLog::teeOutput(int readEnd, std::size_t limit)
{
    return m_writer->teeOutput(readEnd, limit);
}

void RunLog::didEnd(EndReason reason, int status)
{
    m_writer->hand({ Writer::Kind::End, {}, static_cast<std::int64_t>(reason), status });
}

bool RunLog::waitUntilWritten(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(m_writer->lock);
    return m_writer->changed.wait_for(guard, timeout, [&] { return m_writer->queue.empty() && !m_writer->busy; });
}

bool RunLog::waitForWritersToFinish(std::chrono::milliseconds timeout)
{
    RunningWriters& writers = runningWriters();
    std::unique_lock guard(writers.lock);
    return writers.ended.wait_for(guard, timeout, [&] { return writers.count == 0; });
}

std::string RunLog::pathStem() const
{
    std::lock_guard guard(m_writer->lock);
    return m_writer->stem;
}

} // namespace platform
