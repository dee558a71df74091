#pragma once

// The test UI backend: no display. It records what the launcher shows, answers alerts and
// choosers as the test says, and runs the main queue on the test's own thread.

#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/RunLoop.h"
#include "platform/ServerStatus.h"
#include "platform/ViewController.h"
#include "platform/backend/UiBackend.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::scripted {

struct AlertRecord {
    std::string messageText;
    std::string informativeText;
    AlertStyle style;
    std::vector<std::string> buttons;
    ModalResponse response;
};

class ScriptedTextView final : public TextView {
public:
    std::string string() const override { return m_text; }
    void setString(std::string_view text) override
    {
        m_text = text;
        m_dividers.clear();
    }
    void appendString(std::string_view text) override { m_text.append(text); }
    std::size_t length() const override { return m_text.size(); }
    void scrollRangeToVisible(Range range) override { m_lastScroll = range; ++m_scrollCount; }
    void addDivider(std::string_view label) override { m_dividers.push_back({ m_text.size(), std::string(label) }); }

    std::optional<Range> lastScroll() const { return m_lastScroll; }
    int scrollCount() const { return m_scrollCount; }
    // Each divider: where in the text it is, and its label.
    struct Divider {
        std::size_t location;
        std::string label;
    };
    const std::vector<Divider>& dividers() const { return m_dividers; }

private:
    std::string m_text;
    std::vector<Divider> m_dividers;
    std::optional<Range> m_lastScroll;
    int m_scrollCount = 0;
};

class ScriptedTextPane final : public TextPane {
public:
    std::string string() const override { return m_text.string(); }
    void setString(std::string_view text) override { m_text.setString(text); }
    void appendString(std::string_view text) override { m_text.appendString(text); }
    std::size_t length() const override { return m_text.length(); }
    void scrollRangeToVisible(Range range) override { m_text.scrollRangeToVisible(range); }
    void addDivider(std::string_view label) override { m_text.addDivider(label); }
    void setTitle(std::string_view title) override { m_title = title; }
    std::string title() const override { return m_title; }
    void showPane() override { m_shown = true; }
    bool isPaneShown() const override { return m_shown; }
    void bringToFront() override
    {
        m_shown = true;
        m_inFront = true;
        ++m_bringToFrontCount;
    }
    bool isInFront() const override { return m_inFront; }

    const ScriptedTextView& text() const { return m_text; }
    int bringToFrontCount() const { return m_bringToFrontCount; }

private:
    ScriptedTextView m_text;
    std::string m_title;
    bool m_shown = false;
    bool m_inFront = false;
    int m_bringToFrontCount = 0;
};

class ScriptedTextField final : public TextField {
public:
    void setStringValue(std::string_view text) override { m_text = text; }
    std::string stringValue() const override { return m_text; }

private:
    std::string m_text;
};

class ScriptedPathCell final : public PathCell {
public:
    void setObjectValue(const URL& url) override { m_url = url; }
    std::optional<URL> url() const override { return m_url; }

private:
    std::optional<URL> m_url;
};

class ScriptedPathControl final : public PathControl {};
class ScriptedMenuItem final : public MenuItem {
public:
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    bool isEnabled() const override { return m_enabled; }
    void setChecked(bool checked) override { m_checked = checked; }
    bool isChecked() const override { return m_checked; }
    void setTitle(std::string_view title) override { m_title = title; }
    std::string title() const override { return m_title; }
    void setHidden(bool hidden) override { m_hidden = hidden; }
    bool isHidden() const override { return m_hidden; }

private:
    bool m_enabled = true;
    bool m_checked = false;
    std::string m_title;
    bool m_hidden = false;
};

class ScriptedStatusLine final : public StatusLine {
public:
    void setStatusText(std::string_view text) override { m_text = text; }
    std::string statusText() const override { return m_text; }
    void setServerState(ServerState state, std::string_view address) override
    {
        m_state = state;
        m_address = address;
    }
    ServerState serverState() const override { return m_state; }
    std::string serverAddress() const override { return m_address; }

private:
    std::string m_text;
    ServerState m_state = ServerState::NotRunning;
    std::string m_address;
};

// The server's state; the scripted status line follows it, as the Qt one does.
class ScriptedServerStatus final : public ServerStatus {
public:
    explicit ScriptedServerStatus(std::function<void(ServerState, std::string_view)> follower)
        : m_follower(std::move(follower))
    {
    }
    void setServerState(ServerState state, std::string_view address) override
    {
        m_state = state;
        m_address = address;
        if (m_follower)
            m_follower(m_state, m_address);
    }
    ServerState serverState() const override { return m_state; }
    std::string serverAddress() const override { return m_address; }

private:
    std::function<void(ServerState, std::string_view)> m_follower;
    ServerState m_state = ServerState::NotRunning;
    std::string m_address;
};

class ScriptedWindow final : public Window {
public:
    void center() override { ++m_centerCount; }
    void setDelegate(std::weak_ptr<WindowDelegate> delegate) override
    {
        m_delegate = std::move(delegate);
        ++m_setDelegateCount;
    }

    // The close button: the window closes only when its delegate agrees.
    bool pressCloseButton();
    // The window goes without asking its delegate first.
    void closeWithoutAsking();

    bool isOpen() const { return m_open; }
    int centerCount() const { return m_centerCount; }
    int setDelegateCount() const { return m_setDelegateCount; }
    std::shared_ptr<WindowDelegate> delegate() const { return m_delegate.lock(); }

private:
    std::weak_ptr<WindowDelegate> m_delegate;
    bool m_open = true;
    int m_centerCount = 0;
    int m_setDelegateCount = 0;
};

class ScriptedView final : public View {
public:
    std::shared_ptr<Window> window() const override { return m_window; }
    void setWindow(std::shared_ptr<Window> window) { m_window = std::move(window); }

private:
    std::shared_ptr<Window> m_window;
};

struct LaunchOptions {
    // Whether the view is already in its window while it loads.
    bool viewInWindowWhileLoading = true;
};

// One launcher run on the scripted backend, on the calling thread as main thread. Only one
// may exist at a time.
class ScriptedApp final : MainThreadExecutor, AlertPresenter, ApplicationEnd, PasteboardBackend,
                          WorkspaceBackend, OpenPanelPresenter, UserNotificationBackend {
public:
    ScriptedApp();
    ~ScriptedApp() override;
    ScriptedApp(const ScriptedApp&) = delete;
    ScriptedApp& operator=(const ScriptedApp&) = delete;

    // Creates the delegate, the window and its controller, connects the outlets, and runs
    // the view's load and first showing, as the interface description does.
    void launch(const InterfaceClasses& classes, LaunchOptions options = {});

    // Serves the main thread until the condition holds; false when the time ran out.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Serves the main thread for a while.
    void runFor(std::chrono::milliseconds duration);

    // Answers alerts: the default gives the first button. The answerer runs while the alert
    // "is open", so it may also act (serve the main thread, press buttons).
    void setAlertAnswerer(std::function<ModalResponse(const Alert&)> answerer) { m_answerer = std::move(answerer); }
    const std::vector<AlertRecord>& alerts() const { return m_alerts; }

    // Choosers begun and not yet answered, oldest first.
    const std::vector<std::shared_ptr<OpenPanel>>& openPanels() const { return m_panels; }
    void answerOpenPanel(std::size_t index, ModalResponse response, std::vector<URL> urls);

    const std::vector<std::string>& openedURLs() const { return m_openedURLs; }
    // The desktop notifications delivered and the attention requests, in order.
    const std::vector<UserNotification>& notifications() const { return m_notifications; }
    int attentionRequests() const { return m_attentionRequests; }
    std::optional<std::string> pasteboardText() const { return m_pasteboard; }
    void setPasteboardText(std::optional<std::string> text) { m_pasteboard = std::move(text); }

    // How often the process would have ended.
    int endCount() const { return m_endCount; }

    std::shared_ptr<ViewController> controller() const { return m_controller; }
    std::shared_ptr<ApplicationDelegate> delegate() const { return m_delegate; }
    ScriptedWindow& window() { return *m_window; }
    ScriptedView& view() { return *m_view; }
    ScriptedTextView& outputText() { return *m_outputText; }
    ScriptedTextPane& errorsText() { return *m_errorsText; }
    ScriptedTextField& portField() { return *m_portField; }
    ScriptedPathCell& pathCell() { return *m_pathCell; }
    ScriptedMenuItem& quitMenuItem() { return menuItem("quitClicked"); }
    // The menu item of that outlet name.
    ScriptedMenuItem& menuItem(std::string_view outletName);
    ScriptedStatusLine& statusLine() { return *m_statusLine; }
    ScriptedServerStatus& serverStatus() { return *m_serverStatus; }

    // Sends an action as a control of the window would.
    void performAction(std::string_view name);

private:
    // The control for an outlet of that kind; one of each kind (menu items: one per outlet),
    // kept for the accessors above.
    std::shared_ptr<Object> makeControl(std::string_view outletName, std::string_view controlClass);
    void post(std::function<void()> fn) override;
    bool isMainThread() const override;
    ModalResponse runModal(const Alert& alert) override;
    void endProcess() override;
    void clear() override { m_pasteboard = std::string(); }
    bool setPlainText(std::string_view text) override
    {
        m_pasteboard = std::string(text);
        return true;
    }
    std::optional<std::string> plainText() const override { return m_pasteboard; }
    bool openURL(const URL& url) override
    {
        m_openedURLs.push_back(url.absoluteString());
        return true;
    }
    void begin(std::shared_ptr<OpenPanel> panel) override { m_panels.push_back(std::move(panel)); }
    void deliverNotification(const UserNotification& notification) override { m_notifications.push_back(notification); }
    void requestUserAttention() override { ++m_attentionRequests; }

    std::thread::id m_mainThread;
    RunLoop& m_loop;
    std::function<ModalResponse(const Alert&)> m_answerer;
    std::vector<AlertRecord> m_alerts;
    std::vector<std::shared_ptr<OpenPanel>> m_panels;
    std::vector<std::string> m_openedURLs;
    std::vector<UserNotification> m_notifications;
    int m_attentionRequests = 0;
    std::optional<std::string> m_pasteboard;
    int m_endCount = 0;

    std::shared_ptr<ApplicationDelegate> m_delegate;
    std::shared_ptr<ViewController> m_controller;
    std::unique_ptr<InterfaceWindow> m_interface;
    std::shared_ptr<ScriptedWindow> m_window;
    std::shared_ptr<ScriptedView> m_view;
    std::shared_ptr<ScriptedTextView> m_outputText;
    std::shared_ptr<ScriptedTextPane> m_errorsText;
    std::shared_ptr<ScriptedTextField> m_portField;
    std::shared_ptr<ScriptedPathCell> m_pathCell;
    std::shared_ptr<ScriptedPathControl> m_pathControl;
    std::map<std::string, std::shared_ptr<ScriptedMenuItem>, std::less<>> m_menuItems;
    std::shared_ptr<ScriptedStatusLine> m_statusLine;
    std::shared_ptr<ScriptedServerStatus> m_serverStatus;
};

} // namespace platform::scripted
