#include "agent/remote/RemoteNetAgent.h"

#include <cstring>
#include <new>

namespace Remote {

namespace {

// The bytes of a text the plug-in passed with its length, never past its NUL; false when a frame cannot carry it.
bool TextOf(const char* text, uint64_t length, CBytes& bytes)
{
    if (length > kMaxTextBytes)
        return false;
    // A zero length never touches text, so a null pointer is fine with it. A length of 10 over the
    // text abc gives 3.
    size_t n = length ? ::strnlen(text, static_cast<size_t>(length)) : 0;
    bytes = CBytes(text, static_cast<uint32_t>(n));
    return true;
}

HRESULT ErrorFrameResult(const CFrame& frame, bool& idle, uint32_t& code)
{
    CErrorMessage error;
    if (!DecodeError(frame, error))
        return E_REMOTE_PROTOCOL;
    code = error.code;
    switch (error.code) {
    case kErrorNotAuthenticated: return E_ACCESSDENIED;
    case kErrorIdleTimeout: idle = true; return E_REMOTE_LOST;
    default: return E_REMOTE_PROTOCOL;
    }
}

}  // namespace

CRemoteNetAgent::CRemoteNetAgent(std::unique_ptr<IConnector> connector, const CRemoteOptions& options,
                                 CSecret&& token)
    : m_connector(std::move(connector)), m_options(options), m_token(std::move(token))
{
}

CRemoteNetAgent::~CRemoteNetAgent() = default;

HRESULT CRemoteNetAgent::Create(std::unique_ptr<IConnector> connector, const CRemoteOptions& options,
                                CSecret&& token, CRemoteNetAgent** agent)
{
    if (!agent)
        return E_POINTER;
    *agent = nullptr;
    if (!connector)
        return E_INVALIDARG;
    CRemoteNetAgent* fresh = nullptr;
    try {
        fresh = new CRemoteNetAgent(std::move(connector), options, std::move(token));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(fresh->m_lock.Init())) {
        fresh->Release();
        return E_OUTOFMEMORY;
    }
    *agent = fresh;
    return S_OK;
}

// ---- The connection

HRESULT CRemoteNetAgent::Fail(HRESULT hr)
{
    m_channel.reset();
    // The reader goes with the channel: half a frame left over, or the sticky broken state, would
    // spoil the next stream. Callers work out hr from m_reader.Error() before this runs, since the
    // reset clears it.
    m_reader = CFrameReader();
    return hr;
}

bool CRemoteNetAgent::IdleConnectionClosed()
{
    // Nothing is due from the daemon between calls: anything but "nothing yet" means it gave up on us (an idle
    // timeout while the host slept, a restart).
    uint8_t probe[64];
    size_t received = 0;
    // A zero deadline asks for a look without waiting; Invoke sets the call's own deadline
    // afterwards. Bytes that do arrive are not fed to m_reader, so a connection that delivered any
    // cannot be used further.
    m_channel->SetDeadline(0);
    return m_channel->Receive(probe, sizeof probe, received) != E_REMOTE_TIMEOUT;
}

HRESULT CRemoteNetAgent::EnsureConnected(bool* fresh)
{
    if (fresh)
        *fresh = false;
    if (m_channel && !IdleConnectionClosed())
        return S_OK;
    if (fresh)
        *fresh = true;
    Fail(S_OK);
    HRESULT hr = m_connector->Connect(m_options.connectTimeoutMs, m_channel);
    if (FAILED(hr))
        return Fail(hr);
    // HELLO shares the connect bound, which the channel's deadline still holds.
    return Hello();
}

HRESULT CRemoteNetAgent::Hello()
{
    if (m_options.hostName.size() > kMaxTextBytes || m_token.Length() > kMaxTextBytes)
        return Fail(E_INVALIDARG);
    CHello hello;
    hello.hostName = CBytes(m_options.hostName.data(), static_cast<uint32_t>(m_options.hostName.size()));
    hello.token = CBytes(m_token.Data(), static_cast<uint32_t>(m_token.Length()));
    // Invoke has drawn its own id before it connects, so with the counter at 5 the CALL is 5 and
    // the HELLO sent ahead of it is 6. Ids need to differ, not to rise.
    uint32_t id = m_nNextId++;
    CFrameWriter writer;  // wiped when it goes: it holds the token
    HRESULT hr = EncodeHello(writer, id, hello);
    if (FAILED(hr))
        return Fail(hr);
    CFrame reply;
    if (FAILED(hr = Exchange(writer, id, reply)))
        return hr;
    HRESULT result = E_FAIL;
    if (!DecodeHelloOk(reply, result))
        return Fail(E_REMOTE_PROTOCOL);
    // Only S_OK itself lets the connection through: another success code such as S_FALSE counts as
    // a protocol error, while a refusal such as E_ACCESSDENIED is passed on.
    if (result != S_OK)
        return Fail(FAILED(result) ? result : E_REMOTE_PROTOCOL);
    return S_OK;
}

HRESULT CRemoteNetAgent::Exchange(CFrameWriter& writer, uint32_t id, CFrame& reply)
{
    HRESULT hr = m_channel->Send(writer.Data(), writer.Size());
    writer.Wipe();
    if (FAILED(hr))
        return Fail(hr);
    for (;;) {
        CFrameReader::Status status = m_reader.Next(reply);
        if (status == CFrameReader::kBroken)
            return Fail(m_reader.Error() ? E_REMOTE_PROTOCOL : E_OUTOFMEMORY);
        if (status == CFrameReader::kFrame) {
            if (reply.type == kTypeError)
                return Fail(ErrorFrameResult(reply, m_bIdleClosed, m_nErrorCode));
            // One request is outstanding at a time, and a connection whose call failed is dropped: a reply to
            // anything else is the daemon's mistake.
            if (reply.id != id)
                return Fail(E_REMOTE_PROTOCOL);
            return S_OK;
        }
        uint8_t chunk[4096];
        size_t received = 0;
        if (FAILED(hr = m_channel->Receive(chunk, sizeof chunk, received)))
            return Fail(hr);
        if (!m_reader.Feed(chunk, received))
            return Fail(m_reader.Error() ? E_REMOTE_PROTOCOL : E_OUTOFMEMORY);
    }
}

HRESULT CRemoteNetAgent::Connect()
{
    CLockGuard guard(m_lock);
    return EnsureConnected();
}

template <class Encode>
HRESULT CRemoteNetAgent::Roundtrip(Encode encode, CFrame& reply)
{
    // Encoded first: a call no frame can carry fails without touching the connection. The writer is wiped once
    // the frame is sent or given up.
    uint32_t id = m_nNextId++;
    CFrameWriter writer;
    if (HRESULT hr = encode(writer, id); FAILED(hr))
        return hr;
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        if (HRESULT hr = EnsureConnected(&fresh); FAILED(hr))
            return hr;
        m_channel->SetDeadline(m_options.callTimeoutMs);
        m_bIdleClosed = false;
        m_nErrorCode = 0;
        HRESULT hr = Exchange(writer, id, reply);
        if (SUCCEEDED(hr))
            return S_OK;
        // The daemon timed an idle connection out just as the call went out: it closed without reading the call,
        // so the call is sent once more on a fresh connection. Any other failure may have reached the daemon's
        // agent, and is the caller's to judge.
        if (!m_bIdleClosed || fresh || attempt > 0)
            return hr;
        if (FAILED(hr = encode(writer, id)))
            return hr;
    }
}

template <class Call>
HRESULT CRemoteNetAgent::Invoke(const Call& call, typename Call::Result& output)
{
    CLockGuard guard(m_lock);
    CFrame reply;
    HRESULT hr = Roundtrip([&call](CFrameWriter& writer, uint32_t id) { return EncodeCall(writer, id, call); }, reply);
    if (FAILED(hr))
        return hr;
    HRESULT result = E_FAIL;
    typename Call::Result decoded;
    if (!DecodeResult(reply, result, decoded))
        return Fail(E_REMOTE_PROTOCOL);
    if (SUCCEEDED(result))
        output = decoded;
    return result;
}

HRESULT CRemoteNetAgent::FetchMissedCalls(std::vector<CMissedCall>& calls)
{
    CLockGuard guard(m_lock);
    calls.clear();
    uint64_t taken = 0;
    // One request more than pages taken: the last only confirms the page before it.
    for (uint32_t page = 0; page <= kMaxMissedCallPages; ++page) {
        CFrame reply;
        HRESULT hr = Roundtrip(
            [taken](CFrameWriter& writer, uint32_t id) { return EncodeMissedCallsRequest(writer, id, taken); }, reply);
        if (FAILED(hr))
            return hr == E_REMOTE_PROTOCOL && m_nErrorCode == kErrorUnknownType ? E_NOTIMPL : hr;
        HRESULT result = E_FAIL;
        CMissedCallsPage received;
        if (!DecodeMissedCallsResult(reply, result, received))
            return Fail(E_REMOTE_PROTOCOL);
        if (FAILED(result))
            return result;
        if (received.calls.empty())
            return S_OK;
        if (page == kMaxMissedCallPages)
            return S_FALSE;
        // Marks only grow: a daemon that answers an older one would have the host take its calls twice.
        if (received.mark <= taken)
            return Fail(E_REMOTE_PROTOCOL);
        try {
            for (const CMissedCallEntry& entry : received.calls) {
                CMissedCall call;
                call.uri.assign(reinterpret_cast<const char*>(entry.uri.data), entry.uri.size);
                call.displayName.assign(reinterpret_cast<const char*>(entry.displayName.data),
                                        entry.displayName.size);
                call.first = static_cast<int64_t>(entry.first);
                call.last = static_cast<int64_t>(entry.last);
                call.attempts = entry.attempts;
                calls.push_back(std::move(call));
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        taken = received.mark;
    }
    return S_FALSE;
}

// ---- INetAgent

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::AddSipDocument(SipDocument* document, AgentHandle* phDocument)
{
    if (!document || !document->Text || !phDocument)
        return E_POINTER;
    CAddSipDocumentCall call;
    // Summed in 64 bits: lengths of 0xFFFFFFFF, 2 and 0 would wrap to 1 in 32 bits and pass the
    // bound.
    uint64_t total = static_cast<uint64_t>(document->StartLineLength) + document->HeaderLength + document->BodyLength;
    if (!TextOf(document->Text, total, call.text))
        return E_INVALIDARG;
    call.startLineLength = document->StartLineLength;
    call.headerLength = document->HeaderLength;
    call.bodyLength = document->BodyLength;
    CHandleOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr))
        *phDocument = out.handle;
    return hr;
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::RemoveSipDocument(AgentHandle hDocument)
{
    CRemoveSipDocumentCall call;
    call.hDocument = hDocument;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                                       AgentHandle* phAgent)
{
    if (!phAgent)
        return E_POINTER;
    // A null name is sent as an empty one.
    UINT units = name ? ::SysStringLen(name) : 0;
    if (units > kMaxNameUnits)
        return E_INVALIDARG;
    uint8_t bytes[kMaxNameBytes];
    // Low byte first whatever the host's byte order: the unit 0x20AC becomes AC 20. The array must
    // outlive Invoke, as call.name only points at it.
    for (UINT i = 0; i < units; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(name[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(name[i]) >> 8);
    }
    CAddNetAgentCall call;
    call.arg0 = arg0;
    call.arg1 = arg1;
    call.arg2 = arg2;
    call.name = CBytes(bytes, units * 2);
    CHandleOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr))
        *phAgent = out.handle;
    return hr;
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::StartAgent(AgentHandle hAgent, ULONG mode)
{
    CStartAgentCall call;
    call.hAgent = hAgent;
    call.mode = mode;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::StopAgent(AgentHandle hAgent)
{
    CStopAgentCall call;
    call.hAgent = hAgent;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::RemoveNetAgent(AgentHandle hAgent)
{
    CRemoveNetAgentCall call;
    call.hAgent = hAgent;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator)
{
    CNetAgentRemoveGeneratorCall call;
    call.hAgent = hAgent;
    call.hItem = hGenerator;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter)
{
    CSipAgentRemoveFilterCall call;
    call.hAgent = hAgent;
    call.hItem = hFilter;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::AgentGetStatus(AgentHandle hAgent, AgentStatus* status)
{
    if (!status)
        return E_POINTER;
    CAgentGetStatusCall call;
    call.hAgent = hAgent;
    CAgentStatusOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr)) {
        // The words arrive in the order CAgentStatusOutput walks them: 0 to 2 go to State, Word1
        // and Reason, and 3 to 5 fill Words[0] to Words[2]. On failure status is left untouched.
        status->State = out.words[0];
        status->Word1 = out.words[1];
        status->Reason = out.words[2];
        for (int i = 0; i < 3; ++i)
            status->Words[i] = out.words[3 + i];
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                                      GeneratorStatus* status)
{
    if (!status)
        return E_POINTER;
    CNetAgentGetGeneratorStatusCall call;
    call.hAgent = hAgent;
    call.hItem = hGenerator;
    CGeneratorStatusOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr)) {
        status->Word0 = out.words[0];
        status->ErrorCode = out.words[1];
        status->Word2 = out.words[2];
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                                 AgentHandle* phCredential)
{
    if (!credential || !credential->Text || !phCredential)
        return E_POINTER;
    CSipAgentAddCredentialCall call;
    // Added in 64 bits for the same reason as in AddSipDocument.
    uint64_t length = static_cast<uint64_t>(credential->UserNameLength) + credential->PasswordLength;
    // The frame is the only copy made of the password, and it is wiped once sent (or refused).
    if (!TextOf(credential->Text, length, call.text))
        return E_INVALIDARG;
    call.hAgent = hAgent;
    call.credentialType = credential->CredentialType;
    call.partCount = credential->PartCount;
    call.userNameLength = credential->UserNameLength;
    call.passwordLength = credential->PasswordLength;
    call.totalLength = credential->TotalLength;
    CHandleOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr))
        *phCredential = out.handle;
    return hr;
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential)
{
    CSipAgentRemoveCredentialCall call;
    call.hAgent = hAgent;
    call.hItem = hCredential;
    CNoOutput out;
    return Invoke(call, out);
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2,
                                                             FilterAction* action, ULONG arg4, ULONG methodLength,
                                                             const char* method, AgentHandle* phFilter)
{
    if (!action || !phFilter || (!method && methodLength))
        return E_POINTER;
    CSipAgentAddFilterCall call;
    if (!TextOf(method, methodLength, call.method))
        return E_INVALIDARG;
    call.hAgent = hAgent;
    call.arg1 = arg1;
    call.arg2 = arg2;
    call.document = action->Document;
    call.action = action->Action;
    call.arg4 = arg4;
    CHandleOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr))
        *phFilter = out.handle;
    return hr;
}

HRESULT STDMETHODCALLTYPE CRemoteNetAgent::SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                                        RegisterMessage* message, ULONG arg3,
                                                                        ULONG arg4, ULONG natKeepaliveInterval,
                                                                        ULONG arg6, AgentHandle* phGenerator)
{
    if (!target || !target->Address || !message || !message->Text || !phGenerator)
        return E_POINTER;
    CSipAgentAddRegisterGeneratorCall call;
    if (!TextOf(target->Address, target->AddressLength, call.address) ||
        !TextOf(message->Text, message->Length, call.text))
        return E_INVALIDARG;
    call.hAgent = hAgent;
    call.reserved = target->Reserved;
    call.transport = target->Transport;
    call.port = target->Port;
    call.retransmitInterval = message->RetransmitInterval;
    call.mode = message->Mode;
    call.flag1 = message->Flag1;
    call.flag2 = message->Flag2;
    call.arg3 = arg3;
    call.arg4 = arg4;
    call.natKeepaliveInterval = natKeepaliveInterval;
    call.arg6 = arg6;
    CHandleOutput out;
    HRESULT hr = Invoke(call, out);
    if (SUCCEEDED(hr))
        *phGenerator = out.handle;
    return hr;
}

}  // namespace Remote
