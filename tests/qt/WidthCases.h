#pragma once

// Texts and the cells their widest line takes, for the tests of the text model and of the view:
// cells count characters, not bytes, and a tab goes to the next stop.

#include <QtGlobal>

#include <string>
#include <vector>

inline std::string repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct WidthCase {
    const char* name;
    std::string text;
    qint64 cells;
};

inline std::vector<WidthCase> widthCases()
{
    return {
        { "ASCII", std::string(3000, 'x'), 3000 },
        { "two, three and four bytes", repeated("é€😀", 1000), 3000 },
        { "a tab", "ab\t" + std::string(2997, 'y'), 3005 },
        { "the widest of several lines", "short\n" + repeated("ü", 2999) + "\nshort", 2999 },
        { "the last line widest", "ab\n" + std::string(20, 'z'), 20 },
        { "a tab on a stop", "abcdefgh\t", 16 },
        { "empty lines", "\n\n\n", 0 },
        // Lines no wider than the widest so far in bytes need no count of their own, unless a
        // tab can make them wider.
        { "after the widest, a line of more bytes and fewer cells", std::string(10, 'x') + "\n" + repeated("é", 8) + "\nab", 10 },
        { "after the widest, a line of fewer bytes and more cells", std::string(10, 'x') + "\n\t\tb\n", 17 },
        { "after the widest, the last line wider", std::string(10, 'x') + "\nshort\n" + std::string(12, 'w'), 12 },
    };
}
