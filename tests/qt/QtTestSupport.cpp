/*
 * One application and one Qt backend serve the whole run: a googletest environment, registered
 * while statics are initialised, builds them before the first test and takes them down after the
 * last. The accessors dereference what it built, so they may be called only between those two
 * points. The wait helpers turn a local event loop, since posted work and deferred deletes need
 * one to run. The recording classes write each call into public fields, which tests read
 * afterwards.
 */
#include "QtTestSupport.h"

#include "platform/UserDefaults.h"
#include "platform/backend/UiBackend.h"
#include "platform/qt/LauncherApplication.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace qttest {

namespace {

// Ending the process is tested in a child of its own; in the test program it would end the
// run with success whatever had failed.
class RefusingEnd final : public platform::ApplicationEnd {
public:
    void endProcess() override { ADD_FAILURE() << "the test program was asked to end"; }
};

struct Globals {
    // The settings store's folder for the run: the backend remembers where output was saved,
    // and a test must not write the settings of the user who runs it.
    std::unique_ptr<QTemporaryDir> settings;
    std::unique_ptr<platform::qt::LauncherApplication> application;
    std::unique_ptr<platform::qt::QtUi> ui;
    std::shared_ptr<RecordingApplicationDelegate> delegate;
    RefusingEnd end;
};

Globals& globals()
{
    static Globals instance;
    return instance;
}

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A platform set by whoever starts the run wins; otherwise no display is needed. Qt reads
        // the variable as the application is built, so this comes first.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt keeps a reference to argc and the argv pointer for the application's lifetime, so
        // these must outlive SetUp.
        static int argc = 1;
        static char name[] = "qt_backend_tests";
        static char* argv[] = { name, nullptr };
        Globals& g = globals();
        g.settings = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(g.settings->isValid());
        platform::UserDefaults::setStandardUserDefaultsFile(g.settings->filePath(QStringLiteral("pimlo-launcher.conf")).toStdString());
        g.application = std::make_unique<platform::qt::LauncherApplication>(argc, argv);
        g.ui = std::make_unique<platform::qt::QtUi>();
        platform::UiBackend backend = g.ui->backend();
        // Replaced before installing, so an end requested through the platform fails the test. The
        // real one is still reachable as ui().endProcess().
        backend.end = &g.end;
        platform::installUiBackend(backend);
        g.delegate = std::make_shared<RecordingApplicationDelegate>();
        platform::Application::sharedApplication().setDelegate(g.delegate);
    }

    void TearDown() override
    {
        Globals& g = globals();
        // Detached first, so nothing can call into the QtUi destroyed next; QtUi goes before the
        // application it was built under.
        platform::Application::sharedApplication().setDelegate(nullptr);
        platform::installUiBackend({});
        g.ui.reset();
        g.application.reset();
        g.settings.reset();
    }
};

// googletest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        // Reached only after condition() failed, so one that already holds succeeds even with a
        // bound of zero.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // A loop of its own, so deferred deletes run as they do in the application's loop.
        QEventLoop loop;
        // Wakes the loop after 5 ms even if no event comes, so a condition changed by another
        // thread is noticed too.
        QTimer::singleShot(5ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void settle()
{
    QEventLoop loop;
    QTimer::singleShot(0ms, &loop, &QEventLoop::quit);
    loop.exec();
    // Delivers what was posted during that turn of the loop.
    QCoreApplication::sendPostedEvents();
}

QString shownText(const QString& text)
{
    QString shown;
    for (qsizetype index = 0; index < text.size(); ++index) {
        // Skips the marker and copies the next character unchecked: "&Open" gives "Open", "A && B"
        // gives "A & B". A lone "&" at the end stays.
        if (text[index] == u'&' && index + 1 < text.size())
            ++index;
        shown += text[index];
    }
    return shown;
}

platform::qt::QtUi& ui()
{
    return *globals().ui;
}

RecordingApplicationDelegate& applicationDelegate()
{
    return *globals().delegate;
}

const std::set<std::string>& RecordingController::knownOutletNames()
{
    static const std::set<std::string> names = { "quitClicked", "myportval", "mypathpimlo", "mypath", "outputText", "errorsText", "statusLine" };
    return names;
}

const std::set<std::string>& RecordingController::knownActionNames()
{
    static const std::set<std::string> names = { "launchPimlo", "copyToClipboard", "SetPathToPIMLO", "setport", "quitClicked" };
    return names;
}

bool RecordingController::setOutlet(std::string_view name, std::shared_ptr<platform::Object> control)
{
    // Recorded before the name is checked, so refused names leave a trace too.
    events.push_back("setOutlet " + std::string(name));
    if (!knownOutletNames().count(std::string(name)))
        return false;
    outlets[std::string(name)] = std::move(control);
    return true;
}

bool RecordingController::performAction(std::string_view name, platform::Object* sender)
{
    events.push_back("performAction " + std::string(name));
    actions.push_back({ std::string(name), sender });
    return knownActionNames().count(std::string(name)) > 0;
}

void RecordingController::viewDidLoad()
{
    events.emplace_back("viewDidLoad");
    viewSetAtLoad = view() != nullptr;
    outletsAtLoad = outlets.size();
    // A shared reference: the window lives at least as long as this controller keeps it.
    windowAtLoad = view() ? view()->window() : nullptr;
}

void RecordingController::viewDidAppear()
{
    events.emplace_back("viewDidAppear");
    visibleAtAppear = visibleProbe && visibleProbe();
}

bool RecordingWindowDelegate::windowShouldClose(platform::Window& sender)
{
    ++askedCount;
    askedSender = &sender;
    if (whileAsked)
        whileAsked();
    // Read after whileAsked, which may therefore still change the answer.
    return answer;
}

void RecordingWindowDelegate::windowWillClose(const platform::Notification& notification)
{
    ++willCloseCount;
    lastNotification = notification;
    visibleAtWillClose = visibleProbe && visibleProbe();
}

} // namespace qttest
