#pragma once

#include "platform/Controls.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QMainWindow;

namespace platform::qt {

// The status line over a QLabel in a main window's status bar. Like the other adapters it
// watches its label through a QPointer and does nothing once the label is gone.
// Beside the label: the running server's address as a link, and an icon for a failed
// server. The label carries the state as dynamic properties "serverState" (the enumerator's
// name) and "serverAddress", so other views of the state (a tray icon) can watch it.
class QtStatusLine final : public StatusLine {
public:
    // Main thread only.
    explicit QtStatusLine(QLabel* label);

    // Adds the label that shows the status to the window's status bar: objectName
    // "statusLine", dynamic property outlet=StatusLine, accessible name "Server status",
    // so that the window's outlet wiring finds it like a control of the layout. Returns the
    // label, which the window owns. Main thread only.
    static QLabel* addLabel(QMainWindow* window);
    // The label beside it that shows the running server's address as a link
    // (objectName "serverAddressLink", accessible name "Server address"); its
    // linkActivated(QString) is the click. Null if the window has none. Main thread only.
    static QLabel* addressLink(QMainWindow* window);
    // The state's name, as the "serverState" property gives it.
    static QString stateName(ServerState state);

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
    QPointer<QLabel> m_link;
    QPointer<QLabel> m_icon;
    ServerState m_state = ServerState::NotRunning;
    std::string m_address;
    std::vector<ServerStateObserver> m_observers;
};

} // namespace platform::qt
