/*
 * Drives the vell-agentd binary for the tests, with commands that end by themselves going through
 * RunAgentd and serve running as a child process. CAgentdProcess keeps a private temporary folder,
 * and its methods build on each other: Init makes the state and remembers the fingerprint, Pair
 * checks its own output against that fingerprint, and Start serves the same state on ports that
 * stay the same across restarts. CWakeListener is the receiving end for wake packets, a loopback
 * UDP socket whose port a test can hand to Pair.
 */
#include "tests/agentd/AgentdProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

CCommandResult RunAgentd(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{VELL_AGENTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 30000);
}

CAgentdProcess::CAgentdProcess()
{
    // mkdtemp fills in the X's in place and makes the folder with mode 0700. If it fails m_dir
    // stays empty, which the destructor takes as nothing to remove.
    char dir[] = "/tmp/vell-agentd-e2e.XXXXXX";
    if (::mkdtemp(dir))
        m_dir = dir;
    m_state = m_dir + "/state";
}

CAgentdProcess::~CAgentdProcess()
{
    // The child goes before the folder its state lives in.
    m_process.reset();
    if (!m_dir.empty()) {
        std::string command = "rm -rf '" + m_dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}

bool CAgentdProcess::Init()
{
    CCommandResult init = RunAgentd({"init", "--state", m_state});
    std::smatch match;
    // The match covers the whole output, so one extra line fails Init.
    static const std::regex kFingerprint("^fingerprint: (sha256:[0-9a-f]{64})\n$");
    if (init.code != 0 || !std::regex_match(init.output, match, kFingerprint)) {
        m_failure = "init: " + init.output;
        return false;
    }
    m_fingerprint = match[1];
    return true;
}

bool CAgentdProcess::Pair(const std::string& host, const std::string& mac, const std::string& wake)
{
    std::vector<std::string> args = {"pair", "--state", m_state, "--host", host, "--mac", mac};
    if (!wake.empty())
        args.insert(args.end(), {"--wake", wake});
    CCommandResult pair = RunAgentd(args);
    std::smatch match;
    // 43 base64url characters carry 258 bits, just enough for 32 bytes without padding.
    static const std::regex kPaired("^host: ([^\n]+)\ntoken: ([A-Za-z0-9_-]{43})\nfingerprint: (sha256:[0-9a-f]{64})\n$");
    if (pair.code != 0 || !std::regex_match(pair.output, match, kPaired) || match[1] != host ||
        match[3] != m_fingerprint) {
        m_failure = "pair: " + pair.output;
        return false;
    }
    m_token = match[2];
    return true;
}

bool CAgentdProcess::Start(const std::vector<std::string>& extra)
{
    // Zero means not chosen yet.
    if (!m_controlPort)
        m_controlPort = FreeLoopbackPort();
    if (!m_sipPort)
        m_sipPort = FreeLoopbackPort();
    std::vector<std::string> args = {"serve", "--state", m_state, "--control",
                                     "127.0.0.1:" + std::to_string(m_controlPort), "--sip",
                                     "127.0.0.1:" + std::to_string(m_sipPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.begin(), VELL_AGENTD_PATH);
    // A new child object per run, so WaitLog does not find lines of an earlier run.
    m_process.reset(new CChildProcess());
    if (!m_process->Start(args))
        return false;
    return WaitLog("control: listening on", 10000);
}

bool CAgentdProcess::WaitLog(const std::string& text, int timeoutMs)
{
    return m_process && m_process->WaitOutput(text, timeoutMs);
}

bool CAgentdProcess::Stop()
{
    return Send(SIGTERM);
}

bool CAgentdProcess::Interrupt()
{
    return Send(SIGINT);
}

bool CAgentdProcess::Send(int signal)
{
    if (!m_process)
        return false;
    m_process->Signal(signal);
    // Not an exit status, so it cannot pass for a clean exit.
    int code = -100;
    bool exited = m_process->Wait(15000, code);
    return exited && code == 0;
}

void CAgentdProcess::Kill9()
{
    if (!m_process)
        return;
    // SIGKILL cannot be caught, so the daemon gets no chance to tidy its state; the exit code is
    // of no interest.
    m_process->Signal(SIGKILL);
    int code = 0;
    m_process->Wait(5000, code);
}

CCommandResult CAgentdProcess::Hosts() const
{
    return RunAgentd({"hosts", "--state", m_state});
}

CWakeListener::CWakeListener()
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The address has port 0, so the kernel picks one and getsockname reads it back. On failure
    // m_port stays 0.
    if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

CWakeListener::~CWakeListener()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

bool CWakeListener::Receive(std::vector<uint8_t>& packet, int timeoutMs)
{
    pollfd p{m_socket, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    packet.resize(2048);
    ssize_t n = ::recv(m_socket, packet.data(), packet.size(), 0);
    if (n < 0)
        return false;
    // Cut to the bytes received; an empty datagram gives an empty packet and true.
    packet.resize(static_cast<size_t>(n));
    return true;
}
