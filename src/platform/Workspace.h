#pragma once

#include "platform/URL.h"

namespace platform {

// The desktop's services for opening things. Main thread only.
class Workspace {
public:
    static Workspace& sharedWorkspace();
    // Opens the URL with the user's default application for it (a web address: the default
    // browser). Returns whether it was handed over.
    bool openURL(const URL& url);
};

} // namespace platform
