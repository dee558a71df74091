#pragma once

#include "platform/Controls.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <string>
#include <string_view>

class QLabel;
class QMainWindow;

namespace platform::qt {

class ServerStatusObject;

// The status line over a QLabel in a main window's status bar. Like the other adapters it
// watches its label through a QPointer and does nothing once the label is gone.
// Beside the label: the running server's address as a link, and an icon for a failed
// server. It follows the window's ServerStatusObject, and the label carries the state as
// dynamic properties "serverState" (the enumerator's name) and "serverAddress" for views
// beyond the launcher's own (those in the launcher follow the ServerStatusObject).
class QtStatusLine final : public StatusLine {
public:
    // Main thread only.
    explicit QtStatusLine(QLabel* label);
    // Main thread only.
    ~QtStatusLine() override;
    QtStatusLine(const QtStatusLine&) = delete;
    QtStatusLine& operator=(const QtStatusLine&) = delete;

    // Adds the label that shows the status to the window's status bar: objectName
    // "statusLine", dynamic property outlet=StatusLine, accessible name "Server status",
    // so that the window's outlet wiring finds it like a control of the layout. Returns the
    // label, which the window owns. Main thread only.
    static QLabel* addLabel(QMainWindow* window);
    // The label beside it that shows the running server's address as a link
    // (objectName "serverAddressLink", accessible name "Server address"); its
    // linkActivated(QString) is the click. Null if the window has none. Main thread only.
    static QLabel* addressLink(QMainWindow* window);

    // Main thread only.
    void setStatusText(std::string_view text) override;
    // Main thread only.
    std::string statusText() const override;
    // Main thread only.
    void setServerState(ServerState state, std::string_view address) override;
    ServerState serverState() const override { return m_state; }
    std::string serverAddress() const override { return m_address; }

    // Shows the state of `status` from now on, at each of its changes. Main thread only.
    void follow(ServerStatusObject* status);

    // Main thread only.
    QLabel* widget() const;

private:
    QPointer<QLabel> m_label;
    QPointer<QLabel> m_link;
    QPointer<QLabel> m_icon;
    ServerState m_state = ServerState::NotRunning;
    std::string m_address;
    QMetaObject::Connection m_following;
};

} // namespace platform::qt
