// An offload agent in software: an INetAgent that keeps copies of what it is given and, once started, registers,
// keeps the NAT binding open and answers filtered requests, as the adapter would while the host sleeps. Each
// CSoftNetAgent is one tenant of an engine (one host's agents, documents and events over the engine's shared
// sockets); the in-process agent is an engine of its own with one tenant. It also offers hosts and tests a small
// C++ face: options, events and counters.
#pragma once

#include "agent/NetAgentBase.h"
#include "agent/soft/Counters.h"
#include "agent/soft/Engine.h"
#include "agent/soft/Events.h"
#include "agent/soft/Options.h"
#include "platform/ComPtr.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace SoftAgent {

// Options of one tenant of a shared engine: where its events go.
struct CTenantOptions {
    std::function<void(const CEvent&)> onEvent;  // called on engine threads; quick; must not call back in
    size_t eventQueueLimit = 4096;               // without onEvent: queue for WaitEvent/WaitFor
};

class CSoftNetAgent : public CNetAgentBase {
public:
    // A new agent over an engine of its own, opened at its first start: E_OUTOFMEMORY when memory runs out.
    static HRESULT Create(const COptions& options, CComPtr<CSoftNetAgent>& agent);
    // A new tenant of a shared engine: E_INVALIDARG without an engine, E_OUTOFMEMORY when memory runs out. The
    // tenant keeps the engine alive. Its last Release stops its running agents, each removing its binding within
    // COptions::unregisterLimitMs, and waits for that.
    static HRESULT Create(std::shared_ptr<CEngine> engine, const CTenantOptions& tenant,
                          CComPtr<CSoftNetAgent>& agent);

    // Host face.
    // The tenant's counts; for an agent over its own engine, the engine's totals (what it read before routing too).
    CCounters Counters() const;
    // Takes the oldest queued event, waiting up to timeoutMs for one.
    bool WaitEvent(CEvent& event, unsigned timeoutMs);
    // Waits up to timeoutMs for an event of this kind, discarding others before it.
    bool WaitFor(EventKind kind, CEvent& event, unsigned timeoutMs);
    // Address and port the agent listens on while it runs.
    bool LocalEndpoint(AgentHandle hAgent, std::string& address, USHORT& port) const;
    // StartAgent that, refused with AGENT_E_CONTACT_IN_USE because another running agent of this same tenant
    // holds the contact, names that agent in holder; holder is 0 for any other outcome (a holder of another
    // tenant's is never named: one host must not learn of another's agents).
    HRESULT StartAgent(AgentHandle hAgent, ULONG mode, AgentHandle& holder);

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

private:
    CSoftNetAgent(const COptions& options, std::shared_ptr<CEngine> engine, std::function<void(const CEvent&)> onEvent,
                  size_t eventQueueLimit);
    ~CSoftNetAgent() override;

    struct CDocument;
    struct CAgent;
    using CDocuments = std::map<AgentHandle, std::unique_ptr<CDocument>>;

    CAgent* FindAgent(AgentHandle hAgent);
    const CAgent* FindAgent(AgentHandle hAgent) const;
    AgentHandle NextHandle();
    // Stops the agent's run, if any, waits for it to finish and lets it go. Caller holds m_lock.
    void StopAndJoin(CAgent& agent);
    // Lets the agent's run go once its stop has completed; a run still running or stopping stays. Caller holds
    // m_lock.
    void JoinIfStopped(CAgent& agent);
    // Drops a finished run from the record.
    void Forget(CAgent& agent);
    // Waits for a stopping run to finish, bounded by the removal's limit, then lets it go. Caller holds m_lock.
    void WaitFinished(CAgent& agent);
    // The engine runs start on, opening this agent's own on first use. Caller holds m_lock.
    HRESULT Engine(std::shared_ptr<CEngine>& engine);

    COptions m_options;  // of the engine of its own
    bool m_bOwnsEngine;
    std::shared_ptr<CEngine> m_engine;
    mutable std::mutex m_lock;
    AgentHandle m_hNext = 0x100;
    CDocuments m_documents;
    std::map<AgentHandle, std::unique_ptr<CAgent>> m_agents;
    std::shared_ptr<CEventSink> m_events;
    std::shared_ptr<CCounterSet> m_counters;  // shared with the runs and the engine, so totals outlive them
};

}  // namespace SoftAgent
