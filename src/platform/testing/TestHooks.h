#pragma once

// What the tests and their helper programs change in the platform layer, apart from the API
// that the launcher's own code calls. The behaviour cannot include this header: its include
// rule allows src/platform/*.h only.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

class UserDefaults;

namespace testhooks {

// Trace: every trace line goes to the sink instead of standard output, as it is written. An
// empty sink restores standard output. Any thread.
using TraceSink = std::function<void(std::string_view line)>;
void setTraceSink(TraceSink sink);

// Bundle: the launcher's resource folder is this one instead of the one beside the executable.
// While no other thread asks for it.
void setResourcePath(std::string path);

// Task: whether children get the parent-death signal (they do unless told here), to show that
// the groups end with the launcher without it. Any thread.
void setParentDeathSignal(bool armed);

// UserDefaults: makes every later read of the store's file (the load), setting aside of an
// unusable file, or save fail with this error number, as the system would report it. 0 ends
// the failure. Any thread.
enum class FileOperation { Read, SetAside, Save };
void simulateFailure(UserDefaults& store, FileOperation operation, int errorNumber);

// UserDefaults: the shared store is let go, so the next standardUserDefaults() makes one anew
// for the file the environment names then (a window made earlier in the same test program has
// made it for the file of that moment). While no other thread uses it.
void forgetStandardUserDefaults();

// PortHolder: the process tables are read from this folder, laid out as /proc, instead of
// /proc; "" restores /proc. Nothing where the system has no such tables. Any thread.
void setProcessTableRoot(std::string path);

} // namespace testhooks
} // namespace platform
