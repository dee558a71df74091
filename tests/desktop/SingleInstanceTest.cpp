// One launcher per user: the first claim listens, a later one hands over and is told to end,
// with the activation token it was started with (Wayland's way to let a window take the focus),
// a crashed launcher's socket does not block a start, and the socket lies where only its
// user can reach it, even when another user took a place first; when no such place is left,
// the trace says so.

#include "ScopedEnv.h"
#include "TraceRecorder.h"
#include "QtTestSupport.h"

#include "platform/Trace.h"
#include "platform/UserDefaults.h"
#include "platform/qt/SingleInstance.h"
#include "platform/testing/TestHooks.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::qt::SingleInstance;
using Claim = SingleInstance::Claim;

mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode;
}

uid_t ownerOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_uid;
}

bool isRoot()
{
    return ::geteuid() == 0;
}


// Another user, for folders that root plants: nobody.
constexpr uid_t kOtherUser = 65534;

// The first launcher on a thread of its own, serving its own event loop as it does in a process
// of its own: a later claim on the test's thread gets the first's reply, as a second launcher
// does, instead of waiting out its bound for a loop that cannot run meanwhile.
class FirstLauncher {
public:
    explicit FirstLauncher(const QString& socketPath)
    {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(&m_anchor, [&] {
            m_instance = new SingleInstance(socketPath);
            QObject::connect(m_instance, &SingleInstance::activationRequested, &m_receiver,
                             [this](const QString& token) { m_tokens.push_back(token); }, Qt::QueuedConnection);
            m_claim = m_instance->claim();
        }, Qt::BlockingQueuedConnection);
    }
    ~FirstLauncher()
    {
        QMetaObject::invokeMethod(&m_anchor, [this] { delete m_instance; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        m_anchor.moveToThread(QThread::currentThread());
    }
    FirstLauncher(const FirstLauncher&) = delete;
    FirstLauncher& operator=(const FirstLauncher&) = delete;

    Claim claim() const { return m_claim; }
    QString socketPath() const { return m_instance->socketPath(); }
    // The tokens of the activations asked for so far, as the test's thread has heard of them.
    const std::vector<QString>& activations() const { return m_tokens; }
    void clearActivations() { m_tokens.clear(); }

private:
    QThread m_thread;
    QObject m_anchor;   // lives in m_thread: what runs there is posted to it
    QObject m_receiver; // lives in the test's thread: the activations arrive there
    SingleInstance* m_instance = nullptr;
    Claim m_claim = Claim::Unavailable;
    std::vector<QString> m_tokens;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(places.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
        socketPath = folder.path() + QStringLiteral("/launcher");
        // The cache and the temporary folder where the guard may go are the test's own.
        cache = places.path() + QStringLiteral("/cache");
        temporary = places.path() + QStringLiteral("/tmp");
        resetPlaces();
        cacheEnv.emplace("XDG_CACHE_HOME", QFile::encodeName(cache));
        tmpEnv.emplace("TMPDIR", QFile::encodeName(temporary));
    }

    // An empty cache and temporary folder, as a fresh user has them.
    void resetPlaces()
    {
        // NB: remove_all takes links away without following them.
        std::filesystem::remove_all(QFile::encodeName(cache).toStdString());
        std::filesystem::remove_all(QFile::encodeName(temporary).toStdString());
        ASSERT_EQ(::mkdir(QFile::encodeName(cache).constData(), 0700), 0);
        ASSERT_EQ(::mkdir(QFile::encodeName(temporary).constData(), 01777), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
    }

    QString cacheFolder() const { return cache + QStringLiteral("/pimlo-launcher-socket"); }
    QString temporaryFolder() const { return temporary + QStringLiteral("/pimlo-launcher-%1").arg(::getuid()); }

    QTemporaryDir folder;
    QTemporaryDir places;
    QString socketPath;
    QString cache;
    QString temporary;
    std::optional<ScopedEnv> cacheEnv;
    std::optional<ScopedEnv> tmpEnv;
};

// How a place for the guard's folder was taken before the launcher came.
enum class Taken {
    No,
    // A link to a private folder of the user's: still never followed.
    ByALink,
    // A private folder of another user's (only root can make one).
    ByAnotherUser,
};

// Takes the folder's name as the row says; the link leads to a private folder of the user's.
void take(const QString& path, Taken how, const QString& linkTarget)
{
    const QByteArray native = QFile::encodeName(path);
    switch (how) {
    case Taken::No:
        break;
    case Taken::ByALink:
        ASSERT_EQ(::mkdir(QFile::encodeName(linkTarget).constData(), 0700), 0);
        ASSERT_TRUE(QFile::link(linkTarget, path));
        break;
    case Taken::ByAnotherUser:
        ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
        ASSERT_EQ(::chown(native.constData(), kOtherUser, kOtherUser), 0);
        break;
    }
}

TEST_F(SingleInstanceTest, ASecondClaimAsksTheFirstToActivateAndIsToldToEnd)
{
    FirstLauncher first(socketPath);
    ASSERT_EQ(first.claim(), Claim::First);
    EXPECT_TRUE(S_ISSOCK(modeOf(socketPath)));
    EXPECT_EQ(modeOf(socketPath) & 077, 0u) << "others can reach the socket";

    // The second claim waits for the first's reply, which its own thread's loop sends.
    SingleInstance second(socketPath);
    EXPECT_EQ(second.claim(), Claim::AnotherRuns);
    ASSERT_TRUE(qttest::waitUntil([&] { return first.activations().size() >= 1; }));
    qttest::settle();
    EXPECT_EQ(first.activations().size(), 1u);
}

TEST(SingleInstanceToken, AcceptsWhatDesktopsMakeAndNothingThatCouldBreakALineOrAnEnvironment)
{
    struct Case {
        const char* name;
        QByteArray text;
        QString accepted;
    };
    const std::vector<Case> cases = {
        { "hexadecimal (wlroots)", "a1b2c3d4e5f60718293a4b5c6d7e8f90", QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90") },
        { "a UUID (KWin)", "{0f8fad5b-d9cb-469f-a165-70867728950e}", QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}") },
        { "punctuation (GNOME Shell)", "gnome-shell/Launcher/1234-5-host_TIME42", QStringLiteral("gnome-shell/Launcher/1234-5-host_TIME42") },
        { "the longest", QByteArray(512, 't'), QString(512, u't') },
        { "empty", "", QString() },
        { "too long", QByteArray(513, 't'), QString() },
        { "a space", "two words", QString() },
        { "a line feed", "one\nraise", QString() },
        { "a tab", "one\ttwo", QString() },
        { "a NUL", QByteArray("one\0two", 7), QString() },
        { "not ASCII", "caf\xc3\xa9", QString() },
        { "DEL", "one\x7f", QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SingleInstance::activationToken(c.text), c.accepted);
    }
}

TEST_F(SingleInstanceTest, ASecondClaimHandsOnTheActivationTokenItWasStartedWith)
{
    FirstLauncher first(socketPath);
    ASSERT_EQ(first.claim(), Claim::First);

    // Each row: XDG_ACTIVATION_TOKEN of the second launcher (null: unset), the token handed on.
    struct Case {
        const char* name;
        QByteArray environment;
        QString handedOn;
    };
    const std::vector<Case> cases = {
        { "a token from the desktop", "a1b2c3d4e5f60718293a4b5c6d7e8f90", QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90") },
        { "no token", QByteArray(), QString() },
        { "a token it does not accept", "two words", QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv token("XDG_ACTIVATION_TOKEN", c.environment);
        if (c.environment.isNull())
            qunsetenv("XDG_ACTIVATION_TOKEN");
        first.clearActivations();
        SingleInstance second(socketPath);
        EXPECT_EQ(second.claim(), Claim::AnotherRuns);
        ASSERT_TRUE(qttest::waitUntil([&] { return first.activations().size() >= 1; }));
        qttest::settle();
        ASSERT_EQ(first.activations().size(), 1u);
        EXPECT_EQ(first.activations().front(), c.handedOn);
    }
}

TEST_F(SingleInstanceTest, ATokenGoesWithTheRequestOfItsOwnConnectionOnly)
{
    SingleInstance first(socketPath);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), Claim::First);
    // Sends `bytes` on a connection of its own and waits for `replies` replies.
    auto send = [&](const QByteArray& bytes, int replies) {
        QLocalSocket client;
        client.connectToServer(socketPath);
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(bytes);
        ASSERT_TRUE(client.waitForBytesWritten(2000));
        QByteArray read;
        ASSERT_TRUE(qttest::waitUntil([&] {
            read += client.readAll();
            return read.count("ok\n") >= replies;
        }));
        qttest::settle();
        client.abort();
    };

    // As a launcher before tokens asks: activated, with none.
    send("raise\n", 1);
    // The token line stands before its request; a later request of the connection has none.
    send("activation-token first-token\nraise\nraise\n", 2);
    // A token line without a request asks nothing, and its token is not kept for another connection.
    send("activation-token stray-token\n", 0);
    send("raise\n", 1);
    // The token line must be whole: a line that merely starts like one is no token.
    send("activation-token  two spaces\nraise\n", 1);

    std::vector<QString> tokens;
    for (const QList<QVariant>& arguments : activations)
        tokens.push_back(arguments.front().toString());
    EXPECT_EQ(tokens, (std::vector<QString> { QString(), QStringLiteral("first-token"), QString(), QString(), QString() }));
}

TEST_F(SingleInstanceTest, ACrashedLaunchersSocketDoesNotBlockAStart)
{
    // A socket file with nobody listening, as a launcher that was killed leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(socketPath);
    ASSERT_LT(static_cast<std::size_t>(native.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(socketPath));

    SingleInstance instance(socketPath);
    ASSERT_EQ(instance.claim(), Claim::First);
    QLocalSocket probe;
    probe.connectToServer(socketPath);
    EXPECT_TRUE(probe.waitForConnected(2000));
}

// A socket bound at the path by someone else, as another launcher leaves its own there.
int bindSocketAt(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::min(sizeof address.sun_path - 1, static_cast<std::size_t>(native.size())));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

ino_t inodeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(SingleInstanceTest, AtItsEndTheLauncherRemovesItsSocketFileButNoOtherOne)
{
    enum class Meanwhile { Nothing, TakenAwayAndAnotherPutThere };
    for (const Meanwhile meanwhile : { Meanwhile::Nothing, Meanwhile::TakenAwayAndAnotherPutThere }) {
        SCOPED_TRACE(meanwhile == Meanwhile::Nothing ? "its own" : "another one's");
        SingleInstance instance(socketPath);
        ASSERT_EQ(instance.claim(), Claim::First);
        ASSERT_TRUE(QFileInfo::exists(socketPath));
        int other = -1;
        ino_t others = 0;
        if (meanwhile == Meanwhile::TakenAwayAndAnotherPutThere) {
            ASSERT_EQ(::unlink(QFile::encodeName(socketPath).constData()), 0);
            other = bindSocketAt(socketPath);
            others = inodeOf(socketPath);
            ASSERT_NE(others, 0u);
        }
        instance.release();
        if (meanwhile == Meanwhile::Nothing) {
            EXPECT_FALSE(QFileInfo::exists(socketPath)) << "its socket file was left behind";
        } else {
            EXPECT_EQ(inodeOf(socketPath), others) << "another one's socket file was removed";
            ::close(other);
            ::unlink(QFile::encodeName(socketPath).constData());
        }
        // Nobody listens any more: the next launcher is the first, without waiting.
        QLocalSocket probe;
        probe.connectToServer(socketPath);
        EXPECT_FALSE(probe.waitForConnected(0));
        SingleInstance next(socketPath);
        EXPECT_EQ(next.claim(), Claim::First);
    }
}

TEST_F(SingleInstanceTest, OnlyTheRequestActivates)
{
    SingleInstance first(socketPath);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), Claim::First);

    const std::vector<QByteArray> notRequests = { "hello\n", "raise now\n", QByteArray(200, 'x') };
    for (const QByteArray& bytes : notRequests) {
        SCOPED_TRACE(bytes.left(20).toStdString());
        QLocalSocket client;
        client.connectToServer(socketPath);
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(bytes);
        ASSERT_TRUE(client.waitForBytesWritten(2000));
        // Served once the first's loop has read it; then the connection is still quiet.
        ASSERT_TRUE(qttest::waitUntil([&] { return first.findChildren<QSocketNotifier*>().size() >= 2; }));
        qttest::settle();
        EXPECT_EQ(activations.count(), 0);
        client.abort();
    }

    QLocalSocket client;
    client.connectToServer(socketPath);
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write("raise\n");
    ASSERT_TRUE(qttest::waitUntil([&] { return activations.count() == 1; }));
    ASSERT_TRUE(qttest::waitUntil([&] { return client.canReadLine(); }));
    EXPECT_EQ(client.readLine(), QByteArray("ok\n"));
}

TEST_F(SingleInstanceTest, TheSocketLiesInAFolderOnlyItsUserCanEnter)
{
    enum class Runtime { Unset, Private, OpenToAll, ReadableByOthers };
    enum class Cache { Usable, TakenByALink, TakenByAnotherUser, OthersMayWriteInIt, PathTooLong };
    enum class Where { Runtime, Cache, Temporary, Nowhere };
    struct Case {
        const char* name;
        Runtime runtime;
        Cache cache;
        Taken temporary;
        Where where;
        // Why places were passed over, in the one trace line: {runtime}, {cache},
        // {cacheFolder}, {temporaryFolder} stand for the paths.
        std::vector<QString> refusals;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        { "private runtime folder", Runtime::Private, Cache::Usable, Taken::No, Where::Runtime, {} },
        { "runtime folder others can write to", Runtime::OpenToAll, Cache::Usable, Taken::No, Where::Cache,
            { "[{runtime}] is open to others (mode 0777)" } },
        { "runtime folder others can read", Runtime::ReadableByOthers, Cache::Usable, Taken::No, Where::Cache,
            { "[{runtime}] is open to others (mode 0755)" } },
        { "no runtime folder", Runtime::Unset, Cache::Usable, Taken::No, Where::Cache, {} },
        // Another user's folder in the temporary folder does not matter while the cache is there.
        { "no runtime folder, the temporary folder's place taken", Runtime::Unset, Cache::Usable, Taken::ByALink, Where::Cache, {} },
        { "a link at the cache's place", Runtime::Unset, Cache::TakenByALink, Taken::No, Where::Temporary,
            { "[{cacheFolder}] is a symbolic link" } },
        { "another user's folder at the cache's place", Runtime::Unset, Cache::TakenByAnotherUser, Taken::No, Where::Temporary,
            { "[{cacheFolder}] belongs to user 65534" }, true },
        { "a cache folder others may write in", Runtime::Unset, Cache::OthersMayWriteInIt, Taken::No, Where::Temporary,
            { "[{cache}] is not a folder that only its user may write in" } },
        { "a cache path too long for a socket", Runtime::Unset, Cache::PathTooLong, Taken::No, Where::Temporary,
            { "[{cacheFolder}] is too long a path for a socket" } },
        { "no place left: links everywhere", Runtime::OpenToAll, Cache::TakenByALink, Taken::ByALink, Where::Nowhere,
            { "[{runtime}] is open to others (mode 0777)", "[{cacheFolder}] is a symbolic link", "[{temporaryFolder}] is a symbolic link" } },
        { "no place left: another user's folders", Runtime::Unset, Cache::TakenByAnotherUser, Taken::ByAnotherUser, Where::Nowhere,
            { "[{cacheFolder}] belongs to user 65534", "[{temporaryFolder}] belongs to user 65534" }, true },
    };
    const QString elsewhere = places.path() + QStringLiteral("/elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !isRoot())
            continue; // only root can give a folder to another user; the link rows cover the rest
        resetPlaces();
        std::filesystem::remove_all(QFile::encodeName(elsewhere).toStdString());
        std::filesystem::remove_all(QFile::encodeName(elsewhere + QStringLiteral("-tmp")).toStdString());
        const mode_t runtimeMode = c.runtime == Runtime::OpenToAll ? 0777 : c.runtime == Runtime::ReadableByOthers ? 0755 : 0700;
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), runtimeMode), 0);
        const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime == Runtime::Unset ? QByteArray() : QFile::encodeName(folder.path()));
        QString cacheUsed = cache;
        if (c.cache == Cache::PathTooLong) {
            cacheUsed = cache + u'/' + QString(90, u'c');
            ASSERT_TRUE(QDir().mkpath(cacheUsed));
        }
        const ScopedEnv cacheEnvironment("XDG_CACHE_HOME", QFile::encodeName(cacheUsed));
        const QString cacheFolderUsed = cacheUsed + QStringLiteral("/pimlo-launcher-socket");
        if (c.cache == Cache::TakenByALink)
            take(cacheFolderUsed, Taken::ByALink, elsewhere);
        if (c.cache == Cache::TakenByAnotherUser)
            take(cacheFolderUsed, Taken::ByAnotherUser, elsewhere);
        if (c.cache == Cache::OthersMayWriteInIt) {
            ASSERT_EQ(::chmod(QFile::encodeName(cache).constData(), 0777), 0);
        }
        take(temporaryFolder(), c.temporary, elsewhere + QStringLiteral("-tmp"));

        TraceRecorder recorder("SingleInstance:");
        const QString path = SingleInstance::defaultSocketPath();
        const QString expectedFolder = c.where == Where::Runtime ? folder.path()
            : c.where == Where::Cache                              ? cacheFolderUsed
            : c.where == Where::Temporary                          ? temporaryFolder()
                                                                   : QString();
        std::vector<std::string> expectedLines;
        if (!c.refusals.empty()) {
            QStringList refusals;
            for (QString refusal : c.refusals) {
                refusal.replace(QStringLiteral("{runtime}"), folder.path());
                refusal.replace(QStringLiteral("{cacheFolder}"), cacheFolderUsed);
                refusal.replace(QStringLiteral("{cache}"), cacheUsed);
                refusal.replace(QStringLiteral("{temporaryFolder}"), temporaryFolder());
                refusals << refusal;
            }
            const QString outcome = c.where == Where::Nowhere
                ? QStringLiteral("with no private folder for its socket, this launcher cannot find another one of its user, nor be found, and runs on its own")
                : QStringLiteral("the socket is in [%1]").arg(expectedFolder);
            expectedLines.push_back("SingleInstance: " + refusals.join(QStringLiteral("; ")).toStdString() + "; " + outcome.toStdString());
        }
        EXPECT_EQ(recorder.lines(), expectedLines);
        if (c.where == Where::Nowhere) {
            EXPECT_EQ(path, QString());
        } else {
            ASSERT_FALSE(path.isEmpty());
            const QString parent = QFileInfo(path).path();
            EXPECT_EQ(parent, expectedFolder);
            EXPECT_EQ(ownerOf(parent), ::getuid());
            EXPECT_TRUE(S_ISDIR(modeOf(parent)));
            EXPECT_EQ(modeOf(parent) & 0777, c.where == Where::Runtime ? runtimeMode : 0700u);
            EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("pimlo-launcher-%1-").arg(::getuid())));
        }
        // What others planted is left as it was.
        if (c.cache == Cache::TakenByAnotherUser) {
            EXPECT_EQ(ownerOf(cacheFolderUsed), kOtherUser);
        }
        if (c.temporary == Taken::ByALink) {
            EXPECT_TRUE(S_ISLNK(modeOf(temporaryFolder())));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(cache).constData(), 0700), 0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
}

TEST_F(SingleInstanceTest, ASecondLauncherFindsTheFirstWhenAnotherUserTookTheTemporaryFolder)
{
    struct Case {
        const char* name;
        Taken how;
        bool needsRoot;
    } cases[] = {
        { "another user's folder", Taken::ByAnotherUser, true },
        { "a link", Taken::ByALink, false },
    };
    const ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !isRoot())
            continue;
        resetPlaces();
        take(temporaryFolder(), c.how, places.path() + QStringLiteral("/elsewhere-%1").arg(static_cast<int>(c.how)));

        TraceRecorder recorder("SingleInstance:");
        FirstLauncher first(SingleInstance::defaultSocketPath());
        ASSERT_EQ(first.claim(), Claim::First);
        SingleInstance second(SingleInstance::defaultSocketPath());
        EXPECT_EQ(second.socketPath(), first.socketPath());
        EXPECT_EQ(second.claim(), Claim::AnotherRuns);
        ASSERT_TRUE(qttest::waitUntil([&] { return first.activations().size() >= 1; }));
        EXPECT_TRUE(recorder.lines().empty()) << recorder.lines().front();
    }
}

TEST_F(SingleInstanceTest, AClaimThatCannotListenSaysWhy)
{
    struct Case {
        const char* name;
        QString path;
        std::string trace; // empty: nothing more than defaultSocketPath has said
    };
    const QString missing = folder.path() + QStringLiteral("/missing/launcher");
    const QString tooLong = folder.path() + u'/' + QString(120, u'x');
    const std::vector<Case> cases = {
        { "no path (no private folder)", QString(), "" },
        { "a folder that is not there", missing,
            "SingleInstance: the lock [" + missing.toStdString() + ".lock] cannot be made, and no launcher answers" },
        { "a path too long for a socket", tooLong, "SingleInstance: cannot listen on [" + tooLong.toStdString() + "] (" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder recorder("SingleInstance:");
        SingleInstance instance(c.path);
        EXPECT_EQ(instance.claim(), Claim::Unavailable);
        const std::vector<std::string> lines = recorder.lines();
        if (c.trace.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.trace)) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; this launcher runs on its own, and later ones will not find it")) << lines[0];
    }
}

TEST_F(SingleInstanceTest, EachSettingsStoreHasASocketOfItsOwn)
{
    const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
    // A window of an earlier test made the shared store for the file of its moment.
    platform::testhooks::forgetStandardUserDefaults();
    const QString one = folder.path() + QStringLiteral("/one");
    const QString two = folder.path() + QStringLiteral("/two");
    // The store's file decides, whether it comes from the environment or was set in its place.
    auto socketFor = [](const QString& configHome, const QString& storeFile) {
        const ScopedEnv config("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        platform::UserDefaults::setStandardUserDefaultsFile(storeFile.toStdString());
        const QString path = SingleInstance::defaultSocketPath();
        platform::UserDefaults::setStandardUserDefaultsFile({});
        return path;
    };
    const QString ofOne = socketFor(one, {});
    EXPECT_EQ(socketFor(one, {}), ofOne);
    const QString ofTwo = socketFor(two, {});
    EXPECT_NE(ofTwo, ofOne);
    EXPECT_EQ(socketFor(two, one + QStringLiteral("/pimlo-launcher/pimlo-launcher.conf")), ofOne);
    const QString ofOther = socketFor(one, folder.path() + QStringLiteral("/other.conf"));
    EXPECT_NE(ofOther, ofOne);
    EXPECT_NE(ofOther, ofTwo);
    // Finding the socket writes no settings.
    EXPECT_FALSE(QFileInfo::exists(one));
    EXPECT_FALSE(QFileInfo::exists(two));
    EXPECT_FALSE(QFileInfo::exists(folder.path() + QStringLiteral("/other.conf")));
}

} // namespace
