/*
 * Runs a file-backed settings store against real files in a scratch folder and checks what it
 * answers, what it leaves on disk and what it traces. The store loads its file at first use,
 * answers from memory afterwards, and replaces the file as a whole when a value is set, unless
 * writes are held. Rows that need a clean disk rebuild the folder, put an item at the store's
 * path, start a TraceRecorder, then create the store and arm a simulated failure before the first
 * access, since that access triggers the load. QSettings serves as a second reader and writer of
 * the same INI text, and small helpers look for links, kept-aside items and leftovers of a save.
 */
#include "TraceRecorder.h"
#include "platform/UserDefaults.h"

#include "platform/Trace.h"
#include "platform/core/IniFormat.h"
#include "platform/core/SystemCalls.h"
#include "platform/testing/TestHooks.h"

#include <QSettings>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::UserDefaults;

namespace {

// Gives each test a scratch folder of its own. Table-driven tests also call TearDown and SetUp by
// hand between rows, so both must work repeatedly on one object and leave nothing of the previous
// row behind.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/pimlo-defaults-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        // Just a path: nothing is created here, so a test that writes no file first starts its
        // store with the file missing.
        m_file = m_folder + "/settings.conf";
    }
    // remove_all deletes symbolic links themselves and not what they lead to, and it accepts a
    // folder that is already gone.
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Reads the file afresh at each call. A missing file gives an empty string just as an empty
    // file does, so a test that must tell them apart asks the file system.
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
    // The setters take the value first and the key second: this stores "kept" under "other". It
    // also gives the save something to write, so the two searches below look at a real file.
    store.setObjectForKey("kept", "other");
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(fileText().find("port"), std::string::npos);
    EXPECT_EQ(fileText().find("notset"), std::string::npos);

    // The second store has no registered defaults, so whatever it answers comes from the file or
    // from the fallbacks for a missing key: 0 for an integer, nullopt for a string.
    UserDefaults again(m_file);
    EXPECT_EQ(again.integerForKey("port"), 0);
    EXPECT_EQ(again.stringForKey("pathToPimlo"), std::nullopt);
    EXPECT_EQ(again.stringForKey("other"), "kept");
}

TEST_F(UserDefaultsTest, StoredValuesWinOverDefaultsAndSurviveANewStore)
{
    {
        // The inner scope ends this store before the next one opens the same file, so the values
        // below can have come through the file alone.
        UserDefaults store(m_file);
        store.registerDefaults({ { "port", std::int64_t { 8000 } } });
        store.setIntegerForKey(-5, "port");
        store.setObjectForKey("/Users/some one/pimlo", "pathToPimlo");
        store.synchronize();
        EXPECT_EQ(store.integerForKey("port"), -5);
    }
    UserDefaults store(m_file);
    // Registered again so that 8000 competes with the -5 read from the file, not just with a value
    // set in the same process.
    store.registerDefaults({ { "port", std::int64_t { 8000 } } });
    EXPECT_EQ(store.integerForKey("port"), -5);
    EXPECT_EQ(store.stringForKey("pathToPimlo"), "/Users/some one/pimlo");
}

TEST_F(UserDefaultsTest, IntegerReadOfMissingOrOddValues)
{
    UserDefaults store(m_file);
    // The values are stored as strings and converted when read. Blanks around a number are
    // accepted, but the whole rest must be a number: "12abc" gives 0, not 12.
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
    // The registered "notset" is a string but no absolute path and no file URL, so no URL is made
    // from it, although stringForKey would return it.
    EXPECT_EQ(store.URLForKey("pathToPimlo"), std::nullopt);

    store.setObjectForKey("/tmp/with space", "pathToPimlo");
    auto url = store.URLForKey("pathToPimlo");
    ASSERT_TRUE(url);
    // The blank is percent-encoded in the URL text and decoded again by path(), so callers can
    // hand path() straight to the file system.
    EXPECT_EQ(url->absoluteString(), "file:///tmp/with%20space");
    EXPECT_EQ(url->path(), "/tmp/with space");

    // A stored value that is already a file URL is taken as one and not wrapped a second time; its
    // path comes back without the trailing slash.
    store.setObjectForKey("file:///opt/pimlo/", "pathToPimlo");
    ASSERT_TRUE(store.URLForKey("pathToPimlo"));
    EXPECT_EQ(store.URLForKey("pathToPimlo")->path(), "/opt/pimlo");
}

TEST_F(UserDefaultsTest, SaveGoesThroughAnAtomicRename)
{
    UserDefaults store(m_file);
    store.setIntegerForKey(8080, "port");
    store.synchronize();
    // Holds the file's type, despite the name. The inode numbers compared below come from the two
    // stat calls.
    auto inodeBefore = std::filesystem::status(m_file).type();
    ASSERT_EQ(inodeBefore, std::filesystem::file_type::regular);
    struct stat first {};
    ::stat(m_file.c_str(), &first);
    // The first file still exists while its replacement is being written, so the two cannot share
    // an inode number, and the comparison below can tell a rename from a rewrite.
    store.setIntegerForKey(8081, "port");
    store.synchronize();
    struct stat second {};
    ::stat(m_file.c_str(), &second);
    // A new inode: the file was replaced whole, never rewritten in place.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_NE(fileText().find("port=8081"), std::string::npos);
}

TEST_F(UserDefaultsTest, SharedStoreKeepsTheFileItsPathNames)
{
    // The shared store lives as long as its program: it is made in a program of its own, which
    // says what differs and ends.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child process runs this test again from its start, SetUp
    // included, so m_folder in the block is a folder of the child's own. The child leaves through
    // std::exit, which skips TearDown, and therefore has to remove that folder itself.
    EXPECT_EXIT(
        {
            std::string differs;
            auto expect = [&](const std::string& got, const std::string& wanted) {
                // Mismatches are gathered as text because a failed EXPECT inside the child would
                // not reach the parent's results. The parent sees the exit code and shows the
                // child's stderr when that code is not 0.
                if (got != wanted)
                    differs += "[" + got + "] instead of [" + wanted + "]\n";
            };
            ::setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
            expect(UserDefaults::standardUserDefaultsFile(), m_folder + "/pimlo-launcher/pimlo-launcher.conf");
            UserDefaults::setStandardUserDefaultsFile(m_file);
            expect(UserDefaults::standardUserDefaultsFile(), m_file);
            expect(UserDefaults::standardUserDefaults()->filePath(), m_file);
            // Once the store is in use, its file is the one named, whatever is set or in the
            // environment later.
            UserDefaults::setStandardUserDefaultsFile(m_folder + "/other.conf");
            ::setenv("XDG_CONFIG_HOME", (m_folder + "/elsewhere").c_str(), 1);
            expect(UserDefaults::standardUserDefaultsFile(), m_file);
            expect(UserDefaults::standardUserDefaults()->filePath(), m_file);
            // Naming the file reads and makes nothing.
            if (!std::filesystem::is_empty(m_folder))
                differs += "something was made in the folder\n";
            std::filesystem::remove_all(m_folder);
            std::fputs(differs.c_str(), stderr);
            std::exit(differs.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UserDefaultsTest, UsableFromTwoThreadsAtOnce)
{
    UserDefaults store(m_file);
    store.registerDefaults({ { "pathToPimlo", std::string("notset") } });
    // Each round changes the values and replaces the file, while the main thread reads from the
    // same store object. The store has to do its own locking, as the test adds none.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            store.setIntegerForKey(i, "port");
            store.synchronize();
        }
    });
    // Reads a key the writer does not touch, so the right answer is the same however the two
    // threads interleave.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(store.stringForKey("pathToPimlo"), "notset");
    // The join orders the writer's last set before the read below, which is why exactly 199, the
    // last value of i, can be expected.
    writer.join();
    EXPECT_EQ(store.integerForKey("port"), 199);
}

namespace {


// Binary counterpart of fileText for a path of the caller's choice; a missing or unreadable file
// gives an empty string.
std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the bytes
// are in the file before the caller's next step. An existing file is truncated and rewritten in
// place, and a link is followed.
void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// What lies beside the file under a "kept aside" name.
std::vector<std::string> keptAside(const std::string& folder)
{
    std::vector<std::string> names;
    // Looks at this one folder without descending, and the iterator gives no particular order;
    // hence the sort before returning.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
            names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The product is computed in int before it is converted. 1073741824 still fits there, but a size
// of two gigabytes or more would need a wider first factor.
constexpr std::uintmax_t kGigabyte = 1024 * 1024 * 1024;

// Asks for the effective user, since that is the identity that file permission checks go by. Rows
// that rely on a refused access are skipped for root, which is not refused.
bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace

TEST_F(UserDefaultsTest, FileKeepsTheQSettingsFormat)
{
    UserDefaults store(m_file);
    store.setIntegerForKey(8000, "port");
    store.setObjectForKey("/path", "pathToPimlo");
    // Compares the exact text: keys without a group land under [General], and they come out
    // sorted, pathToPimlo before port although port was set first.
    EXPECT_EQ(fileText(), "[General]\npathToPimlo=/path\nport=8000\n");
}

// Runs each key and value through both directions, store to QSettings and QSettings to store,
// starting each direction from a missing file so that no earlier text can help.
TEST_F(UserDefaultsTest, WhatOneWritesTheOtherReads)
{
    // Values and keys that need quoting or escapes in an INI file.
    struct Case {
        const char* name;
        std::string key;
        // Some values below are split into adjacent literals to end a hex escape: "\x01" "feed" is
        // one control byte and four letters, while a single literal would read those letters as
        // further hex digits. The point of that row is that a written escape has the same problem
        // in the INI file.
        std::string value;
    } cases[] = {
        { "plain path", "pathToPimlo", "/opt/pimlo" },
        { "inner blanks", "pathToPimlo", "/Users/some one/pimlo" },
        { "outer blanks", "pathToPimlo", " /lead and trail/ " },
        { "empty", "pathToPimlo", "" },
        { "INI specials", "pathToPimlo", "/a,b;c=d#e\"f\\g[h]" },
        { "leading at sign", "pathToPimlo", "@Variant(x)" },
        { "non-ASCII", "pathToPimlo", "/Ünïcödé/€/\xF0\x9F\x98\x80" },
        { "control characters and hex after them", "pathToPimlo", "a\tb\nc\rd\x01" "feed\x7F" "9" },
        { "key with a blank and non-ASCII", "my key \xC3\xBC", "v" },
        { "key in a group", "Other/key", "grouped" },
        { "key in a nested group", "Other/sub/key", "nested" },
        { "key in a group named General", "General/key", "not top level" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_file);
        {
            UserDefaults store(m_file);
            store.setObjectForKey(c.value, c.key);
            // A second key shows that odd quoting in the first does not swallow the line of its
            // neighbour. It also makes the expected count 2, so a key split in two or lost is
            // noticed.
            store.setIntegerForKey(1, "port");
        }
        {
            // The scope ends this QSettings object before the file is removed and written anew
            // further down.
            QSettings settings(QString::fromStdString(m_file), QSettings::IniFormat);
            EXPECT_EQ(settings.status(), QSettings::NoError);
            EXPECT_EQ(settings.value(QString::fromStdString(c.key)).toString().toStdString(), c.value);
            EXPECT_EQ(settings.allKeys().size(), 2);
        }
        // A fresh store has nothing in memory, so this tests the store's own reading of the text
        // it wrote.
        EXPECT_EQ(UserDefaults(m_file).stringForKey(c.key), c.value);

        // And the other way round: what QSettings wrote, the store reads.
        std::filesystem::remove(m_file);
        {
            // QSettings writes its pending change at the latest when destroyed, so the scope must
            // close before the store looks at the file.
            QSettings settings(QString::fromStdString(m_file), QSettings::IniFormat);
            settings.setValue(QString::fromStdString(c.key), QString::fromStdString(c.value));
        }
        EXPECT_EQ(UserDefaults(m_file).stringForKey(c.key), c.value);
    }
}

namespace {

using IniFormatTest = UserDefaultsTest;

} // namespace

// IniFormatTest is an alias of the fixture: these tests get a suite name of their own but the same
// scratch folder. They call the format functions directly, with no store in between, so a failure
// here points at the text and not at loading or saving.
TEST_F(IniFormatTest, ManyValuesInManyGroupsAreReadBackByQSettingsAndTheOtherWayRound)
{
    // Keys and values of each kind that WhatOneWritesTheOtherReads tries alone, here all in one
    // file, several to a group.
    const platform::ini::Values values = {
        { "pathToPimlo", "/a,b;c=d#e\"f\\g[h]" },
        { "port", "8000" },
        { "@at", "@Variant(x)" },
        { "empty", "" },
        { "blanks", " lead and trail " },
        { "my key \xC3\xBC", "/\xC3\x9Cn\xC3\xAF/\xE2\x82\xAC/\xF0\x9F\x98\x80" },
        { "controls", "a\tb\nc\rd\x01" "feed\x7F" "9" },
        { "Other/key", "grouped" },
        { "Other/second", "also grouped" },
        { "Other/sub/key", "nested" },
        { "General/key", "not top level" },
        { "General/sub/key", "nested, not top level" },
    };
    const std::string text = platform::ini::text(values);
    // Keys without a group must open the file under [General]. The set also holds keys whose group
    // is itself called General, and these have to stay distinct from the top-level ones.
    EXPECT_TRUE(text.starts_with("[General]\n")) << text;
    std::ofstream(m_file, std::ios::binary) << text;
    {
        QSettings settings(QString::fromStdString(m_file), QSettings::IniFormat);
        EXPECT_EQ(settings.status(), QSettings::NoError);
        // An equal count together with the loop below means equal sets: each expected key is
        // there, and no extra one was made from a badly escaped line.
        EXPECT_EQ(settings.allKeys().size(), static_cast<qsizetype>(values.size()));
        for (const auto& [key, value] : values)
            EXPECT_EQ(settings.value(QString::fromStdString(key)).toString().toStdString(), value) << key;
    }
    platform::ini::Values read;
    // ini::read returns the reason for refusing the text, or nullopt when it was accepted, and
    // puts the values into its last argument.
    EXPECT_EQ(platform::ini::read(m_file, text, read), std::nullopt);
    EXPECT_EQ(read, values);

    // Removed so that QSettings starts from nothing; otherwise it would merge its values into the
    // text written above, and the second half would partly test the first half's output.
    std::filesystem::remove(m_file);
    {
        QSettings settings(QString::fromStdString(m_file), QSettings::IniFormat);
        for (const auto& [key, value] : values)
            settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    }
    // Emptied first because it still holds the full set from the first half, which could hide a
    // key missing from this reading.
    read.clear();
    EXPECT_EQ(platform::ini::read(m_file, fileText(), read), std::nullopt);
    EXPECT_EQ(read, values);
}

TEST_F(IniFormatTest, TextThatIsNoSettingsFileGivesNoValues)
{
    // QSettings reads this file without a complaint; the text says it is none.
    const std::string bytes = std::string("[General]\nport=80\x00" "00\n", 19);
    // Written in binary mode from a string built with an explicit length: built from a plain C
    // string, it would end at the NUL, the very byte under test.
    std::ofstream(m_file, std::ios::binary) << bytes;
    platform::ini::Values read;
    EXPECT_EQ(platform::ini::read(m_file, bytes, read), "is not text (it holds control bytes)");
    // A refusal must not hand over the values found before the bad byte, or a caller could mix
    // half a file with its defaults.
    EXPECT_TRUE(read.empty());
}

TEST_F(UserDefaultsTest, ReadsAnswerFromMemoryOnceLoaded)
{
    // Written before the store exists, because its first read takes the whole file into memory.
    writeBytes(m_file, "[General]\nport=8123\n");
    UserDefaults store(m_file);
    EXPECT_EQ(store.integerForKey("port"), 8123);
    // Another writer's later change is not read again: this process's values stay as loaded.
    writeBytes(m_file, "[General]\nport=9999\n");
    EXPECT_EQ(store.integerForKey("port"), 8123);
    // The save writes the values in memory, not a merge with the disk: 8123 goes back into the
    // file, and the other writer's 9999 is gone.
    store.setObjectForKey("/p", "pathToPimlo");
    EXPECT_EQ(fileText(), "[General]\npathToPimlo=/p\nport=8123\n");
}

TEST_F(UserDefaultsTest, BooleansReadTrueFalseAndOneZeroAndAreWrittenAsOneZero)
{
    // The file's text for the key, as a hand, QSettings or an earlier launcher wrote it.
    struct Case {
        // An integer other than zero counts as true, so "2" and "-1" do. The words true and false
        // match in either case and with blanks around them, while "yes", "truely" and "1x" fall
        // back to false.
        const char* stored;
        bool expected;
    } cases[] = {
        { "true", true }, { "false", false }, { "1", true }, { "0", false }, { "TRUE", true }, { "False", false },
        { " true ", true }, { "2", true }, { "-1", true }, { "", false }, { "yes", false }, { "truely", false }, { "1x", false },
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // NB: a file of its own per row: QSettings, which reads it, takes a rewrite of the same
        // size within the file system's time tick for the file it has already read.
        const std::string file = m_folder + "/row" + std::to_string(++row) + ".conf";
        writeBytes(file, std::string("[General]\nwrapLongLines=") + c.stored + "\n");
        EXPECT_EQ(UserDefaults(file).boolForKey("wrapLongLines"), c.expected);
    }
    // One store serves the rest of the test. The read of a missing key below makes it load while
    // no file exists, so later additions by QSettings do not enter its memory.
    UserDefaults store(m_file);
    EXPECT_FALSE(store.boolForKey("missing"));

    // Written as 1 and 0, what files of every earlier launcher hold; QSettings reads them as
    // booleans too, and a boolean QSettings writes reads back.
    for (const bool value : { true, false }) {
        SCOPED_TRACE(value);
        store.setBoolForKey(value, "wrapLongLines");
        // In the second round the file also held fromQSettings from the first. The store never
        // loaded that key, and its save replaces the whole file, so the exact text still holds
        // just one line under the section.
        EXPECT_EQ(fileText(), std::string("[General]\nwrapLongLines=") + (value ? "1" : "0") + "\n");
        EXPECT_EQ(QSettings(QString::fromStdString(m_file), QSettings::IniFormat).value("wrapLongLines").toBool(), value);
        {
            // QSettings writes a boolean as a word, so the read below goes through the true/false
            // spelling and not the 1/0 the store writes. The scope makes sure it is written by
            // then.
            QSettings written(QString::fromStdString(m_file), QSettings::IniFormat);
            written.setValue("fromQSettings", value);
        }
        EXPECT_EQ(UserDefaults(m_file).boolForKey("fromQSettings"), value);
    }
}

// Each row puts a different item where the settings file should be. With an empty reason the file
// is usable and must stay silently in place. Otherwise the item has to be moved aside intact, two
// lines traced, the default answered, and the next write has to start a fresh file.
TEST_F(UserDefaultsTest, UnusableFileIsKeptAsideAndTheDefaultsAreUsed)
{
    enum class Make { Bytes, Folder, NoReadPermission, SimulatedReadError, Fifo, Gigabyte };
    struct Case {
        const char* name;
        Make make;
        // The "too large" row is one valid section and one comment line of 2097152 semicolons: it
        // would parse, so its size alone can be the reason for refusing it.
        std::string bytes;
        std::string reason; // in the trace line
        // Set for rows that depend on the system refusing access. The simulated row injects the
        // same EACCES, so that path is tested for root as well.
        bool needsNonRoot = false;
    } cases[] = {
        { "empty file", Make::Bytes, "", "" },
        { "blank lines and comments", Make::Bytes, "\n; comment\n# also\n\n", "" },
        { "garbage text", Make::Bytes, "hello world\nthis is no settings file\n", "cannot be parsed as INI (line 1 is neither a section nor key=value)" },
        { "unfinished section", Make::Bytes, "[General\nport=1\n", "cannot be parsed as INI (line 1 is an unfinished section header)" },
        { "binary", Make::Bytes, std::string("\x7F" "ELF\x02\x01\x01\x00\x00\x00", 10) + "port=1\n", "is not text" },
        { "NUL byte in a value", Make::Bytes, std::string("[General]\nport=80\x00" "00\n", 19), "is not text (it holds control bytes)" },
        { "invalid UTF-8", Make::Bytes, "[General]\nport=8000\npathToPimlo=/\xFF\xFE\n", "is not text (it is not UTF-8)" },
        { "too large", Make::Bytes, "[General]\n" + std::string(2 * 1024 * 1024, ';') + "\n", "is too large for a settings file" },
        { "a folder at its place", Make::Folder, "", "is a folder" },
        // Opened for reading, a FIFO without a writer blocks forever.
        { "a FIFO at its place", Make::Fifo, "", "is not a plain file" },
        // A sparse file: read whole, it would cost a gigabyte of memory.
        { "a gigabyte", Make::Gigabyte, "", "is too large for a settings file" },
        { "no read permission", Make::NoReadPermission, "[General]\nport=8123\n", "cannot be read (open: Permission denied)", true },
        { "read fails (simulated)", Make::SimulatedReadError, "[General]\nport=8123\n", "cannot be read (open: Permission denied)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && isRoot()) {
            // Root reads whatever the permissions say; the simulated row covers the logic.
            continue;
        }
        // A fresh folder per row, in this order, as SetUp overwrites m_folder and the old folder
        // could then no longer be found. Without it, items kept aside by earlier rows would be
        // counted in this one.
        TearDown();
        SetUp();
        if (c.make == Make::Folder) {
            std::filesystem::create_directory(m_file);
            // The file inside shows later that the folder was moved with its contents and not
            // recreated empty.
            writeBytes(m_file + "/inside", "kept");
        } else if (c.make == Make::Fifo) {
            ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
        } else if (c.make == Make::Gigabyte) {
            writeBytes(m_file, "[General]\nport=8123\n");
            // Growing the file adds a hole that reads as zero bytes. The valid text at its start
            // stays, so a reader that looked no further than the first lines would accept it.
            std::filesystem::resize_file(m_file, kGigabyte);
        } else {
            writeBytes(m_file, c.bytes);
        }
        if (c.make == Make::NoReadPermission)
            std::filesystem::permissions(m_file, std::filesystem::perms::none);

        // Started before the store, so that the lines traced by the load are recorded.
        TraceRecorder recorder;
        UserDefaults store(m_file);
        // Has to come before the first read below: the load happens there and not in the
        // constructor, and a failure armed later would miss it.
        if (c.make == Make::SimulatedReadError)
            platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Read, EACCES);
        store.registerDefaults({ { "port", std::int64_t { 8000 } } });
        EXPECT_EQ(store.integerForKey("port"), 8000);
        auto aside = keptAside(m_folder);
        if (c.reason.empty()) {
            EXPECT_TRUE(recorder.lines().empty());
            EXPECT_TRUE(aside.empty());
            continue;
        }
        // ASSERT and not EXPECT, as aside[0] is used below. A failure here ends the whole test,
        // not just the row.
        ASSERT_EQ(aside.size(), 1u);
        auto lines = recorder.lines();
        ASSERT_EQ(lines.size(), 2u);
        // Matches the start only, as some rows give just the beginning of the reason: "is not
        // text" is followed by a detail in the real line.
        EXPECT_TRUE(lines[0].starts_with("Settings: [" + m_file + "] " + c.reason)) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; the defaults are used")) << lines[0];
        EXPECT_EQ(lines[1], "Settings: the unusable [" + m_file + "] is kept as [" + aside[0] + "]");
        EXPECT_TRUE(aside[0].starts_with(m_file + ".unreadable-20")) << aside[0];

        // A fresh file is written; what was kept aside is untouched.
        store.setIntegerForKey(8080, "port");
        EXPECT_EQ(fileText(), "[General]\nport=8080\n");
        if (c.make == Make::Folder) {
            EXPECT_EQ(readBytes(aside[0] + "/inside"), "kept");
        } else if (c.make == Make::Fifo) {
            // Checked by type, since opening a FIFO that has no writer would block the test.
            EXPECT_EQ(std::filesystem::status(aside[0]).type(), std::filesystem::file_type::fifo);
        } else if (c.make == Make::Gigabyte) {
            EXPECT_EQ(std::filesystem::file_size(aside[0]), kGigabyte);
        } else {
            // A rename keeps the mode, so the kept file is still unreadable and has to be opened
            // up before its bytes can be compared.
            if (c.make == Make::NoReadPermission)
                std::filesystem::permissions(aside[0], std::filesystem::perms::owner_read);
            EXPECT_EQ(readBytes(aside[0]), c.bytes);
        }
        EXPECT_EQ(UserDefaults(m_file).integerForKey("port"), 8080);
    }
}

TEST_F(UserDefaultsTest, KeepingAsideNeverReplacesAnEarlierKeptFile)
{
    std::vector<std::string> garbage = { "first garbage\n", "second garbage\n", "third garbage\n" };
    TraceRecorder recorder;
    // The rounds run right after each other, so names built from the time alone could coincide;
    // three different files must remain all the same.
    for (const auto& bytes : garbage) {
        writeBytes(m_file, bytes);
        UserDefaults store(m_file);
        // The read is what loads the file and moves it aside, which leaves the path free for the
        // next round's writeBytes.
        EXPECT_EQ(store.stringForKey("port"), std::nullopt);
    }
    auto aside = keptAside(m_folder);
    ASSERT_EQ(aside.size(), 3u);
    std::vector<std::string> contents;
    for (const auto& path : aside)
        contents.push_back(readBytes(path));
    // The names need not sort in the order the files were made, so both lists are sorted and
    // compared as sets.
    std::sort(contents.begin(), contents.end());
    std::sort(garbage.begin(), garbage.end());
    EXPECT_EQ(contents, garbage);
}

TEST_F(UserDefaultsTest, UnusableFileThatCannotBeKeptAsideIsNeverSavedOver)
{
    const std::string garbage = "no settings here\n";
    writeBytes(m_file, garbage);
    TraceRecorder recorder;
    UserDefaults store(m_file);
    // The file can be read and is refused for its content; it is the move that is made to fail.
    // With the bad file still in place, a save would destroy it.
    platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::SetAside, EACCES);
    // This one call loads the file, fails to move it aside and refuses the save. That gives the
    // three lines expected below: why the file is unusable, why it stays, and that nothing was
    // saved.
    store.setIntegerForKey(8080, "port");
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(store.integerForKey("port"), 8080); // kept for this run
    EXPECT_EQ(readBytes(m_file), garbage);
    // Refused again, for the reason already given: no more lines.
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(readBytes(m_file), garbage);
    auto lines = recorder.lines();
    // Still three after one set and two calls to synchronize: a refusal for an unchanged reason is
    // not traced again.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("Settings: [" + m_file + "] could not be kept aside (rename " + m_file + ".unreadable-"))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(": Permission denied); nothing will be saved over it")) << lines[1];
    EXPECT_EQ(lines[2], "Settings: not saved to [" + m_file + "]: the unusable item there is kept as it is");
}

TEST_F(UserDefaultsTest, FailedSaveKeepsTheValuesAndTracesTheReason)
{
    enum class Make { ParentIsAFile, ReadOnlyFolder, SimulatedSaveError };
    struct Case {
        const char* name;
        Make make;
        // May hold {folder} or {file}, filled in per row because the scratch folder's name is not
        // known until then. Compared as a prefix.
        std::string reason;
        bool needsNonRoot = false;
    } cases[] = {
        // Even root cannot make a folder inside a plain file. The load says so too.
        { "the config folder's place holds a file", Make::ParentIsAFile, "mkdir {folder}: Not a directory" },
        { "read-only config folder", Make::ReadOnlyFolder, "open {file}.saving-", true },
        { "save fails (simulated)", Make::SimulatedSaveError, "open {file}: No space left on device" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && isRoot())
            continue; // root writes whatever the permissions say; the other rows cover the logic
        TearDown();
        SetUp();
        // The store's file lies one folder deeper than in other tests, so a row can spoil that
        // folder while the scratch folder stays usable for setup and cleanup.
        std::string configFolder = m_folder + "/config";
        std::string file = configFolder + "/settings.conf";
        if (c.make == Make::ParentIsAFile) {
            writeBytes(configFolder, "a plain file");
        } else {
            std::filesystem::create_directory(configFolder);
            // Read and search rights without write: the store can look for its file and find it
            // missing, but cannot create the temporary file a save begins with.
            if (c.make == Make::ReadOnlyFolder)
                std::filesystem::permissions(configFolder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        }
        std::string reason = c.reason;
        // The 8 and the 6 further down are the lengths of the two placeholders with their braces.
        // For a file /t/config/settings.conf, "open {file}.saving-" becomes "open
        // /t/config/settings.conf.saving-".
        if (auto at = reason.find("{folder}"); at != std::string::npos)
            reason.replace(at, 8, configFolder);
        if (auto at = reason.find("{file}"); at != std::string::npos)
            reason.replace(at, 6, file);

        TraceRecorder recorder;
        UserDefaults store(file);
        if (c.make == Make::SimulatedSaveError)
            platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Save, ENOSPC);
        store.registerDefaults({ { "port", std::int64_t { 8000 } } });
        EXPECT_EQ(store.integerForKey("port"), 8000);
        // Two sets are two save attempts, and each accounts for one of the two lines expected
        // below. Both values stay in memory, which the reads that follow confirm.
        store.setIntegerForKey(8080, "port");
        store.setObjectForKey("/p", "pathToPimlo");
        EXPECT_EQ(store.integerForKey("port"), 8080);
        EXPECT_EQ(store.stringForKey("pathToPimlo"), "/p");
        EXPECT_FALSE(store.synchronize());
        EXPECT_FALSE(store.synchronize());
        auto lines = recorder.lines();
        // In this row the load fails as well and adds a line of its own in front. It is checked
        // and taken off, so the count below is the same for all rows.
        if (c.make == Make::ParentIsAFile) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "Settings: [" + file + "] cannot be looked at (stat: Not a directory); the defaults are used");
            lines.erase(lines.begin());
        }
        // One line for each failed write; the retries fail as the writes did and add none.
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_TRUE(line.starts_with("Settings: could not save [" + file + "] (" + reason)) << line;
            EXPECT_TRUE(line.ends_with("); the values are kept for this run")) << line;
        }

        if (c.make == Make::SimulatedSaveError) {
            // A retry that fails for another reason tells it.
            platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Save, EROFS);
            EXPECT_FALSE(store.synchronize());
            lines = recorder.lines();
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_TRUE(lines[2].starts_with("Settings: could not save [" + file + "] (open " + file + ": Read-only file system)"))
                << lines[2];
            // Once saving works again, the next synchronize writes what was kept.
            platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Save, 0);
            EXPECT_TRUE(store.synchronize());
            UserDefaults saved(file);
            EXPECT_EQ(saved.integerForKey("port"), 8080);
            EXPECT_EQ(saved.stringForKey("pathToPimlo"), "/p");
            // And a later failure is told again.
            platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Save, EROFS);
            store.setIntegerForKey(8081, "port");
            EXPECT_EQ(recorder.lines().size(), 4u);
        }
        // Without the write right, nothing inside this folder could be removed by the cleanup.
        if (c.make == Make::ReadOnlyFolder)
            std::filesystem::permissions(configFolder, std::filesystem::perms::owner_all);
        // A failed save is no reason to move anything. In the first row this covers the plain file
        // that sits where the config folder should be.
        EXPECT_TRUE(keptAside(m_folder).empty());
    }
}

// Between holdWrites and saveHeldWrites, sets change memory alone. The steps are the same in both
// rows until the held save, where one row succeeds and the other traces its single failure.
TEST_F(UserDefaultsTest, HeldWritesReachTheFileTogetherInOneSave)
{
    struct Case {
        const char* name;
        int saveError; // 0: the save works
    } cases[] = {
        { "the save works", 0 },
        { "the save fails", ENOSPC },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TraceRecorder recorder;
        UserDefaults store(m_file);
        // Armed before the writes on purpose: in the failing row, an attempt to save during the
        // hold would be given away by a line in the recorder.
        platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Save, c.saveError);
        store.holdWrites();
        store.setIntegerForKey(8080, "port");
        // Returns false because the values are not on disk, and makes no attempt to put them
        // there; the missing file and the empty recorder confirm both.
        EXPECT_FALSE(store.synchronize());
        store.setObjectForKey("/p", "pathToPimlo");
        // Read back at once, and nothing on disk yet.
        EXPECT_EQ(store.integerForKey("port"), 8080);
        EXPECT_FALSE(std::filesystem::exists(m_file));
        EXPECT_TRUE(recorder.lines().empty());

        // Makes the one save, reports whether it worked, and ends the hold in either case, as the
        // write further down shows.
        EXPECT_EQ(store.saveHeldWrites(), c.saveError == 0);
        if (c.saveError == 0) {
            UserDefaults saved(m_file);
            EXPECT_EQ(saved.integerForKey("port"), 8080);
            EXPECT_EQ(saved.stringForKey("pathToPimlo"), "/p");
            EXPECT_TRUE(recorder.lines().empty());
        } else {
            // One line for the one save the writes waited for.
            ASSERT_EQ(recorder.lines().size(), 1u);
            EXPECT_TRUE(recorder.lines()[0].starts_with("Settings: could not save [" + m_file + "]")) << recorder.lines()[0];
        }
        // Each write saves at once again.
        platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Save, 0);
        // After the failing row this save also carries pathToPimlo, which stayed in memory. The
        // fresh store in the next line sees the new port without a call to synchronize.
        store.setIntegerForKey(8081, "port");
        EXPECT_EQ(UserDefaults(m_file).integerForKey("port"), 8081);
        // With nothing left waiting, the call reports success.
        EXPECT_TRUE(store.saveHeldWrites());
    }
}

namespace {

// lstat describes the link itself where stat would follow it, so dangling links and loops count as
// links too. A path that does not exist gives false.
bool isLink(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Returns the text stored in the link, unresolved, so a relative link stays relative. The
// error_code overload keeps a path that is no link from throwing; it gives an empty string.
std::string linkText(const std::string& path)
{
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// Names in the folder (and the folders below it) that only a save under way would leave.
std::vector<std::string> temporariesUnder(const std::string& folder)
{
    std::vector<std::string> names;
    // Descends because a save through a link puts its temporary file next to the link's target,
    // which may lie in another folder than the link. Links to folders are not followed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".saving-") != std::string::npos)
            names.push_back(entry.path().string());
    }
    return names;
}

} // namespace

// A save has to replace the file at the end of the links, not the link at the store's own path.
// Each row builds links and perhaps a target, sets one value, then checks where it landed, that
// the links kept their text, and what was traced.
TEST_F(UserDefaultsTest, SavingThroughSymbolicLinksReplacesWhereTheyLeadAndKeepsThem)
{
    // Paths relative to the test folder; "{root}/" in a link's text stands for the test folder.
    // The store's file is config/settings.conf.
    struct Link {
        std::string at;
        std::string text;
    };
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::vector<std::string> folders;
        std::string existing; // a file that is there before, with port=1, mode 0600
        std::string dataAt; // where the values land; empty when the save must fail
        std::string loadTrace; // after "Settings: [file] ", if the load says anything
        std::string saveReason; // the start of the reason of a failed save
    };
    std::vector<Link> longChain;
    // Builds 40 links: settings.conf leads to hop1, hop1 to hop2, and so on up to hop39, whose
    // text "hop40" is replaced by the real target below. Linux follows 40 links in one lookup and
    // refuses the 41st.
    for (int i = 0; i < 40; ++i)
        longChain.push_back({ i == 0 ? "config/settings.conf" : "config/hop" + std::to_string(i), "hop" + std::to_string(i + 1) });
    // Copied before the end of longChain is redirected: in the copy hop39 must still lead to
    // hop40, the 41st link added next. Copied later, hop39 would jump to the target and the chain
    // would be no longer than the other.
    std::vector<Link> tooLongChain = longChain;
    tooLongChain.push_back({ "config/hop40", "hop41" });
    longChain.back().text = "{root}/dotfiles/pimlo.conf";
    tooLongChain.back().text = "{root}/dotfiles/pimlo.conf";
    const std::vector<Case> cases = {
        { "link to a file in another folder", { { "config/settings.conf", "{root}/dotfiles/pimlo.conf" } }, { "dotfiles" },
            "dotfiles/pimlo.conf", "dotfiles/pimlo.conf", "", "" },
        { "relative links in a row",
            { { "config/settings.conf", "current.conf" }, { "config/current.conf", "../dotfiles/pimlo.conf" } }, { "dotfiles" },
            "dotfiles/pimlo.conf", "dotfiles/pimlo.conf", "", "" },
        { "as many links as the system follows", longChain, { "dotfiles" }, "dotfiles/pimlo.conf", "dotfiles/pimlo.conf", "", "" },
        { "dangling link into a folder that is there", { { "config/settings.conf", "{root}/dotfiles/pimlo.conf" } },
            { "dotfiles" }, "", "dotfiles/pimlo.conf", "", "" },
        // The folder is not made: it is someone else's to make (a checkout not there yet).
        { "dangling link into a missing folder", { { "config/settings.conf", "{root}/gone/pimlo.conf" } }, {}, "", "", "",
            "open {root}/gone/pimlo.conf.saving-" },
        { "links in a loop", { { "config/settings.conf", "other" }, { "config/other", "settings.conf" } }, {}, "", "",
            "cannot be looked at (stat: Too many levels of symbolic links); the defaults are used",
            "readlink {root}/config/settings.conf: Too many levels of symbolic links" },
        { "more links than the system follows", tooLongChain, { "dotfiles" }, "dotfiles/pimlo.conf", "",
            "cannot be looked at (stat: Too many levels of symbolic links); the defaults are used",
            "readlink {root}/config/settings.conf: Too many levels of symbolic links" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Takes its text by value, so the table row keeps its placeholder and can be expanded
        // again for the checks.
        auto rooted = [&](std::string text) {
            if (auto at = text.find("{root}"); at != std::string::npos)
                text.replace(at, 6, m_folder);
            return text;
        };
        std::filesystem::create_directory(m_folder + "/config");
        for (const auto& folder : c.folders)
            std::filesystem::create_directory(m_folder + "/" + folder);
        for (const Link& link : c.links)
            ASSERT_EQ(::symlink(rooted(link.text).c_str(), (m_folder + "/" + link.at).c_str()), 0) << link.at;
        struct stat before {};
        if (!c.existing.empty()) {
            const std::string existing = m_folder + "/" + c.existing;
            writeBytes(existing, "[General]\nport=1\n");
            // Set explicitly, since the usual creation mode depends on the umask. A replacement
            // made with default rights would then differ from 0600 and be noticed.
            ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
            ASSERT_EQ(::stat(existing.c_str(), &before), 0);
        }
        const std::string file = m_folder + "/config/settings.conf";

        TraceRecorder recorder;
        {
            UserDefaults store(file);
            store.registerDefaults({ { "port", std::int64_t { 8000 } } });
            // The file's own 1 is expected if there is a file and the load had no complaint. With
            // 41 links the file exists but cannot be reached, so the default 8000 is right there.
            EXPECT_EQ(store.integerForKey("port"), c.existing.empty() || !c.loadTrace.empty() ? 8000 : 1);
            store.setIntegerForKey(8080, "port");
            EXPECT_EQ(store.integerForKey("port"), 8080); // in force, saved or not
            EXPECT_EQ(store.synchronize(), !c.dataAt.empty());
        }

        // Every link is as it was, and nothing was set aside or left half saved.
        for (const Link& link : c.links) {
            // A rename onto the store's own path would have turned the first link into a plain
            // file, and this would catch it.
            EXPECT_TRUE(isLink(m_folder + "/" + link.at)) << link.at;
            EXPECT_EQ(linkText(m_folder + "/" + link.at), rooted(link.text)) << link.at;
        }
        EXPECT_TRUE(temporariesUnder(m_folder).empty());
        EXPECT_TRUE(keptAside(m_folder + "/config").empty());
        auto lines = recorder.lines();
        std::vector<std::string> expected;
        if (!c.loadTrace.empty())
            expected.push_back("Settings: [" + file + "] " + c.loadTrace);
        // An empty dataAt marks a row whose save must fail. It has its own checks and then moves
        // on to the next row, so the code after this block may rely on a saved file.
        if (c.dataAt.empty()) {
            // One line for the failed write; the retry fails the same way.
            EXPECT_EQ(lines.size(), expected.size() + 1) << (lines.empty() ? "" : lines.back());
            // The size check above does not stop the test, so this guard protects the access to
            // the last line and the pop when the recorder holds something unexpected.
            if (lines.size() != expected.size() + 1)
                continue; // on to the next row
            EXPECT_TRUE(lines.back().starts_with("Settings: could not save [" + file + "] (" + rooted(c.saveReason))) << lines.back();
            // The save's line was compared by its start. With it removed, the rest, which is the
            // load's line or nothing, can be compared in full.
            lines.pop_back();
            EXPECT_EQ(lines, expected);
            EXPECT_FALSE(std::filesystem::exists(m_folder + "/gone"));
            if (!c.existing.empty()) {
                EXPECT_EQ(readBytes(m_folder + "/" + c.existing), "[General]\nport=1\n");
            }
            continue;
        }
        EXPECT_EQ(lines, expected);
        const std::string data = m_folder + "/" + c.dataAt;
        EXPECT_EQ(readBytes(data), "[General]\nport=8080\n");
        EXPECT_EQ(UserDefaults(file).integerForKey("port"), 8080);
        if (!c.existing.empty()) {
            struct stat after {};
            // lstat, so that a link put in the target's place would not pass for a regular file.
            ASSERT_EQ(::lstat(data.c_str(), &after), 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            // Replaced whole, by a rename, and with the user's choice of permissions.
            EXPECT_NE(after.st_ino, before.st_ino);
            // The mask drops the file type bits and leaves the permissions with the setuid, setgid
            // and sticky bits.
            EXPECT_EQ(after.st_mode & 07777, 0600u);
        }
    }
}

// A bad file at the store's own path may be moved aside, but one reached through a link belongs to
// someone else. The store must leave link and target untouched, refuse each save, and still answer
// with the values set in this run.
TEST_F(UserDefaultsTest, WhatALinkLeadsToIsNeverMovedOrWrittenUnlessItIsASettingsFileOfTheLaunchers)
{
    // config/settings.conf links to dotfiles/target, which is no settings file of the launcher's.
    enum class Make { Bytes, Folder, Fifo, Gigabyte, SimulatedReadError };
    struct Case {
        const char* name;
        Make make;
        std::string bytes;
        // Also used where the target is readable INI: without a setting the launcher knows, it
        // counts as another program's file, and an empty one does so too.
        std::string reason; // after "(it "
    } cases[] = {
        // Run as root, a link to the real one would have it replaced.
        { "a copy of a passwd file", Make::Bytes,
            "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
            "cannot be parsed as INI (line 1 is neither a section nor key=value)" },
        { "garbage text", Make::Bytes, "not a settings file\n", "cannot be parsed as INI (line 1 is neither a section nor key=value)" },
        { "binary", Make::Bytes, std::string("\x7F" "ELF\x02\x01\x01\x00\x00\x00", 10), "is not text (it holds control bytes)" },
        // Files that read as INI, but hold no setting of the launcher's: another program's.
        { "another program's INI", Make::Bytes, "[Desktop Entry]\nName=Other\nExec=other\n", "holds none of the launcher's settings" },
        { "key=value lines", Make::Bytes, "NAME=\"Debian GNU/Linux\"\nID=debian\n", "holds none of the launcher's settings" },
        { "an empty file", Make::Bytes, "", "holds none of the launcher's settings" },
        { "a gigabyte", Make::Gigabyte, "", "is too large for a settings file" },
        { "a folder", Make::Folder, "", "is a folder" },
        { "a FIFO", Make::Fifo, "", "is not a plain file" },
        { "a file it cannot read (simulated)", Make::SimulatedReadError, "[General]\nport=1\n", "cannot be read (open: Permission denied)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string config = m_folder + "/config";
        const std::string dotfiles = m_folder + "/dotfiles";
        const std::string file = config + "/settings.conf";
        const std::string target = dotfiles + "/target";
        std::filesystem::create_directory(config);
        std::filesystem::create_directory(dotfiles);
        switch (c.make) {
        case Make::Bytes:
        // The simulated row gets an ordinary readable file; its failure is injected into the store
        // further down.
        case Make::SimulatedReadError: writeBytes(target, c.bytes); break;
        case Make::Folder:
            std::filesystem::create_directory(target);
            writeBytes(target + "/inside", "kept");
            break;
        case Make::Fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
        case Make::Gigabyte:
            writeBytes(target, "[General]\nport=1\n");
            std::filesystem::resize_file(target, kGigabyte);
            break;
        }
        ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
        struct stat before {};
        // Taken after the setup and before the store exists, so that each difference found later
        // was made by the store.
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);

        TraceRecorder recorder;
        {
            UserDefaults store(file);
            if (c.make == Make::SimulatedReadError)
                platform::testhooks::simulateFailure(store, platform::testhooks::FileOperation::Read, EACCES);
            store.registerDefaults({ { "port", std::int64_t { 8000 } } });
            EXPECT_EQ(store.integerForKey("port"), 8000);
            // The values are in force for the run, and never saved.
            store.setIntegerForKey(8080, "port");
            store.setObjectForKey("/p", "pathToPimlo");
            // Asked twice: a refusal must not turn into a save on the retry, nor add a line to the
            // trace.
            EXPECT_FALSE(store.synchronize());
            EXPECT_FALSE(store.synchronize());
            EXPECT_EQ(store.integerForKey("port"), 8080);
        }

        // Said once, with where the link leads.
        const std::vector<std::string> expected = { "Settings: [" + file + "] links to [" + target
            + "], which is not a settings file of this launcher (it " + c.reason + "): it will not be overwritten, and the defaults are used" };
        // Compares the full list, so one load, two sets and two calls to synchronize together may
        // yield this single line and no more.
        EXPECT_EQ(recorder.lines(), expected);
        // The link and what it leads to are as they were: not moved, not written, nothing beside.
        EXPECT_TRUE(isLink(file));
        EXPECT_EQ(linkText(file), target);
        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        // The inode shows a replacement, size and times show a write. For a folder, the
        // modification time would also give away an entry added or removed inside it.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // The other kinds are not read as bytes: a FIFO would block, and a gigabyte would be
        // loaded whole.
        if (c.make == Make::Bytes || c.make == Make::SimulatedReadError) {
            EXPECT_EQ(readBytes(target), c.bytes);
        }
        if (c.make == Make::Folder) {
            EXPECT_EQ(readBytes(target + "/inside"), "kept");
        }
        EXPECT_TRUE(keptAside(config).empty());
        EXPECT_TRUE(keptAside(dotfiles).empty());
        EXPECT_TRUE(temporariesUnder(m_folder).empty());
        // Listed in descending order to match the sort below. Comparing all the names catches any
        // extra file, whatever it is called, where the two name searches above know just their own
        // patterns.
        const std::vector<std::string> onlyThese = { "dotfiles/target", "config/settings.conf" };
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(config))
            entries.push_back("config/" + entry.path().filename().string());
        for (const auto& entry : std::filesystem::directory_iterator(dotfiles))
            entries.push_back("dotfiles/" + entry.path().filename().string());
        std::sort(entries.begin(), entries.end(), std::greater<>());
        EXPECT_EQ(entries, onlyThese);
    }
}

namespace {

using SettingsFileTest = UserDefaultsTest;

} // namespace

// Each row puts one item at the old name and one at the new. A move must carry the item over as it
// is, and a refusal must leave both names as they were and report the errno.
TEST_F(SettingsFileTest, RenameWithoutReplacingMovesAnyItemButNeverOntoAnother)
{
    // What is at the old name and at the new one before: the item at the old name holds "old",
    // the one at the new name "new"; a link leads to "target".
    enum class Item { Nothing, File, Folder, Link, DanglingLink, EmptyFolder };
    struct Case {
        const char* name;
        Item from;
        Item to;
        int error; // 0 when it moves
    } cases[] = {
        { "file", Item::File, Item::Nothing, 0 },
        { "folder", Item::Folder, Item::Nothing, 0 },
        { "link, not where it leads", Item::Link, Item::Nothing, 0 },
        { "dangling link", Item::DanglingLink, Item::Nothing, 0 },
        { "file onto a file", Item::File, Item::File, EEXIST },
        { "file onto a link", Item::File, Item::DanglingLink, EEXIST },
        // A plain rename would replace an empty folder with a folder.
        { "folder onto an empty folder", Item::Folder, Item::EmptyFolder, EEXIST },
        { "link onto a file", Item::Link, Item::File, EEXIST },
        { "nothing", Item::Nothing, Item::Nothing, ENOENT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string target = m_folder + "/target";
        writeBytes(target, "target");
        // Returns nothing because the ASSERT macros can be used only in void functions. A failure
        // in here leaves the lambda, not the test.
        auto make = [&](Item item, const std::string& path, const std::string& bytes) {
            switch (item) {
            case Item::Nothing: break;
            case Item::File: writeBytes(path, bytes); break;
            case Item::Folder:
                std::filesystem::create_directory(path);
                writeBytes(path + "/inside", bytes);
                break;
            case Item::EmptyFolder: std::filesystem::create_directory(path); break;
            case Item::Link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
            case Item::DanglingLink: ASSERT_EQ(::symlink((m_folder + "/gone").c_str(), path.c_str()), 0); break;
            }
        };
        const std::string from = m_folder + "/from";
        const std::string to = m_folder + "/to";
        make(c.from, from, "old");
        make(c.to, to, "new");
        // What each name holds, read the way its item is read.
        auto holds = [&](Item item, const std::string& path) -> std::string {
            switch (item) {
            // symlink_status does not follow links, so a dangling link left at the path counts as
            // something; a plain exists would overlook it.
            case Item::Nothing: return std::filesystem::exists(std::filesystem::symlink_status(path)) ? "something" : "";
            case Item::File: return readBytes(path);
            case Item::Folder: return readBytes(path + "/inside");
            case Item::EmptyFolder: return std::filesystem::is_empty(path) ? "empty folder" : "not empty";
            case Item::Link:
            case Item::DanglingLink: return isLink(path) ? linkText(path) : "no link";
            }
            return {};
        };
        const std::string fromBefore = holds(c.from, from);
        const std::string toBefore = holds(c.to, to);

        std::optional<platform::Error> error = platform::sys::renameWithoutReplacing(from, to);
        if (c.error == 0) {
            EXPECT_FALSE(error) << error->message();
            // Read at the new name, but as the kind of item that was at the old one.
            EXPECT_EQ(holds(c.from, to), fromBefore);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(from)));
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.error) << error->message();
            // The message names the new path, also when it is the old one that is missing, as in
            // the row that expects ENOENT.
            EXPECT_EQ(error->message(), "rename " + to + ": " + std::strerror(c.error));
            EXPECT_EQ(holds(c.from, from), fromBefore);
            EXPECT_EQ(holds(c.to, to), toBefore);
        }
        // Catches a rename or a write that went through a link to the file behind it.
        EXPECT_EQ(readBytes(target), "target");
    }
}

TEST(UserDefaultsReadBack, AFreshStoreReadsTheLastSaveAtOnce)
{
    // Saves of values of one length follow each other within the file system's time tick; a
    // reader that keeps what it read while size and time stay the same must still see each.
    char pattern[] = "/tmp/pimlo-readback-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string file = folder + "/settings.conf";
    platform::UserDefaults writer(file);
    // All 200 values have four digits, so the file keeps the same size from save to save, and
    // neither size nor a coarse timestamp tells one version from the next.
    for (std::int64_t value = 1000; value < 1200; ++value) {
        writer.setIntegerForKey(value, "port");
        // A new store per round has nothing in memory and must take the value from disk, while the
        // writer stays open and saves at each set.
        ASSERT_EQ(platform::UserDefaults(file).integerForKey("port"), value);
    }
    std::filesystem::remove_all(folder);
}
