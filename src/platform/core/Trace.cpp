#include "platform/Trace.h"

#include "platform/core/SystemCalls.h"
#include "platform/testing/TestHooks.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

testhooks::TraceSink& sink()
{
    static testhooks::TraceSink& theSink = *new testhooks::TraceSink;
    return theSink;
}

// Whether standard output's reader has gone; under sinkMutex().
bool g_readerGone = false;

void writeWhole(const std::string& text)
{
    // NB: tracing must never end the launcher, so a reader that has gone raises no SIGPIPE;
    // the lines it would no longer take are dropped from then on.
    if (g_readerGone)
        return;
    if (!sys::writeAllWithoutSigpipe(STDOUT_FILENO, text.data(), text.size()) && errno == EPIPE)
        g_readerGone = true;
}

void emit(std::string line)
{
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(line);
        return;
    }
    line.push_back('\n');
    // One write() per line, bypassing stdio buffers, so the line is out at once and whole.
    writeWhole(line);
}

} // namespace

void trace(std::string_view line)
{
    emit(std::string(line));
}

void trace(std::initializer_list<std::string_view> items)
{
    std::string line;
    bool first = true;
    for (std::string_view item : items) {
        if (!first)
            line.push_back(' ');
        line.append(item);
        first = false;
    }
    emit(std::move(line));
}

void testhooks::setTraceSink(TraceSink newSink)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

} // namespace platform
