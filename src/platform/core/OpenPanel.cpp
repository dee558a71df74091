/*
 * Hands a panel to the installed presenter and brings the outcome back: beginWithCompletionHandler
 * stores the handler and passes the panel on, and finish stores the URLs before running that
 * handler.
 */
#include "platform/OpenPanel.h"

#include "platform/core/InstalledBackend.h"

#include "platform/Check.h"

namespace platform {

namespace {
OpenPanelPresenter* g_presenter = nullptr;
}

void setOpenPanelPresenter(OpenPanelPresenter* presenter)
{
    g_presenter = presenter;
}

std::shared_ptr<OpenPanel> OpenPanel::create()
{
    return std::shared_ptr<OpenPanel>(new OpenPanel());
}

void OpenPanel::beginWithCompletionHandler(std::function<void(ModalResponse)> handler)
{
    PIMLO_CHECK(g_presenter, "the UI backend installs its choosers first");
    m_handler = std::move(handler);
    g_presenter->begin(shared_from_this());
}

void OpenPanel::finish(ModalResponse response, std::vector<URL> urls)
{
    m_urls = std::move(urls);
    // The handler may hold this panel; let it go once it has run.
    auto handler = std::move(m_handler);
    // A moved-from std::function has an unspecified state, so it is emptied here; a second finish
    // then calls no handler.
    m_handler = nullptr;
    if (handler)
        handler(response);
}

} // namespace platform
