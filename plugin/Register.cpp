// IVell::Register: one SIP account becomes a configured, started offload agent, or nothing this call added stays.
#include "plugin/VellPluginImpl.h"

#include "platform/AnsiText.h"
#include "platform/Variant.h"
#include "plugin/Addresses.h"
#include "plugin/SipText.h"
#include "plugin/TimerSettings.h"
#include "trace/Trace.h"

namespace {

// What this call has added, so that one place can undo exactly that.
enum AddedMark : unsigned {
    kAddedAgent = 0x01,
    kAddedDocument = 0x02,
    kAddedGenerator = 0x04,
    kAddedCredential = 0x08,
    kAddedFilter = 0x10,
};

// The host context's property that names the agent.
constexpr LONG kAgentNameProperty = 1;

// Constant arguments of the agent operations.
constexpr ULONG kAgentArg0 = 0;
constexpr ULONG kAgentArg1 = 0;
constexpr ULONG kAgentArg2 = 3;
constexpr ULONG kGeneratorArg3 = 1;
constexpr ULONG kGeneratorArg4 = 0;
constexpr ULONG kGeneratorArg6 = 1;
constexpr ULONG kFilterArg1 = 0;
constexpr ULONG kFilterArg2 = 1;
constexpr ULONG kFilterArg4 = 0;
constexpr ULONG kFilterAnswerWithDocument = 4;
constexpr ULONG kMessageMode = 1;
constexpr BYTE kMessageFlag = 1;
constexpr ULONG kCredentialParts = 2;

const char kInviteMethod[] = "INVITE";
const char kTcpText[] = "TCP";
const char kUdpText[] = "UDP";

// A CR or LF in these texts would end a header line of the REGISTER text early and let the rest of the text
// become header lines of the caller's choosing; the other control characters have no place in a SIP URI either.
bool HasControlCharacter(const OLECHAR* text)
{
    if (!text)
        return false;
    for (; *text; ++text) {
        if (*text < 0x20 || *text == 0x7F)
            return true;
    }
    return false;
}

void TraceOutOfMemory(const char* what)
{
    TraceMessage(TRACE_LEVEL_ERROR, OLESTR("CVellPluginImpl::Register - E_OUTOFMEMORY while copying %S"), what);
}

}  // namespace

HRESULT CVellPluginImpl::GetAgentName(CBstr& name)
{
    name.Free();
    if (!m_spContext)
        return E_UNEXPECTED;
    CVariant value;
    HRESULT hr = m_spContext->GetProperty(kAgentNameProperty, value.Put());
    if (FAILED(hr))
        return hr;
    if (value.Type() != VT_BSTR)
        return E_UNEXPECTED;
    name.Attach(value.DetachBstr());
    return S_OK;
}

HRESULT CVellPluginImpl::AddAgent(BSTR name, unsigned& addedMask)
{
    HRESULT hr = m_spAgent->AddNetAgent(kAgentArg0, kAgentArg1, kAgentArg2, name, &m_hAgent);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("AddNetAgent returns %x"), hr);
        return hr;
    }
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("Agent Added"));
    m_bAgentAdded = true;
    addedMask |= kAddedAgent;
    return hr;
}

// What the steps share, settled before the agent is touched.
struct CVellPluginImpl::CRegisterPlan {
    CBstr& resolved;  // the server's dotted address; freed as soon as its 8-bit copy is made
    const char* transportText;
    int transport;
    unsigned short port;
    CTimerSettings timers;
    BSTR userName;
    BSTR uriParam;  // may be null: written as empty text
    BSTR password;
};

// Adds the agent unless one is held already, then the items in their order. The first failure ends it with its
// result; what was added stays marked for the caller's rollback.
HRESULT CVellPluginImpl::ConfigureAgent(const CRegisterPlan& plan, unsigned& addedMask)
{
    HRESULT hr = S_OK;
    if (!m_bAgentAdded) {
        CBstr name;
        hr = GetAgentName(name);
        if (FAILED(hr))
            return hr;
        hr = AddAgent(name.Get(), addedMask);
        if (FAILED(hr))
            return hr;
    }
    hr = AddBusyDocument(addedMask);
    if (FAILED(hr))
        return hr;
    hr = AddRegisterGenerator(plan, addedMask);
    if (FAILED(hr))
        return hr;
    hr = AddCredential(plan, addedMask);
    if (FAILED(hr))
        return hr;
    hr = AddInviteFilter(addedMask);
    if (FAILED(hr))
        return hr;
    return StartConfiguredAgent();
}

HRESULT CVellPluginImpl::AddBusyDocument(unsigned& addedMask)
{
    CBusyDocument busy;
    HRESULT hr = BuildBusyDocument(busy);
    if (FAILED(hr)) {
        TraceOutOfMemory("the 486 document");
        return hr;
    }
    SipDocument document{};
    document.Text = busy.text.Get();
    document.StartLineLength = busy.startLineLength;
    document.HeaderLength = busy.headerLength;
    document.BodyLength = busy.bodyLength;
    hr = m_spAgent->AddSipDocument(&document, &m_hDocument);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("AddSipDocument 486 Doc returns %X"), hr);
        return hr;
    }
    addedMask |= kAddedDocument;
    return hr;
}

HRESULT CVellPluginImpl::AddRegisterGenerator(const CRegisterPlan& plan, unsigned& addedMask)
{
    // An empty local address is used as it is: the Via and Contact hosts are then empty.
    const Platform::CDottedAddress local = GetLocalAddress();

    // A character with no 8-bit form becomes '?'.
    CRegisterText registerText;
    HRESULT hr = BuildRegisterText(plan.resolved.Get(), plan.transportText, local.text, plan.userName, plan.uriParam,
                                   plan.timers.Expires, AgentUserAgent, registerText);
    if (hr == E_INVALID_PARAMETERS) {
        // Cut short it would be a different request, so it is not handed over at all.
        TraceMessage(TRACE_LEVEL_ERROR,
                     OLESTR("Invalid parameters.  REGISTER text too long: %u characters, at most %u"),
                     static_cast<unsigned>(registerText.neededLength),
                     static_cast<unsigned>(kRegisterTextBufferSize - 1));
        return hr;
    }
    if (FAILED(hr)) {
        TraceOutOfMemory("the REGISTER text");
        return hr;
    }
    CAnsiText serverAddress;
    hr = serverAddress.FromWide(CP_ACP, plan.resolved.Get());
    plan.resolved.Free();
    if (FAILED(hr)) {
        TraceOutOfMemory("the server address");
        return hr;
    }

    RegisterTarget target{};
    target.Address = serverAddress.Get();
    target.Reserved = 0;
    target.Transport = static_cast<ULONG>(plan.transport);
    target.AddressLength = static_cast<ULONG>(serverAddress.Length());
    target.Port = plan.port;
    RegisterMessage message{};
    message.Text = registerText.text;
    message.Length = registerText.length;
    message.RetransmitInterval = plan.timers.RetransmitInterval;
    message.Mode = kMessageMode;
    message.Flag1 = kMessageFlag;
    message.Flag2 = kMessageFlag;

    // An adapter that lost the agent answers AGENT_E_BAD_HANDLE; the agent is then added afresh, once. If the name
    // cannot be had for that, the generator's own answer is the result.
    bool reAdded = false;
    for (;;) {
        hr = m_spAgent->SipAgentAddRegisterGenerator(m_hAgent, &target, &message, kGeneratorArg3, kGeneratorArg4,
                                                     plan.timers.NatKeepaliveInterval, kGeneratorArg6, &m_hGenerator);
        if (SUCCEEDED(hr))
            break;
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("SipAgentAddRegisterGenerator returns %X"), hr);
        if (hr != AGENT_E_BAD_HANDLE || reAdded)
            return hr;
        CBstr name;
        if (FAILED(GetAgentName(name)))
            return hr;
        HRESULT added = AddAgent(name.Get(), addedMask);
        if (FAILED(added))
            return added;
        reAdded = true;
    }
    addedMask |= kAddedGenerator;
    return hr;
}

HRESULT CVellPluginImpl::AddCredential(const CRegisterPlan& plan, unsigned& addedMask)
{
    // The password's 8-bit copies are secret texts: wiped before their memory goes back.
    CAnsiText userName;
    CAnsiText password(CAnsiText::kSecret);
    CAnsiText joined(CAnsiText::kSecret);
    HRESULT hr = userName.FromWide(CP_ACP, plan.userName);
    if (SUCCEEDED(hr))
        hr = password.FromWide(CP_ACP, plan.password);
    if (SUCCEEDED(hr))
        hr = joined.Assign(userName.Get(), userName.Length());
    if (SUCCEEDED(hr))
        hr = joined.Append(password.Get(), password.Length());
    if (FAILED(hr)) {
        TraceOutOfMemory("the credential");
        return hr;
    }
    SipCredential credential{};
    credential.Text = joined.Get();
    credential.CredentialType = ZUN_USERNAME_PASSWORD;
    credential.PartCount = kCredentialParts;
    credential.UserNameLength = static_cast<ULONG>(userName.Length());
    credential.PasswordLength = static_cast<ULONG>(password.Length());
    credential.TotalLength = static_cast<ULONG>(joined.Length());
    hr = m_spAgent->SipAgentAddCredential(m_hAgent, &credential, &m_hCredential);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("SipAgentAddCredential returns %X"), hr);
        return hr;
    }
    addedMask |= kAddedCredential;
    return hr;
}

HRESULT CVellPluginImpl::AddInviteFilter(unsigned& addedMask)
{
    FilterAction action{};
    action.Document = m_hDocument;
    action.Action = kFilterAnswerWithDocument;
    HRESULT hr = m_spAgent->SipAgentAddFilter(m_hAgent, kFilterArg1, kFilterArg2, &action, kFilterArg4,
                                              static_cast<ULONG>(sizeof(kInviteMethod) - 1), kInviteMethod,
                                              &m_hFilter);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("SipAgentAddFilter returns %X"), hr);
        return hr;
    }
    addedMask |= kAddedFilter;
    return hr;
}

// A success other than S_OK from the start is passed on as Register's result.
HRESULT CVellPluginImpl::StartConfiguredAgent()
{
    HRESULT hr = m_spAgent->StartAgent(m_hAgent, kStartMode);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("StartAgent returns %X"), hr);
        return hr;
    }
    m_bRegistered = true;
    return hr;
}

// The results of the removals are ignored: this runs on a failure already, and its result is the one returned.
// The document goes after the agent, since the agent's filter refers to it.
void CVellPluginImpl::Rollback(unsigned addedMask)
{
    if (addedMask & kAddedFilter)
        m_spAgent->SipAgentRemoveFilter(m_hAgent, m_hFilter);
    if (addedMask & kAddedCredential)
        m_spAgent->SipAgentRemoveCredential(m_hAgent, m_hCredential);
    if (addedMask & kAddedGenerator)
        m_spAgent->NetAgentRemoveGenerator(m_hAgent, m_hGenerator);
    if (addedMask & kAddedAgent) {
        m_spAgent->RemoveNetAgent(m_hAgent);
        m_bAgentAdded = false;
    }
    if (addedMask & kAddedDocument)
        m_spAgent->RemoveSipDocument(m_hDocument);
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::Register(BSTR SIPSvrAddress, unsigned short SIPSvrPort,
                                                    ZUN_TRANSPORT_TYPE SIPSvrTransportType,
                                                    ZUN_CREDENTIAL_TYPE SIPCredType, BSTR URIParam,
                                                    BSTR SIPUserName, BSTR SIPPassword, BSTR ClientSpecificData)
{
    TraceMessage(TRACE_LEVEL_VERBOSE,
                 OLESTR("long __stdcall CVellPluginImpl::Register(wchar_t *,unsigned short,enum ZUN_TRANSPORT_TYPE,"
                        "enum ZUN_CREDENTIAL_TYPE,wchar_t *,wchar_t *,wchar_t *,wchar_t *)"));
    CLockGuard lock(m_critsec);

    if (m_bRegistered) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Can not Register twice on the interface"));
        return E_ALREADY_REGISTERED;
    }
    if (!m_spAgent) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("NULL Realm Pointer - Can not initialize"));
        return E_NO_REALM_INTERFACE;
    }
    if (!SIPSvrAddress || !SIPUserName || !SIPPassword) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Invalid parameters.  NULL"));
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("%x %x %x"), PtrArg(SIPSvrAddress), PtrArg(SIPUserName),
                     PtrArg(SIPPassword));
        return E_INVALID_PARAMETERS;
    }
    // Refused before anything is traced or looked up with them, and before anything is added to the agent. The
    // password is not checked: it goes into the credential only, never into a SIP text.
    const struct {
        const OLECHAR* text;
        const char* name;
    } sipTexts[] = {{SIPSvrAddress, "SIPSvrAddress"}, {SIPUserName, "SIPUserName"}, {URIParam, "URIParam"}};
    for (const auto& checked : sipTexts) {
        if (HasControlCharacter(checked.text)) {
            TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Invalid parameters.  Control character in %S"), checked.name);
            return E_INVALID_PARAMETERS;
        }
    }

    const int port = SIPSvrPort;
    const int transport = SIPSvrTransportType;
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("SipServerAddress: %s:%d Protocol: %d"), SIPSvrAddress, port,
                 transport);

    CBstr resolved;
    HRESULT hr = ResolveServerAddress(SIPSvrAddress, resolved.Put());
    if (hr == E_OUTOFMEMORY)
        TraceOutOfMemory("the server address");
    if (FAILED(hr))
        return hr;

    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("Translated SipServerAddress: %s:%d Protocol: %d"), resolved.Get(),
                 port, transport);
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("UriParam %s"), URIParam);
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("SipServerUserName: %s"), SIPUserName);

    const CTimerSettings timers = ReadTimerSettings();

    const char* transportText = nullptr;
    if (SIPSvrTransportType == ZUN_TCP) {
        transportText = kTcpText;
    } else if (SIPSvrTransportType == ZUN_UDP) {
        transportText = kUdpText;
    } else {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Invalid Transport Type"));
        return E_INVALID_PARAMETERS;
    }

    const CRegisterPlan plan{resolved,    transportText, transport, SIPSvrPort,
                             timers,      SIPUserName,   URIParam,  SIPPassword};
    // Every failure from here on leaves through the one rollback with its result.
    unsigned addedMask = 0;
    hr = ConfigureAgent(plan, addedMask);
    if (FAILED(hr))
        Rollback(addedMask);
    return hr;
}
