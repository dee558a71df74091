#pragma once

// The platform controls over Qt widgets. Each adapter watches its widget through a QPointer
// and does nothing once the widget is gone, so a controller that outlives its window is safe.

#include "platform/Controls.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QAbstractButton;
class QAction;
class QLineEdit;
class QMainWindow;
class QTabWidget;
class QWidget;

namespace platform::qt {

class LauncherMainWindow;
class OutputView;

// A text view over an OutputView. Its text units are the bytes of the UTF-8 text. The text is
// kept exactly as given, byte for byte; a selection the user made stays where it is while text
// is added.
class QtTextView final : public TextView {
public:
    // Main thread only.
    explicit QtTextView(OutputView* view);

    // Main thread only.
    std::string string() const override;
    // Main thread only.
    void setString(std::string_view text) override;
    // Adds the bytes after the last one, without a line break of its own, at the cost of the
    // added bytes. Main thread only.
    void appendString(std::string_view text) override;
    // Texts read ahead as the output view's text reads them. Any thread.
    std::shared_ptr<TextPreparer> makePreparer() const override;
    // Main thread only.
    void appendPrepared(std::string_view text, const PreparedText* prepared) override;
    // Main thread only.
    std::size_t length() const override;
    // Scrolls until the start of the range shows. A range that reaches the end scrolls to the
    // end only while the view follows its output (not while the user reads older lines).
    // The selection stays as it is. Main thread only.
    void scrollRangeToVisible(Range range) override;
    // Painted across the view above the first line added after it. Main thread only.
    void addDivider(std::string_view label) override;

    // Main thread only.
    OutputView* widget() const;

private:
    QPointer<OutputView> m_view;
};

// A text pane over an OutputView that is a page of a QTabWidget: until it is shown the page is
// out of the tab widget, and a tab widget that hides a lone tab's bar then looks like the other
// page alone. Its title is its tab's text; its text is that of a QtTextView.
class QtTextPane final : public TextPane {
public:
    // Takes the view's page out of its tab widget until showPane. Main thread only.
    explicit QtTextPane(OutputView* view);

    // Main thread only, as every member.
    std::string string() const override { return m_text.string(); }
    void setString(std::string_view text) override { m_text.setString(text); }
    void appendString(std::string_view text) override { m_text.appendString(text); }
    std::shared_ptr<TextPreparer> makePreparer() const override { return m_text.makePreparer(); }
    void appendPrepared(std::string_view text, const PreparedText* prepared) override { m_text.appendPrepared(text, prepared); }
    std::size_t length() const override { return m_text.length(); }
    void scrollRangeToVisible(Range range) override { m_text.scrollRangeToVisible(range); }
    void addDivider(std::string_view label) override { m_text.addDivider(label); }
    void setTitle(std::string_view title) override;
    std::string title() const override;
    // The page goes back to where the layout had it, with the title as its tab's text.
    void showPane() override;
    bool isPaneShown() const override;
    void bringToFront() override;
    bool isInFront() const override;

    OutputView* widget() const;
    QTabWidget* tabWidget() const;

private:
    QtTextView m_text;
    QPointer<OutputView> m_view;
    QPointer<QTabWidget> m_tabs;
    int m_tabIndex = 0;
    QString m_title;
};

// A text field over a QLineEdit.
class QtTextField final : public TextField {
public:
    // Main thread only.
    explicit QtTextField(QLineEdit* edit);

    // Main thread only.
    void setStringValue(std::string_view text) override;
    // Main thread only.
    std::string stringValue() const override;

    // Main thread only.
    QLineEdit* widget() const;

private:
    QPointer<QLineEdit> m_edit;
};

// A path cell over a read-only QLineEdit: shows the plain path of a file URL.
class QtPathCell final : public PathCell {
public:
    // Main thread only.
    explicit QtPathCell(QLineEdit* display);

    // Main thread only.
    void setObjectValue(const URL& url) override;
    // What was last set; nothing once the display is gone. Main thread only.
    std::optional<URL> url() const override;

    // Main thread only.
    QLineEdit* widget() const;

private:
    QPointer<QLineEdit> m_display;
    std::optional<URL> m_url;
};

// The frame that hosts the path cell.
class QtPathControl final : public PathControl {
public:
    // Main thread only.
    explicit QtPathControl(QWidget* frame);

    // Main thread only.
    QWidget* widget() const;

private:
    QPointer<QWidget> m_frame;
};

// A menu item over a QAction.
class QtMenuItem final : public MenuItem {
public:
    // Main thread only.
    explicit QtMenuItem(QAction* action);

    // Main thread only.
    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void setChecked(bool checked) override;
    bool isChecked() const override;
    void setTitle(std::string_view title) override;
    std::string title() const override;
    // Hidden also wherever the action shows besides the menu (a button of the status bar).
    void setHidden(bool hidden) override;
    bool isHidden() const override;

    // Main thread only.
    QAction* action() const;

private:
    QPointer<QAction> m_action;
};

// A push button, as the sender of its action.
class QtButton final : public Object {
public:
    // Main thread only.
    explicit QtButton(QAbstractButton* button);

    // Main thread only.
    QAbstractButton* widget() const;

private:
    QPointer<QAbstractButton> m_button;
};

// The launcher's top-level window. A close request asks the delegate, and the window tells
// it just before it closes.
class QtWindow final : public Window {
public:
    // Main thread only.
    explicit QtWindow(LauncherMainWindow* window);
    // Main thread only.
    ~QtWindow() override;
    QtWindow(const QtWindow&) = delete;
    QtWindow& operator=(const QtWindow&) = delete;

    // Centres the window, frame included, on the available area of its screen. Main thread
    // only.
    void center() override;
    // Main thread only.
    void setDelegate(std::weak_ptr<WindowDelegate> delegate) override;

    // Main thread only.
    QMainWindow* widget() const;

private:
    bool allowClose();

    QPointer<LauncherMainWindow> m_window;
    std::weak_ptr<WindowDelegate> m_delegate;
};

// The content of the launcher window.
class QtView final : public View {
public:
    // The view is in window once content's top-level widget is window's. Main thread only.
    QtView(QWidget* content, std::weak_ptr<QtWindow> window);

    // Main thread only.
    std::shared_ptr<Window> window() const override;

    // Main thread only.
    QWidget* widget() const;

private:
    QPointer<QWidget> m_content;
    std::weak_ptr<QtWindow> m_window;
};

} // namespace platform::qt
