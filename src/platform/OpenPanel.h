#pragma once

#include "platform/URL.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using ModalResponse = long;
inline constexpr ModalResponse ModalResponseOK = 1;
inline constexpr ModalResponse ModalResponseCancel = 0;


// A chooser for files or folders, shown as a window of its own, not modal. Main thread only.
class OpenPanel : public std::enable_shared_from_this<OpenPanel> {
public:
    static std::shared_ptr<OpenPanel> create();

    void setCanChooseFiles(bool flag) { m_canChooseFiles = flag; }
    void setCanChooseDirectories(bool flag) { m_canChooseDirectories = flag; }
    void setAllowsMultipleSelection(bool flag) { m_allowsMultipleSelection = flag; }
    void setTitle(std::string_view title) { m_title = title; }
    // The folder the chooser shows first. Without one, or when it is no folder, the backend
    // starts in the user's home folder.
    void setDirectoryURL(std::optional<URL> url) { m_directoryURL = std::move(url); }
    // The item in that folder that the chooser selects first, so that accepting at once
    // chooses it rather than the folder shown. Ignored when it is not in that folder.
    void setSelectedURL(std::optional<URL> url) { m_selectedURL = std::move(url); }

    bool canChooseFiles() const { return m_canChooseFiles; }
    bool canChooseDirectories() const { return m_canChooseDirectories; }
    bool allowsMultipleSelection() const { return m_allowsMultipleSelection; }
    const std::string& title() const { return m_title; }
    const std::optional<URL>& directoryURL() const { return m_directoryURL; }
    const std::optional<URL>& selectedURL() const { return m_selectedURL; }

    // Shows the chooser and returns at once. Later the completion runs on the main thread with
    // ModalResponseOK or another response. The panel stays alive until then.
    void beginWithCompletionHandler(std::function<void(ModalResponse)> handler);

    // The chosen items; at least one after OK.
    const std::vector<URL>& URLs() const { return m_urls; }

    // The backend reports the user's answer. Main thread only.
    void finish(ModalResponse response, std::vector<URL> urls);

private:
    OpenPanel() = default;
    bool m_canChooseFiles = true;
    bool m_canChooseDirectories = false;
    bool m_allowsMultipleSelection = false;
    std::string m_title;
    std::optional<URL> m_directoryURL;
    std::optional<URL> m_selectedURL;
    std::vector<URL> m_urls;
    std::function<void(ModalResponse)> m_handler;
};

} // namespace platform
