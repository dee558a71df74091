#include "platform/qt/AlertDialog.h"

#include "platform/qt/OutputText.h"
#include "platform/qt/OutputView.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <string_view>

namespace platform::qt {

namespace {

// A text of more wrapped lines than this scrolls in a box instead of a label.
constexpr int kMaxLabelLines = 10;
// The text column holds about this many average characters...
constexpr int kColumnChars = 64;
constexpr int kMinColumnWidth = 320;
// ...but never more than this share of the screen's width.
constexpr double kMaxColumnShare = 0.6;
// All scrolling boxes together take at most this share of the screen's height, which leaves
// room for the labels, the buttons and the window frame.
constexpr double kBoxesHeightShare = 0.5;
constexpr int kMinBoxLines = 3;

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool isAsciiSpace(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\v' || byte == '\f';
}

// How many lines the UTF-8 text takes when wrapped at charsPerLine characters, counting no
// further than stopAfter. A word longer than a line counts as longer than any limit: a label
// cannot break it, so it would widen the dialog past its column. Read from the bytes: a text
// of hundreds of megabytes is never decoded to choose where it goes.
int wrappedLines(std::string_view text, int charsPerLine, int stopAfter)
{
    charsPerLine = std::max(1, charsPerLine);
    int lines = 0;
    int lineChars = 0;
    int wordChars = 0;
    for (const char byte : text) {
        if ((static_cast<unsigned char>(byte) & 0xC0) == 0x80)
            continue;
        if (byte == '\n') {
            lines += 1 + std::max(0, lineChars - 1) / charsPerLine;
            if (lines > stopAfter)
                return lines;
            lineChars = 0;
            wordChars = 0;
            continue;
        }
        ++lineChars;
        wordChars = isAsciiSpace(byte) ? 0 : wordChars + 1;
        if (wordChars > charsPerLine)
            return stopAfter + 1;
    }
    return lines + 1 + std::max(0, lineChars - 1) / charsPerLine;
}

// Whether every word of the text fits the column's width. A label breaks lines between words
// only; a word wider than its column (wide letters) would be cut off. Only for texts that a
// label may show, which are short.
bool wordsFit(const QString& text, const QFontMetrics& metrics, int width)
{
    qsizetype start = 0;
    for (qsizetype index = 0; index <= text.size(); ++index) {
        if (index < text.size() && !text[index].isSpace())
            continue;
        if (index > start && metrics.horizontalAdvance(text.sliced(start, index - start)) > width)
            return false;
        start = index + 1;
    }
    return true;
}

QStyle::StandardPixmap iconFor(AlertStyle style)
{
    switch (style) {
    case AlertStyle::Informational:
        return QStyle::SP_MessageBoxInformation;
    case AlertStyle::Critical:
        return QStyle::SP_MessageBoxCritical;
    case AlertStyle::Warning:
        break;
    }
    return QStyle::SP_MessageBoxWarning;
}

QString iconNameFor(AlertStyle style)
{
    switch (style) {
    case AlertStyle::Informational:
        return QStringLiteral("Information");
    case AlertStyle::Critical:
        return QStringLiteral("Critical");
    case AlertStyle::Warning:
        break;
    }
    return QStringLiteral("Warning");
}

} // namespace

ModalResponse AlertDialog::escapeResponse(std::size_t buttonCount)
{
    return buttonCount >= 2 ? AlertSecondButtonReturn : AlertFirstButtonReturn;
}

AlertDialog::AlertDialog(const Alert& alert, QWidget* parent)
    : QDialog(parent)
    , m_response(escapeResponse(alert.buttonTitles().size()))
{
    setObjectName(QStringLiteral("alert"));
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setModal(true);

    const std::string_view message = alert.messageText();
    const std::string_view informative = alert.informativeText();
    const std::vector<std::string> titles = alert.buttonTitles();

    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const QFontMetrics metrics = fontMetrics();
    const int charWidth = std::max(1, metrics.averageCharWidth());
    const int columnWidth = std::min(std::max(charWidth * kColumnChars, kMinColumnWidth),
                                     static_cast<int>(available.width() * kMaxColumnShare));
    const int charsPerLine = std::max(1, columnWidth / charWidth);

    const auto needsBox = [&](std::string_view text, bool bold) {
        if (wrappedLines(text, charsPerLine, kMaxLabelLines) > kMaxLabelLines)
            return true;
        QFont labelFont = font();
        labelFont.setBold(bold);
        return !wordsFit(OutputText::withBidiControlsShown(fromUtf8(text)), QFontMetrics(labelFont), columnWidth);
    };
    const bool messageScrolls = needsBox(message, true);
    const bool informativeScrolls = needsBox(informative, false);
    const int boxCount = (messageScrolls && !message.empty() ? 1 : 0) + (informativeScrolls && !informative.empty() ? 1 : 0);
    const int boxBudget = static_cast<int>(available.height() * kBoxesHeightShare) / std::max(1, boxCount);

    const auto makeText = [&](std::string_view text, bool scrolls, bool bold, const QString& name) -> QWidget* {
        if (!scrolls) {
            QFont textFont = font();
            textFont.setBold(bold);
            auto* label = new QLabel(this);
            label->setObjectName(name);
            label->setTextFormat(Qt::PlainText);
            // Bidi controls as markers, as in the output view: they must not reorder the text.
            label->setText(OutputText::withBidiControlsShown(fromUtf8(text)));
            label->setFont(textFont);
            label->setWordWrap(true);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setFixedWidth(columnWidth);
            return label;
        }
        // The output view over the alert's own bytes: a text of hundreds of megabytes is
        // neither copied nor laid out, only its lines on screen are; lines are not wrapped, so
        // no word is broken, and its font is the output's own, fixed-width.
        auto* box = new OutputView(this);
        box->setObjectName(name);
        QFont boxFont = box->font();
        boxFont.setBold(bold);
        box->setFont(boxFont);
        // The end is what was written last, the output's newest lines: the box shows it and
        // keeps it in view while the dialog settles its size (a scroll bar that comes or goes
        // after showing), and the caret starts there.
        box->setFollowOutput(true);
        box->setUtf8Borrowed(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
        box->setSelection(box->size(), box->size());
        box->setFixedWidth(columnWidth);
        const QFontMetrics boxMetrics(boxFont);
        const int lineHeight = std::max(1, boxMetrics.lineSpacing());
        const int chrome = 2 * box->frameWidth() + box->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, box) + lineHeight / 2;
        const int budgetLines = std::max(kMinBoxLines, (boxBudget - chrome) / lineHeight);
        const int lines = static_cast<int>(std::clamp<qint64>(box->lineCount(), kMinBoxLines, budgetLines));
        box->setFixedHeight(std::min(boxBudget, lines * lineHeight + chrome));
        return box;
    };

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("alertIcon"));
    icon->setTextFormat(Qt::PlainText);
    icon->setAccessibleName(iconNameFor(alert.alertStyle()));
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(iconFor(alert.alertStyle()), nullptr, this).pixmap(iconSize, iconSize));

    auto* texts = new QVBoxLayout;
    if (!message.empty())
        texts->addWidget(makeText(message, messageScrolls, true, QStringLiteral("messageText")));
    if (!informative.empty())
        texts->addWidget(makeText(informative, informativeScrolls, false, QStringLiteral("informativeText")));
    texts->addStretch();

    auto* body = new QHBoxLayout;
    body->addWidget(icon, 0, Qt::AlignTop);
    body->addSpacing(metrics.averageCharWidth() * 2);
    body->addLayout(texts);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* first = nullptr;
    for (std::size_t index = 0; index < titles.size(); ++index) {
        const QString title = fromUtf8(titles[index]);
        // A title is shown as it is: "&" is no mnemonic.
        auto* button = new QPushButton(QString(title).replace(u'&', QStringLiteral("&&")), this);
        button->setObjectName(QStringLiteral("alertButton%1").arg(index));
        button->setAccessibleName(title);
        button->setAutoDefault(true);
        const ModalResponse response = AlertFirstButtonReturn + static_cast<ModalResponse>(index);
        connect(button, &QPushButton::clicked, this, [this, response] {
            m_response = response;
            accept();
        });
        buttons->addWidget(button);
        if (!first)
            first = button;
    }
    if (first) {
        first->setDefault(true);
        first->setFocus();
    }

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addLayout(body);
    layout->addSpacing(metrics.height() / 2);
    layout->addLayout(buttons);
}

} // namespace platform::qt
