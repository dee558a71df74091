// Alerts as the user sees and answers them, shown through the platform's Alert::runModal.

#include "QtTestSupport.h"

#include "platform/Alert.h"
#include "platform/qt/OutputView.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using platform::Alert;
using platform::AlertStyle;
using platform::ModalResponse;
using platform::qt::OutputView;

using Answer = std::function<void(QDialog&)>;

// Answers the next alert that shows, from inside its event loop. An answer that leaves the
// dialog open fails the test and dismisses it, so a wrong answer never hangs the run.
class AlertAnswerer {
public:
    // Create this before the alert runs: runModal() blocks its caller, so the answer can only come
    // from a timer that the alert's own event loop serves.
    explicit AlertAnswerer(Answer answer)
        : m_answer(std::move(answer))
    {
        // An interval of zero fires whenever the event loop has handled its pending events, so the
        // dialog is looked for again on each pass until it appears.
        m_poll.setInterval(0);
        // Capturing this is sound because the connection ends with its sender, m_poll, which is a
        // member of the same object.
        QObject::connect(&m_poll, &QTimer::timeout, [this] { answerIfShown(); });
        m_poll.start();
    }

    // Tells a run in which the alert appeared from one that returned without showing it.
    bool answered() const { return m_answered; }

private:
    void answerIfShown()
    {
        if (m_answered)
            return;
        // QPointer turns null if the dialog is destroyed, which the answer may bring about; the
        // check after the answer relies on that.
        const QPointer<QDialog> dialog = qttest::findTopLevel<QDialog>(QStringLiteral("alert"));
        if (!dialog)
            return;
        // Marked and stopped before the answer runs, because the answer may start another event
        // loop, as a nested alert does. A timeout served there would otherwise answer a second
        // time.
        m_answered = true;
        m_poll.stop();
        m_answer(*dialog);
        if (dialog && dialog->isVisible()) {
            ADD_FAILURE() << "the alert outlived its answer";
            // Ends the dialog's event loop, so runModal() returns to the test and the failure is
            // reported.
            dialog->done(QDialog::Rejected);
        }
    }

    Answer m_answer;
    QTimer m_poll;
    bool m_answered = false;
};

// Runs the alert modally and answers it once it shows.
ModalResponse runAnswering(Alert& alert, const Answer& answer)
{
    // Has to exist before runModal() and live until it returns, as its timer is the only thing
    // here that closes the dialog.
    const AlertAnswerer answerer(answer);
    const ModalResponse response = alert.runModal();
    EXPECT_TRUE(answerer.answered());
    // Looks by object name, so an alert that runs around this one must carry another name by now;
    // the nested test renames its outer dialog for that reason.
    EXPECT_EQ(qttest::findTopLevel<QDialog>(QStringLiteral("alert")), nullptr) << "the alert is gone once answered";
    return response;
}

// The dialog's buttons from left to right.
std::vector<QPushButton*> buttonsInOrder(QDialog& dialog)
{
    std::vector<QPushButton*> buttons;
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        buttons.push_back(button);
    // findChildren() follows the object tree, not the screen. Mapping to the dialog makes
    // positions comparable even when the buttons have different parents.
    std::sort(buttons.begin(), buttons.end(), [&](QPushButton* a, QPushButton* b) {
        return a->mapTo(&dialog, QPoint()).x() < b->mapTo(&dialog, QPoint()).x();
    });
    return buttons;
}

// The title is captured by value because the returned function outlives the argument. It is
// matched against the accessible name, since the button's text doubles an ampersand: "Save & Quit"
// is written "Save && Quit" there.
Answer click(const std::string& title)
{
    return [title](QDialog& dialog) {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->accessibleName() == QString::fromStdString(title)) {
                // The click may close the dialog, so nothing touches the buttons after it. If no
                // title matches, the dialog stays open and AlertAnswerer dismisses it after the
                // failure.
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no button " << title;
    };
}

// The key goes to the dialog itself rather than to the focused child, so the outcome does not
// depend on where the focus is.
Answer press(Qt::Key key)
{
    return [key](QDialog& dialog) { QTest::keyClick(&dialog, key); };
}

// The order of the titles matters: it sets the left-to-right order, the default button and the
// response codes. An empty list adds no button and leaves the alert to its fallback.
Alert makeAlert(std::string message, std::string informative, std::vector<std::string> buttons,
                AlertStyle style = AlertStyle::Warning)
{
    Alert alert;
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.setAlertStyle(style);
    for (const std::string& title : buttons)
        alert.addButtonWithTitle(title);
    return alert;
}

// The screen's area without panels and taskbars, for the screen the widget is on.
QRect availableArea(QWidget& widget)
{
    return widget.screen()->availableGeometry();
}

TEST(AlertDialogTest, ShowsHeadlineAndInformativeTextAsPlainText)
{
    Alert alert = makeAlert("Server stopped", "It ended with status 1.", { "OK" });
    runAnswering(alert, [](QDialog& dialog) {
        auto* headline = dialog.findChild<QLabel*>(QStringLiteral("messageText"));
        auto* informative = dialog.findChild<QLabel*>(QStringLiteral("informativeText"));
        // A fatal assertion inside an answer leaves only that function, not the test. The dialog
        // is then still open, and AlertAnswerer closes it, so the run goes on.
        ASSERT_TRUE(headline && informative);
        EXPECT_EQ(headline->text(), QStringLiteral("Server stopped"));
        EXPECT_TRUE(headline->font().bold());
        EXPECT_EQ(informative->text(), QStringLiteral("It ended with status 1."));
        EXPECT_FALSE(informative->font().bold());
        EXPECT_LT(headline->mapTo(&dialog, QPoint()).y(), informative->mapTo(&dialog, QPoint()).y());
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("PIMLO Launcher"));
        EXPECT_TRUE(dialog.isModal());
        // PlainText is demanded outright because a label's default, AutoText, guesses from the
        // content and would render some texts as markup.
        for (QLabel* label : dialog.findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        click("OK")(dialog);
    });
}

TEST(AlertDialogTest, MarkupInTheTextsIsShownLiterally)
{
    const std::string message = "<b>x</b>";
    // An image, a link, an entity and an unclosed tag in one string. The comparison below wants
    // each character back, so "&amp;" must stay five characters and not become one.
    const std::string informative = "<img src=http://127.0.0.1:9/x> <a href=\"http://127.0.0.1:9/\">link</a> &amp; <i>y";
    Alert alert = makeAlert(message, informative, { "OK" });
    runAnswering(alert, [&](QDialog& dialog) {
        auto* headline = dialog.findChild<QLabel*>(QStringLiteral("messageText"));
        auto* body = dialog.findChild<QLabel*>(QStringLiteral("informativeText"));
        ASSERT_TRUE(headline && body);
        EXPECT_EQ(headline->text().toStdString(), message);
        EXPECT_EQ(body->text().toStdString(), informative);
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_FALSE(label->openExternalLinks());
        }
        // Laid out as characters: as wide as the literal text needs, not as a picture or a link.
        EXPECT_GE(headline->sizeHint().width(), headline->fontMetrics().horizontalAdvance(QString::fromStdString(message)));
        press(Qt::Key_Escape)(dialog);
    });
}

TEST(AlertDialogTest, StandardAlertHasNoHeadlineAndOneOkButton)
{
    // AlertAnswerer is used directly because runAnswering() needs an Alert object, and this alert
    // is made inside runStandardAlert().
    const AlertAnswerer answerer([](QDialog& dialog) {
        // Searched as QWidget, so neither a label nor a scrolling view may stand under the
        // headline's name.
        EXPECT_EQ(dialog.findChild<QWidget*>(QStringLiteral("messageText")), nullptr);
        auto* body = dialog.findChild<QLabel*>(QStringLiteral("informativeText"));
        auto* icon = dialog.findChild<QLabel*>(QStringLiteral("alertIcon"));
        const std::vector<QPushButton*> buttons = buttonsInOrder(dialog);
        ASSERT_TRUE(body && icon);
        EXPECT_EQ(body->text(), QStringLiteral("The folder is set."));
        EXPECT_EQ(icon->accessibleName(), QStringLiteral("Information"));
        // Fatal, as buttons[0] is read right after it.
        ASSERT_EQ(buttons.size(), 1u);
        EXPECT_EQ(buttons[0]->accessibleName(), QStringLiteral("OK"));
        QTest::mouseClick(buttons[0], Qt::LeftButton);
    });
    platform::runStandardAlert("The folder is set.");
    EXPECT_TRUE(answerer.answered());
}

TEST(AlertDialogTest, IconFollowsTheStyle)
{
    const std::vector<std::tuple<AlertStyle, QStyle::StandardPixmap, QString>> cases = {
        { AlertStyle::Warning, QStyle::SP_MessageBoxWarning, QStringLiteral("Warning") },
        { AlertStyle::Informational, QStyle::SP_MessageBoxInformation, QStringLiteral("Information") },
        { AlertStyle::Critical, QStyle::SP_MessageBoxCritical, QStringLiteral("Critical") },
    };
    for (const auto& [style, pixmap, name] : cases) {
        SCOPED_TRACE(name.toStdString());
        Alert alert = makeAlert("Title", "Text", { "OK" }, style);
        // Structured bindings cannot be captured directly in C++17, so pixmap and name are copied
        // in by initialisers.
        runAnswering(alert, [&, pixmap = pixmap, name = name](QDialog& dialog) {
            auto* icon = dialog.findChild<QLabel*>(QStringLiteral("alertIcon"));
            ASSERT_NE(icon, nullptr);
            EXPECT_EQ(icon->accessibleName(), name);
            // The expected picture is drawn at the size the dialog's own style asks for, since the
            // images are compared pixel by pixel and another size would differ.
            const int size = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
            const QImage expected = dialog.style()->standardIcon(pixmap, nullptr, &dialog).pixmap(size, size).toImage();
            EXPECT_EQ(icon->pixmap().toImage(), expected);
            click("OK")(dialog);
        });
    }
}

TEST(AlertDialogTest, ButtonsStandInTheGivenOrderWithTheFirstAsDefault)
{
    const std::vector<std::string> titles = { "Quit", "Cancel", "Save & Quit" };
    Alert alert = makeAlert("Quit?", "", titles);
    runAnswering(alert, [&](QDialog& dialog) {
        const std::vector<QPushButton*> buttons = buttonsInOrder(dialog);
        ASSERT_EQ(buttons.size(), titles.size());
        for (std::size_t i = 0; i < titles.size(); ++i) {
            SCOPED_TRACE(titles[i]);
            EXPECT_EQ(buttons[i]->accessibleName().toStdString(), titles[i]);
            // True for index 0 and false for the rest, so a second default button would fail as
            // well.
            EXPECT_EQ(buttons[i]->isDefault(), i == 0);
            EXPECT_TRUE(dialog.rect().contains(QRect(buttons[i]->mapTo(&dialog, QPoint()), buttons[i]->size())));
        }
        EXPECT_TRUE(buttons[0]->autoDefault());
        // Asks for the dialog's own focus child, which is known even when the window system has
        // not made the dialog active.
        EXPECT_EQ(dialog.focusWidget(), buttons[0]);
        // "&" is shown, not taken as a mnemonic.
        EXPECT_EQ(buttons[2]->text(), QStringLiteral("Save && Quit"));
        EXPECT_TRUE(QKeySequence::mnemonic(buttons[2]->text()).isEmpty());
        click("Cancel")(dialog);
    });
}

// The expected code is 1000 plus the button's position counted from zero, so "C" in A, B, C gives
// 1002.
struct ResponseCase {
    const char* name;
    std::vector<std::string> buttons;
    Answer answer;
    ModalResponse expected;
};

TEST(AlertDialogTest, AnswersGiveTheResponseOfTheirButton)
{
    // Escape picks the second button when there is one and otherwise the only one: A, B, C gives
    // 1001, a lone OK gives 1000. With no buttons the alert supplies an OK, which answers as the
    // first.
    const std::vector<ResponseCase> cases = {
        { "only button", { "OK" }, click("OK"), 1000 },
        { "first of two", { "Quit", "Cancel" }, click("Quit"), 1000 },
        { "second of two", { "Quit", "Cancel" }, click("Cancel"), 1001 },
        { "third of three", { "A", "B", "C" }, click("C"), 1002 },
        { "no button given shows OK", {}, click("OK"), 1000 },
        { "Return presses the default", { "Quit", "Cancel" }, press(Qt::Key_Return), 1000 },
        { "Enter presses the default", { "Quit", "Cancel" }, press(Qt::Key_Enter), 1000 },
        { "Escape answers as the second", { "Quit", "Cancel" }, press(Qt::Key_Escape), 1001 },
        { "Escape with three answers as the second", { "A", "B", "C" }, press(Qt::Key_Escape), 1001 },
        { "Escape with one answers as it", { "OK" }, press(Qt::Key_Escape), 1000 },
        { "Escape with none answers as OK", {}, press(Qt::Key_Escape), 1000 },
        { "closing the window answers as Escape", { "Quit", "Cancel" }, [](QDialog& dialog) { dialog.close(); }, 1001 },
    };
    for (const ResponseCase& test : cases) {
        SCOPED_TRACE(test.name);
        Alert alert = makeAlert("Question", "Details", test.buttons);
        EXPECT_EQ(runAnswering(alert, test.answer), test.expected);
    }
}

TEST(AlertDialogTest, AlertsCanFollowEachOther)
{
    // An answer that shows the next alert from inside the first one's loop, as a launch
    // failure reported during a quit would.
    Alert outer = makeAlert("Outer", "", { "OK", "Cancel" });
    // Zero is no button's response, so the check at the end also fails if the inner alert never
    // ran.
    ModalResponse inner = 0;
    const ModalResponse response = runAnswering(outer, [&](QDialog& dialog) {
        // Both dialogs are looked up under the name "alert". Renamed, the outer one is neither
        // answered in place of the inner one nor taken for a leftover when the inner run checks
        // that its alert is gone.
        dialog.setObjectName(QStringLiteral("outer"));
        Alert second = makeAlert("Inner", "", { "Yes", "No" });
        inner = runAnswering(second, click("No"));
        // Runs only after the inner alert has returned, so the two modal loops end in reverse
        // order of their start.
        click("OK")(dialog);
    });
    EXPECT_EQ(inner, 1001);
    // The outer answer is 1000 although the inner was 1001: each alert keeps its own response.
    EXPECT_EQ(response, 1000);
}

// Adds whole lines until the size is reached, so the result is at least that long and overshoots
// by less than one line. For 3000 bytes that is 45 lines and 3005 bytes; the spare 100 in the
// reserve covers the last line.
std::string linesOfSize(std::size_t bytes)
{
    std::string text;
    text.reserve(bytes + 100);
    for (int line = 0; text.size() < bytes; ++line)
        text += "server output line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    return text;
}

struct LongTextCase {
    const char* name;
    std::string message;
    std::string informative;
};

TEST(AlertDialogTest, LongTextsScrollInsideADialogThatFitsTheScreen)
{
    // The cases vary where the length lies: in many lines, in one line with or without a space, in
    // a single long word, and in both texts at once.
    const std::vector<LongTextCase> cases = {
        { "5 MB of lines", "The server wrote:", linesOfSize(5 * 1024 * 1024) },
        { "one long line", "The server wrote:", std::string(200 * 1024, 'x') + " end" },
        { "5 MB in one line", "The server wrote:", std::string(5 * 1024 * 1024, 'y') },
        { "an unbreakable word", "Path:", "/" + std::string(400, 'p') },
        { "many short lines", "Lines:", linesOfSize(3000) },
        { "long headline too", linesOfSize(100 * 1024), linesOfSize(100 * 1024) },
    };
    for (const LongTextCase& test : cases) {
        SCOPED_TRACE(test.name);
        Alert alert = makeAlert(test.message, test.informative, { "OK", "Cancel" });
        const ModalResponse response = runAnswering(alert, [&](QDialog& dialog) {
            const QRect available = availableArea(dialog);
            EXPECT_LE(dialog.frameGeometry().height(), available.height());
            EXPECT_LE(dialog.frameGeometry().width(), available.width());
            EXPECT_TRUE(available.contains(dialog.frameGeometry())) << "the dialog stands on the screen";
            auto* box = dialog.findChild<OutputView*>(QStringLiteral("informativeText"));
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->isReadOnly());
            // At most six tenths of the usable height, in whole pixels: 648 on a screen with 1080
            // available. The rest is left for the headline, the buttons and the frame.
            EXPECT_LE(box->height(), available.height() * 6 / 10);
            EXPECT_GE(box->viewport()->height(), 3 * box->fontMetrics().lineSpacing()) << "some lines show";
            EXPECT_EQ(box->verticalScrollBar()->value(), box->verticalScrollBar()->maximum()) << "at the end of the text";
            // Shown from the alert's own bytes: a text of hundreds of megabytes is not copied.
            EXPECT_EQ(box->utf8().data(), alert.informativeText().data());
            // On an OutputView, size() is the length of the text in bytes and not the widget's
            // geometry.
            EXPECT_EQ(box->size(), static_cast<qint64>(test.informative.size()));
            // Compared inside EXPECT_TRUE so that a mismatch prints only the note; EXPECT_EQ would
            // print both texts, up to 5 MB each.
            EXPECT_TRUE(box->toPlainText() == QString::fromStdString(test.informative)) << "the text is all there";
            // The buttons can still be reached.
            for (QPushButton* button : dialog.findChildren<QPushButton*>())
                EXPECT_TRUE(dialog.rect().contains(QRect(button->mapTo(&dialog, QPoint()), button->size())));
            press(Qt::Key_Escape)(dialog);
        });
        EXPECT_EQ(response, 1001);
    }
}

TEST(AlertDialogTest, CopiedOutputShowsInTheOutputsFontFromItsEndWithNoWordBroken)
{
    // What Copy Output shows: the server's lines, the newest last, some longer than the box.
    std::string output;
    for (int line = 0; line < 200; ++line)
        output += "\nGET /page-" + std::to_string(line) + " 200 " + std::string(static_cast<std::size_t>(line % 7) * 20, 'w');
    output += "\nthe last line the server wrote";
    Alert alert = makeAlert("", output, { "OK" });
    runAnswering(alert, [&](QDialog& dialog) {
        auto* box = dialog.findChild<OutputView*>(QStringLiteral("informativeText"));
        ASSERT_NE(box, nullptr);
        // Never shown; it only supplies the font a freshly made output view has.
        const OutputView reference;
        EXPECT_EQ(box->font().family(), reference.font().family()) << "the output view's own font";
        const QFontMetrics metrics(box->font());
        // Equal widths for the narrowest and the widest letters show that the font has a fixed
        // pitch.
        EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("MMMM")));
        // Unwrapped: one shown line per line of text, so no word is cut in two.
        EXPECT_EQ(box->lineCount(), 202);
        // The text opens with a line break, so there is an empty line, 200 requests and the
        // closing line: 202 in all, the last at index 201.
        EXPECT_EQ(box->text().shownLine(201), QStringLiteral("the last line the server wrote"));
        EXPECT_EQ(box->verticalScrollBar()->value(), box->verticalScrollBar()->maximum()) << "the newest lines show";
        // Without this the check before it would also hold for a text that fits the box, where
        // value and maximum are both 0.
        EXPECT_GT(box->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(box->horizontalScrollBar()->value(), 0) << "from the start of the lines";
        EXPECT_EQ(box->position(), box->size()) << "the caret at the end";
        EXPECT_FALSE(box->hasSelection());
        click("OK")(dialog);
    });
}

TEST(AlertDialogTest, AWordTooWideForTheColumnScrollsInsteadOfBeingCutOff)
{
    // Fewer letters than the column holds on average, but wide ones: a label would cut the
    // word off at the column's edge, since it breaks lines only between words.
    const std::string word(60, 'W');
    Alert alert = makeAlert("", "Path: " + word + " ends here", { "OK" });
    runAnswering(alert, [&](QDialog& dialog) {
        auto* box = dialog.findChild<OutputView*>(QStringLiteral("informativeText"));
        ASSERT_NE(box, nullptr) << "the text scrolls in the output view";
        EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("informativeText")), nullptr);
        // The spaces around the word would allow a wrap, yet the text stays one line and is
        // reached by scrolling sideways.
        EXPECT_EQ(box->lineCount(), 1);
        click("OK")(dialog);
    });
}

TEST(AlertDialogTest, ShortTextStaysALabelShownWhole)
{
    const std::string text = "The server could not start because port 8080 is in use by another program. "
                             "Choose another port and launch again.";
    Alert alert = makeAlert("Launch failed", text, { "OK" });
    runAnswering(alert, [&](QDialog& dialog) {
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("informativeText"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(dialog.findChild<OutputView*>(), nullptr);
        // heightForWidth() is the height the wrapped text needs at the label's present width. A
        // smaller label would hide its last lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        EXPECT_TRUE(label->wordWrap());
        click("OK")(dialog);
    });
}

TEST(AlertDialogTest, BidiControlsInTheTextsShowAsMarkers)
{
    // These two visible characters are what the alert shows in place of U+202E and U+202C.
    const QString rtl(QChar(0x25C2));
    const QString pop(QChar(0x25CA));
    // U+202E forces right-to-left display until U+202C ends it, so shown raw, "txt.exe" would read
    // as "exe.txt".
    const std::string line = "file \u202Etxt.exe\u202C done";
    const QString shown = "file " + rtl + "txt.exe" + pop + " done";
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += line + "\n";
    // The same line serves both forms: once as a headline it stays a label, forty times over it
    // goes into the scrolling view, and each must show the markers.
    Alert alert = makeAlert(line, lines, { "OK" });
    runAnswering(alert, [&](QDialog& dialog) {
        auto* headline = dialog.findChild<QLabel*>(QStringLiteral("messageText"));
        auto* box = dialog.findChild<OutputView*>(QStringLiteral("informativeText"));
        ASSERT_TRUE(headline && box);
        EXPECT_EQ(headline->text(), shown);
        // Index 39 is the last of the forty copies; the final line break leaves an empty line
        // after it.
        EXPECT_EQ(box->text().shownLine(39), shown);
        EXPECT_EQ(box->toUtf8().toStdString(), lines) << "the text itself as given";
        click("OK")(dialog);
    });
}

TEST(AlertDialogTest, EscapeFromInsideTheTextBoxStillAnswers)
{
    // A headline this long gets the scrolling view under the name "messageText", and the empty
    // informative text gets no widget at all.
    Alert alert = makeAlert(linesOfSize(20 * 1024), "", { "OK", "Cancel" });
    const ModalResponse response = runAnswering(alert, [](QDialog& dialog) {
        auto* box = dialog.findChild<OutputView*>(QStringLiteral("messageText"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(dialog.findChild<QWidget*>(QStringLiteral("informativeText")), nullptr);
        box->setFocus();
        // Sent to the box, not through press(), which addresses the dialog. The view must let
        // Escape pass on to the dialog, or the alert would stay open and AlertAnswerer would
        // report it.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(response, 1001);
}

} // namespace
