#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

using ModalResponse = long;
inline constexpr ModalResponse AlertFirstButtonReturn = 1000;
inline constexpr ModalResponse AlertSecondButtonReturn = 1001;

// A modal alert: a headline (the message text), a smaller informative text, a style and its
// buttons, the first of which is the default. All texts are shown as plain text.
class Alert {
public:
    void setMessageText(std::string_view text) { m_messageText = text; }
    void setInformativeText(std::string_view text) { m_informativeText = text; }
    void setAlertStyle(AlertStyle style) { m_style = style; }
    void addButtonWithTitle(std::string_view title) { m_buttons.emplace_back(title); }

    // Shows the alert and waits until the user answers: AlertFirstButtonReturn for the first
    // button, one more for each further button. Main thread only.
    ModalResponse runModal();

    const std::string& messageText() const { return m_messageText; }
    const std::string& informativeText() const { return m_informativeText; }
    AlertStyle alertStyle() const { return m_style; }
    // An alert given no button gets "OK".
    std::vector<std::string> buttonTitles() const;

private:
    std::string m_messageText;
    std::string m_informativeText;
    AlertStyle m_style = AlertStyle::Warning;
    std::vector<std::string> m_buttons;
};

// The standard alert: no message text, the informative text, the informational style and one
// "OK" button; returns once dismissed. Main thread only.
void runStandardAlert(std::string_view informativeText);

} // namespace platform
