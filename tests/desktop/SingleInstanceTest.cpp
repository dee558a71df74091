// One launcher per user: the first claim listens, a later one hands over and is told to end,
// a crashed launcher's socket does not block a start, and the socket lies where only its
// user can reach it.

#include "QtTestSupport.h"

#include "platform/qt/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

using platform::qt::SingleInstance;
using Claim = SingleInstance::Claim;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
        socketPath = folder.path() + QStringLiteral("/launcher");
    }

    QTemporaryDir folder;
    QString socketPath;
};

TEST_F(SingleInstanceTest, ASecondClaimAsksTheFirstToActivateAndIsToldToEnd)
{
    SingleInstance first(socketPath);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), Claim::First);
    EXPECT_TRUE(S_ISSOCK(modeOf(socketPath)));
    EXPECT_EQ(modeOf(socketPath) & 077, 0u) << "others can reach the socket";

    // The second claim waits for the first's reply, which comes from the first's event loop;
    // in one test program that loop is not running, so the reply times out and it still ends.
    SingleInstance second(socketPath);
    EXPECT_EQ(second.claim(), Claim::AnotherRuns);
    ASSERT_TRUE(qttest::waitUntil([&] { return activations.count() >= 1; }));
    qttest::settle();
    EXPECT_EQ(activations.count(), 1);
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
        ASSERT_TRUE(qttest::waitUntil([&] { return first.findChildren<QLocalSocket*>().size() >= 1; }));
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

struct PathCase {
    const char* name;
    mode_t runtimeMode;
    bool inRuntimeFolder;
};

TEST_F(SingleInstanceTest, TheSocketLiesInAFolderOnlyItsUserCanEnter)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    const std::vector<PathCase> cases = {
        { "private runtime folder", 0700, true },
        { "runtime folder others can write to", 0777, false },
        { "runtime folder others can read", 0755, false },
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), c.runtimeMode), 0);
        const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
        const QString path = SingleInstance::defaultSocketPath();
        ASSERT_FALSE(path.isEmpty());
        const QString parent = QFileInfo(path).path();
        EXPECT_EQ(parent == folder.path(), c.inRuntimeFolder) << path.toStdString();
        EXPECT_EQ(modeOf(parent) & 0777, c.inRuntimeFolder ? c.runtimeMode : 0700u);
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("pimlo-launcher-%1-").arg(::getuid())));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
}

TEST_F(SingleInstanceTest, EachSettingsStoreHasASocketOfItsOwn)
{
    const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
    QString paths[2];
    QString again;
    {
        const ScopedEnv config("XDG_CONFIG_HOME", QFile::encodeName(folder.path() + QStringLiteral("/one")));
        paths[0] = SingleInstance::defaultSocketPath();
        again = SingleInstance::defaultSocketPath();
    }
    {
        const ScopedEnv config("XDG_CONFIG_HOME", QFile::encodeName(folder.path() + QStringLiteral("/two")));
        paths[1] = SingleInstance::defaultSocketPath();
    }
    EXPECT_EQ(paths[0], again);
    EXPECT_NE(paths[0], paths[1]);
    // Finding the socket writes no settings.
    EXPECT_FALSE(QFileInfo::exists(folder.path() + QStringLiteral("/one")));
}

TEST_F(SingleInstanceTest, AFolderPlantedByAnotherUserIsRefused)
{
    // Root can make a folder that belongs to another user; anyone else meets a link instead.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    const ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
    const QString planted = tmp.path() + QStringLiteral("/pimlo-launcher-%1").arg(::getuid());
    ASSERT_TRUE(QFile::link(folder.path(), planted));
    EXPECT_EQ(SingleInstance::defaultSocketPath(), QString());
}

} // namespace
