/*
 * Forwards notifications and attention requests from one shared centre to the installed backend,
 * and silently drops them while none is installed.
 */
#include "platform/UserNotificationCenter.h"

#include "platform/core/InstalledBackend.h"

namespace platform {

namespace {
UserNotificationBackend* g_backend = nullptr;
}

void setUserNotificationBackend(UserNotificationBackend* backend)
{
    g_backend = backend;
}

UserNotificationCenter& UserNotificationCenter::defaultUserNotificationCenter()
{
    // Allocated once and never deleted, so exit-time work can still use it.
    static UserNotificationCenter& center = *new UserNotificationCenter;
    return center;
}

void UserNotificationCenter::deliverNotification(const UserNotification& notification)
{
    if (g_backend)
        g_backend->deliverNotification(notification);
}

void UserNotificationCenter::requestUserAttention()
{
    if (g_backend)
        g_backend->requestUserAttention();
}

} // namespace platform
