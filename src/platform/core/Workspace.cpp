/*
 * Hands URLs to the installed backend through one shared, never-destroyed workspace.
 */
#include "platform/Workspace.h"

#include "platform/core/InstalledBackend.h"

namespace platform {

namespace {
WorkspaceBackend* g_backend = nullptr;
}

void setWorkspaceBackend(WorkspaceBackend* backend)
{
    g_backend = backend;
}

Workspace& Workspace::sharedWorkspace()
{
    static Workspace& workspace = *new Workspace;
    return workspace;
}

bool Workspace::openURL(const URL& url)
{
    // Without a backend the URL is dropped and the answer is false.
    return g_backend && g_backend->openURL(url);
}

} // namespace platform
