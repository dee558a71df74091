#include "OutputCapture.h"

#include "platform/Thread.h"

OutputCapture::OutputCapture(std::string_view quitLine)
    : m_quitLineSearch(std::string(quitLine))
{
}

std::string OutputCapture::decode(std::string_view bytes, bool* completesQuitLine)
{
    std::string text = m_decoder.decode(bytes);
    *completesQuitLine = m_quitLineSearch.feed(text);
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
    m_readEnd->waitForDataInBackgroundAndNotify();
    // The registration holds the capture until its end.
    m_registration = platform::NotificationCenter::defaultCenter().addObserverForName(
        platform::FileHandleDataAvailableNotification, m_readEnd.get(),
        [self = shared_from_this()](const platform::Notification&) { self->readChunk(); });
}

void OutputCapture::readChunk()
{
    std::string chunk = m_readEnd->availableData();
    if (chunk.empty()) {
        // The end of the stream: the report is not armed again.
        end();
        return;
    }
    bool completesQuitLine = false;
    std::string chunkText = decode(chunk, &completesQuitLine);
    if (m_reports.chunk)
        m_reports.chunk(std::move(chunkText), completesQuitLine);
    if (m_ended)
        return;
    // A server that writes a little at a time, fast (a byte per write), would cost a wake-up, a
    // read and a report per write: when small reads come close together, the pipe is given a
    // moment to fill. Nothing waits longer than that moment, and nothing is lost.
    auto now = std::chrono::steady_clock::now();
    if (chunk.size() < kSmallChunk && now - m_lastRead < kBusyGap)
        platform::Thread::sleepForTimeInterval(kFillPauseSeconds);
    m_lastRead = now;
    m_readEnd->waitForDataInBackgroundAndNotify();
}

void OutputCapture::end()
{
    if (m_ended || !m_readEnd)
        return;
    m_ended = true;
    std::string rest = finish();
    if (m_reports.end)
        m_reports.end(std::move(rest));
    m_readEnd->closeFile();
    platform::NotificationCenter::defaultCenter().removeObserver(m_registration);
    // What the reports hold (the controller) is let go with the stream.
    m_reports = {};
}
