#pragma once

#include "platform/Alert.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/OpenPanel.h"
#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

namespace platform {

// Everything a UI backend provides, installed once at start from the main thread.
struct UiBackend {
    MainThreadExecutor* mainThread = nullptr;
    AlertPresenter* alerts = nullptr;
    ApplicationEnd* end = nullptr;
    PasteboardBackend* pasteboard = nullptr;
    WorkspaceBackend* workspace = nullptr;
    OpenPanelPresenter* openPanels = nullptr;
};

void installUiBackend(const UiBackend& backend);

} // namespace platform
