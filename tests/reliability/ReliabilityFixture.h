#pragma once

#include "LauncherFixture.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// The launcher on the scripted UI with a stand-in for node: the fixture child, started as
// "node pimlo-server ..." by the launcher's own search, follows the steps the test gives it.
class ReliabilityTest : public LauncherTest {
protected:
    // The next server follows these steps (see runSteps in fixtures/fixture_child.cpp).
    void useFixtureServer(const std::vector<std::string>& steps);
    // The quit menu, answered OK. Returns once the launcher has ended (or the answer ran).
    void quitWithOK();
    // Waits until the current server runs and its output has reached the view.
    bool waitForRunningServerShowing(const std::string& text);
    // How many times this line has been traced.
    int traceCount(const std::string& line) const;

    std::string m_grandchildFile;
};

// The text as the server wrote it: the view with the line feeds the launcher puts before each
// chunk taken out. NB: only for texts whose own line feeds all follow a carriage return.
std::string writtenText(const std::string& view);

// Processes (not zombies) whose process group is this one.
std::vector<pid_t> processesInGroup(pid_t group);
bool processExists(pid_t pid);
// Descriptors this process has open, by number, each with what it refers to.
std::vector<std::pair<int, std::string>> openDescriptors(pid_t pid);
int threadCount();
// CPU time, user and system, of the whole process so far.
std::chrono::microseconds processCpuTime();
