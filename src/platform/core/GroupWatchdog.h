#pragma once

// The launcher's end, however it comes, ends the process groups of the servers it started.
// Internal to the core backend.

#include "platform/Error.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// A small process of its own that outlives the launcher only as long as it takes to end the
// process groups the launcher started. It holds the read end of a lifeline pipe whose write
// end only the launcher holds (close-on-exec, so no server inherits it). When the launcher
// ends in any way — an orderly end, a crash, SIGKILL, an exit from inside a library — the
// kernel closes that end, and the watcher sends every group it knows SIGTERM (and SIGCONT),
// then SIGKILL to whatever is left after the grace period, and ends. It forgets a group once
// the group is empty.
//
// It is forked without exec and does only async-signal-safe calls. It is a grandchild, so it
// is never left as a zombie of the launcher, and a session of its own, so neither the
// terminal's signals nor a kill of the launcher's process group reach it.
//
// NB: a process that leaves its group (setsid, setpgid) is outside its reach.
class GroupWatchdog {
public:
    static GroupWatchdog& shared();

    // Makes sure a watcher runs (a new one if the last one is gone) and puts in `descriptor`
    // one a new child announces its group on (see announceFromChild); the caller closes it once
    // the child has been forked. Where no watcher can be had (no descriptor or process left, a
    // watcher that does not answer), the reason: nothing would end the group if the launcher
    // died, so no child is started then. Any thread.
    std::optional<Error> prepareForLaunch(int* descriptor);
    // Between fork and exec, in the child that leads a new group: tells the watcher before
    // the child runs anything else. Async-signal-safe; a watcher that is gone costs nothing.
    static void announceFromChild(int descriptor, int group);
    // In the launcher, once the child runs: the group is tracked here as well, until it is
    // empty, so that a new watcher learns it and the launcher can end it without one.
    void remember(int group);

    // Ends every tracked group: SIGTERM and SIGCONT, SIGKILL after the grace period.
    // Returns once all are empty, never much later than the grace period. Through the
    // watcher when it runs; here otherwise. `whileWaiting` runs every few milliseconds
    // meanwhile (it collects children that ended: a zombie leader keeps its group non-empty).
    // Any thread.
    void endAllGroups(std::chrono::milliseconds gracePeriod, const std::function<void()>& whileWaiting = {});

    // The groups tracked here that are not empty yet. Any thread.
    std::vector<int> trackedGroups();

    // The pid of the running watcher, 0 if none. For tests.
    int watcherProcessForTesting();

private:
    GroupWatchdog() = default;
    bool watcherAliveLocked();
    std::optional<Error> startWatcherLocked();
    void closeWatcherLocked();
    bool endThroughWatcherLocked(std::chrono::milliseconds gracePeriod, const std::function<void()>& whileWaiting);
    void pruneLocked();

    std::mutex m_mutex;
    int m_commands = -1; // write end: the lifeline and the launcher's requests
    int m_replies = -1;  // read end: the watcher's answers
    int m_watcherPid = 0;
    // Answers the watcher still owes for ends this side saw done first: it answers each end
    // once, in order, so these come before the next end's.
    int m_owedAnswers = 0;
    std::vector<int> m_groups;
};

} // namespace platform
