/*
 * Checks the path and URL helpers, both as plain string rules and against real files. The string
 * cases need nothing on disk, while the others build a temporary folder and remove it at the end.
 * Failed EXPECT checks do not leave the test, so that removal is still reached after them.
 */
#include "platform/FileManager.h"
#include "platform/URL.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace platform;

// Separators on both sides of the joint collapse into one: "/opt/res//" and "//pimlo" give
// "/opt/res/pimlo". An empty base adds none, so "pimlo" stays relative.
TEST(Paths, AppendingAComponentLeavesExactlyOneSeparator)
{
    struct Case {
        const char* base;
        const char* component;
        const char* expected;
    } cases[] = {
        { "/opt/res", "/pimlo", "/opt/res/pimlo" },
        { "/opt/res/", "pimlo", "/opt/res/pimlo" },
        { "/opt/res//", "//pimlo", "/opt/res/pimlo" },
        { "/", "pimlo", "/pimlo" },
        { "", "pimlo", "pimlo" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.component);
        EXPECT_EQ(stringByAppendingPathComponent(c.base, c.component), c.expected);
    }
}

TEST(Paths, TildeExpandsOnlyAtTheStart)
{
    std::string home = homeDirectory();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    EXPECT_TRUE(home == "/" || home.back() != '/');
    EXPECT_EQ(stringByExpandingTildeInPath("~"), home);
    EXPECT_EQ(stringByExpandingTildeInPath("~/pimlo"), home + "/pimlo");
    EXPECT_EQ(stringByExpandingTildeInPath("/a/~/b"), "/a/~/b");
    // Only "~" alone or before a separator stands for the home directory; a name after it is left
    // as it is.
    EXPECT_EQ(stringByExpandingTildeInPath("~other"), "~other");
}

TEST(Paths, ExistenceFollowsTheFinalLink)
{
    // mkdtemp() overwrites the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/pimlo-paths-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    std::filesystem::create_directory(dir + "/folder");
    std::filesystem::create_directory_symlink(dir + "/folder", dir + "/link");
    // A link may be created without its target, which gives the row that exists as a link but
    // counts as missing.
    std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling");
    { std::ofstream(dir + "/file") << "x"; }

    struct Case {
        const char* name;
        bool exists;
        bool isDirectory;
    } cases[] = { { "folder", true, true }, { "link", true, true }, { "file", true, false }, { "dangling", false, false }, { "missing", false, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows for missing paths expect false, which holds whether the call clears the flag or
        // leaves it alone.
        bool isDirectory = false;
        EXPECT_EQ(FileManager::defaultManager().fileExistsAtPath(dir + "/" + c.name, &isDirectory), c.exists);
        EXPECT_EQ(isDirectory, c.isDirectory);
    }
    std::filesystem::remove_all(dir);
}

TEST(URLs, FileURLsKeepThePlainPath)
{
    // The blank in the name is there for the %20 check below.
    char pattern[] = "/tmp/pimlo url-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    URL url = URL::fileURLWithPath(dir);
    EXPECT_TRUE(url.isFileURL());
    // A folder's URL ends in a separator; its path does not.
    EXPECT_EQ(url.absoluteString().back(), '/');
    EXPECT_NE(url.absoluteString().find("%20"), std::string::npos);
    EXPECT_EQ(url.path(), dir);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(URL::fileURLWithPath("/no/such/ä b%").path(), "/no/such/ä b%");
    // Each UTF-8 byte is escaped separately, so "ä" becomes %C3%A4, and "%" becomes %25 so that
    // path() can decode it unambiguously. This path does not exist and gets no closing separator.
    EXPECT_EQ(URL::fileURLWithPath("/no/such/ä b%").absoluteString(), "file:///no/such/%C3%A4%20b%25");
}

TEST(URLs, WebAddressesParseAndNonURLsDoNot)
{
    auto address = URL::URLWithString("http://127.0.0.1:8000");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->absoluteString(), "http://127.0.0.1:8000");
    EXPECT_FALSE(address->isFileURL());
    EXPECT_EQ(URL::URLWithString("notset"), std::nullopt);
    // A plain path has no scheme and is refused here; fileURLWithPath() is the way to turn one
    // into a URL.
    EXPECT_EQ(URL::URLWithString("/plain/path"), std::nullopt);
    EXPECT_EQ(URL::URLWithString("http://a b"), std::nullopt);
}
