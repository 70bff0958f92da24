// `vellhost run --agentd`: the plug-in programs the remote agent, which forwards every call to vell-agentd over
// TLS; the daemon keeps the registration while this machine sleeps. The daemon's certificate is pinned by its
// fingerprint and the host's token is read from an environment variable, never from the command line.
#include "agent/remote/RemoteNetAgent.h"
#include "platform/ComPtr.h"
#include "platform/Net.h"
#include "platform/Secret.h"
#include "platform/SocketsStartup.h"
#include "tools/vellhost/HostModule.h"
#include "tools/vellhost/MissedCallText.h"
#include "tools/vellhost/RunAgent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

std::string ResultText(HRESULT hr);

class CRemoteRunAgent : public IRunAgent {
public:
    INetAgent* Agent() override { return m_agent.Get(); }
    bool ReportsWakes() const override { return false; }
    bool WaitWake(unsigned) override { return false; }
    void PrintSummary() override {}
    void ReportMissedCalls(std::FILE* out) override
    {
        std::vector<Remote::CMissedCall> calls;
        HRESULT hr = m_agent->FetchMissedCalls(calls);
        if (hr == E_NOTIMPL) {
            std::fprintf(out, "missed: not known (this vell-agentd is older than its record of missed calls)\n");
        } else {
            // What came before a failure is shown: the daemon deleted only what the fetch confirmed.
            if (SUCCEEDED(hr) || !calls.empty())
                for (const std::string& line : MissedCallLines(calls, static_cast<int64_t>(std::time(nullptr))))
                    std::fprintf(out, "%s\n", line.c_str());
            if (hr == S_FALSE)
                std::fprintf(out, "missed: more calls wait at vell-agentd for the next fetch\n");
            else if (FAILED(hr))
                std::fprintf(out, "missed calls: %s\n", ResultText(hr).c_str());
        }
        std::fflush(out);
    }

    CComPtr<Remote::CRemoteNetAgent> m_agent;
};

// The remote agent's own results by name, the rest as vellhost names them.
std::string ResultText(HRESULT hr)
{
    static const struct {
        HRESULT hr;
        const char* name;
    } known[] = {
        {Remote::E_REMOTE_TIMEOUT, "timed out"},
        {Remote::E_REMOTE_REFUSED, "connection refused"},
        {Remote::E_REMOTE_LOST, "connection lost"},
        {Remote::E_REMOTE_NO_HOST, "address not found"},
        {Remote::E_REMOTE_CERTIFICATE, "certificate is not the pinned one"},
        {Remote::E_REMOTE_HANDSHAKE, "TLS handshake failed"},
        {Remote::E_REMOTE_PROTOCOL, "protocol error"},
        {E_ACCESSDENIED, "host name or token refused"},
    };
    for (const auto& k : known) {
        if (k.hr == hr)
            return std::string(k.name) + " " + HResultText(hr);
    }
    return HResultText(hr);
}

std::string LocalHostName()
{
    CSocketsStartup sockets;
    char name[256] = {};
    if (!sockets.Started() || !Platform::GetLocalHostName(name, sizeof name) || !name[0])
        return "vellhost";
    return name;
}

}  // namespace

std::unique_ptr<IRunAgent> CreateRemoteRunAgent(const CAgentdOptions& options, std::string& error)
{
    uint8_t fingerprint[Remote::kFingerprintSize];
    if (!Remote::ParseFingerprint(options.fingerprint, fingerprint)) {
        error = "--agentd-fingerprint takes sha256: and 64 hex digits";
        return nullptr;
    }
    // The variable's value stays in the environment (it is the caller's); the copy taken here is wiped.
    const char* value = options.token ? options.token->Data() : std::getenv(options.tokenVariable.c_str());
    if (!value || !*value) {
        error = "the variable " + options.tokenVariable + " named by --agentd-token-env is not set";
        return nullptr;
    }
    CSecret token;
    if (!token.Assign(value, options.token ? options.token->Length() : std::strlen(value))) {
        error = "out of memory";
        return nullptr;
    }
    Remote::CRemoteOptions remote;
    remote.hostName = options.hostName.empty() ? LocalHostName() : options.hostName;
    std::unique_ptr<CRemoteRunAgent> agent(new (std::nothrow) CRemoteRunAgent());
    std::unique_ptr<Remote::IConnector> connector =
        Remote::CreateTlsConnector(options.address, static_cast<uint16_t>(options.port), fingerprint);
    if (!agent || !connector ||
        FAILED(Remote::CRemoteNetAgent::Create(std::move(connector), remote, std::move(token),
                                               agent->m_agent.Put()))) {
        error = "out of memory";
        return nullptr;
    }
    std::printf("agentd: %s:%u, host \"%s\"\n", options.address.c_str(), options.port, remote.hostName.c_str());
    HRESULT hr = agent->m_agent->Connect();
    std::printf("agentd connect: %s\n", ResultText(hr).c_str());
    std::fflush(stdout);
    if (FAILED(hr)) {
        error = "cannot reach vell-agentd at " + options.address + ":" + std::to_string(options.port) + ": " +
                ResultText(hr);
        return nullptr;
    }
    return agent;
}
