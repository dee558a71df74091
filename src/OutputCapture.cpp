#include "OutputCapture.h"

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"

OutputCapture::OutputCapture(std::string_view quitLine)
    : m_quitLineSearch(std::in_place, std::string(quitLine))
{
}

std::string OutputCapture::decode(std::string_view bytes, bool* completesQuitLine)
{
    std::string text = m_decoder.decode(bytes);
    *completesQuitLine = m_quitLineSearch && m_quitLineSearch->feed(text);
    return text;
}

std::string OutputCapture::decode(std::string buffer, std::size_t from, bool* completesQuitLine)
{
    std::string text = m_decoder.decode(std::move(buffer), from);
    *completesQuitLine = m_quitLineSearch && m_quitLineSearch->feed(std::string_view(text).substr(from));
    return text;
}

std::string OutputCapture::finish()
{
    return m_decoder.finish();
}

void OutputCapture::start(std::shared_ptr<platform::FileHandle> readEnd, Reports reports)
{
    m_readEnd = std::move(readEnd);
    m_reports = std::move(reports);
    if (m_readEnd->fileDescriptor() < 0) {
        // A pipe that could not be made: its stream has ended before it began.
        end();
        return;
    }
    m_readEnd->waitForDataInBackgroundAndNotify();
    // The registration holds the capture until its end.
    m_registration = platform::NotificationCenter::defaultCenter().addObserverForName(
        platform::FileHandleDataAvailableNotification, m_readEnd.get(),
        [self = shared_from_this()](const platform::Notification&) { self->readChunk(); });
}

void OutputCapture::readChunk()
{
    const std::size_t before = m_reports.beforeEachChunk.size();
    const std::size_t taken = m_reports.takeBytes ? m_reports.takeBytes(m_readEnd->fileDescriptor(), kLargestTake) : 0;
    std::string chunk = m_readEnd->availableDataAfter(m_reports.beforeEachChunk, m_reports.spareBuffer ? m_reports.spareBuffer() : std::string(), taken);
    const std::size_t readSize = chunk.size() - before;
    if (readSize == 0) {
        // The end of the stream: the report is not armed again.
        end();
        return;
    }
    if (m_reports.bytes && taken == 0)
        m_reports.bytes(std::string_view(chunk).substr(before));
    if (!m_runEnded) {
        bool completesQuitLine = false;
        std::string chunkText = decode(std::move(chunk), before, &completesQuitLine);
        if (m_reports.chunk)
            m_reports.chunk(std::move(chunkText), completesQuitLine);
    }
    if (m_ended)
        return;
    // A server that writes a little at a time, fast (a byte per write), would cost a wake-up, a
    // read and a report per write: when small reads come close together, the pipe is given a
    // moment to fill. Nothing waits longer than that moment, and nothing is lost.
    auto now = std::chrono::steady_clock::now();
    if (readSize < kSmallChunk && now - m_lastRead < kBusyGap)
        platform::Thread::sleepForTimeInterval(kFillPauseSeconds);
    m_lastRead = now;
    m_readEnd->waitForDataInBackgroundAndNotify();
}

void OutputCapture::end()
{
    if (m_ended || !m_readEnd)
        return;
    endRun();
    m_ended = true;
    m_readEnd->closeFile();
    platform::NotificationCenter::defaultCenter().removeObserver(m_registration);
    m_reports = {};
}

void OutputCapture::endRun()
{
    if (m_runEnded)
        return;
    m_runEnded = true;
    std::string rest = finish();
    if (m_reports.end)
        m_reports.end(std::move(rest));
    // What these reports hold (the controller) is let go with the run; the copy of the bytes
    // stays until the stream's end.
    m_reports.chunk = nullptr;
    m_reports.end = nullptr;
    m_reports.spareBuffer = nullptr;
}

void OutputCapture::startOnOwnThread(std::shared_ptr<platform::FileHandle> readEnd, Reports reports)
{
    if (readEnd->fileDescriptor() < 0) {
        start(std::move(readEnd), std::move(reports));
        std::lock_guard lock(m_threadLock);
        m_runDone = true;
        return;
    }
    std::shared_ptr<platform::FileHandle> kept = readEnd;
    m_failure = platform::DispatchQueue::global(platform::QualityOfService::Background).async(
        [self = shared_from_this(), readEnd = std::move(readEnd), reports = std::move(reports)]() mutable {
            platform::RunLoop& loop = platform::RunLoop::current();
            self->start(std::move(readEnd), std::move(reports));
            {
                std::lock_guard lock(self->m_threadLock);
                self->m_ownLoop = &loop;
            }
            self->m_threadChanged.notify_all();
            // The end of the stream ends the capture by itself; an end asked for by the launch
            // worker takes what is left first, as the worker does with standard output.
            loop.runUntil([&] { return self->m_ended || self->m_endRequested; });
            if (!self->m_ended) {
                loop.runWhileReady(platform::RunLoop::Clock::now() + kDrainTimeLimit);
                self->endRun();
            }
            {
                std::lock_guard lock(self->m_threadLock);
                self->m_runDone = true;
            }
            self->m_threadChanged.notify_all();
            // NB: a child of the server may still hold the stream. Its read end stays read until
            // the last writer lets go, or that child would die of SIGPIPE at its next write.
            loop.runUntil([&] { return self->m_ended; });
            {
                std::lock_guard lock(self->m_threadLock);
                self->m_ownLoop = nullptr;
            }
        });
    if (m_failure) {
        // No thread: nothing reads the stream, so nothing may hold it open either.
        kept->closeFile();
        std::lock_guard lock(m_threadLock);
        m_runDone = true;
    }
}

bool OutputCapture::drainAndEnd(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_threadLock);
    if (!m_threadChanged.wait_until(lock, deadline, [this] { return m_ownLoop || m_runDone; }))
        return false;
    m_endRequested = true;
    // Wakes the loop, so that it sees the request.
    if (m_ownLoop)
        m_ownLoop->perform([] {});
    // NB: a thread held in a report (a reader of the launcher's standard error that takes
    // nothing) must not hold the caller for ever; it ends by itself when the report returns.
    return m_threadChanged.wait_until(lock, deadline, [this] { return m_runDone; });
}
