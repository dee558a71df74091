#pragma once

// Where installUiBackend puts each service: one setter in the core file that uses it. Internal
// to the core backend.

#include "platform/backend/UiBackend.h"

namespace platform {

void setMainThreadExecutor(MainThreadExecutor* executor);
void setAlertPresenter(AlertPresenter* presenter);
void setApplicationEnd(ApplicationEnd* end);
void setPasteboardBackend(PasteboardBackend* backend);
void setWorkspaceBackend(WorkspaceBackend* backend);
void setOpenPanelPresenter(OpenPanelPresenter* presenter);
void setUserNotificationBackend(UserNotificationBackend* backend);

} // namespace platform
