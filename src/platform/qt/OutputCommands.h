#pragma once

// The output view's own commands in the launcher window: Find with its bar (next, previous),
// Save Output, Follow Output, Wrap Long Lines and Show Timestamps. They act on one view at a
// time, the one in front, and belong to the Qt backend only and speak to no controller.

#include "platform/LauncherSettings.h"
#include "platform/qt/OutputView.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QBoxLayout;
class QDateTime;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace platform::qt {

class OutputCommands final : public QObject {
    Q_OBJECT

public:
    struct Actions {
        QAction* find = nullptr;
        QAction* findNext = nullptr;
        QAction* findPrevious = nullptr;
        QAction* save = nullptr;
        QAction* follow = nullptr;
        QAction* wrap = nullptr;
        QAction* timestamps = nullptr;
    };

    // Puts the find bar, hidden, into layout right after the view (or what holds it there),
    // and gives the actions their standard keys. Main thread only.
    OutputCommands(OutputView* view, QBoxLayout* layout, Actions actions, QObject* parent);

    // The view the commands act on from now on; Save Output writes the text of textView (the
    // view itself when null: another is a view of some of its lines) and offers a name for it
    // that begins with saveFileStem (suggestedFileName). A search under way in the view before
    // ends. Main thread only.
    void setView(OutputView* view, const QString& saveFileStem, OutputView* textView = nullptr);
    // Main thread only.
    OutputView* view() const;

    // Shows the bar with the selection as its text, and gives it the keyboard. Main thread
    // only.
    void showFindBar();
    // Looks for the bar's text; says so in the bar when there is none, and says that it
    // searches while a large text is searched in slices. Main thread only.
    OutputView::FindOutcome findAgain(bool backward);
    // Looks for the bar's text as it is typed: from where the search began (the selection's
    // start when the bar showed, or the match that Next or Previous last reached). Main thread
    // only.
    void findAsYouType();
    // Hides the bar and gives the keyboard back to the view; a search under way ends with it.
    // Main thread only.
    void closeFindBar();
    // Opens the save dialog in saveFolder(); the text is written once a file is chosen, and
    // after a save its folder is remembered. Main thread only.
    void chooseSaveFile();
    // Where the save dialog opens: the folder of the last save (the setting kSaveFolderKey of
    // the launcher's settings store) while it is a folder, else the user's documents folder,
    // else the home folder. Any thread.
    static QString saveFolder();
    // The name Save Output offers: the stem, the local date and time to the minute, ".txt"
    // ("server-output-2026-12-31_16-03.txt"), so that saves of one day do not replace each
    // other. Any thread.
    static QString suggestedFileName(const QString& stem, const QDateTime& when);
    // The two settings of the window's own, as LauncherSettings.h has them. NB: its keys are
    // literals, so each ends with a NUL.
    static constexpr const char* kSaveFolderKey = launcherSettings::saveOutputFolder.key.data();
    // Whether the view wraps long lines (true or 1) or not (also when unset), in the launcher's
    // settings store; read when the commands are made, written (1 or 0) at each toggle.
    static constexpr const char* kWrapLongLinesKey = launcherSettings::wrapLongLines.key.data();
    // Writes the whole text to path, all or nothing; an error is the returned message,
    // empty on success. Main thread only.
    QString saveTo(const QString& path) const;

    // Main thread only.
    QWidget* findBar() const;
    QLineEdit* findField() const;

private:
    // The field's clear button, named for assistive technologies. Main thread only.
    void addClearButton();
    // The bar's outcome text, which is also what it is read out as. Main thread only.
    void setFindStatus(const QString& text);

    // Connects the view's signals to the bar and Follow Output, undone for the next view.
    void connectView();
    // "N of M", "N of M…" while the matches are counted, "No matches". Main thread only.
    void updateMatchStatus();

    QPointer<OutputView> m_view;
    QPointer<OutputView> m_textView;
    QString m_saveFileStem = QStringLiteral("server-output");
    QAction* m_follow = nullptr;
    // One setting for every view the commands act on.
    QAction* m_wrap = nullptr;
    QAction* m_timestamps = nullptr;
    QList<QMetaObject::Connection> m_viewConnections;
    QPointer<QWidget> m_bar;
    QPointer<QLineEdit> m_field;
    QPointer<QLabel> m_status;
    QPointer<QPushButton> m_matchCase;
    // Where typing searches from; -1 until the bar's search begins.
    qint64 m_origin = -1;
    qint64 m_originEnd = -1;
    // The view's selection now is where typing searches from. Main thread only.
    void setOrigin();
    QPointer<QFileDialog> m_dialog;
};

} // namespace platform::qt
