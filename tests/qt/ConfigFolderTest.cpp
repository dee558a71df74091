// What the backend's dialogs leave in the config folder: the launcher's own settings file,
// which remembers where output was saved, and nothing else. The launcher writes its settings
// file and what the user saves, no more. QSettings takes the config folder once per process,
// so the dialogs run in a child of this program that has a fresh one; there the dialogs are
// Qt's own (offscreen has no desktop dialog), which write nothing.

#include "QtTestSupport.h"

#include "platform/OpenPanel.h"
#include "platform/UserDefaults.h"
#include "platform/qt/OutputCommands.h"
#include "platform/qt/LauncherMainWindow.h"
#include "platform/qt/QtLauncherWindow.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char* kChildVariable = "PIMLO_QT_TESTS_DIALOG_CHILD";

// Everything under the folder, hidden entries and subfolders included.
std::vector<std::string> entriesUnder(const QString& folder)
{
    std::vector<std::string> found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.push_back(QDir(folder).relativeFilePath(it.next()).toStdString());
    std::sort(found.begin(), found.end());
    return found;
}

// Opens each dialog of the backend and closes it in each way it closes.
void openAndCloseEveryDialog()
{
    // The launcher's own settings file in the fresh config folder, not the test run's.
    platform::UserDefaults::setStandardUserDefaultsFile({});
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());

    const std::vector<std::pair<const char*, std::function<void(QFileDialog&)>>> chooserAnswers = {
        { "cancelled", [](QFileDialog& dialog) { dialog.reject(); } },
        { "closed", [](QFileDialog& dialog) { dialog.close(); } },
        { "accepted",
          [&](QFileDialog& dialog) {
              dialog.setDirectory(elsewhere.path());
              static_cast<QDialog&>(dialog).accept();
          } },
    };
    for (const auto& [name, answer] : chooserAnswers) {
        SCOPED_TRACE(name);
        std::optional<platform::ModalResponse> response;
        const std::shared_ptr<platform::OpenPanel> panel = platform::OpenPanel::create();
        panel->setCanChooseFiles(false);
        panel->setCanChooseDirectories(true);
        panel->setTitle("Choose the PIMLO folder");
        panel->beginWithCompletionHandler([&response](platform::ModalResponse answered) { response = answered; });
        QPointer<QFileDialog> dialog;
        ASSERT_TRUE(qttest::waitUntil([&] { return (dialog = qttest::findTopLevel<QFileDialog>(QStringLiteral("openPanel"))) != nullptr; }));
        answer(*dialog);
        ASSERT_TRUE(qttest::waitUntil([&] { return response.has_value() && !dialog; }));
    }

    auto window = std::make_unique<platform::qt::QtLauncherWindow>(std::make_shared<qttest::RecordingController>());
    window->show();
    auto* save = window->widget()->findChild<QAction*>(QStringLiteral("saveOutputAction"));
    ASSERT_NE(save, nullptr);
    const QString saved = elsewhere.filePath(QStringLiteral("saved.txt"));
    const std::vector<std::pair<const char*, std::function<void(QFileDialog&)>>> saveAnswers = {
        { "cancelled", [](QFileDialog& dialog) { dialog.reject(); } },
        { "accepted",
          [&](QFileDialog& dialog) {
              dialog.selectFile(saved);
              QMetaObject::invokeMethod(&dialog, "accept");
          } },
        { "left open while its window goes", [&](QFileDialog&) { window.reset(); } },
    };
    for (const auto& [name, answer] : saveAnswers) {
        SCOPED_TRACE(name);
        save->trigger();
        QPointer<QFileDialog> dialog;
        ASSERT_TRUE(qttest::waitUntil([&] { return (dialog = qttest::findTopLevel<QFileDialog>(QStringLiteral("saveOutputDialog"))) != nullptr; }));
        answer(*dialog);
        // The dialog deletes itself from inside its close event; the application's own loop
        // runs that deferred delete once the event is done, a nested loop never does.
        ASSERT_TRUE(qttest::waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !dialog;
        }));
    }
    EXPECT_TRUE(QFile::exists(saved)) << "what the user saves is written where the user chose";
}

class DialogChildTest final : public ::testing::Test {
    void TestBody() override { openAndCloseEveryDialog(); }
};

// Registered in the child only, where it is the whole run.
[[maybe_unused]] const bool kChildRegistered = qEnvironmentVariableIsSet(kChildVariable)
    && ::testing::RegisterTest("DialogChild", "OpensAndClosesEveryDialog", nullptr, nullptr, __FILE__, __LINE__,
                               []() -> ::testing::Test* { return new DialogChildTest; });

TEST(ConfigFolderTest, DialogsLeaveNoFileInTheConfigFolder)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=DialogChild.*") });
    ASSERT_TRUE(child.waitForFinished(60000));
    const std::string output = child.readAll().toStdString();
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    ASSERT_EQ(child.exitCode(), 0) << output;
    ASSERT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    const std::vector<std::string> expected = { "pimlo-launcher", "pimlo-launcher/pimlo-launcher.conf" };
    EXPECT_EQ(entriesUnder(config.path()), expected) << output;
    // That file remembers the folder of the save, as QSettings reads it.
    const QSettings settings(config.filePath(QStringLiteral("pimlo-launcher/pimlo-launcher.conf")), QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    EXPECT_FALSE(settings.value(QLatin1String(platform::qt::OutputCommands::kSaveFolderKey)).toString().isEmpty());
}

} // namespace
