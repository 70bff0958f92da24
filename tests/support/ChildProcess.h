// A program that a test starts (sipp, Kamailio, the daemon, a host program) as a child process in a process group
// of its own: standard input from /dev/null, standard output and error together in a log file of a fresh folder
// where it runs (so the files some programs write stay out of the build tree), every wait bounded, and killed when
// its owner goes, whatever happened to the test. POSIX only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class CChildProcess {
public:
    CChildProcess() = default;
    // Kills what still runs of the group (a frozen group is thawed first, so that it can die) and removes the
    // folder.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // argv[0] is the program, looked up on PATH when it has no slash. False when it could not be started; a
    // program that is not there starts and exits 127. A second Start kills the first child and runs in a new folder.
    bool Start(const std::vector<std::string>& argv);
    // Waits up to timeoutMs for the child to exit; false on time-out or when none runs. exitCode is its exit
    // status, or -signal when a signal ended it.
    bool Wait(int timeoutMs, int& exitCode);
    // SIGTERM to the child and up to two seconds for it to end, then SIGKILL to whatever is left of its group.
    void Kill();
    void Signal(int signal);       // to the child, as a user's Ctrl-C or kill would
    // To the child and every process it started that is still in its group, as sleep freezes a PC; after the child
    // has ended too, for what it left behind.
    void SignalGroup(int signal);
    bool Running() const { return m_pid > 0; }

    // Everything the child wrote so far.
    std::string Output() const;
    // Its last bytes, for the failure message of a program whose screens repeat (sipp, Kamailio).
    std::string Tail(size_t bytes = 4000) const;
    // Waits up to timeoutMs for text to appear in the output.
    bool WaitOutput(const std::string& text, int timeoutMs) const;
    // The folder the child runs in, for files the test hands it or reads back.
    const std::string& Folder() const { return m_dir; }

private:
    void RemoveFolder();

    pid_t m_pid = -1;    // the child until it has been waited for
    pid_t m_group = -1;  // its process group until Kill has swept it
    std::string m_dir;
    std::string m_logPath;
};

struct CCommandResult {
    int code = -100;     // the exit status; -100 when the program could not be started or did not end in time
    std::string output;  // standard output and error together
};

// Runs argv to its end within timeoutMs (killed past it).
CCommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs);
