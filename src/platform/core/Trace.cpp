#include "platform/Trace.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

TraceSink& sink()
{
    static TraceSink theSink;
    return theSink;
}

void writeWhole(const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // Nobody reads our standard output; tracing must never stop the launcher.
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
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

void setTraceSink(TraceSink newSink)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

} // namespace platform
