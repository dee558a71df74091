// The level tints of the output view: a line with a level word and no colour of its own is
// painted red or amber, readable on light and dark bases alike; a line with a colour of its
// own keeps it; the text, its selection and what Copy takes stay as they are.

#include "QtTestSupport.h"

#include "platform/qt/OutputView.h"

#include <QImage>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::qt::LineLevel;
using platform::qt::OutputView;

// WCAG 2's contrast ratio, worked out here on its own.
double luminance(const QColor& colour)
{
    // Qt gives each channel as a fraction from 0 to 1, which the loop then linearises in place
    // before the weighted sum, so white comes to 1 and black to 0.
    double parts[3] = { colour.redF(), colour.greenF(), colour.blueF() };
    for (double& part : parts)
        part = part <= 0.04045 ? part / 12.92 : std::pow((part + 0.055) / 1.055, 2.4);
    return 0.2126 * parts[0] + 0.7152 * parts[1] + 0.0722 * parts[2];
}

// The order of the arguments does not matter, since the lighter colour is always put on top. The
// 0.05 terms keep the divisor above zero: white on black gives 1.05 / 0.05 = 21, equal colours
// give 1.
double contrast(const QColor& a, const QColor& b)
{
    const double high = std::max(luminance(a), luminance(b));
    const double low = std::min(luminance(a), luminance(b));
    return (high + 0.05) / (low + 0.05);
}

// Counts pixels whose red, green and blue differences add up to less than 40; alpha is ignored.
// Antialiased glyph edges blend with the base and mostly fall outside that, so a count rests on
// the solid parts of the letters.
int pixelsNear(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) + std::abs(pixel.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

TEST(OutputViewLevelTest, TintsAreRedAndAmberAndReadOnEveryBase)
{
    // The middle greys are the hard cases, with little room in either direction: on 0x70 pure
    // black reaches a contrast of only about 4.2 and pure white about 5.0.
    const std::vector<QColor> bases = {
        QColor(255, 255, 255), QColor(0xF0, 0xF0, 0xF0), QColor(0xE0, 0xE0, 0xE0), QColor(0x9A, 0x9A, 0x9A), QColor(0x70, 0x70, 0x70),
        QColor(0x3C, 0x3C, 0x3C), QColor(0x2A, 0x2A, 0x2A), QColor(20, 20, 20), QColor(0, 0, 0), QColor(0xFD, 0xF6, 0xE3), QColor(0x00, 0x2B, 0x36),
    };
    for (const QColor& base : bases) {
        SCOPED_TRACE(base.name().toStdString());
        EXPECT_FALSE(OutputView::levelTint(LineLevel::None, base).isValid());
        const QColor error = OutputView::levelTint(LineLevel::Error, base);
        const QColor warning = OutputView::levelTint(LineLevel::Warning, base);
        EXPECT_GE(contrast(error, base), OutputView::kTintContrast);
        EXPECT_GE(contrast(warning, base), OutputView::kTintContrast);
        const float errorHue = error.hslHueF() * 360;
        const float warningHue = warning.hslHueF() * 360;
        // Red lies on both sides of 0 degrees, so 350 and 10 both pass; amber needs just one
        // range.
        EXPECT_TRUE(errorHue < 15 || errorHue > 345) << errorHue;
        EXPECT_TRUE(warningHue > 25 && warningHue < 50) << warningHue;
    }
}

TEST(OutputViewLevelTest, ALevelWordTintsItsLineOnLightAndDarkPalettesAndOnlyThePainting)
{
    OutputView view;
    view.resize(500, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    struct Row {
        std::string text;
        LineLevel tint;
    };
    // The bold row sets no colour and is still tinted, the green one keeps its own, and TERROR
    // holds ERROR only inside a longer word. The text colour check below names the green row by
    // its index, 4, so a row put before it shifts that number.
    const std::vector<Row> rows = {
        { "ERROR: XXXXXXXX", LineLevel::Error },
        { "plain XXXXXXXX", LineLevel::None },
        { "[warn] XXXXXXXX", LineLevel::Warning },
        { "\x1B[1mFATAL XXXXXXXX\x1B[0m", LineLevel::Error },
        { "\x1B[32mERROR XXXXXXXX\x1B[0m", LineLevel::None },
        { "TERROR XXXXXXXX", LineLevel::None },
    };
    // Each row ends in a newline, so row i is line i of the view and an empty line follows the
    // last.
    std::string output;
    for (const Row& row : rows)
        output += row.text + "\n";
    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "on dark" : "on light");
        QPalette palette = view.palette();
        const QColor base = dark ? QColor(20, 20, 20) : QColor(255, 255, 255);
        const QColor text = dark ? QColor(230, 230, 230) : QColor(0, 0, 0);
        palette.setColor(QPalette::Base, base);
        palette.setColor(QPalette::Text, text);
        view.setPalette(palette);
        view.setUtf8(QByteArray::fromStdString(output));
        // The caret, in the text's colour, on the empty line after them.
        view.setSelection(view.text().size(), view.text().size());
        // Grabbing the viewport, not the whole view, keeps the image in the same coordinates as
        // cellRect.
        const QImage image = view.viewport()->grab().toImage();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].text);
            const QRect cell = view.cellRect(view.text().lineStart(static_cast<qint64>(i)));
            const QImage row = image.copy(0, cell.top(), image.width(), cell.height());
            // Both tints are counted in every row, so a line painted in the wrong level's colour
            // fails as well as one left untinted.
            const int error = pixelsNear(row, OutputView::levelTint(LineLevel::Error, base));
            const int warning = pixelsNear(row, OutputView::levelTint(LineLevel::Warning, base));
            EXPECT_EQ(error > 0, rows[i].tint == LineLevel::Error) << error;
            EXPECT_EQ(warning > 0, rows[i].tint == LineLevel::Warning) << warning;
            // Only rows 1 and 5 may show the plain text colour: a tint covers its whole line, and
            // row 4 is green though its tint is None. A caret on one of the rows would add pixels
            // of this colour.
            EXPECT_EQ(pixelsNear(row, text) > 0, rows[i].tint == LineLevel::None && i != 4);
        }
        // The text, and what a selection and Copy take, are the bytes as they came.
        EXPECT_EQ(view.toUtf8(), QByteArray::fromStdString(output));
        view.selectAll();
        EXPECT_EQ(view.selectedText(), view.text().textBetween(0, view.text().size()));
        // The first 15 characters are the whole first row, 7 for "ERROR: " and 8 for the rest.
        EXPECT_EQ(view.selectedText().left(15), QStringLiteral("ERROR: XXXXXXXX"));
        view.setSelection(0, 0);
    }
}

} // namespace
