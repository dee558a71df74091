#include "platform/qt/QtStatusLine.h"

#include <QAccessible>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>

namespace platform::qt {

QtStatusLine::QtStatusLine(QLabel* label)
    : m_label(label)
{
}

QLabel* QtStatusLine::addLabel(QMainWindow* window)
{
    auto* label = new QLabel(window);
    label->setObjectName(QStringLiteral("statusLine"));
    label->setProperty("outlet", QStringLiteral("StatusLine"));
    // The server decides what it writes into a failure message; it is never markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAccessibleName(QStringLiteral("Server status"));
    // Stretch 1: a long failure message takes the bar's width, not the size grip's.
    window->statusBar()->addWidget(label, 1);
    window->statusBar()->setSizeGripEnabled(true);
    return label;
}

void QtStatusLine::setStatusText(std::string_view text)
{
    if (!m_label)
        return;
    const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    m_label->setText(shown);
    // A screen reader reads the name and description; the text is what changed.
    m_label->setAccessibleDescription(shown);
    m_label->setToolTip(shown);
    QAccessibleEvent event(m_label.data(), QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

std::string QtStatusLine::statusText() const
{
    if (!m_label)
        return {};
    return m_label->text().toStdString();
}

void QtStatusLine::setServerState(ServerState state, std::string_view address)
{
    m_state = state;
    m_address = address;
    for (const ServerStateObserver& observer : m_observers)
        observer(m_state, m_address);
}

void QtStatusLine::addServerStateObserver(ServerStateObserver observer)
{
    if (observer)
        m_observers.push_back(std::move(observer));
}

QLabel* QtStatusLine::widget() const
{
    return m_label;
}

} // namespace platform::qt
