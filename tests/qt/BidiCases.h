#pragma once

// The bidirectional controls and what each line of them shows, for the tests of the text model
// and of the view.

#include <QChar>
#include <QString>

#include <string>
#include <vector>

// Bidi embeddings, overrides, isolates and marks.
inline bool isBidiControl(QChar c)
{
    const char16_t code = c.unicode();
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F || code == 0x061C;
}

struct BidiCase {
    const char* name;
    std::string line;
    QString shown;
};

inline const QString kLeftToRightMarker(QChar(0x25B8));
inline const QString kRightToLeftMarker(QChar(0x25C2));
inline const QString kPopMarker(QChar(0x25CA));

// What is copied from a selection and read out of a case's text: as written, without the one
// escape sequence of the cases, which shows as nothing.
inline QString asRead(const std::string& text)
{
    return QString::fromStdString(text).remove(QStringLiteral("\x1b[0m"));
}

// A line with bidi controls and what it shows: the controls as markers, in the order written.
inline std::vector<BidiCase> bidiCases()
{
    const QString& ltr = kLeftToRightMarker;
    const QString& rtl = kRightToLeftMarker;
    const QString& pop = kPopMarker;
    return {
        { "right-to-left override", "user: \u202Eevil\u202C ok", "user: " + rtl + "evil" + pop + " ok" },
        { "an override never ended", "abc\u202Edef", "abc" + rtl + "def" },
        { "left-to-right override", "\u202Dabc\u202C", ltr + "abc" + pop },
        { "embeddings", "\u202Aa\u202Bb\u202C\u202C", ltr + "a" + rtl + "b" + pop + pop },
        { "isolates", "\u2066a\u2067b\u2068c\u2069\u2069\u2069", ltr + "a" + rtl + "b" + pop + "c" + pop + pop + pop },
        { "marks", "a\u200Eb\u200Fc\u061Cd", "a" + ltr + "b" + rtl + "c" + rtl + "d" },
        { "beside a tab and an escape sequence", "\t\u202Ex\x1b[0m", QString(8, u' ') + rtl + "x" },
        { "beside right-to-left letters", "\u05D0\u202E\u05D1", QString(QChar(0x05D0)) + rtl + QChar(0x05D1) },
    };
}
