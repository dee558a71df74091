#pragma once

// The output view's filter of lines: a bar with the field "Filter" and a Match Case of its own
// (the find bar's tells Find's matches apart, so each can be set without the other), and
// Errors and Warnings Only, which keeps the lines with a level (a level word, or the server's
// red or yellow), with the field's text or without. While either is on, a view of the lines that pass covers the
// output view: it is what shows, takes the keyboard and the selection, copies and is read by
// assistive technologies, while the output view's own text stays whole (Copy Output, Save
// Output). The lines that pass are picked a slice at a time from the event loop, so that a
// filter over a gigabyte never holds a frame; the view fills as they come and goes on with the
// output as it arrives. Once neither is on, the output view shows again at the line that was
// at the top of the filtered view. Qt backend only; speaks to no controller.

#include "platform/qt/OutputSearch.h"

#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QAction;
class QBoxLayout;
class QTimer;

namespace platform::qt {

class OutputView;

class OutputFilter final : public QObject {
    Q_OBJECT

public:
    // How long a turn of the event loop reads the text at most, give or take a slice: a frame
    // keeps most of its 16 ms. The first lines that pass show at once, in a turn of their own.
    static constexpr int kTurnMilliseconds = 4;
    static constexpr qint64 kSliceBytes = 1024 * 1024;

    // Puts the bar, hidden, into layout right before `before` (or what holds it there). The
    // actions are View > Filter (shows the bar and gives it the keyboard) and View > Errors
    // and Warnings Only (checkable); either may be null. Main thread only, as is every member.
    OutputFilter(OutputView* view, QBoxLayout* layout, QWidget* before, QAction* filterAction, QAction* levelsAction, QObject* parent);
    ~OutputFilter() override;

    void showBar();
    // Hides the bar and ends its filter; the keyboard goes back to the output.
    void closeBar();
    QString filterText() const;
    void setFilterText(const QString& text);
    bool matchesCase() const;
    void setMatchesCase(bool matchCase);
    bool levelsOnly() const { return m_levelsOnly; }
    void setLevelsOnly(bool on);

    // The view of the lines that pass while a filter is on; null otherwise.
    OutputView* shownView() const { return m_shown; }
    // Whether text is left to read.
    bool isReading() const;
    // The filter under way; null while none is on.
    const OutputLineFilter* lineFilter() const { return m_filter ? &*m_filter : nullptr; }

    QWidget* bar() const { return m_bar; }
    QLineEdit* field() const { return m_field; }

signals:
    // The filtered view came or went.
    void shownViewChanged(OutputView* shown);
    // A turn's reading is done, or the filter began again.
    void progressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Begins the filter again from the text's start, or ends it when nothing filters.
    void restart();
    void cover();
    void uncover();
    void tellCovered();
    void readTurn();
    void updateStatus();

    QPointer<OutputView> m_view;
    QPointer<OutputView> m_shown;
    QPointer<QWidget> m_bar;
    QPointer<QLineEdit> m_field;
    QPointer<QPushButton> m_matchCase;
    QPointer<QLabel> m_status;
    QAction* m_levelsAction = nullptr;
    bool m_levelsOnly = false;
    std::optional<OutputLineFilter> m_filter;
    // A zero timer: each turn waits for the events that came in during the one before.
    QTimer* m_timer = nullptr;
};

} // namespace platform::qt
