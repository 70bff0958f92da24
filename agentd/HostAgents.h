// One paired host's view of the daemon: its INetAgent in the backend, reached through the daemon's own handles.
// Every call that changes something is stored before it is answered, and the stored picture can be given to a
// fresh backend after a restart, under the same handles. A handle this host was not given is AGENT_E_BAD_HANDLE,
// whoever else holds it.
#pragma once

#include "agentd/Backend.h"
#include "agentd/Log.h"
#include "agentd/Store.h"
#include "platform/ComPtr.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Agentd {

class CHostAgents {
public:
    CHostAgents(const CHostRecord& host, IAgentStore& store, CLog& log);
    ~CHostAgents();
    CHostAgents(const CHostAgents&) = delete;
    CHostAgents& operator=(const CHostAgents&) = delete;

    // Binds the host to its backend agent, whose reference it takes over.
    void Attach(CComPtr<INetAgent>&& backend);
    // Gives the backend what the store holds for this host, restarting the agents that were started. Items the
    // backend refuses are logged and kept unbound: the host can still remove them.
    void Replay(CHostState& state);

    const CHostRecord& Host() const { return m_host; }

    HRESULT AddSipDocument(CDocumentRecord& document);
    HRESULT RemoveSipDocument(DaemonHandle hDocument);
    HRESULT AddNetAgent(CAgentRecord& agent);
    // A start refused because an earlier agent of this host holds the contact (the host crashed or lost its
    // connection before its plug-in could unregister) removes that agent with everything it has, then starts.
    HRESULT StartAgent(DaemonHandle hAgent, uint32_t mode);
    HRESULT StopAgent(DaemonHandle hAgent);
    HRESULT RemoveNetAgent(DaemonHandle hAgent);
    HRESULT RemoveGenerator(DaemonHandle hAgent, DaemonHandle hGenerator);
    HRESULT RemoveFilter(DaemonHandle hAgent, DaemonHandle hFilter);
    HRESULT GetStatus(DaemonHandle hAgent, AgentStatus& status);
    HRESULT GetGeneratorStatus(DaemonHandle hAgent, DaemonHandle hGenerator, GeneratorStatus& status);
    HRESULT AddCredential(DaemonHandle hAgent, CCredentialRecord& credential);
    HRESULT RemoveCredential(DaemonHandle hAgent, DaemonHandle hCredential);
    HRESULT AddFilter(DaemonHandle hAgent, CFilterRecord& filter);
    HRESULT AddGenerator(DaemonHandle hAgent, CGeneratorRecord& generator);

    // Event side (any thread, never while the backend calls back): the daemon handle of a backend agent.
    bool DaemonAgent(AgentHandle backendAgent, DaemonHandle& agent) const;
    // Notes what `hosts` shows; SaveActivity later writes what changed.
    void NoteActivity(DaemonHandle agent, int64_t registeredUntil, int64_t lastInvite, int64_t lastWake);
    // Takes what changed since the last call.
    void TakeActivity(std::vector<CAgentActivity>& changed);
    // From a wake asked for until the host is back (a connection authenticated for it, or any call of its plug-in,
    // after the wake), each wake-worthy call of its agents may wake it again: the first packets may have been lost.
    void NoteWoken() { m_bWokenNotBack.store(true); }
    bool WokenNotBack() const { return m_bWokenNotBack.load(); }
    // A sign of life of the host (how: what it was, for the log); ends a wake's "not back yet".
    void NoteBack(const char* how);
    // The backend agent, for the backend's host face (tests, LocalEndpoint).
    INetAgent* Backend() const { return m_spBackend.Get(); }
    bool BackendAgent(DaemonHandle agent, AgentHandle& backend) const;
    // This host's agents, as the store has them started or stopped (any thread; never waits for a call).
    void CountAgents(uint64_t& started, uint64_t& stopped) const;

private:
    struct CAgentEntry {
        AgentHandle backend = 0;  // 0: the backend refused it at replay
        std::map<DaemonHandle, AgentHandle> generators;
        std::map<DaemonHandle, AgentHandle> credentials;
        std::map<DaemonHandle, AgentHandle> filters;
        std::map<DaemonHandle, DaemonHandle> filterDocuments;  // each filter's document
    };

    HRESULT BindDocument(const CDocumentRecord& document, AgentHandle& backend);
    HRESULT BindAgent(const CAgentRecord& agent, AgentHandle& backend);
    HRESULT BindGenerator(AgentHandle agent, const CGeneratorRecord& generator, AgentHandle& backend);
    HRESULT BindCredential(AgentHandle agent, const CCredentialRecord& credential, AgentHandle& backend);
    HRESULT BindFilter(AgentHandle agent, const CFilterRecord& filter, AgentHandle& backend);
    // What tells one kind of an agent's items from another: how the backend is given one and takes it back, how
    // the store keeps it, where the entry binds it.
    template <class Record>
    struct CItemKind {
        HRESULT (CHostAgents::*bind)(AgentHandle, const Record&, AgentHandle&);
        bool (IAgentStore::*store)(DaemonHandle, Record&);
        HRESULT (INetAgent::*remove)(AgentHandle, AgentHandle);
        std::map<DaemonHandle, AgentHandle> CAgentEntry::*items;
        const char* what;
    };
    // Gives the backend the item, then stores it; a store that fails takes it back from the backend. Called with
    // the calls' lock held.
    template <class Record>
    HRESULT AddItem(DaemonHandle hAgent, Record& record, const CItemKind<Record>& kind);
    HRESULT RemoveItem(DaemonHandle hAgent, DaemonHandle hItem, std::map<DaemonHandle, AgentHandle> CAgentEntry::*kind,
                       HRESULT (INetAgent::*remove)(AgentHandle, AgentHandle), const char* what);
    CAgentEntry* FindAgent(DaemonHandle hAgent);
    // The backend's start, naming (when it can tell) the agent of this host that holds the contact it refused.
    HRESULT StartBackend(AgentHandle backend, uint32_t mode, DaemonHandle& holder);
    // Removes an agent from the backend, the event tables and the store (with everything it holds).
    HRESULT DropAgent(DaemonHandle hAgent);
    // Removes stale's agent with its items, and the documents its filters used that no other agent's filter uses.
    HRESULT Replace(DaemonHandle hAgent, DaemonHandle stale);
    HRESULT StoreFailed(const char* what);
    void NoteStarted(DaemonHandle hAgent, bool started);

    CHostRecord m_host;
    IAgentStore& m_store;
    CLog& m_log;
    CComPtr<INetAgent> m_spBackend;
    SoftAgent::CSoftNetAgent* m_pSoftBackend = nullptr;  // the same, when it is an engine's tenant

    std::mutex m_calls;  // one call of this host at a time, whatever connection it comes on
    std::map<DaemonHandle, AgentHandle> m_documents;
    std::map<DaemonHandle, CAgentEntry> m_agents;

    // Guarded apart from the calls: backend threads read it while a call may be waiting on them.
    mutable std::mutex m_eventLock;
    std::map<AgentHandle, DaemonHandle> m_backendAgents;
    std::map<DaemonHandle, CAgentActivity> m_activity;
    std::vector<DaemonHandle> m_changed;
    std::set<DaemonHandle> m_started;  // of m_activity's agents

    std::atomic<bool> m_bWokenNotBack{false};
};

}  // namespace Agentd
