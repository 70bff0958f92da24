// Runs sipp, the SIP traffic generator, as a child process for one test: on loopback, with its output in a log
// file, bounded in time, and killed when the test ends whatever happened.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class CSippProcess {
public:
    CSippProcess() = default;
    ~CSippProcess();
    CSippProcess(const CSippProcess&) = delete;
    CSippProcess& operator=(const CSippProcess&) = delete;

    // Starts sipp with these arguments (the program name not included); false when it could not be started.
    bool Start(const std::vector<std::string>& args);
    // Waits up to timeoutMs for sipp to exit; false on time-out. exitCode is sipp's exit status (0: every call
    // succeeded, 1: at least one failed) or -signal.
    bool Wait(int timeoutMs, int& exitCode);
    void Kill();
    // What sipp wrote, for failure messages.
    std::string Log() const;
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    std::string m_dir;
    std::string m_logPath;
};

// A port on 127.0.0.1 that nothing listens on right now, for UDP and TCP alike.
unsigned short FreeLoopbackPort();

// Where the sipp scenarios of these tests live.
std::string ScenarioPath(const std::string& name);

bool SippAvailable();
