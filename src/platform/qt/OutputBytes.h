#pragma once

// Where an output text's bytes are kept: a growable buffer of its own, bytes it borrows, or,
// past kFileThreshold, an unlinked file of the user's cache folder, written behind the appends
// and read through a shared mapping (OutputFileStore), so that a log of gigabytes takes page
// cache rather than the launcher's own memory. The bytes are always at data(), in one piece.
//
// QtCore and POSIX calls only. One thread at a time.

#include "platform/qt/OutputFileStore.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace platform::qt {

class OutputBytes {
public:
    // A text this long moves its bytes into a file, when a folder for it can be had.
    static constexpr qint64 kFileThreshold = 1024 * 1024;

    OutputBytes() = default;
    ~OutputBytes();
    OutputBytes(const OutputBytes&) = delete;
    OutputBytes& operator=(const OutputBytes&) = delete;

    // Valid until the next change.
    const char* data() const { return m_data; }
    qint64 size() const { return m_size; }

    // Adds the bytes at the end: the cost is that of the added bytes. NB: not bytes of this
    // text, which may move.
    void append(QByteArrayView bytes);
    // Replaces the bytes with ones it does not own, without copying them: they must stay as
    // they are, where they are, until the next change. Appending copies them in first.
    void borrow(QByteArrayView bytes);
    void clear();

    // The folder for the file: $XDG_CACHE_HOME (or ~/.cache)/pimlo-launcher unless set; empty
    // keeps every text in memory. A folder on tmpfs or ramfs is refused, since its file would
    // take memory all the same. The file has no name from its creation on (or from right after
    // it, where the file system cannot do that), so nothing is left behind whatever way the
    // launcher ends. Taken up when the bytes next pass the threshold.
    void setStoreFolder(const QString& folder);
    static QString defaultStoreFolder();
    // Whether the bytes are in the file now. After a write to it fails (a full disk), the text
    // warns once (qWarning), takes every byte back into memory and keeps them there from then on.
    bool isInFile() const { return m_store != nullptr; }
    // Waits until the file holds every byte, and reports a failure as an append does.
    void flushStore();

    // Bytes that could no longer be read from the file (it was cut short from outside, a read
    // of it failed) once they are back in memory, where they read as zeros until marked:
    // [from, to), told once, with one warning. Then the bytes stay in memory.
    std::optional<OutputFileStore::Lost> takeLost();
    // Whether the file has lost bytes that are not back in memory yet.
    bool hasLostBytes() const { return m_store && m_store->lost(); }
    // Shows a lost stretch as lost: U+FFFD for every three of its bytes (a '?' for one or two
    // left over) between the line breaks the text had there, which stay, so every offset and
    // line stays where it was. nextBreak(at) is the offset of the first line break at `at` or
    // later, or one past the stretch.
    void markLost(OutputFileStore::Lost lost, const std::function<qint64(qint64 at)>& nextBreak);

private:
    void reserveFor(qint64 size);
    void moveIntoFile();
    // False, with the bytes back in memory and nothing lost, when the file cannot take them.
    bool appendToFile(QByteArrayView bytes);
    void backToMemory(qint64 extra);
    void giveUpFile(const char* what, int error);
    void closeFile();

    char* m_data = nullptr;
    qint64 m_size = 0;
    // 0 while the bytes are borrowed or in the file.
    qint64 m_capacity = 0;
    bool m_borrowed = false;
    // The bytes once they are in the file, at m_data; none while they are in memory.
    std::unique_ptr<OutputFileStore> m_store;
    std::optional<QString> m_storeFolder;
    // No file for these bytes until they are cleared: its folder was refused or could not be used.
    bool m_fileRefused = false;
    // A write to the file failed: reported, and memory from then on.
    bool m_fileFailed = false;
    std::optional<OutputFileStore::Lost> m_lost;
};

} // namespace platform::qt
