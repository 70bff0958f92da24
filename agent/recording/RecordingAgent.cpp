/*
 * Imitates an agent in memory. Each operation passes its work as a lambda to Record, which takes
 * the lock, lets Begin count the call and look for a scripted failure, and only then runs the
 * lambda. Add operations draw a handle from m_next and enter it in m_ledger, remove operations
 * take it out, and StopAgent arms a countdown that AgentGetStatus runs down poll by poll. The
 * finished call goes into the log with its result, failed or not, unless an exception cut it
 * short. Scripting and observing methods use the same lock, so they may run while another thread
 * is calling the agent.
 */
#include "agent/recording/RecordingAgent.h"

#include "platform/Seams.h"
#include "platform/Utf.h"

#include <cstring>
#include <new>

namespace {

// These values index m_next, so their order must match its starting values: agents count from
// 0x1000, documents from 0x2000, and so on up to filters from 0x5000.
enum Kind { kAgentKind, kDocumentKind, kGeneratorKind, kCredentialKind, kFilterKind };

// Copies the record itself, padding included. A pointer field contributes its address and not the
// text behind it, which is why the texts are copied separately.
template <class T>
std::vector<BYTE> RawBytes(const T* record)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(record);
    return std::vector<BYTE>(p, p + sizeof(T));
}

// Goes by the length and needs no terminator. The null test matters because std::string must not
// be built from a null pointer with a length above 0.
std::string CopyText(const char* text, size_t length)
{
    return text ? std::string(text, length) : std::string();
}

}  // namespace

const char* CRecordingAgent::OpName(Op op)
{
    // Indexed by Op, so a new operation needs its name at the same position; an entry left out at
    // the end would be a null pointer.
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
CRecordingAgent::~CRecordingAgent() = default;

// nth counts from the agent's creation, not from this call: after two AddSipDocument calls, nth 3
// hits the next one. Plans for one operation add up, and the earliest added that matches decides
// the result.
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

// Drops only the plans of FailCall and FailFrom. The call counts go on, and failures set with
// SetGeneratorRemovalFailures stay in force.
void CRecordingAgent::ClearFailures()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_failures.clear();
}

// Takes effect at the next StopAgent, which copies the number for its agent; a countdown already
// running keeps its own.
void CRecordingAgent::SetPollsUntilStopped(unsigned polls)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_nPollsUntilStopped = polls;
}

// Sets the remaining count as well as the number each StopAgent restores, so the failures apply at
// once, even before a stop.
void CRecordingAgent::SetGeneratorRemovalFailures(unsigned failures, HRESULT hr)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_nGeneratorRemovalFailures = failures;
    m_nGeneratorRemovalFailuresLeft = failures;
    m_hrGeneratorRemoval = hr;
}

void CRecordingAgent::SetReason(ULONG reason)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_nReason = reason;
}

void CRecordingAgent::SetGeneratorError(ULONG errorCode)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_nGeneratorError = errorCode;
}

// The generators, credentials and filters stay in the ledger, so Held still shows what was left
// behind. Removing them through the forgotten handle fails.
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

// Works on the copy that Ops returns, so the lock is not held while the text is built.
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

// Counts what is in the log, so ClearCalls sets it back to 0, unlike m_nCounts.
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

// m_nCounts is left alone, so the nth of a scripted failure still includes the calls cleared here.
void CRecordingAgent::ClearCalls()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_calls.clear();
}

// Must run under the lock. S_OK means that no scripted failure applies and the body may run.
HRESULT CRecordingAgent::Begin(CCall& call)
{
    OnCall(call.op);
    // Counted before the comparison, so the first call is number 1; calls that are made to fail
    // count too.
    unsigned n = ++m_nCounts[call.op];
    auto range = m_failures.equal_range(call.op);
    for (auto it = range.first; it != range.second; ++it) {
        const CFailure& f = it->second;
        // With nth 3, a FailFrom plan matches calls 3, 4, 5 and on, while a FailCall plan matches
        // call 3 alone.
        if (f.onward ? n >= f.nth : n == f.nth)
            return f.hr;
    }
    return S_OK;
}

template <class Body>
HRESULT CRecordingAgent::Record(Op op, std::initializer_list<ULONG> args, Body body)
{
    try {
        // Held from counting to logging, so the log's order is the order of the ledger's changes.
        // The mutex is recursive, so an OnCall override can call the observing methods from the
        // same thread.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The log's room is made first, so that once the body has changed the ledger the call is logged for sure.
        if (m_calls.size() == m_calls.capacity())
            m_calls.reserve(m_calls.empty() ? 16 : 2 * m_calls.size());
        CCall call;
        call.op = op;
        call.args = args;
        HRESULT hr = Begin(call);
        // A failure scripted with S_OK therefore has no effect: the body runs as usual.
        if (hr == S_OK)
            hr = body(call);
        call.result = hr;
        m_calls.push_back(std::move(call));
        return hr;
    } catch (const std::bad_alloc&) {
        // A call that ends here is missing from the log, though Begin may already have counted it.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

bool CRecordingAgent::AgentKnown(AgentHandle agent) const
{
    return m_ledger.agents.count(agent) != 0;
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::AddSipDocument(SipDocument* document, AgentHandle* phDocument)
{
    return Record(kAddSipDocument, {}, [&](CCall& call) -> HRESULT {
        if (!document || !phDocument)
            return E_POINTER;
        // The copied record still holds the caller's Text pointer, which may be dead once the call
        // returns; read call.text afterwards.
        call.document = *document;
        call.raw = RawBytes(document);
        size_t length = document->StartLineLength + document->HeaderLength + document->BodyLength;
        call.text = CopyText(document->Text, length);
        // The handle is logged and entered first, and the counter and the caller's variable change
        // last. If either of the first two steps runs out of memory, no document is added and the
        // same number is used next time. The first document gets 0x2000, the second 0x2001. The
        // other add operations keep this order.
        AgentHandle handle = m_next[kDocumentKind];
        call.args.push_back(handle);
        m_ledger.documents.insert(handle);
        ++m_next[kDocumentKind];
        *phDocument = handle;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::RemoveSipDocument(AgentHandle hDocument)
{
    return Record(kRemoveSipDocument, {hDocument}, [&](CCall&) -> HRESULT {
        // erase gives the number of entries removed, so a second removal of the same handle gets
        // AGENT_E_BAD_HANDLE.
        return m_ledger.documents.erase(hDocument) ? S_OK : AGENT_E_BAD_HANDLE;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                                     AgentHandle* phAgent)
{
    return Record(kAddNetAgent, {arg0, arg1, arg2}, [&](CCall& call) -> HRESULT {
        // Copied before the pointer check, so that the log shows the name even when the call fails
        // with E_POINTER.
        call.text = Platform::Utf8FromBstr(name);
        if (!phAgent)
            return E_POINTER;
        AgentHandle handle = m_next[kAgentKind];
        call.args.push_back(handle);
        m_ledger.agents.insert(handle);
        ++m_next[kAgentKind];
        *phAgent = handle;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::StartAgent(AgentHandle hAgent, ULONG mode)
{
    return Record(kStartAgent, {hAgent, mode}, [&](CCall&) -> HRESULT {
        if (!AgentKnown(hAgent))
            return AGENT_E_BAD_HANDLE;
        m_ledger.started.insert(hAgent);
        // Starting again cancels a pending or completed stop, and AgentGetStatus goes back to
        // State 0.
        m_stopping.erase(hAgent);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::StopAgent(AgentHandle hAgent)
{
    return Record(kStopAgent, {hAgent}, [&](CCall&) -> HRESULT {
        if (!AgentKnown(hAgent))
            return AGENT_E_BAD_HANDLE;
        // The two steps that may need memory come before the agent leaves the started set, so
        // running out of memory does not mark it as no longer started.
        m_pollsLeft[hAgent] = m_nPollsUntilStopped;
        m_stopping.insert(hAgent);
        m_ledger.started.erase(hAgent);
        // Each stop restores the full number of removal failures; the count is shared by all
        // agents and generators.
        m_nGeneratorRemovalFailuresLeft = m_nGeneratorRemovalFailures;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::RemoveNetAgent(AgentHandle hAgent)
{
    return Record(kRemoveNetAgent, {hAgent}, [&](CCall&) -> HRESULT {
        // Neither a completed stop nor the removal of the agent's generators, credentials and
        // filters is required; anything not removed stays in the ledger.
        if (!m_ledger.agents.erase(hAgent))
            return AGENT_E_BAD_HANDLE;
        m_ledger.started.erase(hAgent);
        m_stopping.erase(hAgent);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator)
{
    return Record(kNetAgentRemoveGenerator, {hAgent, hGenerator}, [&](CCall&) -> HRESULT {
        if (!AgentKnown(hAgent) || !m_ledger.generators.count(hGenerator))
            return AGENT_E_BAD_HANDLE;
        // The generator stays in the ledger while its removal fails, so the caller can retry with
        // the same handle. With 2 failures set, two calls fail and the third removes it.
        if (m_nGeneratorRemovalFailuresLeft > 0) {
            if (m_nGeneratorRemovalFailuresLeft != UINT_MAX)
                --m_nGeneratorRemovalFailuresLeft;
            return m_hrGeneratorRemoval;
        }
        m_ledger.generators.erase(hGenerator);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter)
{
    return Record(kSipAgentRemoveFilter, {hAgent, hFilter}, [&](CCall&) -> HRESULT {
        // An unknown agent ends the test before erase runs, so the filter stays in the ledger.
        if (!AgentKnown(hAgent) || !m_ledger.filters.erase(hFilter))
            return AGENT_E_BAD_HANDLE;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::AgentGetStatus(AgentHandle hAgent, AgentStatus* status)
{
    return Record(kAgentGetStatus, {hAgent}, [&](CCall& call) -> HRESULT {
        if (!AgentKnown(hAgent))
            return AGENT_E_BAD_HANDLE;
        if (!status)
            return E_POINTER;
        call.args.push_back(0);  // the state, known below; the room is made before anything changes
        ULONG state = 0;
        if (m_stopping.count(hAgent)) {
            // A reference, so the decrement is kept for the next poll. With 2 polls set, the
            // states after a stop are 0, 0, 1, and then 1 for every further poll.
            unsigned& left = m_pollsLeft[hAgent];
            if (left == 0)
                state = 1;
            else if (left != UINT_MAX)
                --left;
        }
        status->State = state;
        status->Reason = m_nReason;
        call.args.back() = state;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                                    GeneratorStatus* status)
{
    return Record(kNetAgentGetGeneratorStatus, {hAgent, hGenerator}, [&](CCall&) -> HRESULT {
        if (!AgentKnown(hAgent) || !m_ledger.generators.count(hGenerator))
            return AGENT_E_BAD_HANDLE;
        if (!status)
            return E_POINTER;
        status->ErrorCode = m_nGeneratorError;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                               AgentHandle* phCredential)
{
    return Record(kSipAgentAddCredential, {hAgent}, [&](CCall& call) -> HRESULT {
        if (!credential || !phCredential)
            return E_POINTER;
        call.credential = *credential;
        call.raw = RawBytes(credential);
        // The whole text goes only into the wiped buffer; the log's plain text holds the user name part.
        auto secret = std::make_shared<CCredentialText>();
        // A false result from Assign is reported as lack of memory. With a null Text the buffer
        // stays empty, but call.secret is still set.
        if (credential->Text && !secret->Assign(credential->Text, credential->TotalLength))
            return E_OUTOFMEMORY;
        // Limits the copy to the stated length of the text: a UserNameLength of 12 with a
        // TotalLength of 9 copies 9 characters.
        size_t userLength = credential->UserNameLength < credential->TotalLength ? credential->UserNameLength
                                                                                 : credential->TotalLength;
        call.text = CopyText(credential->Text, userLength);
        call.secret = std::move(secret);
        // Tested only after the copying, so a call with an unknown agent is still logged with its
        // contents; the filter and generator calls do the same.
        if (!AgentKnown(hAgent))
            return AGENT_E_BAD_HANDLE;
        AgentHandle handle = m_next[kCredentialKind];
        call.args.push_back(handle);
        m_ledger.credentials.insert(handle);
        ++m_next[kCredentialKind];
        *phCredential = handle;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential)
{
    return Record(kSipAgentRemoveCredential, {hAgent, hCredential}, [&](CCall&) -> HRESULT {
        if (!AgentKnown(hAgent) || !m_ledger.credentials.erase(hCredential))
            return AGENT_E_BAD_HANDLE;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2,
                                                           FilterAction* action, ULONG arg4, ULONG methodLength,
                                                           const char* method, AgentHandle* phFilter)
{
    return Record(kSipAgentAddFilter, {hAgent, arg1, arg2, arg4, methodLength}, [&](CCall& call) -> HRESULT {
        if (!action || !phFilter)
            return E_POINTER;
        // The document handle in the action is recorded but not looked up in the ledger, so a
        // filter naming a removed document is accepted.
        call.action = *action;
        call.raw = RawBytes(action);
        call.text = CopyText(method, methodLength);
        if (!AgentKnown(hAgent))
            return AGENT_E_BAD_HANDLE;
        AgentHandle handle = m_next[kFilterKind];
        call.args.push_back(handle);
        m_ledger.filters.insert(handle);
        ++m_next[kFilterKind];
        *phFilter = handle;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CRecordingAgent::SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                                      RegisterMessage* message, ULONG arg3,
                                                                      ULONG arg4, ULONG natKeepaliveInterval,
                                                                      ULONG arg6, AgentHandle* phGenerator)
{
    return Record(kSipAgentAddRegisterGenerator, {hAgent, arg3, arg4, natKeepaliveInterval, arg6},
                  [&](CCall& call) -> HRESULT {
                      if (!target || !message || !phGenerator)
                          return E_POINTER;
                      call.target = *target;
                      call.message = *message;
                      call.address = CopyText(target->Address, target->AddressLength);
                      call.text = CopyText(message->Text, message->Length);
                      call.raw = RawBytes(target);
                      std::vector<BYTE> rawMessage = RawBytes(message);
                      // raw holds both records in a row: the message starts at
                      // sizeof(RegisterTarget), which is byte 20 on a 32-bit build.
                      call.raw.insert(call.raw.end(), rawMessage.begin(), rawMessage.end());
                      if (!AgentKnown(hAgent))
                          return AGENT_E_BAD_HANDLE;
                      AgentHandle handle = m_next[kGeneratorKind];
                      // The new handle follows the five arguments given to Record, so it is
                      // args[5]; a failed call has only those five.
                      call.args.push_back(handle);
                      m_ledger.generators.insert(handle);
                      ++m_next[kGeneratorKind];
                      *phGenerator = handle;
                      return S_OK;
                  });
}
