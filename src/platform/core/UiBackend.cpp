#include "platform/backend/UiBackend.h"

#include "platform/core/InstalledBackend.h"

namespace platform {

void installUiBackend(const UiBackend& backend)
{
    setMainThreadExecutor(backend.mainThread);
    setAlertPresenter(backend.alerts);
    setApplicationEnd(backend.end);
    setPasteboardBackend(backend.pasteboard);
    setWorkspaceBackend(backend.workspace);
    setOpenPanelPresenter(backend.openPanels);
}

} // namespace platform
