#include "platform/qt/OutputCommands.h"

#include "platform/LauncherSettings.h"
#include "platform/UserDefaults.h"
#include "platform/qt/FirstPaint.h"
#include "platform/qt/OutputView.h"
#include "platform/qt/QtUi.h"

#include <QAction>
#include <QBoxLayout>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QStandardPaths>
#include <QToolButton>

#include <algorithm>

namespace platform::qt {

namespace {

// Pieces of a megabyte, so that a short write is retried without holding a second copy.
constexpr qint64 kWritePiece = 1024 * 1024;

// QLineEdit's name for the action of its clear button.
constexpr const char* kClearActionName = "_q_qlineeditclearaction";

QPushButton* makeButton(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAccessibleName(QString(text).remove(u'&'));
    // Return presses the button that has the focus, as it does in a dialog.
    button->setAutoDefault(true);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QString fromSetting(const std::string& value)
{
    return QFile::decodeName(QByteArray::fromStdString(value));
}

// NB: through the store, never the file itself: only the store looks at what is there first
// (a FIFO, a file of a gigabyte, a link to someone else's file) before reading it.
bool savedWrapLongLines()
{
    return UserDefaults::standardUserDefaults()->boolForKey(launcherSettings::wrapLongLines.key);
}

// A view setting turned over: kept at once. NB: a failed save is the store's to trace.
void saveViewSetting(std::string_view key, bool on)
{
    const std::shared_ptr<UserDefaults> defaults = UserDefaults::standardUserDefaults();
    defaults->setBoolForKey(on, key);
    defaults->synchronize();
}

// Return finds the next match, Shift+Return the previous.
class FindField final : public QLineEdit {
public:
    FindField(OutputCommands* commands, QWidget* parent)
        : QLineEdit(parent)
        , m_commands(commands)
    {
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            m_commands->findAgain(event->modifiers() & Qt::ShiftModifier);
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

private:
    OutputCommands* m_commands;
};

} // namespace

OutputCommands::OutputCommands(OutputView* view, QBoxLayout* layout, Actions actions, QObject* parent)
    : QObject(parent)
    , m_view(view)
    , m_textView(view)
{
    // The bar goes below the view, or below what holds it in the layout (its tabs).
    QWidget* holder = view;
    while (holder && layout->indexOf(holder) < 0)
        holder = holder->parentWidget();
    m_bar = new QWidget(layout->parentWidget());
    m_bar->setObjectName(QStringLiteral("findBar"));
    m_bar->setAccessibleName(tr("Find in output"));
    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(tr("Fin&d:"), m_bar);
    m_field = new FindField(this, m_bar);
    m_field->setObjectName(QStringLiteral("findField"));
    m_field->setAccessibleName(tr("Find text"));
    // The clear button's icon is looked up in the desktop's icon theme, which takes longer than
    // the rest of the bar: it comes after the window's first frame, or with the bar if sooner.
    runAfterFirstPaint(view->window(), [self = QPointer<OutputCommands>(this)] {
        if (self)
            self->addClearButton();
    });
    label->setBuddy(m_field);
    // Access keys that no other control of the window, nor a menu, has.
    QPushButton* previous = makeButton(tr("Pre&vious"), QStringLiteral("findPreviousButton"), m_bar);
    QPushButton* next = makeButton(tr("&Next"), QStringLiteral("findNextButton"), m_bar);
    QPushButton* close = makeButton(tr("Cl&ose"), QStringLiteral("findCloseButton"), m_bar);
    m_matchCase = makeButton(tr("&Match Case"), QStringLiteral("findMatchCaseButton"), m_bar);
    m_matchCase->setCheckable(true);
    m_matchCase->setAutoDefault(false);
    close->setToolTip(tr("Close the find bar (Esc)"));
    // Escape closes the bar from its field and its buttons alike, at once.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_bar, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &OutputCommands::closeFindBar);
    m_status = new QLabel(m_bar);
    m_status->setObjectName(QStringLiteral("findStatus"));
    m_status->setTextFormat(Qt::PlainText);
    setFindStatus({});
    // As wide as its longest text from the start, so that no outcome moves the field.
    m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(tr("%1 of %2…").arg(QStringLiteral("8888888"), QStringLiteral("8888888"))));
    row->addWidget(label);
    row->addWidget(m_field, 1);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(m_matchCase);
    row->addWidget(m_status);
    row->addWidget(close);
    layout->insertWidget(layout->indexOf(holder) + 1, m_bar);
    m_bar->hide();

    connect(next, &QPushButton::clicked, this, [this] { findAgain(false); });
    connect(previous, &QPushButton::clicked, this, [this] { findAgain(true); });
    connect(close, &QPushButton::clicked, this, &OutputCommands::closeFindBar);
    connect(m_field, &QLineEdit::textChanged, this, &OutputCommands::findAsYouType);
    connect(m_matchCase, &QPushButton::toggled, this, [this](bool matchCase) {
        if (m_view)
            m_view->setFindMatchesCase(matchCase);
        findAsYouType();
    });

    if (actions.find) {
        actions.find->setShortcuts(QKeySequence::Find);
        connect(actions.find, &QAction::triggered, this, &OutputCommands::showFindBar);
    }
    if (actions.findNext) {
        actions.findNext->setShortcuts(QKeySequence::FindNext);
        connect(actions.findNext, &QAction::triggered, this, [this] { findAgain(false); });
    }
    if (actions.findPrevious) {
        actions.findPrevious->setShortcuts(QKeySequence::FindPrevious);
        connect(actions.findPrevious, &QAction::triggered, this, [this] { findAgain(true); });
    }
    if (actions.save) {
        actions.save->setShortcuts(QKeySequence::Save);
        connect(actions.save, &QAction::triggered, this, &OutputCommands::chooseSaveFile);
    }
    m_follow = actions.follow;
    if (m_follow)
        m_follow->setCheckable(true);
    m_wrap = actions.wrap;
    if (m_wrap) {
        m_wrap->setCheckable(true);
        m_wrap->setChecked(savedWrapLongLines());
        connect(m_wrap, &QAction::toggled, this, [this](bool wrap) {
            if (m_view)
                m_view->setWrapLongLines(wrap);
            saveViewSetting(launcherSettings::wrapLongLines.key, wrap);
        });
    }
    m_timestamps = actions.timestamps;
    if (m_timestamps) {
        m_timestamps->setCheckable(true);
        m_timestamps->setChecked(UserDefaults::standardUserDefaults()->boolForKey(launcherSettings::showTimestamps.key));
        connect(m_timestamps, &QAction::toggled, this, [this](bool show) {
            if (m_view)
                m_view->setShowTimestamps(show);
            saveViewSetting(launcherSettings::showTimestamps.key, show);
        });
    }
    connectView();
}

void OutputCommands::connectView()
{
    for (const QMetaObject::Connection& connection : std::as_const(m_viewConnections))
        disconnect(connection);
    m_viewConnections.clear();
    if (!m_view)
        return;
    m_viewConnections << connect(m_view, &OutputView::findFinished, m_status, [this](bool found) {
        if (found && m_view)
            setOrigin();
        updateMatchStatus();
    });
    m_viewConnections << connect(m_view, &OutputView::findAbandoned, m_status, [this] { updateMatchStatus(); });
    m_viewConnections << connect(m_view, &OutputView::matchCountChanged, m_status, [this] { updateMatchStatus(); });
    if (m_matchCase)
        m_view->setFindMatchesCase(m_matchCase->isChecked());
    if (m_bar && m_bar->isVisible() && m_field)
        m_view->setShownMatches(m_field->text());
    if (m_follow) {
        m_follow->setChecked(m_view->followOutput());
        m_viewConnections << connect(m_follow, &QAction::toggled, m_view, &OutputView::setFollowOutput);
        m_viewConnections << connect(m_view, &OutputView::followOutputChanged, m_follow, &QAction::setChecked);
    }
    if (m_wrap)
        m_view->setWrapLongLines(m_wrap->isChecked());
    if (m_timestamps)
        m_view->setShowTimestamps(m_timestamps->isChecked());
}

void OutputCommands::setView(OutputView* view, const QString& saveFileStem, OutputView* textView)
{
    m_saveFileStem = saveFileStem;
    m_textView = textView ? textView : view;
    if (view == m_view)
        return;
    if (m_view) {
        m_view->cancelFind();
        m_view->setShownMatches({});
    }
    setFindStatus({});
    m_origin = -1;
    m_view = view;
    connectView();
}

OutputView* OutputCommands::view() const
{
    return m_view;
}

void OutputCommands::showFindBar()
{
    if (!m_view || !m_bar)
        return;
    // A short selection on one line is what the user most likely looks for.
    if (m_view->hasSelection() && std::abs(m_view->position() - m_view->anchor()) <= 256) {
        const QString selected = m_view->selectedText();
        if (!selected.contains(u'\n'))
            m_field->setText(selected);
    }
    addClearButton();
    setOrigin();
    m_view->setShownMatches(m_field->text());
    m_bar->show();
    m_field->selectAll();
    m_field->setFocus(Qt::ShortcutFocusReason);
}

void OutputCommands::addClearButton()
{
    if (!m_field || m_field->isClearButtonEnabled())
        return;
    m_field->setClearButtonEnabled(true);
    // The clear button is QLineEdit's own, an icon with no text: give it a name to be read by.
    if (auto* clear = m_field->findChild<QAction*>(QLatin1String(kClearActionName))) {
        clear->setText(tr("Clear"));
        clear->setToolTip(tr("Clear the text to find"));
        for (QToolButton* button : m_field->findChildren<QToolButton*>()) {
            if (button->defaultAction() == clear) {
                button->setObjectName(QStringLiteral("findClearButton"));
                button->setAccessibleName(tr("Clear find text"));
            }
        }
    }
}

OutputView::FindOutcome OutputCommands::findAgain(bool backward)
{
    if (!m_view || !m_field)
        return OutputView::FindOutcome::NotFound;
    if (m_field->text().isEmpty()) {
        showFindBar();
        return OutputView::FindOutcome::NotFound;
    }
    m_view->setShownMatches(m_field->text());
    const OutputView::FindOutcome outcome = m_view->find(m_field->text(), backward);
    if (outcome == OutputView::FindOutcome::Found)
        setOrigin();
    if (outcome == OutputView::FindOutcome::Searching)
        setFindStatus(tr("Searching…"));
    else
        updateMatchStatus();
    return outcome;
}

void OutputCommands::setOrigin()
{
    m_origin = std::min(m_view->anchor(), m_view->position());
    m_originEnd = std::max(m_view->anchor(), m_view->position());
}

void OutputCommands::findAsYouType()
{
    if (!m_view || !m_field || !m_bar || !m_bar->isVisible())
        return;
    const QString needle = m_field->text();
    m_view->setShownMatches(needle);
    if (m_origin < 0)
        setOrigin();
    if (needle.isEmpty()) {
        m_view->cancelFind();
        setFindStatus({});
        return;
    }
    // From the caret at the origin, a match there is the first one found; a miss leaves the
    // selection as it was where the search began.
    m_view->setSelection(m_origin, m_origin);
    const OutputView::FindOutcome outcome = m_view->find(needle, false);
    if (outcome == OutputView::FindOutcome::NotFound)
        m_view->setSelection(m_origin, m_originEnd);
    if (outcome == OutputView::FindOutcome::Searching)
        setFindStatus(tr("Searching…"));
    else
        updateMatchStatus();
}

void OutputCommands::updateMatchStatus()
{
    if (!m_view || !m_field || m_field->text().isEmpty() || m_view->isFinding()) {
        if (m_view && !m_view->isFinding())
            setFindStatus({});
        return;
    }
    const qint64 total = m_view->matchCount();
    const bool counting = m_view->isCountingMatches();
    if (total == 0 && !counting) {
        setFindStatus(tr("No matches"));
        return;
    }
    const QString more = counting ? QStringLiteral("…") : QString();
    if (!m_view->hasSelection()) {
        setFindStatus(tr("%1 matches").arg(total) + more);
        return;
    }
    const qint64 number = m_view->matchNumberAt(std::min(m_view->anchor(), m_view->position()));
    setFindStatus(number > 0 ? tr("%1 of %2").arg(number).arg(total) + more : tr("%1 matches").arg(total) + more);
}

void OutputCommands::setFindStatus(const QString& text)
{
    if (!m_status)
        return;
    m_status->setText(text);
    // Read out as what it says; while it says nothing it still has a name.
    m_status->setAccessibleName(text.isEmpty() ? tr("Find result") : text);
}

void OutputCommands::closeFindBar()
{
    if (m_view)
        m_view->cancelFind();
    // Back where the search was made, before the bar hides: hiding the focused field would
    // pass the focus on to the next control in the chain, the port field.
    if (m_view && m_bar && m_bar->isVisible())
        m_view->setFocus(Qt::OtherFocusReason);
    if (m_bar)
        m_bar->hide();
    if (m_view)
        m_view->setShownMatches({});
    m_origin = -1;
}

QString OutputCommands::saveFolder()
{
    const std::optional<std::string> remembered = UserDefaults::standardUserDefaults()->stringForKey(launcherSettings::saveOutputFolder.key);
    if (remembered && !remembered->empty()) {
        const QString folder = fromSetting(*remembered);
        if (QFileInfo(folder).isDir())
            return folder;
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

QString OutputCommands::suggestedFileName(const QString& stem, const QDateTime& when)
{
    // NB: no ':' in the time, which other systems' file names cannot hold.
    return stem + u'-' + when.toString(QStringLiteral("yyyy-MM-dd_HH-mm")) + QStringLiteral(".txt");
}

void OutputCommands::chooseSaveFile()
{
    if (!m_view)
        return;
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        return;
    }
    m_dialog = new QuietFileDialog(m_view->window(), tr("Save Output"));
    m_dialog->setObjectName(QStringLiteral("saveOutputDialog"));
    m_dialog->setAcceptMode(QFileDialog::AcceptSave);
    m_dialog->setFileMode(QFileDialog::AnyFile);
    m_dialog->setNameFilters({ tr("Text files (*.txt *.log)"), tr("All files (*)") });
    // Never the current folder, which is the server's read-only resource folder.
    m_dialog->setDirectory(saveFolder());
    m_dialog->selectFile(suggestedFileName(m_saveFileStem, QDateTime::currentDateTime()));
    m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        const QString error = saveTo(path);
        if (error.isEmpty()) {
            // The store saves at once; NB: a failed save is the store's to trace.
            const std::shared_ptr<UserDefaults> defaults = UserDefaults::standardUserDefaults();
            defaults->setObjectForKey(QFile::encodeName(QFileInfo(path).absolutePath()).toStdString(), launcherSettings::saveOutputFolder.key);
            defaults->synchronize();
        } else if (m_view) {
            auto* box = new QMessageBox(QMessageBox::Warning, tr("Save Output"), error, QMessageBox::Ok, m_view->window());
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        }
    });
    m_dialog->open();
}

QWidget* OutputCommands::findBar() const
{
    return m_bar;
}

QLineEdit* OutputCommands::findField() const
{
    return m_field;
}

QString OutputCommands::saveTo(const QString& path) const
{
    if (!m_textView)
        return tr("The output is gone.");
    // QSaveFile: the file is replaced only once all of it is written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return tr("Could not save the output to %1: %2").arg(path, file.errorString());
    const QByteArrayView text = m_textView->utf8();
    for (qint64 done = 0; done < text.size();) {
        const qint64 written = file.write(text.data() + done, std::min(kWritePiece, text.size() - done));
        if (written <= 0) {
            file.cancelWriting();
            return tr("Could not save the output to %1: %2").arg(path, file.errorString());
        }
        done += written;
    }
    if (!file.commit())
        return tr("Could not save the output to %1: %2").arg(path, file.errorString());
    return {};
}

} // namespace platform::qt
