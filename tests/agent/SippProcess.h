// Runs sipp, the SIP traffic generator (or another program a test drives), as a child process for one test: with
// its output in a log file, bounded in time, and killed when the test ends whatever happened.
#pragma once

#include "tests/support/ChildProcess.h"

#include <string>
#include <vector>

class CSippProcess {
public:
    // Starts sipp with these arguments (the program name not included); false when it could not be started.
    bool Start(const std::vector<std::string>& args, const std::string& program = "sipp");
    // Waits up to timeoutMs for sipp to exit; false on time-out. exitCode is sipp's exit status (0: every call
    // succeeded, 1: at least one failed) or -signal.
    bool Wait(int timeoutMs, int& exitCode) { return m_child.Wait(timeoutMs, exitCode); }
    void Kill() { m_child.Kill(); }
    // Sends a signal, as a user's Ctrl-C would.
    void Signal(int signal) { m_child.Signal(signal); }
    // What sipp wrote, for failure messages: the last few kilobytes, or everything.
    std::string Log(bool whole = false) const { return whole ? m_child.Output() : m_child.Tail(); }
    bool Running() const { return m_child.Running(); }

private:
    CChildProcess m_child;
};

// A port on 127.0.0.1 that nothing listens on right now, for UDP and TCP alike.
unsigned short FreeLoopbackPort();

#ifdef VELL_AGENT_SCENARIOS
// Where the sipp scenarios of the including test program live: each names its own folder.
inline std::string ScenarioPath(const std::string& name)
{
    return std::string(VELL_AGENT_SCENARIOS) + "/" + name;
}
#endif

bool SippAvailable();
