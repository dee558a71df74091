/*
 * Passes alerts to the presenter installed through setAlertPresenter, which is held as a plain
 * pointer and not owned here. runModal checks the calling thread first, then that a presenter is
 * there.
 */
#include "platform/Alert.h"

#include "platform/Check.h"
#include "platform/DispatchQueue.h"
#include "platform/core/InstalledBackend.h"

namespace platform {

namespace {
AlertPresenter* g_presenter = nullptr;
}

void setAlertPresenter(AlertPresenter* presenter)
{
    g_presenter = presenter;
}

std::vector<std::string> Alert::buttonTitles() const
{
    // An alert given no buttons still has one title to show.
    if (m_buttons.empty())
        return { "OK" };
    return m_buttons;
}

ModalResponse Alert::runModal()
{
    PIMLO_CHECK(DispatchQueue::isMainThread(), "alerts are shown on the main thread");
    PIMLO_CHECK(g_presenter, "the UI backend installs its alerts first");
    return g_presenter->runModal(*this);
}

void runStandardAlert(std::string_view informativeText)
{
    Alert alert;
    alert.setInformativeText(informativeText);
    alert.setAlertStyle(AlertStyle::Informational);
    alert.addButtonWithTitle("OK");
    alert.runModal();
}

} // namespace platform
