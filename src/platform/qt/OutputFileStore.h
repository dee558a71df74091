#pragma once

// The bytes of an output text that has moved into its file, kept so that an append costs a
// copy into memory and nothing more on the thread that appends (the main thread): the bytes lie
// in one range of address space, the front of which maps the file, and the tail is memory that
// appends go to. A thread of the store's own writes the tail into the file behind the appends;
// the pages it has written are then mapped from the file in place, so the memory they took
// goes back and the launcher's own memory stays flat however long the log grows. A reader sees
// the same bytes at the same addresses throughout.
//
// POSIX calls only (mmap with MAP_FIXED, mprotect, pwrite, a SIGBUS handler). One thread uses
// the store; the writer is its own business.
//
// The file is the user's, so another process of the user can cut it short (truncate through
// /proc/PID/fd) and a disk can fail to read it back: a read of such a page raises SIGBUS. The
// store's handler answers a fault inside a store's range with zero pages in place of what can
// no longer be read and notes the stretch as lost, so the read goes on; the writer looks for a
// file cut short, or with a hole, before and after each write. Once something is lost the store
// has failed: the text takes what is left back into memory and marks what is not.

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::qt {

class OutputFileStore {
public:
    // Address space only (no memory is taken until a page is written): a log this long is
    // written without moving; past it the store moves once into twice as much.
    static constexpr qint64 kFirstReservation = qint64(64) << 30;

    // A store over the open file `fd` (taken over: closed with the store) holding the bytes
    // given, of which the file holds the first `written` already; nullptr with errno set, the
    // file closed, where it cannot be set up. Where address space is short, it reserves less.
    static std::unique_ptr<OutputFileStore> create(int fd, const char* bytes, qint64 size, qint64 written,
        qint64 reservation = kFirstReservation);
    ~OutputFileStore();
    OutputFileStore(const OutputFileStore&) = delete;
    OutputFileStore& operator=(const OutputFileStore&) = delete;

    // Every byte so far, readable until the next append (which may move them).
    char* data() const { return m_base; }
    qint64 size() const { return m_size; }

    // Adds the bytes. False, with nothing added and errno set, once the file has failed (a
    // write to it, a mapping of it): every byte so far is still readable at data(), for the
    // text to take back into memory.
    bool append(const char* bytes, qint64 size);
    // Waits until every byte so far is in the file, and maps from it the pages they fill. False,
    // errno set, if the file has failed.
    bool flush();
    // What failed, for the report: a write or a mapping.
    bool mappingFailed() const { return m_mappingFailed.load(); }
    // Bytes still held in memory, not yet mapped from the file.
    qint64 bytesInMemory() const { return m_size - m_fileMapped.load(); }

    // The stretch of bytes that could no longer be read from the file, from its first such
    // byte to its last (several places are told as one): they read as zeros. Nothing while all
    // of it reads.
    struct Lost {
        qint64 from = 0;
        qint64 to = 0;
    };
    std::optional<Lost> lost() const;

    // The writer runs at most this far behind the appends; an append waits for it beyond that,
    // so a disk slower than the server bounds the memory, not the log.
    static constexpr qint64 kMaxBacklog = 32 * 1024 * 1024;

private:
    OutputFileStore(int fd, char* base, qint64 reserved);
    bool makeRoom(qint64 size);
    bool makeWritable(qint64 end);
    bool relocate(qint64 size);
    // The writer's (or flush's, while the writer is idle): maps from the file, in place, the
    // pages written, whole huge pages only if asked. False, errno set, where the mapping fails.
    bool mapWritten(char* base, qint64 written, bool wholeHugePages);
    bool failed();
    void failMapping();
    void hand(qint64 end);
    void writeBehind();
    void prefault(char* base, qint64 from, qint64 to);
    // The appending thread's: maps from the file, in place, the pages the writer has written,
    // their memory moved ahead of the appends first. False, errno set, where the mapping fails.
    bool takeWritten();
    // The offset rounded to the next (previous) huge page of the address space, where the
    // system has them; to a page otherwise.
    qint64 hugeUp(qint64 offset) const;
    qint64 hugeDown(qint64 offset) const;
    // The writer's: false, the stretch noted as lost, where the file no longer holds what was
    // written to it.
    bool fileIsWhole(qint64 written);
    // Async-signal-safe.
    void noteLost(qint64 from, qint64 to);
    friend struct StoreFaults;

    const int m_fd;
    const qint64 m_page;
    char* m_base;
    qint64 m_reserved;
    qint64 m_size = 0;
    // The end of the writable tail: on a page.
    qint64 m_writable = 0;
    qint64 m_handed = 0;
    // Whether written pages' memory is moved ahead of the appends (the system can).
    bool m_recycle = true;
    // Held by whoever maps written pages from the file: the appending thread as it goes, the
    // writer once the appends rest.
    std::mutex m_mapLock;

    // Shared with the writer.
    std::mutex m_lock;
    std::condition_variable m_changed;
    qint64 m_target = 0;
    // The end of the writable tail when the writer was last handed bytes, how far it has made
    // the tail's pages present, and whether it is at work (flush waits for it to be idle).
    qint64 m_writableEnd = 0;
    qint64 m_prefaulted = 0;
    bool m_writing = false;
    // The front mapped from the file, on a page: the writer maps it as it writes.
    std::atomic<qint64> m_fileMapped = 0;
    std::atomic<bool> m_mappingFailed = false;
    std::atomic<bool> m_stop = false;
    std::atomic<qint64> m_written = 0;
    std::atomic<int> m_error = 0;
    // What SIGBUS's handler reads: the store's range (it moves), and the lost stretch.
    std::atomic<char*> m_faultBase = nullptr;
    std::atomic<qint64> m_faultLength = 0;
    std::atomic<qint64> m_lostFrom = -1;
    std::atomic<qint64> m_lostTo = -1;
    std::thread m_writer;
};

} // namespace platform::qt
