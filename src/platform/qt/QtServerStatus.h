#pragma once

#include "platform/ServerStatus.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>
#include <string_view>

namespace platform::qt {

// The window's server state as a Qt property with a change signal: the status line, the tray
// icon and its menu each follow stateChanged, and what shows the state next (a notification,
// a log) connects to it the same way; no view reads the state from another. A child of the
// window that the outlet wiring finds like a control of the layout (objectName
// "serverStatus", dynamic property outlet=ServerStatus). Main thread only.
class ServerStatusObject final : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString address READ address NOTIFY stateChanged)

public:
    // platform::ServerState for the meta-object system; the names are those the status
    // label's "serverState" property gives.
    enum class State { NotRunning, Starting, Running, Stopping, Ended, Failed };
    Q_ENUM(State)

    // Makes the window's one. Main thread only.
    static ServerStatusObject* add(QObject* window);
    // The state's name, as the property gives it. Any thread.
    static QString stateName(ServerState state);

    // Main thread only, as every member.
    State state() const { return static_cast<State>(m_state); }
    ServerState serverState() const { return m_state; }
    // While the server runs, the address it serves; "" otherwise.
    QString address() const { return m_address; }
    // Sets both and emits stateChanged, also when they are as they were.
    void setServerState(ServerState state, const QString& address);

Q_SIGNALS:
    void stateChanged();

private:
    explicit ServerStatusObject(QObject* parent);

    ServerState m_state = ServerState::NotRunning;
    QString m_address;
};

// The platform's ServerStatus over the window's ServerStatusObject, the controller's outlet
// "serverStatus". Like the other adapters it watches its object through a QPointer and does
// nothing once the object is gone.
class QtServerStatus final : public ServerStatus {
public:
    // Main thread only.
    explicit QtServerStatus(ServerStatusObject* object);

    // Main thread only, as every member.
    void setServerState(ServerState state, std::string_view address) override;
    ServerState serverState() const override { return m_object ? m_object->serverState() : ServerState::NotRunning; }
    std::string serverAddress() const override { return m_object ? m_object->address().toStdString() : std::string(); }

    ServerStatusObject* object() const { return m_object; }

private:
    QPointer<ServerStatusObject> m_object;
};

} // namespace platform::qt
