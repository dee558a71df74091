#pragma once

#include "platform/Object.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

class RunLoop;

// Posted, with the read end as its object, when data can be read or the stream has ended.
inline constexpr const char* FileHandleDataAvailableNotification = "NSFileHandleDataAvailableNotification";

// One end of a pipe, or one of the launcher's own standard streams. A pipe's end owns its
// descriptor, which is close-on-exec.
class FileHandle : public Object, public std::enable_shared_from_this<FileHandle> {
public:
    explicit FileHandle(int fileDescriptor);
    // closeOnDealloc false: the descriptor stays open when the handle goes.
    FileHandle(int fileDescriptor, bool closeOnDealloc);
    // The launcher's own standard error, whatever it is connected to; dropping the handle
    // leaves it open. Any thread.
    static std::shared_ptr<FileHandle> fileHandleWithStandardError();
    ~FileHandle() override;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int fileDescriptor() const { return m_fd; }

    // Arms a one-shot report: once data can be read or the stream has ended,
    // FileHandleDataAvailableNotification is posted on the calling thread while that thread
    // serves its run loop. The handle stays alive while armed. Calling thread only.
    void waitForDataInBackgroundAndNotify();

    // The bytes that can be read now; waits for at least one. Empty at the end of the stream.
    // Any thread, one reader at a time.
    std::string availableData();
    // The same read into a string that starts with `prefix`, so that a reader that puts a text
    // in front of every chunk copies no chunk to put it there. Just `prefix` at the end of the
    // stream.
    std::string availableDataAfter(std::string_view prefix);
    // The same read into `buffer`, a string done with (its bytes are not kept): its memory is
    // used again and, as far as its length reaches, not cleared first, since the read writes
    // over it. A reader that hands chunks away and gets their strings back this way touches
    // no fresh memory for each read.
    std::string availableDataAfter(std::string_view prefix, std::string buffer);
    // The same, reading exactly `count` bytes that are known to wait (a pipe's bytes that
    // were copied elsewhere first); 0: what can be read now, as above.
    std::string availableDataAfter(std::string_view prefix, std::string buffer, std::size_t count);

    // Writes all of data, waiting while the reader is slow. Where nobody reads any more (a
    // closed descriptor, a reader that has gone) the bytes are lost without a word, and never
    // with SIGPIPE. Any thread; concurrent writers may interleave.
    void writeData(std::string_view data);

    // Closes the descriptor now; later reads see the end of the stream. A report still armed
    // is disarmed first when this runs on the thread that armed it (so no caller has to take
    // the descriptor out of the run loop by hand). Any thread.
    void closeFile();

private:
    int m_fd;
    bool m_closeOnDealloc = true;
    // Where the last report was armed: that thread's run loop.
    RunLoop* m_armedLoop = nullptr;
    std::thread::id m_armedThread;
};

} // namespace platform
