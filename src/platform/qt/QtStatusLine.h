#pragma once

#include "platform/Controls.h"

#include <QPointer>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QMainWindow;

namespace platform::qt {

// The status line over a QLabel in a main window's status bar. Like the other adapters it
// watches its label through a QPointer and does nothing once the label is gone.
class QtStatusLine final : public StatusLine {
public:
    // Main thread only.
    explicit QtStatusLine(QLabel* label);

    // Adds the label that shows the status to the window's status bar: objectName
    // "statusLine", dynamic property outlet=StatusLine, accessible name "Server status",
    // so that the window's outlet wiring finds it like a control of the layout. Returns the
    // label, which the window owns. Main thread only.
    static QLabel* addLabel(QMainWindow* window);

    // Main thread only.
    void setStatusText(std::string_view text) override;
    // Main thread only.
    std::string statusText() const override;
    // Main thread only.
    void setServerState(ServerState state, std::string_view address) override;
    ServerState serverState() const override { return m_state; }
    std::string serverAddress() const override { return m_address; }

    // Called with the state and address after each setServerState, in the order added, for
    // the indicators beyond the window (the tray icon). An observer that may be gone first
    // checks for itself. Main thread only.
    using ServerStateObserver = std::function<void(ServerState state, const std::string& address)>;
    void addServerStateObserver(ServerStateObserver observer);

    // Main thread only.
    QLabel* widget() const;

private:
    QPointer<QLabel> m_label;
    ServerState m_state = ServerState::NotRunning;
    std::string m_address;
    std::vector<ServerStateObserver> m_observers;
};

} // namespace platform::qt
