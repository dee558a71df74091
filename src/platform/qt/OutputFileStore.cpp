#include "platform/qt/OutputFileStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::qt {

namespace {

// Where address space is short, as little as this.
constexpr qint64 kSmallestReservation = qint64(256) << 20;
// The tail is made writable this much ahead of the appends.
constexpr qint64 kTailStep = 8 * 1024 * 1024;
// Bytes gathered before the writer is woken, and the most one write() takes: large enough that
// waking and system calls cost nothing next to the copy, small enough that memory is given
// back soon after.
constexpr qint64 kBatch = 1024 * 1024;
// How far past the bytes handed to it the writer makes the tail's pages present.
constexpr qint64 kPrefaultAhead = 6 * kBatch;
#ifdef MADV_HUGEPAGE
// The size of a huge page on the systems that have them (x86-64, arm64 with 4 KiB pages).
constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
#endif
// At most this much memory is kept ready past the appends' end by moving written pages there.
constexpr qint64 kRecycledAhead = 8 * 1024 * 1024;
// How long the appends stop before the writer maps what it has written itself, so that the
// memory goes back when the output rests.
constexpr auto kRestBeforeMapping = std::chrono::milliseconds(50);

qint64 roundUp(qint64 value, qint64 page)
{
    return (value + page - 1) / page * page;
}

char* reserve(qint64 size)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_NORESERVE
    flags |= MAP_NORESERVE;
#endif
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_NONE, flags, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // The tail in huge pages where the system has them: a flood's tail is then made present, and
    // given back once written, a few pages a batch instead of hundreds. Where it has none this
    // does nothing.
    ::madvise(base, static_cast<std::size_t>(size), MADV_HUGEPAGE);
#endif
    return static_cast<char*>(base);
}

// The stores SIGBUS's handler answers for: a text each (the output, the errors), a few more.
constexpr int kFaultSlots = 16;
std::atomic<OutputFileStore*> g_faultSlots[kFaultSlots];
struct sigaction g_previousBus {};
std::once_flag g_busHandlerInstalled;

} // namespace

// SIGBUS inside a store's range: a page of its file that can no longer be read.
struct StoreFaults {
    static void install()
    {
        std::call_once(g_busHandlerInstalled, [] {
            struct sigaction action {};
            action.sa_sigaction = onBus;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            ::sigemptyset(&action.sa_mask);
            ::sigaction(SIGBUS, &action, &g_previousBus);
        });
    }

    // Where all slots are taken, the store goes without: a fault then ends the launcher, as
    // it did before there was a handler.
    static void add(OutputFileStore* store)
    {
        for (auto& slot : g_faultSlots) {
            OutputFileStore* empty = nullptr;
            if (slot.compare_exchange_strong(empty, store))
                return;
        }
    }

    static void remove(OutputFileStore* store)
    {
        for (auto& slot : g_faultSlots) {
            OutputFileStore* expected = store;
            slot.compare_exchange_strong(expected, nullptr);
        }
    }

    // Async-signal-safe: atomics, fstat and mmap only.
    static void onBus(int signal, siginfo_t* info, void* context)
    {
        const int savedErrno = errno;
        // si_code > 0: raised by a fault, not sent by someone.
        if (info && info->si_code > 0) {
            char* address = static_cast<char*>(info->si_addr);
            for (auto& slot : g_faultSlots) {
                OutputFileStore* store = slot.load();
                if (store && answer(*store, address)) {
                    errno = savedErrno;
                    return;
                }
            }
        }
        // Not ours: as if this handler were not there.
        if (g_previousBus.sa_flags & SA_SIGINFO) {
            g_previousBus.sa_sigaction(signal, info, context);
        } else if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
            g_previousBus.sa_handler(signal);
        } else {
            // The fault comes again when this returns, and ends the process as it would have.
            ::sigaction(SIGBUS, &g_previousBus, nullptr);
            if (!info || info->si_code <= 0)
                ::raise(signal);
        }
        errno = savedErrno;
    }

    static bool answer(OutputFileStore& store, char* address)
    {
        char* base = store.m_faultBase.load();
        const qint64 length = store.m_faultLength.load();
        if (!base || address < base || address >= base + length)
            return false;
        const qint64 page = store.m_page;
        const qint64 at = (address - base) / page * page;
        const qint64 mapped = store.m_fileMapped.load();
        if (at >= mapped)
            return false; // memory of the tail, never the file's: not a fault this can answer
        // A read error: that page. A file cut short: everything mapped past its new end.
        qint64 from = at;
        qint64 zeroFrom = at;
        qint64 to = at + page;
        struct stat info {};
        if (::fstat(store.m_fd, &info) == 0 && info.st_size <= at) {
            from = info.st_size;
            zeroFrom = roundUp(info.st_size, page);
            to = mapped;
        }
        if (::mmap(base + zeroFrom, static_cast<std::size_t>(to - zeroFrom), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
            == MAP_FAILED)
            return false;
        store.noteLost(from, to);
        return true;
    }
};

std::unique_ptr<OutputFileStore> OutputFileStore::create(int fd, const char* bytes, qint64 size, qint64 written, qint64 reservation)
{
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 smallest = std::min(reservation, std::max(kSmallestReservation, roundUp(2 * size + kTailStep, page)));
    char* base = nullptr;
    qint64 reserved = roundUp(std::max(reservation, smallest), page);
    for (; reserved >= smallest; reserved /= 2) {
        if ((base = reserve(reserved)))
            break;
    }
    if (!base) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    StoreFaults::install();
    std::unique_ptr<OutputFileStore> store(new OutputFileStore(fd, base, reserved));
    store->m_written = written;
    {
        std::lock_guard lock(store->m_lock);
        store->m_target = written;
    }
    store->m_handed = written;
    if (!store->append(bytes, size))
        return nullptr;
    return store;
}

OutputFileStore::OutputFileStore(int fd, char* base, qint64 reserved)
    : m_fd(fd)
    , m_page(::sysconf(_SC_PAGESIZE))
    , m_base(base)
    , m_reserved(reserved)
    , m_faultBase(base)
    , m_faultLength(reserved)
    , m_writer([this] { writeBehind(); })
{
    StoreFaults::add(this);
}

OutputFileStore::~OutputFileStore()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_writer.join();
    StoreFaults::remove(this);
    ::munmap(m_base, static_cast<std::size_t>(m_reserved));
    ::close(m_fd);
}

bool OutputFileStore::failed()
{
    if (const int error = m_error.load()) {
        errno = error;
        return true;
    }
    if (m_lostFrom.load() >= 0) {
        errno = EIO;
        return true;
    }
    return false;
}

std::optional<OutputFileStore::Lost> OutputFileStore::lost() const
{
    const qint64 from = m_lostFrom.load();
    if (from < 0)
        return std::nullopt;
    return Lost { from, std::max(from, m_lostTo.load()) };
}

void OutputFileStore::noteLost(qint64 from, qint64 to)
{
    qint64 first = m_lostFrom.load();
    while ((first < 0 || from < first) && !m_lostFrom.compare_exchange_weak(first, from)) {
    }
    qint64 last = m_lostTo.load();
    while (to > last && !m_lostTo.compare_exchange_weak(last, to)) {
    }
}

bool OutputFileStore::fileIsWhole(qint64 written)
{
    struct stat info {};
    if (written == 0 || ::fstat(m_fd, &info) != 0)
        return true;
    qint64 end = info.st_size;
#ifdef SEEK_HOLE
    // A file cut short and written again has a hole where it was cut, which reads as zeros
    // without a fault.
    const off_t hole = ::lseek(m_fd, 0, SEEK_HOLE);
    if (hole >= 0)
        end = std::min<qint64>(end, hole);
#endif
    if (end >= written)
        return true;
    // A hole starts on a block: the zeros before it in that block were lost with it.
    qint64 from = end;
    char block[4096];
    const qint64 start = std::max<qint64>(0, end - static_cast<qint64>(sizeof block));
    ssize_t got = end < info.st_size ? ::pread(m_fd, block, static_cast<std::size_t>(end - start), start) : -1;
    if (got == end - start) {
        while (got > 0 && block[got - 1] == 0)
            --got;
        from = start + got;
    }
    // Bytes not mapped from the file yet are still in memory, whole.
    const qint64 mapped = m_fileMapped.load();
    if (from < mapped)
        noteLost(from, mapped);
    return false;
}

void OutputFileStore::failMapping()
{
    m_mappingFailed = true;
    m_error = errno;
}

bool OutputFileStore::append(const char* bytes, qint64 size)
{
    if (failed() || !makeRoom(m_size + size))
        return false;
    std::memcpy(m_base + m_size, bytes, static_cast<std::size_t>(size));
    m_size += size;
    if (m_size - m_handed >= kBatch)
        hand(m_size);
    if (!takeWritten())
        return true; // told by the next append
    if (m_handed - m_written.load() > kMaxBacklog) {
        // A batch at a time: on a disk that takes its time the appends go at its pace in short
        // waits, with events in between, never a long one.
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_error.load() || m_handed - m_written.load() <= kMaxBacklog - kBatch; });
    }
    return true;
}

bool OutputFileStore::flush()
{
    if (failed())
        return false;
    hand(m_size);
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_error.load() || (m_written.load() >= m_size && !m_writing); });
        // The writer is idle: the rest of the written pages is mapped here, so that only the
        // last page's part stays in memory.
        std::lock_guard mapping(m_mapLock);
        if (!m_error.load() && !mapWritten(m_base, m_written.load(), false))
            failMapping();
    }
    return !failed();
}

bool OutputFileStore::makeRoom(qint64 size)
{
    if (size > m_reserved && !relocate(size))
        return false;
    return makeWritable(size);
}

bool OutputFileStore::makeWritable(qint64 end)
{
    if (end <= m_writable)
        return true;
    const qint64 writable = std::min(m_reserved, hugeUp(roundUp(end + kTailStep, m_page)));
    if (::mprotect(m_base + m_writable, static_cast<std::size_t>(writable - m_writable), PROT_READ | PROT_WRITE) != 0) {
        failMapping();
        return false;
    }
    m_writable = writable;
    return true;
}

bool OutputFileStore::relocate(qint64 size)
{
    // Rare (tens of gigabytes): the writer catches up first, so that only the last page's part
    // needs a copy; the rest is the file mapped again.
    if (!flush())
        return false;
    const qint64 reserved = std::max(2 * m_reserved, roundUp(2 * size, m_page));
    char* base = reserve(reserved);
    if (!base) {
        failMapping();
        return false;
    }
    const qint64 writable = std::min(reserved, roundUp(size + kTailStep, m_page));
    const qint64 front = m_fileMapped.load();
    const bool mapped = front == 0
        || ::mmap(base, static_cast<std::size_t>(front), PROT_READ, MAP_SHARED | MAP_FIXED, m_fd, 0) != MAP_FAILED;
    if (!mapped || ::mprotect(base + front, static_cast<std::size_t>(writable - front), PROT_READ | PROT_WRITE) != 0) {
        failMapping();
        ::munmap(base, static_cast<std::size_t>(reserved));
        return false;
    }
    std::memcpy(base + front, m_base + front, static_cast<std::size_t>(m_size - front));
    m_faultLength = 0;
    m_faultBase = base;
    m_faultLength = reserved;
    ::munmap(m_base, static_cast<std::size_t>(m_reserved));
    {
        // The writer is idle (all is written) and reads the base again for its next write.
        std::lock_guard lock(m_lock);
        m_base = base;
        m_prefaulted = m_size;
        m_writableEnd = writable;
    }
    m_reserved = reserved;
    m_writable = writable;
    return true;
}

bool OutputFileStore::mapWritten(char* base, qint64 written, bool wholeHugePages)
{
    const qint64 mapped = m_fileMapped.load();
    qint64 end = written / m_page * m_page;
#ifdef MADV_HUGEPAGE
    // While appends go on, whole huge pages only, so that none of the tail's is split to map
    // part of it.
    if (wholeHugePages)
        end -= static_cast<qint64>((reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(end)) % kHugePage);
#else
    (void)wholeHugePages;
#endif
    if (end <= mapped)
        return true;
    // The same bytes at the same addresses, from the page cache instead of the tail's memory,
    // which goes back to the system. A reader on another thread sees the one or the other: the
    // switch is atomic to it. The appends write only above what is written. NB: a fixed mapping
    // that fails may leave its range unmapped; it fails only when the process runs out of
    // mappings, and the file's part is one mapping, grown in place.
    void* at = ::mmap(base + mapped, static_cast<std::size_t>(end - mapped), PROT_READ, MAP_SHARED | MAP_FIXED, m_fd,
        static_cast<off_t>(mapped));
    if (at == MAP_FAILED)
        return false;
    m_fileMapped = end;
    return true;
}

void OutputFileStore::hand(qint64 end)
{
    {
        std::lock_guard lock(m_lock);
        m_target = end;
        m_writableEnd = m_writable;
    }
    m_handed = end;
    m_changed.notify_all();
}

void OutputFileStore::writeBehind()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        const auto work = [this] { return m_stop || m_target > m_written.load(); };
        // While appends come, the appending thread maps what is written (and keeps its memory
        // for the next appends); once they rest, the writer maps it so the memory goes back.
        if (!m_changed.wait_for(lock, kRestBeforeMapping, work) && hugeDown(m_written.load()) > m_fileMapped.load()) {
            m_writing = true;
            char* base = m_base;
            lock.unlock();
            bool mapped = false;
            {
                std::lock_guard mapping(m_mapLock);
                mapped = mapWritten(base, m_written.load(), true);
            }
            lock.lock();
            m_writing = false;
            if (!mapped) {
                m_mappingFailed = true;
                m_error = errno;
                m_changed.notify_all();
                return;
            }
            m_changed.notify_all();
            continue;
        }
        m_changed.wait(lock, work);
        if (m_stop)
            return;
        const qint64 to = m_target;
        char* base = m_base;
        qint64 done = m_written.load();
        // The pages the next appends go to are made present first, so that the appends do not
        // stop at each new page (a fault a page, the main thread's largest cost after the copy).
        const qint64 prefaultFrom = std::max(m_prefaulted, to);
        const qint64 prefaultEnd = std::min(m_writableEnd, to + kPrefaultAhead);
        m_prefaulted = std::max(m_prefaulted, prefaultEnd);
        m_writing = true;
        lock.unlock();
        if (prefaultFrom < prefaultEnd)
            prefault(base, prefaultFrom, prefaultEnd);
        int error = 0;
        bool mappingFailed = false;
        while (done < to && !error && !m_stop) {
            if (!fileIsWhole(done)) {
                error = EIO;
                break;
            }
            const ssize_t n = ::pwrite(m_fd, base + done, static_cast<std::size_t>(std::min(to - done, kBatch)), static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n == 0 ? ENOSPC : errno;
                break;
            }
            m_written.store(done += n, std::memory_order_release);
            // An append waiting for room goes on as soon as there is some, not at the end of
            // the whole range (tens of megabytes on a slow disk). The lock, so that no wait
            // misses it.
            {
                std::lock_guard progress(m_lock);
            }
            m_changed.notify_all();
        }
        // A file cut short while it was written.
        if (!error && !m_stop && !fileIsWhole(done))
            error = EIO;
        lock.lock();
        m_writing = false;
        if (error) {
            m_mappingFailed = mappingFailed;
            m_error = error;
        }
        m_changed.notify_all();
        if (error)
            return;
    }
}

qint64 OutputFileStore::hugeUp(qint64 offset) const
{
#ifdef MADV_HUGEPAGE
    const auto at = reinterpret_cast<std::uintptr_t>(m_base) + static_cast<std::uintptr_t>(offset);
    return offset + static_cast<qint64>((kHugePage - at % kHugePage) % kHugePage);
#else
    return offset;
#endif
}

qint64 OutputFileStore::hugeDown(qint64 offset) const
{
#ifdef MADV_HUGEPAGE
    const auto at = reinterpret_cast<std::uintptr_t>(m_base) + static_cast<std::uintptr_t>(offset);
    return offset - static_cast<qint64>(at % kHugePage);
#else
    return offset / m_page * m_page;
#endif
}

bool OutputFileStore::takeWritten()
{
    const qint64 written = hugeDown(m_written.load(std::memory_order_acquire));
    if (written - m_fileMapped.load() < static_cast<qint64>(kBatch))
        return true;
    std::lock_guard mapping(m_mapLock);
    const qint64 mapped = m_fileMapped.load();
    if (written <= mapped)
        return true;
#if defined(MREMAP_DONTUNMAP) && defined(MADV_HUGEPAGE)
    // The written pages' memory moves past the appends' end, where the next appends then copy
    // into memory that is there already instead of into fresh pages the system must clear
    // (the largest cost of the tail, on this thread and the writer's). Their range stays
    // mapped (empty) until the file is mapped over it, on this thread, the only reader. Whole
    // huge pages on both sides, so that they move as such; not past a few megabytes, so that
    // the memory still goes back as the file takes it.
    // A huge page a call: each lies within one mapping of the tail (a range mremap takes), since
    // the tail's mappings begin and end on huge pages.
    const auto huge = static_cast<qint64>(kHugePage);
    for (qint64 at = hugeUp(mapped); m_recycle && at + huge <= written && m_writable - m_size + huge <= kRecycledAhead
         && m_writable + huge <= m_reserved && m_writable == hugeUp(m_writable);
         at += huge) {
        if (::mremap(m_base + at, kHugePage, kHugePage, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, m_base + m_writable)
            == MAP_FAILED) {
            // An older kernel: the pages go back to the system instead, as the file is mapped.
            if (errno == EINVAL)
                m_recycle = false;
            break;
        }
        m_writable += huge;
    }
#endif
    if (!mapWritten(m_base, written, false)) {
        failMapping();
        return false;
    }
    return true;
}

void OutputFileStore::prefault([[maybe_unused]] char* base, [[maybe_unused]] qint64 from, [[maybe_unused]] qint64 to)
{
#ifdef MADV_POPULATE_WRITE
    // Only where the memory is writable already; the appends may be writing to it meanwhile,
    // which this does not disturb: it changes no byte. Where it fails, the appends fault.
    const qint64 start = from / m_page * m_page;
    ::madvise(base + start, static_cast<std::size_t>(to - start), MADV_POPULATE_WRITE);
#endif
}

} // namespace platform::qt
