#include "agent/recording/RecordingAgent.h"

#include "platform/Seams.h"
#include "platform/TraceSession.h"

#include <cstring>

namespace {

enum Kind { kAgentKind, kDocumentKind, kGeneratorKind, kCredentialKind, kFilterKind };

template <class T>
std::vector<BYTE> RawBytes(const T* record)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(record);
    return std::vector<BYTE>(p, p + sizeof(T));
}

std::string CopyText(const char* text, size_t length)
{
    return text ? std::string(text, length) : std::string();
}

std::string FromBstr(BSTR text)
{
    if (!text)
        return std::string();
    return Platform::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), ::SysStringLen(text)));
}

}  // namespace

const char* CRecordingAgent::OpName(Op op)
{
    static const char* const kNames[kOpCount] = {
        "AddSipDocument",          "RemoveSipDocument",    "AddNetAgent",
        "StartAgent",              "StopAgent",            "RemoveNetAgent",
        "NetAgentRemoveGenerator", "SipAgentRemoveFilter", "AgentGetStatus",
        "NetAgentGetGeneratorStatus", "SipAgentAddCredential", "SipAgentRemoveCredential",
        "SipAgentAddFilter",       "SipAgentAddRegisterGenerator",
    };
    return op < kOpCount ? kNames[op] : "?";
}

CRecordingAgent::CRecordingAgent() = default;
// The log holds the credential as the plug-in gave it, password included: wiped before the memory goes.
CRecordingAgent::~CRecordingAgent()
{
    ClearCalls();
}

void CRecordingAgent::FailCall(Op op, unsigned nth, HRESULT hr)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_failures.emplace(op, CFailure{nth, false, hr});
}

void CRecordingAgent::FailFrom(Op op, unsigned nth, HRESULT hr)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_failures.emplace(op, CFailure{nth, true, hr});
}

void CRecordingAgent::ClearFailures()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_failures.clear();
}

void CRecordingAgent::SetPollsUntilStopped(unsigned polls)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_pollsUntilStopped = polls;
}

void CRecordingAgent::SetGeneratorRemovalFailures(unsigned failures, HRESULT hr)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_generatorRemovalFailures = failures;
    m_generatorRemovalFailuresLeft = failures;
    m_generatorRemovalHr = hr;
}

void CRecordingAgent::SetReason(ULONG reason)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_reason = reason;
}

void CRecordingAgent::SetGeneratorError(ULONG errorCode)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_generatorError = errorCode;
}

void CRecordingAgent::ForgetAgent(AgentHandle agent)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_ledger.agents.erase(agent);
    m_ledger.started.erase(agent);
}

std::vector<CRecordingAgent::CCall> CRecordingAgent::Calls() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_calls;
}

std::vector<CRecordingAgent::Op> CRecordingAgent::Ops() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<Op> ops;
    for (const CCall& c : m_calls)
        ops.push_back(c.op);
    return ops;
}

std::string CRecordingAgent::OpsText() const
{
    std::string text;
    for (Op op : Ops()) {
        if (!text.empty())
            text += ',';
        text += OpName(op);
    }
    return text;
}

unsigned CRecordingAgent::CountOf(Op op) const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    unsigned n = 0;
    for (const CCall& c : m_calls)
        n += c.op == op;
    return n;
}

CRecordingAgent::CLedger CRecordingAgent::Held() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_ledger;
}

void CRecordingAgent::ClearCalls()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (CCall& call : m_calls) {
        if (call.op == kSipAgentAddCredential && !call.text.empty())
            Platform::SecureZero(&call.text[0], call.text.size());
    }
    m_calls.clear();
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_INetAgent))
        return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<INetAgent*>(this);
    return S_OK;
}

ULONG STDMETHODCALLTYPE CRecordingAgent::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_nRef));
}

ULONG STDMETHODCALLTYPE CRecordingAgent::Release()
{
    LONG count = ::InterlockedDecrement(&m_nRef);
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT CRecordingAgent::Begin(CCall& call)
{
    OnCall(call.op);
    unsigned n = ++m_counts[call.op];
    auto range = m_failures.equal_range(call.op);
    for (auto it = range.first; it != range.second; ++it) {
        const CFailure& f = it->second;
        if (f.onward ? n >= f.nth : n == f.nth)
            return f.hr;
    }
    return S_OK;
}

HRESULT CRecordingAgent::Finish(CCall& call, HRESULT hr)
{
    call.result = hr;
    m_calls.push_back(call);
    return hr;
}

bool CRecordingAgent::AgentKnown(AgentHandle agent) const
{
    return m_ledger.agents.count(agent) != 0;
}

#define FAKE_BEGIN(opName, ...)                                 \
    std::lock_guard<std::recursive_mutex> lock(m_lock);         \
    CCall call;                                                 \
    call.op = opName;                                           \
    call.args = {__VA_ARGS__};                                  \
    if (HRESULT scripted = Begin(call); scripted != S_OK)       \
        return Finish(call, scripted)

HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved3() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved4() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved11() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved15() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved17() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved18() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved21() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved23() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CRecordingAgent::Reserved24() { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CRecordingAgent::AddSipDocument(SipDocument* document, AgentHandle* phDocument)
{
    FAKE_BEGIN(kAddSipDocument);
    if (!document || !phDocument)
        return Finish(call, E_POINTER);
    call.document = *document;
    call.raw = RawBytes(document);
    size_t length = document->StartLineLength + document->HeaderLength + document->BodyLength;
    call.text = CopyText(document->Text, length);
    *phDocument = m_next[kDocumentKind]++;
    m_ledger.documents.insert(*phDocument);
    call.args.push_back(*phDocument);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::RemoveSipDocument(AgentHandle hDocument)
{
    FAKE_BEGIN(kRemoveSipDocument, hDocument);
    if (!m_ledger.documents.erase(hDocument))
        return Finish(call, AGENT_E_BAD_HANDLE);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                                     AgentHandle* phAgent)
{
    FAKE_BEGIN(kAddNetAgent, arg0, arg1, arg2);
    call.text = FromBstr(name);
    if (!phAgent)
        return Finish(call, E_POINTER);
    *phAgent = m_next[kAgentKind]++;
    m_ledger.agents.insert(*phAgent);
    call.args.push_back(*phAgent);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::StartAgent(AgentHandle hAgent, ULONG mode)
{
    FAKE_BEGIN(kStartAgent, hAgent, mode);
    if (!AgentKnown(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    m_ledger.started.insert(hAgent);
    m_stopping.erase(hAgent);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::StopAgent(AgentHandle hAgent)
{
    FAKE_BEGIN(kStopAgent, hAgent);
    if (!AgentKnown(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    m_ledger.started.erase(hAgent);
    m_stopping.insert(hAgent);
    m_pollsLeft[hAgent] = m_pollsUntilStopped;
    m_generatorRemovalFailuresLeft = m_generatorRemovalFailures;
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::RemoveNetAgent(AgentHandle hAgent)
{
    FAKE_BEGIN(kRemoveNetAgent, hAgent);
    if (!m_ledger.agents.erase(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    m_ledger.started.erase(hAgent);
    m_stopping.erase(hAgent);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator)
{
    FAKE_BEGIN(kNetAgentRemoveGenerator, hAgent, hGenerator);
    if (!AgentKnown(hAgent) || !m_ledger.generators.count(hGenerator))
        return Finish(call, AGENT_E_BAD_HANDLE);
    if (m_generatorRemovalFailuresLeft > 0) {
        if (m_generatorRemovalFailuresLeft != UINT_MAX)
            --m_generatorRemovalFailuresLeft;
        return Finish(call, m_generatorRemovalHr);
    }
    m_ledger.generators.erase(hGenerator);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter)
{
    FAKE_BEGIN(kSipAgentRemoveFilter, hAgent, hFilter);
    if (!AgentKnown(hAgent) || !m_ledger.filters.erase(hFilter))
        return Finish(call, AGENT_E_BAD_HANDLE);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::AgentGetStatus(AgentHandle hAgent, AgentStatus* status)
{
    FAKE_BEGIN(kAgentGetStatus, hAgent);
    if (!AgentKnown(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    if (!status)
        return Finish(call, E_POINTER);
    ULONG state = 0;
    if (m_stopping.count(hAgent)) {
        unsigned& left = m_pollsLeft[hAgent];
        if (left == 0)
            state = 1;
        else if (left != UINT_MAX)
            --left;
    }
    status->State = state;
    status->Reason = m_reason;
    call.args.push_back(state);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                                    GeneratorStatus* status)
{
    FAKE_BEGIN(kNetAgentGetGeneratorStatus, hAgent, hGenerator);
    if (!AgentKnown(hAgent) || !m_ledger.generators.count(hGenerator))
        return Finish(call, AGENT_E_BAD_HANDLE);
    if (!status)
        return Finish(call, E_POINTER);
    status->ErrorCode = m_generatorError;
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                               AgentHandle* phCredential)
{
    FAKE_BEGIN(kSipAgentAddCredential, hAgent);
    if (!credential || !phCredential)
        return Finish(call, E_POINTER);
    call.credential = *credential;
    call.raw = RawBytes(credential);
    call.text = CopyText(credential->Text, credential->TotalLength);
    if (!AgentKnown(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    *phCredential = m_next[kCredentialKind]++;
    m_ledger.credentials.insert(*phCredential);
    call.args.push_back(*phCredential);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential)
{
    FAKE_BEGIN(kSipAgentRemoveCredential, hAgent, hCredential);
    if (!AgentKnown(hAgent) || !m_ledger.credentials.erase(hCredential))
        return Finish(call, AGENT_E_BAD_HANDLE);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2,
                                                           FilterAction* action, ULONG arg4, ULONG methodLength,
                                                           const char* method, AgentHandle* phFilter)
{
    FAKE_BEGIN(kSipAgentAddFilter, hAgent, arg1, arg2, arg4, methodLength);
    if (!action || !phFilter)
        return Finish(call, E_POINTER);
    call.action = *action;
    call.raw = RawBytes(action);
    call.text = CopyText(method, methodLength);
    if (!AgentKnown(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    *phFilter = m_next[kFilterKind]++;
    m_ledger.filters.insert(*phFilter);
    call.args.push_back(*phFilter);
    return Finish(call, S_OK);
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                                      RegisterMessage* message, ULONG arg3,
                                                                      ULONG arg4, ULONG natKeepaliveInterval,
                                                                      ULONG arg6, AgentHandle* phGenerator)
{
    FAKE_BEGIN(kSipAgentAddRegisterGenerator, hAgent, arg3, arg4, natKeepaliveInterval, arg6);
    if (!target || !message || !phGenerator)
        return Finish(call, E_POINTER);
    call.target = *target;
    call.message = *message;
    call.address = CopyText(target->Address, target->AddressLength);
    call.text = CopyText(message->Text, message->Length);
    std::vector<BYTE> raw = RawBytes(target);
    std::vector<BYTE> rawMessage = RawBytes(message);
    raw.insert(raw.end(), rawMessage.begin(), rawMessage.end());
    call.raw = raw;
    if (!AgentKnown(hAgent))
        return Finish(call, AGENT_E_BAD_HANDLE);
    *phGenerator = m_next[kGeneratorKind]++;
    m_ledger.generators.insert(*phGenerator);
    call.args.push_back(*phGenerator);
    return Finish(call, S_OK);
}
