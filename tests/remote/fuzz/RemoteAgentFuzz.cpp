// The remote agent against a daemon that says anything: the input is everything the daemon sends, over as many
// connections as the agent makes, cut into reads by its first byte. The agent makes every INetAgent call in turn,
// and a fetch of the missed calls, until the input is used up. No call may crash, hang or write an out value when
// it fails, nor the fetch keep a record no page may carry.
#include "agent/NetAgent.h"
#include "agent/remote/RemoteNetAgent.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace Remote;

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct CStream {
    const uint8_t* data;
    size_t size;
    size_t chunk;
    unsigned connects = 0;
};

class CFuzzChannel : public IChannel {
public:
    explicit CFuzzChannel(CStream& stream) : m_stream(stream) {}
    void SetDeadline(DWORD) override {}
    HRESULT Send(const uint8_t*, size_t) override { return m_stream.size ? S_OK : E_REMOTE_LOST; }
    HRESULT Receive(uint8_t* buffer, size_t size, size_t& received) override
    {
        received = 0;
        if (!m_stream.size)
            return E_REMOTE_LOST;
        // A zero byte stands for a read that timed out: the probe between calls and silent daemons need one.
        if (m_stream.data[0] == 0) {
            ++m_stream.data;
            --m_stream.size;
            return E_REMOTE_TIMEOUT;
        }
        size_t n = m_stream.chunk < m_stream.size ? m_stream.chunk : m_stream.size;
        if (n > size)
            n = size;
        std::memcpy(buffer, m_stream.data, n);
        m_stream.data += n;
        m_stream.size -= n;
        received = n;
        return S_OK;
    }

private:
    CStream& m_stream;
};

class CFuzzConnector : public IConnector {
public:
    explicit CFuzzConnector(CStream& stream) : m_stream(stream) {}
    HRESULT Connect(DWORD, std::unique_ptr<IChannel>& channel) override
    {
        if (!m_stream.size)
            return E_REMOTE_REFUSED;
        ++m_stream.connects;
        channel.reset(new CFuzzChannel(m_stream));
        return S_OK;
    }

private:
    CStream& m_stream;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    CStream stream{data + 1, size - 1, 1 + static_cast<size_t>(data[0]) * 16};
    CRemoteOptions options;
    options.hostName = "fuzz";
    CSecret token;
    Check(token.Assign("t", 1));
    CRemoteNetAgent* agent = nullptr;
    Check(CRemoteNetAgent::Create(std::unique_ptr<IConnector>(new CFuzzConnector(stream)), options,
                                  std::move(token), &agent) == S_OK);
    const char text[] = "SIP/2.0 486 Busy Here\r\n";
    SipDocument document = {text, 23, 0, 0};
    SipCredential credential = {};
    credential.Text = "alicepw";
    credential.CredentialType = 1;
    credential.PartCount = 2;
    credential.UserNameLength = 5;
    credential.PasswordLength = 2;
    credential.TotalLength = 7;
    FilterAction action = {1, 4};
    RegisterTarget target = {"127.0.0.1", 0, 0, 9, 5060, 0};
    RegisterMessage message = {text, 23, 30, 1, 1, 1, {0, 0}};
    const AgentHandle kUntouched = 0xDEADBEEF;
    // Bounded: each round uses up input or fails at once once it is gone.
    for (int round = 0; round < 64 && stream.size; ++round) {
        for (int op = 0; op < 15 && stream.size; ++op) {
            AgentHandle handle = kUntouched;
            AgentStatus status;
            std::memset(&status, 0xA5, sizeof status);
            GeneratorStatus generator;
            std::memset(&generator, 0xA5, sizeof generator);
            HRESULT hr = S_OK;
            bool writesHandle = true;
            switch (op) {
            case 0: hr = agent->AddSipDocument(&document, &handle); break;
            case 1: hr = agent->AddNetAgent(0, 0, 3, nullptr, &handle); break;
            case 2: hr = agent->SipAgentAddRegisterGenerator(1, &target, &message, 1, 0, 25, 1, &handle); break;
            case 3: hr = agent->SipAgentAddCredential(1, &credential, &handle); break;
            case 4: hr = agent->SipAgentAddFilter(1, 0, 1, &action, 0, 6, "INVITE", &handle); break;
            case 5: hr = agent->AgentGetStatus(1, &status); writesHandle = false; break;
            case 6: hr = agent->NetAgentGetGeneratorStatus(1, 2, &generator); writesHandle = false; break;
            default:
                writesHandle = false;
                switch (op) {
                case 7: hr = agent->StartAgent(1, 1); break;
                case 8: hr = agent->StopAgent(1); break;
                case 9: hr = agent->RemoveNetAgent(1); break;
                case 10: hr = agent->NetAgentRemoveGenerator(1, 2); break;
                case 11: hr = agent->SipAgentRemoveFilter(1, 3); break;
                case 12: hr = agent->SipAgentRemoveCredential(1, 4); break;
                case 13: hr = agent->RemoveSipDocument(5); break;
                default: {
                    // Whatever the daemon sent, what the fetch keeps is what a page may carry.
                    std::vector<CMissedCall> calls;
                    hr = agent->FetchMissedCalls(calls);
                    Check(calls.size() <= size_t(kMaxMissedCallPages) * kMaxMissedCallsPerPage);
                    for (const CMissedCall& call : calls)
                        Check(call.attempts > 0 && call.last >= call.first && call.uri.size() <= kMaxCallerBytes &&
                              call.displayName.size() <= kMaxCallerBytes);
                    break;
                }
                }
            }
            if (FAILED(hr)) {
                Check(handle == kUntouched);
                Check(status.State == 0xA5A5A5A5u && generator.ErrorCode == 0xA5A5A5A5u);
            } else if (!writesHandle) {
                Check(handle == kUntouched);
            }
        }
    }
    agent->Release();
    return 0;
}
