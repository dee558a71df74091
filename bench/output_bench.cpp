// Drives the launcher's output path with a flood writer and prints its figures: a real child
// (node flood.js), the controller's own capture (its pipe, OutputCapture, the chunk handler on
// a worker serving its run loop), the main queue, its append step, and the Qt backend's text
// view over OutputView, on the offscreen platform; once more with the same flood on the
// server's standard error alongside, through the controller's error capture into a pane.

#include "ViewController.h"

#include "platform/DispatchQueue.h"
#include "platform/Pipe.h"
#include "platform/RunLog.h"
#include "platform/Task.h"
#include "platform/backend/UiBackend.h"
#include "platform/qt/OutputFilter.h"
#include "platform/qt/OutputText.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtUi.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How late the main thread's event loop runs, seen by a 10 ms timer: the longest it waited
// past the timer's due time, which is how late a frame could be.
class LatenessProbe {
public:
    explicit LatenessProbe(Qt::TimerType type = Qt::CoarseTimer)
    {
        m_ticker.setTimerType(type);
        m_ticker.setInterval(10);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            m_worstMs = std::max(m_worstMs, static_cast<double>(m_sinceTick.nsecsElapsed()) / 1e6 - 10.0);
            m_sinceTick.restart();
        });
    }
    void start()
    {
        m_sinceTick.start();
        m_ticker.start();
    }
    void stop() { m_ticker.stop(); }
    double worstMs() const { return m_worstMs; }

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    double m_worstMs = 0;
};

double epochMs()
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count()) / 1000.0;
}

long statusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct FloodResult {
    double lastByteToViewMs = 0;
    double totalSeconds = 0;
    double worstLatenessMs = 0;
    long peakKb = 0;
    // Anonymous memory with the whole flood in the view: the text's bytes are in page cache
    // once they pass the store's threshold, so this is the index and the rest.
    long rssAnonKb = 0;
    // File-backed pages resident at the end: the store's file read back through its mapping.
    long rssFileKb = 0;
    qint64 bytes = 0;
    // The arrival times the view's text kept, and their bytes.
    qint64 arrivals = 0;
    qint64 arrivalBytes = 0;
};

enum class AlongsideErrors { No, Yes };
enum class Timestamps { Off, On };

// One flood through the whole path into a fresh view; with errors alongside, the same flood on
// standard error into a pane of its own (and on to this process's standard error, /dev/null);
// with a filter text, the view's filter of lines on with it, as View > Filter puts it on.
// With timestamps, the view shows its gutter of arrival times as View > Show Timestamps does.
FloodResult flood(const std::string& node, const std::string& script, qint64 total, AlongsideErrors errors = AlongsideErrors::No, const QString& filterText = {},
    Timestamps timestamps = Timestamps::Off)
{
    FloodResult result;
    auto* holder = new QWidget;
    holder->resize(800, 600);
    auto* layout = new QVBoxLayout(holder);
    auto* widget = new platform::qt::OutputView(holder);
    layout->addWidget(widget);
    platform::qt::OutputFilter* filter = nullptr;
    if (!filterText.isEmpty()) {
        filter = new platform::qt::OutputFilter(widget, layout, widget, nullptr, nullptr, holder);
        filter->setFilterText(filterText);
    }
    widget->setShowTimestamps(timestamps == Timestamps::On);
    holder->show();
    auto view = std::make_shared<platform::qt::QtTextView>(widget);

    // The controller's append step writes into this view, as in the launcher.
    auto controller = std::make_shared<ViewController>();
    controller->outputText = view;
    auto* errorsWidget = new platform::qt::OutputView;
    errorsWidget->resize(800, 600);
    controller->errorsText = std::make_shared<platform::qt::QtTextPane>(errorsWidget);
    const bool withErrors = errors == AlongsideErrors::Yes;
    int savedStderr = -1;
    if (withErrors) {
        // The launcher copies the errors to its own standard error: not to the table's reader.
        savedStderr = ::dup(STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
    // Set on the main thread after the last append: the main queue runs in order.
    bool allShown = false;
    const std::string endFile = "/tmp/pimlo-bench-end-" + std::to_string(::getpid());
    std::remove(endFile.c_str());

    LatenessProbe lateness(Qt::PreciseTimer);
    lateness.start();

    const auto start = Clock::now();
    std::thread worker([&] {
        auto task = platform::Task::create();
        task->setLaunchPath(node);
        std::vector<std::string> arguments = { script, std::to_string(total), endFile };
        if (withErrors)
            arguments.push_back("stderr-too");
        task->setArguments(arguments);
        // BENCH_LOG=FOLDER: each run logged there as the launcher logs it (its own writer thread,
        // the folder's 200 MB limit), so a flood with and without its log can be compared.
        std::shared_ptr<platform::RunLog> log;
        if (const char* logFolder = std::getenv("BENCH_LOG"))
            log = platform::RunLog::open({ .folder = logFolder }, { { node, script }, 0 });
        auto capture = controller->captureStandardOutputAndRouteToTextView(task, log);
        auto errorCapture = controller->captureStandardErrorAndRouteToErrorsView(task, log);
        if (task->launch())
            std::abort();
        if (log)
            log->didLaunch(task->processIdentifier());
        // Serves the worker's run loop: the capture's reports run the controller's chunk handler.
        task->waitUntilExit();
        capture->end();
        if (log)
            log->didEnd(platform::RunLog::EndReason::Exit, task->terminationStatus());
        // Standard output is whole in the view once this runs; the errors' end is not timed.
        platform::DispatchQueue::main().async([&allShown] { allShown = true; });
        errorCapture->drainAndEnd(std::chrono::seconds(10));
    });

    // Every byte in the view, and in the filtered view once it has read them.
    double lastInView = 0;
    while (!allShown || (filter && filter->isReading()))
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    lastInView = epochMs();
    result.totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    worker.join();
    lateness.stop();
    result.worstLatenessMs = lateness.worstMs();
    std::ifstream endStream(endFile);
    double end = 0;
    endStream >> end;
    std::remove(endFile.c_str());
    result.lastByteToViewMs = std::max(0.0, lastInView - end);
    result.peakKb = statusKb("VmHWM:");
    result.rssAnonKb = statusKb("RssAnon:");
    result.rssFileKb = statusKb("RssFile:");
    result.bytes = widget->size();
    result.arrivals = widget->text().marks().arrivalCount();
    result.arrivalBytes = widget->text().marks().heapBytes();
    if (withErrors) {
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        std::fprintf(stderr, "errors alongside: %.0f MB in the pane by the output's end\n", static_cast<double>(errorsWidget->size()) / 1e6);
    }
    if (filter)
        std::fprintf(stderr, "filter on: %lld lines of %lld shown\n", static_cast<long long>(filter->lineFilter()->lineCount()), static_cast<long long>(widget->lineCount()));
    delete errorsWidget;
    delete holder;
    return result;
}

// The pipe's own speed: the same writer into a reader that only reads.
double plainReaderSeconds(const std::string& node, const std::string& script, qint64 total)
{
    const std::string command = node + " " + script + " " + std::to_string(total) + " /dev/null | cat > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Microseconds to append one 64 KiB chunk, on an empty view and on one holding `held` bytes.
double appendCostUs(qint64 held)
{
    platform::qt::OutputView widget;
    widget.resize(800, 600);
    widget.show();
    const QByteArray line = QByteArray(99, 'y') + '\n';
    QByteArray filler;
    for (int i = 0; i < 10000; ++i)
        filler += line;
    while (widget.size() < held)
        widget.appendUtf8(filler);
    QApplication::processEvents();
    const QByteArray chunk = filler.left(64 * 1024);
    std::vector<double> samples;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        widget.appendUtf8(chunk);
        widget.scrollToEnd();
        QApplication::processEvents(); // the repaint the append asked for
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(samples);
}

// The anchor: the whole text plus "\n" plus the chunk, set again on a QPlainTextEdit.
double rebuildMs(qint64 size)
{
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(800, 600);
    edit.show();
    const QString line = QString(99, u'y') + u'\n';
    QString text;
    while (text.size() < size)
        text += line;
    edit.setPlainText(text);
    const QString chunk = QString(64 * 1024 / 100, u'z');
    std::vector<double> samples;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        edit.setPlainText(edit.toPlainText() + u'\n' + chunk);
        QApplication::processEvents();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(samples);
}

// The text store alone, without a view or a pipe: 100-byte lines in 64 KiB chunks up to
// total bytes, and the anonymous memory it took (the line index, once the bytes are in the
// file); for sizes beyond what a flood through the view is worth waiting for.
void storeOnlyRow(qint64 total)
{
    std::string chunk;
    std::string line(99, 'x');
    line += '\n';
    while (chunk.size() + line.size() <= 64 * 1024)
        chunk += line;
    platform::qt::OutputText text;
    const long before = statusKb("RssAnon:");
    const auto start = Clock::now();
    while (text.size() < total)
        text.append(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double grownMB = static_cast<double>(statusKb("RssAnon:") - before) / 1024.0;
    std::printf("| text store alone: RssAnon growth for %.1f GB in %.0f M lines (%s) | +%.1f MB | %.2f bytes a line | %.1f s | <= +256 MB at 10 GB |\n",
        static_cast<double>(text.size()) / 1e9, static_cast<double>(text.lineCount()) / 1e6, text.isInFile() ? "in its file" : "in memory", grownMB,
        grownMB * 1024.0 * 1024.0 / static_cast<double>(text.lineCount()), seconds);
}

// The text store alone, 64 KiB chunks up to total bytes of three kinds of line, in MB/s: the
// flood's (no letter of a level word), a server's log in words (a pair that may start a level
// word every few bytes, a level word on every fifth line) and the same coloured as servers
// colour theirs (a sequence before the level, a reset after). Run on a build without levels,
// the same rows are the figures to compare with.
void levelsRow(qint64 total)
{
    const std::vector<std::pair<const char*, std::string>> kinds = {
        { "flood lines", std::string(99, 'x') + '\n' },
        { "log lines in words",
            "2026-12-31T20:00:00.000Z info  request served after error check, cache warm, retries=0 fatal=0\n"
            "2026-12-31T20:00:00.001Z info  worker registered for crawler; warmup over, errors 0, warnings 0\n"
            "2026-12-31T20:00:00.002Z WARN  slow request: /api/items took 1200 ms (threshold 1000 ms) ok\n"
            "2026-12-31T20:00:00.003Z info  server listening on 127.0.0.1:3000; fair share of workers ready\n"
            "2026-12-31T20:00:00.004Z ERROR database: connection refused (ECONNREFUSED), will retry in 5 s\n" },
        { "coloured log lines",
            "2026-12-31T20:00:00.000Z \x1b[32minfo\x1b[0m  request served after error check, cache warm, retries=0\n"
            "2026-12-31T20:00:00.002Z \x1b[33mWARN\x1b[0m  slow request: /api/items took 1200 ms (threshold 1000)\n"
            "2026-12-31T20:00:00.004Z \x1b[31mERROR\x1b[0m database: connection refused (ECONNREFUSED), retry in 5 s\n" },
    };
    for (const auto& [name, lines] : kinds) {
        std::string chunk;
        while (chunk.size() + lines.size() <= 64 * 1024)
            chunk += lines;
        std::vector<double> samples;
        std::vector<double> cpuSamples;
        qint64 lineCount = 0;
        for (int run = 0; run < 3; ++run) {
            platform::qt::OutputText text;
            const auto start = Clock::now();
            const double cpuStart = threadCpuSeconds();
            while (text.size() < total)
                text.append(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
            cpuSamples.push_back(threadCpuSeconds() - cpuStart);
            samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            lineCount = text.lineCount();
        }
        // The appending thread's own time, which a loaded machine stretches less than the
        // clock's (the store's writer thread is apart).
        std::printf("| text store alone: %.1f GB of %s (%.1f M lines) appended in 64 KiB chunks | %.0f MB/s | %.2f ns a byte of the appending thread | - | - |\n",
            static_cast<double>(total) / 1e9, name, static_cast<double>(lineCount) / 1e6, static_cast<double>(total) / 1e6 / median(samples),
            median(cpuSamples) * 1e9 / static_cast<double>(total));
    }
}

// Find as you type over a text of total bytes in the view (100-byte lines, a match every
// 100th line): from the text typed to the first match selected, to every match counted, and
// the longest the event loop waited meanwhile (a 10 ms timer's lateness).
void findAsYouTypeRow(qint64 total)
{
    std::string chunk;
    for (int line = 0; chunk.size() < 64 * 1024; ++line)
        chunk += (line % 100 == 99 ? std::string("a needle in ") + std::string(87, 'x') : std::string(99, 'x')) + '\n';
    platform::qt::OutputView view;
    view.resize(800, 600);
    view.show();
    while (view.size() < total)
        view.appendUtf8(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
    QCoreApplication::processEvents();
    view.setSelection(0, 0);
    LatenessProbe lateness;
    QElapsedTimer clock;
    clock.start();
    lateness.start();
    view.setShownMatches(QStringLiteral("needle"));
    const bool found = view.find(QStringLiteral("needle"), false) == platform::qt::OutputView::FindOutcome::Found;
    const double firstMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    while (view.isCountingMatches())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double countMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::printf("| find as you type over %.0f MB: first match (%s) / all %lld counted / worst timer lateness meanwhile | %.1f ms / %.0f ms / %.1f ms | - | - | first <= 16 ms, lateness <= 50 ms |\n",
        static_cast<double>(view.size()) / 1e6, found ? "found" : "not found", static_cast<long long>(view.matchCount()), firstMs, countMs, lateness.worstMs());
}

// The filter of lines over a text of total bytes (100-byte lines; every 100th holds "needle"
// and the level word ERROR), as View > Filter or Errors and Warnings Only puts it on: from
// then to the first line in the filtered view, to the last, and the longest the event loop
// waited meanwhile (a 10 ms timer's lateness), which is how late a frame could be.
enum class Coloured { No, Yes };

void filterRow(qint64 total, const char* how, const QString& text, bool levelsOnly, Coloured coloured = Coloured::No)
{
    std::string chunk;
    // Coloured: each line's first word in one of six colours, as servers colour their logs.
    const auto colourOf = [&](int line) { return coloured == Coloured::Yes ? "\x1b[3" + std::to_string(2 + line % 6) + "m" : std::string(); };
    const std::string reset = coloured == Coloured::Yes ? "\x1b[0m" : "";
    for (int line = 0; chunk.size() < 64 * 1024; ++line)
        chunk += (line % 100 == 99 ? colourOf(line) + "an" + reset + " ERROR: needle in " + std::string(79, 'x') : colourOf(line) + "xx" + reset + std::string(97, 'x')) + '\n';
    QWidget holder;
    holder.resize(800, 600);
    auto* layout = new QVBoxLayout(&holder);
    auto* view = new platform::qt::OutputView(&holder);
    layout->addWidget(view);
    platform::qt::OutputFilter filter(view, layout, view, nullptr, nullptr, nullptr);
    holder.show();
    while (view->size() < total)
        view->appendUtf8(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
    QCoreApplication::processEvents();
    LatenessProbe lateness;
    QElapsedTimer clock;
    double firstMs = -1;
    QObject::connect(&filter, &platform::qt::OutputFilter::progressed, [&] {
        if (firstMs < 0 && filter.lineFilter() && filter.lineFilter()->lineCount() > 0)
            firstMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    });
    clock.start();
    lateness.start();
    if (levelsOnly)
        filter.setLevelsOnly(true);
    filter.setFilterText(text);
    while (filter.isReading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double lastMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const QByteArray first = firstMs < 0 ? QByteArray("none") : QByteArray::number(firstMs, 'f', 1) + " ms";
    std::printf("| filter (%s) over %.0f MB: first line shown / all %lld shown / worst timer lateness meanwhile | %s / %.0f ms / %.1f ms | - | - | first <= 16 ms, lateness <= 50 ms |\n",
        how, static_cast<double>(view->size()) / 1e6, static_cast<long long>(filter.lineFilter() ? filter.lineFilter()->lineCount() : 0), first.constData(), lastMs, lateness.worstMs());
}

// Resets the high-water mark of this process's resident memory, so that one flood's VmHWM
// is its own.
void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The coloured flood against the plain one through the whole path, in interleaved rounds (the
// order alternating), each flood in a fresh view: its time from start to every byte in the view
// and the resident memory it peaked at (VmHWM, reset before each), with the file-backed part
// (RssFile: pages of the store's file read back through its mapping) at the end.
void colourRow(const std::string& node, const std::string& script, qint64 total, int rounds)
{
    std::vector<double> plainSeconds, colourSeconds, ratios, plainPeak, colourPeak, plainFile, colourFile;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool colour = (round + turn) % 2 == 1;
            ::setenv("FLOOD_COLOUR", colour ? "1" : "0", 1);
            resetPeakMemory();
            const FloodResult result = flood(node, script, total);
            (colour ? colourSeconds : plainSeconds).push_back(result.totalSeconds);
            (colour ? colourPeak : plainPeak).push_back(static_cast<double>(result.peakKb) / 1024.0);
            (colour ? colourFile : plainFile).push_back(static_cast<double>(result.rssFileKb) / 1024.0);
            std::fprintf(stderr, "round %d %s: %.3f s, VmHWM %.0f MB, RssFile %.0f MB\n", round + 1, colour ? "coloured" : "plain", result.totalSeconds,
                static_cast<double>(result.peakKb) / 1024.0, static_cast<double>(result.rssFileKb) / 1024.0);
        }
        ratios.push_back(colourSeconds.back() / plainSeconds.back());
    }
    ::unsetenv("FLOOD_COLOUR");
    const double mb = static_cast<double>(total) / 1e6;
    std::printf("| coloured flood (SGR on every line) vs plain, %.0f MB, %d interleaved rounds | %.0f MB/s | %.0f MB/s | %.2fx time (median of the rounds' ratios) | <= 1.2x |\n",
        mb, rounds, mb / median(colourSeconds), mb / median(plainSeconds), median(ratios));
    std::printf("| the same: peak memory (VmHWM), coloured vs plain | %.0f MB | %.0f MB | %+.0f MB | near the plain one |\n", median(colourPeak),
        median(plainPeak), median(colourPeak) - median(plainPeak));
    std::printf("| the same: the store's file read back (RssFile at the end), coloured vs plain | %.0f MB | %.0f MB | - | - |\n", median(colourFile),
        median(plainFile));
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The flood with View > Show Timestamps on against off through the whole path, in interleaved
// rounds (the order alternating), each in a fresh view; then the text alone under a flood of
// tiny appends (a line of 2 bytes each, the clock read at each as the view does), with and
// without its arrival times: what they cost an append, and how many entries and bytes they took.
void timestampsRow(const std::string& node, const std::string& script, qint64 total, int rounds)
{
    const std::string loadBefore = loadAverage();
    std::vector<double> offSeconds, onSeconds, ratios;
    qint64 arrivals = 0;
    qint64 arrivalBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool on = (round + turn) % 2 == 1;
            const FloodResult result = flood(node, script, total, AlongsideErrors::No, {}, on ? Timestamps::On : Timestamps::Off);
            (on ? onSeconds : offSeconds).push_back(result.totalSeconds);
            arrivals = std::max(arrivals, result.arrivals);
            arrivalBytes = std::max(arrivalBytes, result.arrivalBytes);
            std::fprintf(stderr, "round %d timestamps %s: %.3f s, %lld arrivals in %lld bytes\n", round + 1, on ? "on" : "off", result.totalSeconds,
                static_cast<long long>(result.arrivals), static_cast<long long>(result.arrivalBytes));
        }
        ratios.push_back(onSeconds.back() / offSeconds.back());
    }
    const double mb = static_cast<double>(total) / 1e6;
    std::printf("| flood with Show Timestamps on vs off, %.0f MB, %d interleaved rounds | %.0f MB/s | %.0f MB/s | %.2fx time (median of the rounds' ratios) | near 1x |\n",
        mb, rounds, mb / median(onSeconds), mb / median(offSeconds), median(ratios));
    std::printf("| the same: arrival times kept for the flood (entries, bytes) | %lld entries | %lld bytes | - | a few bytes an entry |\n",
        static_cast<long long>(arrivals), static_cast<long long>(arrivalBytes));

    constexpr int kTinyAppends = 2'000'000;
    const QByteArray tiny("\nx");
    std::vector<double> with, without;
    qint64 tinyArrivals = 0;
    qint64 tinyBytes = 0;
    qint64 tinyMilliseconds = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const bool stamped : { false, true }) {
            platform::qt::OutputText text;
            const qint64 first = QDateTime::currentMSecsSinceEpoch();
            const auto start = Clock::now();
            for (int i = 0; i < kTinyAppends; ++i) {
                if (stamped)
                    text.marks().arrived(text.size(), QDateTime::currentMSecsSinceEpoch());
                text.append(tiny);
            }
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kTinyAppends;
            (stamped ? with : without).push_back(ns);
            if (stamped) {
                tinyArrivals = text.marks().arrivalCount();
                tinyBytes = text.marks().heapBytes();
                tinyMilliseconds = QDateTime::currentMSecsSinceEpoch() - first;
            }
        }
    }
    std::printf("| %d appends of 2 bytes into the text, with arrival times vs without | %.0f ns an append | %.0f ns | %+.0f ns | a few ns |\n", kTinyAppends,
        median(with), median(without), median(with) - median(without));
    std::printf("| the same: arrival times kept (entries over the appends' %lld ms, bytes) | %lld entries | %lld bytes | %.1f bytes an entry | <= 1 entry a ms |\n",
        static_cast<long long>(tinyMilliseconds), static_cast<long long>(tinyArrivals), static_cast<long long>(tinyBytes),
        tinyArrivals > 0 ? static_cast<double>(tinyBytes) / static_cast<double>(tinyArrivals) : 0.0);
    std::printf("(load average before: %s; after: %s)\n", loadBefore.c_str(), loadAverage().c_str());
}

// The output model alone (OutputText, no view, no pipe): total bytes of flood.js's lines in
// 64 KiB appends, plain or coloured; the appends' time, the peak and anonymous memory, the
// store's file read back, then every line's styled runs and every line as shown (what painting
// each line once takes), and Find's count of one word over the whole text.
void styledRow(qint64 total, bool colour)
{
    std::string block;
    for (int i = 0; block.size() < 1024 * 1024; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%09d", i % 100000);
        block += (colour ? "\x1b[3" + std::to_string(1 + i % 7) + "m" + number + "\x1b[0m" : std::string(number)) + " " + std::string(88, 'x') + "\n";
    }
    const long anonBefore = statusKb("RssAnon:");
    resetPeakMemory();
    platform::qt::OutputText text;
    const auto start = Clock::now();
    std::size_t at = 0;
    while (text.size() < total) {
        const std::size_t size = std::min<std::size_t>(64 * 1024, block.size() - at);
        text.append(QByteArrayView(block.data() + at, static_cast<qsizetype>(size)));
        at = (at + size) % block.size();
    }
    const double appendMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double peakMB = static_cast<double>(statusKb("VmHWM:")) / 1024.0;
    const double anonMB = static_cast<double>(statusKb("RssAnon:") - anonBefore) / 1024.0;
    const double fileMB = static_cast<double>(statusKb("RssFile:")) / 1024.0;
    const auto runsStart = Clock::now();
    std::size_t runs = 0;
    for (qint64 line = 0; line < text.lineCount(); ++line)
        runs += text.shownRuns(line, 0, 200).size();
    const double runsMs = std::chrono::duration<double, std::milli>(Clock::now() - runsStart).count();
    const auto findStart = Clock::now();
    // A word across the hidden bytes of the coloured text: a line's end and the next one's
    // number, once every 100,000 lines.
    platform::qt::OutputMatchCount count("x\n000000000 x", true);
    while (!count.more(text, std::numeric_limits<qint64>::max())) {
    }
    const qint64 matches = count.count();
    const double findMs = std::chrono::duration<double, std::milli>(Clock::now() - findStart).count();
    std::printf("| model alone, %s, %.0f MB in 64 KiB appends: appends / every line's styled runs (%zu) / Find's count (%lld) | %.0f ms / %.0f ms / %.0f ms | VmHWM %.0f MB, RssAnon +%.1f MB, RssFile %.0f MB |\n",
        colour ? "coloured" : "plain", static_cast<double>(text.size()) / 1e6, runs, static_cast<long long>(matches), appendMs, runsMs, findMs, peakMB,
        anonMB, fileMB);
}

} // namespace

int main(int argc, char** argv)
{
    // BENCH_STORE_BYTES: the store's memory row alone (no flood, no view).
    if (const char* storeBytes = std::getenv("BENCH_STORE_BYTES")) {
        storeOnlyRow(std::stoll(storeBytes));
        return 0;
    }
    // BENCH_STYLED_BYTES: the output model alone, plain then coloured (BENCH_STYLED=plain or
    // coloured for one of them, as a process of its own for its memory).
    if (const char* styledBytes = std::getenv("BENCH_STYLED_BYTES")) {
        const std::string only = std::getenv("BENCH_STYLED") ? std::getenv("BENCH_STYLED") : "";
        if (only != "coloured")
            styledRow(std::stoll(styledBytes), false);
        if (only != "plain")
            styledRow(std::stoll(styledBytes), true);
        return 0;
    }
    // BENCH_LEVELS_BYTES: the store's throughput rows for three kinds of line (no view).
    if (const char* levelsBytes = std::getenv("BENCH_LEVELS_BYTES")) {
        levelsRow(std::stoll(levelsBytes));
        return 0;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // BENCH_FIND_BYTES: the find-as-you-type row alone, over a text of that many bytes.
    if (const char* findBytes = std::getenv("BENCH_FIND_BYTES")) {
        findAsYouTypeRow(std::stoll(findBytes));
        return 0;
    }
    // BENCH_FILTER_BYTES: the filter's rows alone, over a text of that many bytes.
    if (const char* filterBytes = std::getenv("BENCH_FILTER_BYTES")) {
        filterRow(std::stoll(filterBytes), "\"needle\", a line in 100", QStringLiteral("needle"), false);
        filterRow(std::stoll(filterBytes), "Errors and Warnings Only, a line in 100", QString(), true);
        filterRow(std::stoll(filterBytes), "\"absent\", no line", QStringLiteral("absent"), false);
        filterRow(std::stoll(filterBytes), "\"needle\", a line in 100, every line coloured", QStringLiteral("needle"), false, Coloured::Yes);
        return 0;
    }
    platform::qt::QtUi ui;
    platform::installUiBackend(ui.backend());
    const std::string node = argc > 1 ? argv[1] : "/usr/bin/node";
    const std::string script = argc > 2 ? argv[2] : "bench/flood.js";
    const qint64 total = argc > 3 ? std::stoll(argv[3]) : 100'000'000;
    // BENCH_TIMESTAMP_ROUNDS: the flood with Show Timestamps on against off alone, in that many
    // rounds, and the text under tiny appends with and without its arrival times.
    if (const char* rounds = std::getenv("BENCH_TIMESTAMP_ROUNDS")) {
        timestampsRow(node, script, total, std::max(1, std::atoi(rounds)));
        return 0;
    }
    // BENCH_COLOUR_ROUNDS: the coloured flood against the plain one alone, in that many rounds.
    if (const char* rounds = std::getenv("BENCH_COLOUR_ROUNDS")) {
        colourRow(node, script, total, std::max(1, std::atoi(rounds)));
        return 0;
    }
    // BENCH_RUNS: rounds of each flood (3 unless set). BENCH_FLOOD_ONLY=1: the flood alone and
    // its pipe-reader anchor, for profiling and for interleaving builds round by round.
    const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 3;
    const bool floodOnly = std::getenv("BENCH_FLOOD_ONLY") != nullptr;

    const long idleKb = statusKb("VmRSS:");
    const long idleAnonKb = statusKb("RssAnon:");
    std::vector<double> toView, seconds, lateness, plain, anonMB;
    long peakKb = 0;
    for (int run = 0; run < runs; ++run) {
        const FloodResult result = flood(node, script, total);
        toView.push_back(result.lastByteToViewMs);
        seconds.push_back(result.totalSeconds);
        lateness.push_back(result.worstLatenessMs);
        peakKb = std::max(peakKb, result.peakKb);
        anonMB.push_back(static_cast<double>(result.rssAnonKb) / 1024.0);
        plain.push_back(plainReaderSeconds(node, script, total));
        std::fprintf(stderr, "run %d: %.2f s (plain pipe reader %.2f s), last byte to view %.1f ms, lateness %.1f ms\n", run + 1, result.totalSeconds,
            plain.back(), result.lastByteToViewMs, result.worstLatenessMs);
    }
    if (floodOnly) {
        const double mb = static_cast<double>(total) / 1e6;
        std::printf("| throughput into the view vs plain pipe reader (%.0f MB, median of %d) | %.0f MB/s | %.0f MB/s | %.0f %% |\n", mb, runs,
            mb / median(seconds), mb / median(plain), 100.0 * median(plain) / median(seconds));
        return 0;
    }
    // Last, since the pane's text raises the high-water mark of the memory row above.
    std::vector<double> secondsWithErrors;
    for (int run = 0; run < runs; ++run) {
        const FloodResult result = flood(node, script, total, AlongsideErrors::Yes);
        secondsWithErrors.push_back(result.totalSeconds);
        std::fprintf(stderr, "run %d with errors alongside: %.2f s\n", run + 1, result.totalSeconds);
    }
    // The same flood with the filter on, a line in ten passing (numbers ending in 9).
    std::vector<double> secondsFiltered;
    for (int run = 0; run < runs; ++run) {
        const FloodResult result = flood(node, script, total, AlongsideErrors::No, QStringLiteral("9 x"));
        secondsFiltered.push_back(result.totalSeconds);
        std::fprintf(stderr, "run %d with a filter on: %.2f s\n", run + 1, result.totalSeconds);
    }
    const double mb = static_cast<double>(total) / 1e6;
    const double viewMBs = mb / median(seconds);
    const double viewFilteredMBs = mb / median(secondsFiltered);
    const double viewWithErrorsMBs = mb / median(secondsWithErrors);
    const double pipeMBs = mb / median(plain);
    const double emptyUs = appendCostUs(0);
    const double fullUs = appendCostUs(total);
    const double rebuild1 = rebuildMs(1'000'000);
    const double rebuild10 = rebuildMs(10'000'000);
    const double heldMB = mb;
    const double idleMB = static_cast<double>(idleKb) / 1024.0;
    const double peakMB = static_cast<double>(peakKb) / 1024.0;

    std::printf("| figure | measured | anchor | ratio | goal |\n|---|---|---|---|---|\n");
    std::printf("| last byte written to all %.0f MB in view | %.0f ms | - | - | <= 1000 ms |\n", mb, median(toView));
    std::printf("| throughput into the view vs plain pipe reader | %.0f MB/s | %.0f MB/s | %.0f %% | >= 30 %% |\n", viewMBs, pipeMBs, 100.0 * viewMBs / pipeMBs);
    std::printf("| throughput into the view with as much on standard error alongside vs alone | %.0f MB/s | %.0f MB/s | %.0f %% | - |\n", viewWithErrorsMBs, viewMBs, 100.0 * viewWithErrorsMBs / viewMBs);
    std::printf("| throughput into the view with a filter on (a line in 10 shown) vs without | %.0f MB/s | %.0f MB/s | %.0f %% | - |\n", viewFilteredMBs, viewMBs, 100.0 * viewFilteredMBs / viewMBs);
    std::printf("| worst lateness of a 10 ms main-thread timer | %.1f ms | - | - | <= 50 ms |\n", median(lateness));
    std::printf("| peak memory (VmHWM) vs text held + idle | %.0f MB | %.0f + %.0f MB | %.2fx | <= 2x |\n", peakMB, heldMB, idleMB, peakMB / (heldMB + idleMB));
    const double idleAnonMB = static_cast<double>(idleAnonKb) / 1024.0;
    std::printf("| anonymous memory (RssAnon) with all %.0f MB in the view vs before the floods | %.1f MB | %.1f MB | +%.1f MB | <= +64 MB at 1 GB |\n", mb, median(anonMB), idleAnonMB, median(anonMB) - idleAnonMB);
    std::printf("| append 64 KiB chunk + repaint, view of %.0f MB vs empty | %.0f us | %.0f us | %.2fx | <= 1.5x |\n", mb, fullUs, emptyUs, fullUs / emptyUs);
    std::printf("| anchor: rebuild (text + \"\\n\" + chunk, set again) on QPlainTextEdit, 1 MB | %.0f ms | OutputView append %.0f us | %.0fx | - |\n", rebuild1, emptyUs, rebuild1 * 1000.0 / emptyUs);
    std::printf("| anchor: same rebuild, 10 MB | %.0f ms | OutputView append %.0f us | %.0fx | - |\n", rebuild10, emptyUs, rebuild10 * 1000.0 / emptyUs);
    std::printf("(medians of %d runs; %s)\n", runs, "offscreen platform");
    // For the desktop figures' ratios: flood start to every byte in the view, in ms.
    if (const char* figures = std::getenv("BENCH_FIGURES")) {
        std::ofstream out(figures);
        out << "flood_total_ms " << median(seconds) * 1000.0 << "\n";
    }
    return 0;
}
