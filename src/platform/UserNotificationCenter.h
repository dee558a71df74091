#pragma once

#include <string>

namespace platform {

// A message for the user from outside the window.
struct UserNotification {
    std::string title;
    std::string informativeText;
};

// The desktop's notifications and attention requests. Main thread only.
class UserNotificationCenter {
public:
    static UserNotificationCenter& defaultUserNotificationCenter();
    // Shows the notification through the desktop's notification service; where none runs,
    // nothing happens and nothing is reported.
    void deliverNotification(const UserNotification& notification);
    // Asks the desktop to draw the user's eye to the launcher's window (the taskbar's urgency
    // hint) until the user turns to it.
    void requestUserAttention();
};

} // namespace platform
