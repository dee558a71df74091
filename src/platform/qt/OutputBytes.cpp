#include "platform/qt/OutputBytes.h"

#include "platform/core/SystemCalls.h"
#include "platform/qt/OutputFileStore.h"
#include "platform/qt/OutputStoreFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::qt {

namespace {

// Enough for a few chunks before the first reallocation.
constexpr qint64 kMinimumCapacity = 256 * 1024;

} // namespace

OutputBytes::~OutputBytes()
{
    closeFile();
    if (!m_borrowed)
        std::free(m_data);
}

QString OutputBytes::defaultStoreFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/pimlo-launcher");
}

void OutputBytes::setStoreFolder(const QString& folder)
{
    m_storeFolder = folder;
    m_fileRefused = false;
}

void OutputBytes::closeFile()
{
    if (!m_store)
        return;
    m_store.reset();
    m_data = nullptr;
}

void OutputBytes::giveUpFile(const char* what, int error)
{
    // Once: after this the text stays in memory.
    qWarning("The output could not be %s its file in the cache folder (%s): it is kept in memory from now on, all of it",
        what, std::strerror(error));
    m_fileFailed = true;
}

void OutputBytes::backToMemory(qint64 extra)
{
    const int error = errno;
    const qint64 capacity = std::max(m_size + extra, kMinimumCapacity);
    auto* own = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (!own)
        throw std::bad_alloc();
    // NB: a page that can no longer be read faults here, and reads as zeros then: the lost
    // stretch is known only after the copy.
    if (m_size > 0)
        std::memcpy(own, m_data, static_cast<std::size_t>(m_size));
    if ((m_lost = m_store->lost())) {
        qWarning("%lld bytes of the output were lost, from byte %lld on: its file in the cache folder was cut short or could "
                 "not be read. The view marks them with U+FFFD; the output is kept in memory from now on",
            static_cast<long long>(m_lost->to - m_lost->from), static_cast<long long>(m_lost->from));
        m_fileFailed = true;
    } else {
        giveUpFile(m_store->mappingFailed() ? "mapped from" : "written to", error);
    }
    closeFile();
    m_data = own;
    m_capacity = capacity;
}

void OutputBytes::moveIntoFile()
{
    m_fileRefused = true;
    const QString folder = m_storeFolder ? *m_storeFolder : defaultStoreFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder) || !storefile::isOnDisk(QFile::encodeName(folder)))
        return;
    const int fd = storefile::openUnnamedFile(QFile::encodeName(folder));
    if (fd < 0)
        return;
    // The text so far is written at once, so that a file that takes nothing is told now; from
    // here on the store writes behind the appends.
    if (!sys::writeAll(fd, m_data, static_cast<std::size_t>(m_size))) {
        const int error = errno;
        ::close(fd);
        giveUpFile("written to", error);
        return;
    }
    std::unique_ptr<OutputFileStore> store = OutputFileStore::create(fd, m_data, m_size, m_size);
    if (!store) {
        giveUpFile("mapped from", errno);
        return;
    }
    if (!m_borrowed)
        std::free(m_data);
    m_borrowed = false;
    m_capacity = 0;
    m_store = std::move(store);
    m_data = m_store->data();
    m_fileRefused = false;
}

bool OutputBytes::appendToFile(QByteArrayView bytes)
{
    if (!m_store->append(bytes.data(), bytes.size())) {
        // The text so far comes back from the store, the new bytes from the caller.
        backToMemory(bytes.size());
        return false;
    }
    m_data = m_store->data();
    return true;
}

void OutputBytes::flushStore()
{
    if (m_store && !m_store->flush())
        backToMemory(0);
}

std::optional<OutputFileStore::Lost> OutputBytes::takeLost()
{
    return std::exchange(m_lost, std::nullopt);
}

void OutputBytes::markLost(OutputFileStore::Lost lost, const std::function<qint64(qint64 at)>& nextBreak)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const qint64 to = std::min(lost.to, m_size);
    for (qint64 at = std::max<qint64>(0, lost.from); at < to;) {
        const qint64 end = std::min(nextBreak(at), to);
        qint64 p = at;
        for (; p + 3 <= end; p += 3)
            std::memcpy(m_data + p, kReplacement, 3);
        for (; p < end; ++p)
            m_data[p] = '?';
        if (end < to)
            m_data[end] = '\n';
        at = end + 1;
    }
}

void OutputBytes::reserveFor(qint64 size)
{
    if (size <= m_capacity)
        return;
    const qint64 capacity = std::max({ size, m_capacity + m_capacity / 2, kMinimumCapacity });
    if (m_borrowed) {
        // Someone else's bytes are never written: they move into a buffer of the text's own.
        auto* own = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity)));
        if (!own)
            throw std::bad_alloc();
        if (m_size > 0)
            std::memcpy(own, m_data, static_cast<std::size_t>(m_size));
        m_data = own;
        m_capacity = capacity;
        m_borrowed = false;
        return;
    }
    // realloc: a large block moves by remapping its pages, so growth neither copies nor
    // holds two copies of the text at once.
    void* grown = std::realloc(m_data, static_cast<std::size_t>(capacity));
    if (!grown)
        throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
}

void OutputBytes::append(QByteArrayView bytes)
{
    if (!m_store && !m_fileFailed && !m_fileRefused && m_size + bytes.size() >= kFileThreshold)
        moveIntoFile();
    if (!m_store || !appendToFile(bytes)) {
        reserveFor(m_size + bytes.size());
        std::memcpy(m_data + m_size, bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    m_size += bytes.size();
}

void OutputBytes::borrow(QByteArrayView bytes)
{
    clear();
    // NB: only read while borrowed; reserveFor moves the bytes out before anything is added.
    m_data = const_cast<char*>(bytes.data());
    m_size = bytes.size();
    m_borrowed = !bytes.isEmpty();
    if (!m_borrowed)
        m_data = nullptr;
}

void OutputBytes::clear()
{
    if (m_store)
        closeFile();
    else if (!m_borrowed)
        std::free(m_data);
    m_borrowed = false;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_fileRefused = false;
}

} // namespace platform::qt
