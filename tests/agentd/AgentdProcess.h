// vell-agentd as its administrator runs it, for the tests: init and pair in a fresh state folder (their output
// read as a user would), then serve as a child process that a test can stop, kill -9 and start again.
#pragma once

#include "tests/agent/SippProcess.h"
#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Runs vell-agentd with these arguments to its end (bounded).
CCommandResult RunAgentd(const std::vector<std::string>& args);

class CAgentdProcess {
public:
    CAgentdProcess();
    ~CAgentdProcess();

    // init, then pair one host; false (with the output in Failure) if either did not go as documented.
    bool Init();
    bool Pair(const std::string& host, const std::string& mac, const std::string& wake);
    // serve on loopback: control and SIP ports are chosen now and kept for every later Start.
    bool Start(const std::vector<std::string>& extra = {});
    // Waits for a line of the daemon's log that contains text (from the start of the current run).
    bool WaitLog(const std::string& text, int timeoutMs);
    bool Stop();   // SIGTERM; true when it exited 0
    bool Interrupt();  // SIGINT, as Ctrl-C; true when it exited 0
    void Kill9();
    std::string Log() const { return m_process ? m_process->Output() : std::string(); }
    CCommandResult Hosts() const;

    const std::string& State() const { return m_state; }
    const std::string& Fingerprint() const { return m_fingerprint; }
    const std::string& Token() const { return m_token; }
    uint16_t ControlPort() const { return m_controlPort; }
    uint16_t SipPort() const { return m_sipPort; }
    std::string Failure() const { return m_failure; }

private:
    bool Send(int signal);

    std::string m_dir;
    std::string m_state;
    std::string m_fingerprint;
    std::string m_token;
    std::string m_failure;
    uint16_t m_controlPort = 0;
    uint16_t m_sipPort = 0;
    std::unique_ptr<CChildProcess> m_process;
};

// A host program (vellhost, or vellhost.exe under Wine), started with its argv: its process group is its own, so
// that a test can freeze and thaw all of it (SignalGroup), as sleep does to a PC.
using CHostProcess = CChildProcess;

// A UDP socket on 127.0.0.1 that takes the magic packets.
class CWakeListener {
public:
    CWakeListener();
    ~CWakeListener();
    uint16_t Port() const { return m_port; }
    // The next datagram within timeoutMs; false on time-out.
    bool Receive(std::vector<uint8_t>& packet, int timeoutMs);

private:
    int m_socket = -1;
    uint16_t m_port = 0;
};
