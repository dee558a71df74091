#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// How much a notification asks of the user: a failure is critical, and the desktop keeps it in
// view until the user answers it.
enum class UserNotificationUrgency {
    Normal,
    Critical,
};

// A button on a notification: the name of the window controller's action that it sends (from
// the controller's table, as the tray's items send theirs), or kShowWindowAction.
struct UserNotificationAction {
    std::string name;
    std::string title;
};

// A message for the user from outside the window.
struct UserNotification {
    // The action that brings the launcher's window to the front; a click on the notification
    // itself does that too.
    static constexpr std::string_view kShowWindowAction = "showWindow";

    UserNotification() = default;
    UserNotification(std::string titleText, std::string text)
        : title(std::move(titleText))
        , informativeText(std::move(text))
    {
    }

    std::string title;
    std::string informativeText;
    // A notification with the identifier of one delivered before takes its place on the desktop
    // instead of showing beside it; "" never replaces.
    std::string identifier;
    UserNotificationUrgency urgency = UserNotificationUrgency::Normal;
    // Shown where the desktop's service shows actions; elsewhere the notification is its text.
    std::vector<UserNotificationAction> actions;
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
