/*
 * Carries the server's state and address from the platform interface to Qt: the adapter converts
 * the address, the object stores both, then one signal tells followers to read them back.
 */
#include "platform/qt/QtServerStatus.h"

#include <QMetaEnum>

namespace platform::qt {

namespace {

using State = ServerStatusObject::State;

// NB: the one enumeration mirrors the other, value for value.
static_assert(int(State::NotRunning) == int(ServerState::NotRunning) && int(State::Starting) == int(ServerState::Starting)
              && int(State::Running) == int(ServerState::Running) && int(State::Stopping) == int(ServerState::Stopping)
              && int(State::Ended) == int(ServerState::Ended) && int(State::Failed) == int(ServerState::Failed));

} // namespace

ServerStatusObject::ServerStatusObject(QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("serverStatus"));
    setProperty("outlet", QStringLiteral("ServerStatus"));
}

ServerStatusObject* ServerStatusObject::add(QObject* window)
{
    return new ServerStatusObject(window);
}

QString ServerStatusObject::stateName(ServerState state)
{
    // The cast relies on the matching values asserted above: Failed gives "Failed", which the
    // status line compares against; a value without an enumerator gives an empty string.
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(static_cast<int>(state)));
}

void ServerStatusObject::setServerState(ServerState state, const QString& address)
{
    m_state = state;
    m_address = address;
    // Comes last because directly connected slots read both members during the emit.
    emit stateChanged();
}

QtServerStatus::QtServerStatus(ServerStatusObject* object)
    : m_object(object)
{
}

void QtServerStatus::setServerState(ServerState state, std::string_view address)
{
    // The size is passed because a string_view need not end in a null.
    if (m_object)
        m_object->setServerState(state, QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
}

} // namespace platform::qt
