// Register over arbitrary account texts and transports, against the recording agent with scripted failures, lost
// agents and failed allocations. After every call the agent must hold exactly what a registered object holds, or
// nothing that the call added; after the object's release, nothing at all.
//
// Input: one byte of modes, three of fault script, four of dotted address, then the user name, the URI parameter,
// the password and (mode 3) the server text, each a length-prefixed string.
#include "agent/recording/RecordingAgent.h"
#include "platform/Bstr.h"
#include "com/ComObject.h"
#include "platform/Seams.h"
#include "plugin/ResultCodes.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/FakeContext.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Op = CRecordingAgent::Op;

[[noreturn]] void Fail(const char* what, HRESULT hr, const CRecordingAgent& agent)
{
    std::fprintf(stderr, "RegisterFuzz: %s (hr 0x%08X)\ncalls: %s\n", what, static_cast<unsigned>(hr),
                 agent.OpsText().c_str());
    std::abort();
}

// The adapter losing its agents at the nth generator call (and, onward, at every one after it), so that
// AGENT_E_BAD_HANDLE comes the way it would.
class CFuzzAgent : public CRecordingAgent {
public:
    unsigned loseAgentsAtGenerator = 0;
    bool loseOnward = false;

protected:
    void OnCall(Op op) override
    {
        if (op != kSipAgentAddRegisterGenerator || !loseAgentsAtGenerator)
            return;
        ++m_nGenerators;
        if (m_nGenerators == loseAgentsAtGenerator || (loseOnward && m_nGenerators > loseAgentsAtGenerator)) {
            for (AgentHandle agent : Held().agents)
                ForgetAgent(agent);
        }
    }

private:
    unsigned m_nGenerators = 0;
};

std::u16string Widen(const std::string& bytes, bool pairs)
{
    std::u16string text;
    if (pairs) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    } else {
        for (char c : bytes)
            text.push_back(static_cast<unsigned char>(c));
    }
    // A BSTR's text ends at its first NUL for every use the plug-in makes of it.
    size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

bool HasControl(const std::u16string& text)
{
    for (char16_t c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Dotted quad, digits only: the lookup parses it and never asks a name server.
bool IsStrictDotted(const std::u16string& text)
{
    int parts = 0, digits = 0, value = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'.') {
            if (digits == 0 || digits > 3 || value > 255)
                return false;
            ++parts;
            digits = value = 0;
        } else if (text[i] >= u'0' && text[i] <= u'9') {
            if (++digits > 3)
                return false;
            value = value * 10 + (text[i] - u'0');
        } else {
            return false;
        }
    }
    return parts == 4;
}

BSTR Alloc(const std::u16string& text, bool null)
{
    if (null)
        return nullptr;
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
}

// A REGISTER text that nothing was injected into: 13 lines, every CR followed by LF and every LF preceded by CR,
// within its buffer, ending with the empty line.
bool SoundRegisterText(const std::string& text)
{
    if (text.size() > 1023 || text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0)
        return false;
    unsigned lines = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))
            return false;
        if (c == '\n') {
            if (i == 0 || text[i - 1] != '\r')
                return false;
            ++lines;
        }
        if (c != '\r' && c != '\n' && static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return lines == 13;
}

bool SameLedger(const CRecordingAgent::CLedger& a, const CRecordingAgent::CLedger& b)
{
    return a.agents == b.agents && a.documents == b.documents && a.generators == b.generators &&
           a.credentials == b.credentials && a.filters == b.filters;
}

void CheckAfterCall(HRESULT hr, bool wasRegistered, const CRecordingAgent::CLedger& before, CVellPluginImpl* impl,
                    const CRecordingAgent& agent)
{
    CRecordingAgent::CLedger held = agent.Held();
    if (wasRegistered) {
        if (hr != E_ALREADY_REGISTERED || !impl->IsRegistered() || !SameLedger(before, held))
            Fail("a registered object changed on a second Register", hr, agent);
        return;
    }
    if (SUCCEEDED(hr)) {
        if (!impl->IsRegistered() || !impl->IsAgentAdded())
            Fail("success without the registered state", hr, agent);
        if (held.agents.size() != 1 || held.documents.size() != 1 || held.generators.size() != 1 ||
            held.credentials.size() != 1 || held.filters.size() != 1)
            Fail("success without exactly one of each item", hr, agent);
        if (hr == S_OK && held.started != held.agents)
            Fail("success without the agent started", hr, agent);
        std::vector<CRecordingAgent::CCall> calls = agent.Calls();
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->op == CRecordingAgent::kSipAgentAddRegisterGenerator && SUCCEEDED(it->result)) {
                if (!SoundRegisterText(it->text) || it->message.Length != it->text.size())
                    Fail("unsound REGISTER text handed over", hr, agent);
                break;
            }
        }
        return;
    }
    if (impl->IsRegistered())
        Fail("failure with the registered state", hr, agent);
    if (impl->IsAgentAdded())
        Fail("failure left the agent flag of an agent it added", hr, agent);
    // Whatever the adapter lost on its own is gone; apart from that, the ledger is as it was.
    CRecordingAgent::CLedger expected = before;
    for (auto it = expected.agents.begin(); it != expected.agents.end();)
        it = held.agents.count(*it) ? std::next(it) : expected.agents.erase(it);
    if (!SameLedger(expected, held))
        Fail("failure left something it added", hr, agent);
}

void NoSleep(DWORD, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Platform::SetSleepHook(&NoSleep, nullptr);
    FuzzedDataProvider input(data, size);
    const uint8_t modes = input.ConsumeIntegral<uint8_t>();
    const uint8_t faultOp = input.ConsumeIntegral<uint8_t>();
    const uint8_t faultNth = input.ConsumeIntegral<uint8_t>();
    const uint8_t faultKind = input.ConsumeIntegral<uint8_t>();
    uint8_t octets[4];
    for (uint8_t& o : octets)
        o = input.ConsumeIntegral<uint8_t>();
    const bool pairs = modes & 0x40;
    std::u16string user = Widen(input.ConsumeRandomLengthString(2048), pairs);
    std::u16string uri = Widen(input.ConsumeRandomLengthString(2048), pairs);
    std::u16string password = Widen(input.ConsumeRandomLengthString(256), pairs);
    std::u16string serverText = Widen(input.ConsumeRandomLengthString(64), pairs);

    std::u16string server;
    switch ((modes >> 2) & 3) {
    case 0: {
        char dotted[16];
        std::snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
        server = Widen(dotted, false);
        break;
    }
    case 1:
        server = u"localhost";
        break;
    case 2:
        server = std::u16string(64, u'a') + u".invalid";  // fails before any query is sent
        break;
    default:
        // Only texts that never reach a name server: refused for a control character, or parsed as numbers.
        server = HasControl(serverText) || IsStrictDotted(serverText) ? serverText : u"127.0.0.1";
        break;
    }

    ZUN_TRANSPORT_TYPE transport = static_cast<ZUN_TRANSPORT_TYPE>(modes & 3);
    if ((modes & 3) == 3)
        transport = static_cast<ZUN_TRANSPORT_TYPE>(input.ConsumeIntegral<int32_t>());
    const bool nullUri = modes & 0x10;
    const bool nullUser = (modes & 0xA0) == 0xA0 && (faultKind & 0x40);
    const bool twice = modes & 0x20;

    CFuzzAgent* agent = new CFuzzAgent;
    CFakeContext* context = new CFakeContext("fuzz-agent");
    IPlugin* plugin = nullptr;
    if (FAILED(Platform::CComObject<CVellPluginImpl>::CreateInstance(nullptr, IID_IPlugin,
                                                                     reinterpret_cast<void**>(&plugin))))
        std::abort();
    CVellPluginImpl* impl = static_cast<CVellPluginImpl*>(plugin);
    IVell* vell = nullptr;
    plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell));
    plugin->Initialize(context);
    PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
    plugin->SetRealms(1, &realm);

    // The fault: an agent operation failing, the adapter losing its agents, or memory running out.
    const unsigned nth = 1 + faultNth % 3;
    switch (faultKind & 3) {
    case 1: {
        static const Op kAdds[] = {CRecordingAgent::kAddNetAgent, CRecordingAgent::kAddSipDocument,
                                   CRecordingAgent::kSipAgentAddRegisterGenerator,
                                   CRecordingAgent::kSipAgentAddCredential, CRecordingAgent::kSipAgentAddFilter,
                                   CRecordingAgent::kStartAgent};
        Op op = kAdds[faultOp % 6];
        HRESULT hr = (faultKind & 4) ? AGENT_E_BAD_HANDLE : static_cast<HRESULT>(0x8004ABCDu);
        // A success code other than S_OK is passed on only from the start.
        if (op == CRecordingAgent::kStartAgent && (faultKind & 8))
            hr = S_FALSE;
        // A generator told its agent is gone must find it gone, as it would be.
        if (op == CRecordingAgent::kSipAgentAddRegisterGenerator && hr == AGENT_E_BAD_HANDLE)
            agent->loseAgentsAtGenerator = nth;
        else
            agent->FailCall(op, nth, hr);
        break;
    }
    case 2:
        agent->loseAgentsAtGenerator = nth;
        agent->loseOnward = (faultKind & 4) != 0;
        break;
    case 3:
        Platform::FailAllocations(Platform::kAllocHeap | Platform::kAllocBstr, 1 + faultOp % 24, (faultKind & 4) != 0);
        break;
    default:
        break;
    }

    for (int call = 0; call < (twice ? 2 : 1); ++call) {
        const bool wasRegistered = impl->IsRegistered();
        const CRecordingAgent::CLedger before = agent->Held();
        const size_t callsBefore = agent->Calls().size();
        CBstr serverBstr(Alloc(server, false));
        CBstr uriBstr(Alloc(uri, nullUri));
        CBstr userBstr(Alloc(user, nullUser));
        CBstr passwordBstr(Alloc(password, false));
        HRESULT hr = vell->Register(serverBstr.Get(), static_cast<unsigned short>(faultOp * 257u), transport,
                                    ZUN_USERNAME_PASSWORD, uriBstr.Get(), userBstr.Get(), passwordBstr.Get(), nullptr);
        // Refused before anything else happens: no lookup, no agent call.
        if (!wasRegistered && (HasControl(server) || (!nullUser && HasControl(user)) || (!nullUri && HasControl(uri))) &&
            (hr != E_INVALID_PARAMETERS || agent->Calls().size() != callsBefore))
            Fail("control character not refused", hr, *agent);
        CheckAfterCall(hr, wasRegistered, before, impl, *agent);
    }

    Platform::ResetAllocationFailures();
    vell->Release();
    plugin->Release();
    if (!agent->Held().Empty())
        Fail("the released object left items in the agent", S_OK, *agent);
    if (agent->RefCount() != 1 || context->Release() != 0)
        Fail("a reference was not given back", S_OK, *agent);
    agent->Release();
    return 0;
}
