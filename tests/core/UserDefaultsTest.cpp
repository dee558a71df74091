#include "platform/UserDefaults.h"

#include <QSettings>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using platform::UserDefaults;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pimlo-defaults-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        m_file = m_folder + "/settings.conf";
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::string fileText() const
    {
        std::ifstream in(m_file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_folder;
    std::string m_file;
};

} // namespace

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerReadsButAreNeverStored)
{
    UserDefaults store(m_file);
    store.registerDefaults({ { "port", std::int64_t { 8000 } }, { "pathToPimlo", std::string("notset") } });
    EXPECT_EQ(store.integerForKey("port"), 8000);
    EXPECT_EQ(store.stringForKey("pathToPimlo"), "notset");
    store.setObjectForKey("kept", "other");
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(fileText().find("port"), std::string::npos);
    EXPECT_EQ(fileText().find("notset"), std::string::npos);

    UserDefaults again(m_file);
    EXPECT_EQ(again.integerForKey("port"), 0);
    EXPECT_EQ(again.stringForKey("pathToPimlo"), std::nullopt);
    EXPECT_EQ(again.stringForKey("other"), "kept");
}

TEST_F(UserDefaultsTest, StoredValuesWinOverDefaultsAndSurviveANewStore)
{
    {
        UserDefaults store(m_file);
        store.registerDefaults({ { "port", std::int64_t { 8000 } } });
        store.setIntegerForKey(-5, "port");
        store.setObjectForKey("/Users/some one/pimlo", "pathToPimlo");
        store.synchronize();
        EXPECT_EQ(store.integerForKey("port"), -5);
    }
    UserDefaults store(m_file);
    store.registerDefaults({ { "port", std::int64_t { 8000 } } });
    EXPECT_EQ(store.integerForKey("port"), -5);
    EXPECT_EQ(store.stringForKey("pathToPimlo"), "/Users/some one/pimlo");
}

TEST_F(UserDefaultsTest, IntegerReadOfMissingOrOddValues)
{
    UserDefaults store(m_file);
    struct Case {
        const char* stored;
        std::int64_t expected;
    } cases[] = { { "8080", 8080 }, { " 42 ", 42 }, { "-7", -7 }, { "abc", 0 }, { "", 0 }, { "12abc", 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store.setObjectForKey(c.stored, "value");
        EXPECT_EQ(store.integerForKey("value"), c.expected);
    }
    EXPECT_EQ(store.integerForKey("missing"), 0);
}

TEST_F(UserDefaultsTest, URLReadMakesFileURLsOfStoredPathsOnly)
{
    UserDefaults store(m_file);
    store.registerDefaults({ { "pathToPimlo", std::string("notset") } });
    EXPECT_EQ(store.URLForKey("pathToPimlo"), std::nullopt);

    store.setObjectForKey("/tmp/with space", "pathToPimlo");
    auto url = store.URLForKey("pathToPimlo");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "file:///tmp/with%20space");
    EXPECT_EQ(url->path(), "/tmp/with space");

    store.setObjectForKey("file:///opt/pimlo/", "pathToPimlo");
    ASSERT_TRUE(store.URLForKey("pathToPimlo"));
    EXPECT_EQ(store.URLForKey("pathToPimlo")->path(), "/opt/pimlo");
}

TEST_F(UserDefaultsTest, SaveGoesThroughAnAtomicRename)
{
    UserDefaults store(m_file);
    store.setIntegerForKey(8080, "port");
    store.synchronize();
    auto inodeBefore = std::filesystem::status(m_file).type();
    ASSERT_EQ(inodeBefore, std::filesystem::file_type::regular);
    struct stat first {};
    ::stat(m_file.c_str(), &first);
    store.setIntegerForKey(8081, "port");
    store.synchronize();
    struct stat second {};
    ::stat(m_file.c_str(), &second);
    // A new inode: the file was replaced whole, never rewritten in place.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_NE(fileText().find("port=8081"), std::string::npos);
}

TEST_F(UserDefaultsTest, UsableFromTwoThreadsAtOnce)
{
    UserDefaults store(m_file);
    store.registerDefaults({ { "pathToPimlo", std::string("notset") } });
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            store.setIntegerForKey(i, "port");
            store.synchronize();
        }
    });
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(store.stringForKey("pathToPimlo"), "notset");
    writer.join();
    EXPECT_EQ(store.integerForKey("port"), 199);
}
