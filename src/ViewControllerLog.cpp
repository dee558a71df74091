// The controller's side of the runs' logs: each run's log opened with what its start knows, a
// log's one warning told, and File > Open Log Folder. platform::RunLog does the writing.

#include "ViewController.h"

#include "platform/Alert.h"
#include "platform/DispatchQueue.h"
#include "platform/FileHandle.h"
#include "platform/LauncherSettings.h"
#include "platform/Trace.h"
#include "platform/URL.h"
#include "platform/Workspace.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

using platform::trace;

namespace setting = platform::launcherSettings;

// Works the folder out anew at each call, so openRunLog and openLogFolder follow the same rule: a
// logFolder that is set wins, an empty one means RunLog's default.
std::string ViewController::logFolderPath() const
{
    return logFolder.empty() ? platform::RunLog::defaultFolder() : logFolder;
}

std::shared_ptr<platform::RunLog> ViewController::openRunLog(const std::string& nodePath, const std::vector<std::string>& arguments)
{
    // A setting of zero or less counts as 1 MB.
    const std::int64_t limitMB = std::max<std::int64_t>(1, defaults->integerForKey(setting::logFolderLimitMB.key));
    std::vector<std::string> commandLine { nodePath };
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    // The limit is capped at 2^40 MB before it is turned into bytes: 2^40 * 2^20 is 2^60, which
    // fits in 64 bits, while a larger setting could wrap round to a small limit. The start's
    // number is taken now, so a late warning still carries the run it belongs to.
    return platform::RunLog::open(
        {
            .folder = logFolderPath(),
            .limitBytes = static_cast<std::uint64_t>(std::min<std::int64_t>(limitMB, std::int64_t(1) << 40)) * 1024 * 1024,
            .warn = [weak = weak_from_this(), start = ServerRun::workerStart()](std::string warning) {
                // Held weakly, so that an open log does not keep the controller alive; a warning
                // that comes after the controller is gone is dropped.
                if (auto self = weak.lock())
                    self->warnOfRunLog(start, std::move(warning));
            },
        },
        { std::move(commandLine), myPort });
}

// Writes to standard error at once on the calling thread, for every warning; the status line's
// part waits for the main thread and is dropped if a newer start has begun by then.
void ViewController::warnOfRunLog(std::uint64_t start, std::string warning)
{
    platform::FileHandle::fileHandleWithStandardError()->writeData("pimlo-launcher: " + warning + "\n");
    platform::DispatchQueue::main().async([self = shared_from_this(), start, warning = std::move(warning)] {
        if (!self->m_run.isCurrent(start))
            return;
        // Kept with the text because showRunningStatus compares it with the current start, so one
        // run's warning never shows in the next run's status.
        self->m_logWarningStart = start;
        self->m_logWarning = warning;
        if (!self->m_logWarning.empty())
            self->m_logWarning[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(self->m_logWarning[0])));
        // A server that is still starting shows it with its running text.
        if (self->m_run.state() == platform::ServerState::Running)
            self->showRunningStatus();
    });
}

void ViewController::openLogFolder(platform::Object*)
{
    const std::string folder = logFolderPath();
    // Made before it is opened, as no run may have created it yet; a failure comes back as text
    // and ends the action with an alert.
    if (auto problem = platform::RunLog::makeFolder(folder)) {
        trace("openLogFolder: " + *problem);
        platform::runStandardAlert("Couldn't open the log folder: " + *problem);
        return;
    }
    const platform::URL url = platform::URL::fileURLWithPath(folder);
    trace("openLogFolder: opening [" + url.description() + "]");
    platform::Workspace::sharedWorkspace().openURL(url);
}
