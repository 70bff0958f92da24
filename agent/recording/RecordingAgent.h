// A recording, scriptable INetAgent: what vellhost binds the plug-in to when it only shows what the plug-in asks of
// an agent, and what tests check the plug-in against. It copies what it is given (records live only during the
// call), logs every call in order, keeps a ledger of what is added now, hands out handles from a separate range per
// kind, answers unknown or removed handles with AGENT_E_BAD_HANDLE, stops at once or after a set number of polls,
// and can fail the Nth call of any operation with any HRESULT (a failed call changes nothing).
#pragma once

#include "agent/NetAgentBase.h"
#include "platform/Secret.h"

#include <climits>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CRecordingAgent : public CNetAgentBase {
public:
    enum Op {
        kAddSipDocument,
        kRemoveSipDocument,
        kAddNetAgent,
        kStartAgent,
        kStopAgent,
        kRemoveNetAgent,
        kNetAgentRemoveGenerator,
        kSipAgentRemoveFilter,
        kAgentGetStatus,
        kNetAgentGetGeneratorStatus,
        kSipAgentAddCredential,
        kSipAgentRemoveCredential,
        kSipAgentAddFilter,
        kSipAgentAddRegisterGenerator,
        kOpCount
    };
    static const char* OpName(Op op);

    // The credential's text as the plug-in gave it (user name, then password), kept on the observed heap and
    // wiped when the last copy of the call that holds it goes: copies of the log share the one buffer.
    using CCredentialText = CSecretBuffer<char, Platform::CObservedHeap>;

    // One call as it arrived: scalar arguments in order (handles included), copies of the texts and records.
    struct CCall {
        Op op;
        std::vector<ULONG> args;
        HRESULT result = S_OK;
        // Document, REGISTER text, filter method or agent name (UTF-8); for a credential only its user name part.
        std::string text;
        std::shared_ptr<const CCredentialText> secret;  // a credential's whole text; null for the other calls
        std::string address;  // RegisterTarget's address text
        SipDocument document{};
        RegisterTarget target{};
        RegisterMessage message{};
        SipCredential credential{};
        FilterAction action{};
        std::vector<BYTE> raw;  // the record's bytes as the plug-in laid them out
    };

    struct CLedger {
        std::set<AgentHandle> agents, documents, generators, credentials, filters;
        std::set<AgentHandle> started;
        bool Empty() const
        {
            return agents.empty() && documents.empty() && generators.empty() && credentials.empty() &&
                   filters.empty();
        }
        size_t Items() const
        {
            return agents.size() + documents.size() + generators.size() + credentials.size() + filters.size();
        }
    };

    CRecordingAgent();
    virtual ~CRecordingAgent();
    CRecordingAgent(const CRecordingAgent&) = delete;
    CRecordingAgent& operator=(const CRecordingAgent&) = delete;

    // Scripting. FailCall: the nth call (1-based) of op returns hr. FailFrom: every call of op from the nth on.
    void FailCall(Op op, unsigned nth, HRESULT hr);
    void FailFrom(Op op, unsigned nth, HRESULT hr);
    void ClearFailures();
    // After StopAgent, AgentGetStatus reports State 0 this many times, then 1. UINT_MAX: the stop never completes.
    void SetPollsUntilStopped(unsigned polls);
    // Calls to NetAgentRemoveGenerator that fail with hr after a stop before one succeeds. UINT_MAX: all fail.
    void SetGeneratorRemovalFailures(unsigned failures, HRESULT hr);
    // What AgentGetStatus reports as Reason, and NetAgentGetGeneratorStatus as ErrorCode.
    void SetReason(ULONG reason);
    void SetGeneratorError(ULONG errorCode);
    // Forgets an agent handle as an adapter that lost it would: later uses give AGENT_E_BAD_HANDLE.
    void ForgetAgent(AgentHandle agent);

    // Observation.
    std::vector<CCall> Calls() const;
    std::vector<Op> Ops() const;
    std::string OpsText() const;  // "AddNetAgent,AddSipDocument,..."
    unsigned CountOf(Op op) const;
    CLedger Held() const;
    void ClearCalls();

    // INetAgent (IUnknown and the reserved slots come from CNetAgentBase)
    HRESULT STDMETHODCALLTYPE AddSipDocument(SipDocument* document, AgentHandle* phDocument) override;
    HRESULT STDMETHODCALLTYPE RemoveSipDocument(AgentHandle hDocument) override;
    HRESULT STDMETHODCALLTYPE AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                          AgentHandle* phAgent) override;
    HRESULT STDMETHODCALLTYPE StartAgent(AgentHandle hAgent, ULONG mode) override;
    HRESULT STDMETHODCALLTYPE StopAgent(AgentHandle hAgent) override;
    HRESULT STDMETHODCALLTYPE RemoveNetAgent(AgentHandle hAgent) override;
    HRESULT STDMETHODCALLTYPE NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator) override;
    HRESULT STDMETHODCALLTYPE SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter) override;
    HRESULT STDMETHODCALLTYPE AgentGetStatus(AgentHandle hAgent, AgentStatus* status) override;
    HRESULT STDMETHODCALLTYPE NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                         GeneratorStatus* status) override;
    HRESULT STDMETHODCALLTYPE SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                    AgentHandle* phCredential) override;
    HRESULT STDMETHODCALLTYPE SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential) override;
    HRESULT STDMETHODCALLTYPE SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2, FilterAction* action,
                                                ULONG arg4, ULONG methodLength, const char* method,
                                                AgentHandle* phFilter) override;
    HRESULT STDMETHODCALLTYPE SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                           RegisterMessage* message, ULONG arg3, ULONG arg4,
                                                           ULONG natKeepaliveInterval, ULONG arg6,
                                                           AgentHandle* phGenerator) override;

protected:
    // Sees every call as it arrives, before the scripted failures; the agent's lock is held.
    virtual void OnCall(Op op) {}

private:
    struct CFailure {
        unsigned nth;
        bool onward;
        HRESULT hr;
    };
    // Runs one operation: logs the call with its arguments, applies the scripted failure, else runs body (which
    // fills the call in and returns the result) under the lock. No exception leaves: running out of memory while
    // recording is the agent's E_OUTOFMEMORY, as a real agent would answer it.
    template <class Body>
    HRESULT Record(Op op, std::initializer_list<ULONG> args, Body body);
    HRESULT Begin(CCall& call);
    bool AgentKnown(AgentHandle agent) const;

    mutable std::recursive_mutex m_lock;
    std::vector<CCall> m_calls;
    unsigned m_nCounts[kOpCount] = {};
    std::multimap<Op, CFailure> m_failures;
    CLedger m_ledger;
    std::map<AgentHandle, unsigned> m_pollsLeft;  // per stopped agent
    std::set<AgentHandle> m_stopping;
    unsigned m_nPollsUntilStopped = 0;
    unsigned m_nGeneratorRemovalFailures = 0;
    unsigned m_nGeneratorRemovalFailuresLeft = 0;
    HRESULT m_hrGeneratorRemoval = E_FAIL;
    ULONG m_nReason = 0;
    ULONG m_nGeneratorError = 0;
    AgentHandle m_next[5] = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000};
};
