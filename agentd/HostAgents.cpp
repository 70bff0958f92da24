/*
 * Serves one host's calls by translating daemon handles into backend handles, calling the backend,
 * and keeping the store and the in-memory maps in step with it. An addition goes to the backend,
 * then to the store, and enters the maps once both have taken it; a plain removal goes to the
 * backend, then the maps, then the store. m_calls is held through a whole call, while m_eventLock
 * covers only the tables that events read. Where both are needed m_eventLock is taken second, and
 * it is not held across a backend or store call. Attach has to come before any call that reaches
 * the backend.
 */
#include "agentd/HostAgents.h"

#include "platform/Bstr.h"

#include <algorithm>

namespace Agentd {

CHostAgents::CHostAgents(const CHostRecord& host, IAgentStore& store, CLog& log)
    : m_host(host), m_store(store), m_log(log)
{
}

CHostAgents::~CHostAgents() = default;

// Takes no lock, and the calls use m_spBackend without a null check, so this must be done before
// Replay or any call of the host.
void CHostAgents::Attach(CComPtr<INetAgent>&& backend)
{
    m_spBackend = std::move(backend);
    // The cast reads m_spBackend because backend has just been moved from. It gives null for
    // another kind of INetAgent, and StartBackend then uses the plain start, which names no
    // holder.
    m_pSoftBackend = dynamic_cast<SoftAgent::CSoftNetAgent*>(m_spBackend.Get());
}

// Turns a failed store call into one log line and E_FAIL; what completes the phrase "cannot store
// ...", as in "a document's removal".
HRESULT CHostAgents::StoreFailed(const char* what)
{
    m_log.Line("host %s: cannot store %s: %s", m_host.name.c_str(), what, m_store.LastError().c_str());
    return E_FAIL;
}

// The pointer stays good until that same entry is erased, since a std::map does not move its other
// entries. The caller holds m_calls.
CHostAgents::CAgentEntry* CHostAgents::FindAgent(DaemonHandle hAgent)
{
    auto it = m_agents.find(hAgent);
    return it == m_agents.end() ? nullptr : &it->second;
}

// Leaves agent untouched when it returns false, as it does once DropAgent has erased the mapping.
bool CHostAgents::DaemonAgent(AgentHandle backendAgent, DaemonHandle& agent) const
{
    std::lock_guard<std::mutex> guard(m_eventLock);
    auto it = m_backendAgents.find(backendAgent);
    if (it == m_backendAgents.end())
        return false;
    agent = it->second;
    return true;
}

bool CHostAgents::BackendAgent(DaemonHandle agent, AgentHandle& backend) const
{
    std::lock_guard<std::mutex> guard(m_eventLock);
    // The map is keyed by backend handle, so this direction has to search the values. An agent the
    // backend refused at replay has no entry and is not found.
    for (const auto& entry : m_backendAgents)
        if (entry.second == agent) {
            backend = entry.first;
            return true;
        }
    return false;
}

// Each value has its own "leave as is" range: a negative registeredUntil, and a lastInvite or
// lastWake of 0 or less. With registeredUntil 0, lastInvite -1 and lastWake -1, only the
// registration time changes, to 0.
void CHostAgents::NoteActivity(DaemonHandle agent, int64_t registeredUntil, int64_t lastInvite, int64_t lastWake)
{
    std::lock_guard<std::mutex> guard(m_eventLock);
    auto it = m_activity.find(agent);
    // An event may still arrive for an agent that DropAgent has just removed; it must not bring
    // the entry back.
    if (it == m_activity.end())
        return;
    CAgentActivity& a = it->second;
    if (registeredUntil >= 0)
        a.registeredUntil = registeredUntil;
    if (lastInvite > 0)
        a.lastInvite = lastInvite;
    if (lastWake > 0)
        a.lastWake = lastWake;
    // Each agent is listed once, however many notes come before the next TakeActivity, which
    // copies its latest values.
    if (std::find(m_changed.begin(), m_changed.end(), agent) == m_changed.end())
        m_changed.push_back(agent);
}

void CHostAgents::NoteStarted(DaemonHandle hAgent, bool started)
{
    std::lock_guard<std::mutex> guard(m_eventLock);
    if (started)
        m_started.insert(hAgent);
    else
        m_started.erase(hAgent);
}

// Adds to the caller's totals instead of setting them, so one pair of counters can be passed over
// several hosts.
void CHostAgents::CountAgents(uint64_t& started, uint64_t& stopped) const
{
    std::lock_guard<std::mutex> guard(m_eventLock);
    started += m_started.size();
    // The subtraction cannot wrap, because m_started holds only agents that are also in m_activity
    // and DropAgent erases from both under one lock. With 5 agents and 3 started it adds 3 and 2.
    stopped += m_activity.size() - m_started.size();
}

// The exchange lets just one of several threads arriving together see true, so a wake's end is
// logged once.
void CHostAgents::NoteBack(const char* how)
{
    // Cheap when there was no wake: every call of the host passes here.
    if (m_bWokenNotBack.load(std::memory_order_relaxed) && m_bWokenNotBack.exchange(false))
        m_log.Line("host %s: back since its wake (%s); its calls wake it no more", m_host.name.c_str(), how);
}

void CHostAgents::TakeActivity(std::vector<CAgentActivity>& changed)
{
    std::lock_guard<std::mutex> guard(m_eventLock);
    for (DaemonHandle agent : m_changed) {
        auto it = m_activity.find(agent);
        if (it != m_activity.end())
            changed.push_back(it->second);
    }
    m_changed.clear();
}

// The record is not const because its handle is read only after the store has accepted it.
HRESULT CHostAgents::AddSipDocument(CDocumentRecord& document)
{
    std::lock_guard<std::mutex> calls(m_calls);
    AgentHandle backend = 0;
    HRESULT hr = BindDocument(document, backend);
    if (FAILED(hr))
        return hr;
    if (!m_store.AddDocument(m_host.id, document)) {
        // Without this the backend would keep a document that no daemon handle leads to.
        m_spBackend->RemoveSipDocument(backend);
        return StoreFailed("a document");
    }
    m_documents[document.handle] = backend;
    return S_OK;
}

HRESULT CHostAgents::RemoveSipDocument(DaemonHandle hDocument)
{
    std::lock_guard<std::mutex> calls(m_calls);
    auto it = m_documents.find(hDocument);
    if (it == m_documents.end())
        return AGENT_E_BAD_HANDLE;
    // A document refused at replay has backend handle 0, so there is nothing to take back and only
    // the map and the store change.
    if (it->second != 0) {
        HRESULT hr = m_spBackend->RemoveSipDocument(it->second);
        // A refusal leaves the map and the store as they were, so the host can ask again with the
        // same handle.
        if (FAILED(hr))
            return hr;
    }
    m_documents.erase(it);
    return m_store.Remove(hDocument) ? S_OK : StoreFailed("a document's removal");
}

HRESULT CHostAgents::AddNetAgent(CAgentRecord& agent)
{
    std::lock_guard<std::mutex> calls(m_calls);
    AgentHandle backend = 0;
    HRESULT hr = BindAgent(agent, backend);
    if (FAILED(hr))
        return hr;
    // Whatever the caller's record says, a new agent is stored as stopped; StartAgent is what
    // changes that.
    agent.started = false;
    if (!m_store.AddAgent(m_host.id, agent)) {
        m_spBackend->RemoveNetAgent(backend);
        return StoreFailed("an agent");
    }
    m_agents[agent.handle].backend = backend;
    {
        // Both tables change under one lock, so an event thread that can resolve the backend
        // handle also finds the activity entry.
        std::lock_guard<std::mutex> guard(m_eventLock);
        m_backendAgents[backend] = agent.handle;
        CAgentActivity activity;
        activity.agent = agent.handle;
        m_activity[agent.handle] = activity;
    }
    m_log.Line("host %s agent %s: added", m_host.name.c_str(), HandleText(agent.handle).c_str());
    return S_OK;
}

// Stores the start, asks the backend, and on a contact conflict with another agent of this host
// replaces that agent and tries once more. The stored flag and m_started are then set to match the
// final result.
HRESULT CHostAgents::StartAgent(DaemonHandle hAgent, uint32_t mode)
{
    std::lock_guard<std::mutex> calls(m_calls);
    CAgentEntry* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    // The handle is valid but the backend refused this agent at replay, hence E_FAIL and not
    // AGENT_E_BAD_HANDLE.
    if (agent->backend == 0)
        return E_FAIL;
    // Stored first: an agent that ran when the daemon died must run again after a restart.
    if (!m_store.SetStarted(hAgent, true, mode))
        return StoreFailed("an agent's start");
    DaemonHandle holder = 0;
    HRESULT hr = StartBackend(agent->backend, mode, holder);
    // holder is 0 when the holding agent is not one of this host's, and the refusal then stands.
    // Excluding hAgent keeps Replace from removing the very agent being started.
    if (hr == SoftAgent::AGENT_E_CONTACT_IN_USE && holder != 0 && holder != hAgent) {
        // Only this host's plug-in could have made that agent, and it is registering the same account anew: the
        // session that made it is gone (a crash, a power cut) without its UnRegister, and it would otherwise
        // hold the host's own account against it until unpaired.
        m_log.Line("host %s agent %s: replaces agent %s, left by an earlier session of the host",
                   m_host.name.c_str(), HandleText(hAgent).c_str(), HandleText(holder).c_str());
        // The agent pointer survives this: Replace erases a different entry of m_agents.
        hr = Replace(hAgent, holder);
        if (SUCCEEDED(hr))
            hr = StartBackend(agent->backend, mode, holder);
    }
    // Takes back the flag stored above, so that a restart does not start an agent whose start was
    // refused.
    if (FAILED(hr))
        m_store.SetStarted(hAgent, false, mode);
    NoteStarted(hAgent, SUCCEEDED(hr));
    return hr;
}

// The soft backend reports the holder by its backend handle, which is translated here to a daemon
// handle.
HRESULT CHostAgents::StartBackend(AgentHandle backend, uint32_t mode, DaemonHandle& holder)
{
    holder = 0;
    if (!m_pSoftBackend)
        return m_spBackend->StartAgent(backend, mode);
    AgentHandle holderBackend = 0;
    HRESULT hr = m_pSoftBackend->StartAgent(backend, mode, holderBackend);
    // A holder missing from this host's own table is reported as 0, so StartAgent never tries to
    // replace it.
    if (holderBackend != 0 && !DaemonAgent(holderBackend, holder))
        holder = 0;
    return hr;
}

// Runs with m_calls held by StartAgent. It removes in order the backend agent, its stored
// credentials, its entry and row, and last the documents nobody else uses; the first failure that
// is returned ends the work there.
HRESULT CHostAgents::Replace(DaemonHandle hAgent, DaemonHandle stale)
{
    CAgentEntry* old = FindAgent(stale);
    // Giving back the contact error makes StartAgent report the original refusal.
    if (!old)
        return SoftAgent::AGENT_E_CONTACT_IN_USE;
    // Copies, because DropAgent erases the entry these maps live in.
    std::map<DaemonHandle, DaemonHandle> documents = old->filterDocuments;
    std::map<DaemonHandle, AgentHandle> credentials = old->credentials;
    // The stale agent's stop removes its binding at the registrar before the new agent registers the contact.
    HRESULT hr = m_spBackend->RemoveNetAgent(old->backend);
    // A backend that no longer knows the agent has nothing left to remove, so the work goes on.
    if (FAILED(hr) && hr != AGENT_E_BAD_HANDLE)
        return hr;
    // Its password goes as a removed credential's does, before the agent's row takes the rest with it.
    for (const auto& credential : credentials)
        if (!m_store.Remove(credential.first))
            return StoreFailed("a replaced agent's credential");
    hr = DropAgent(stale);
    if (FAILED(hr))
        return hr;
    // Runs after DropAgent, so the stale agent's own filters no longer count as users of a
    // document. If two of them shared one, the first pass removes it and the second finds it gone
    // from m_documents and moves on.
    for (const auto& filter : documents) {
        DaemonHandle document = filter.second;
        bool used = false;
        for (const auto& other : m_agents)
            for (const auto& otherFilter : other.second.filterDocuments)
                used = used || otherFilter.second == document;
        auto it = m_documents.find(document);
        if (used || it == m_documents.end())
            continue;
        if (it->second != 0)
            m_spBackend->RemoveSipDocument(it->second);
        m_documents.erase(it);
        if (!m_store.Remove(document))
            return StoreFailed("a replaced agent's document");
    }
    m_log.Line("host %s agent %s: removed, replaced by agent %s", m_host.name.c_str(), HandleText(stale).c_str(),
               HandleText(hAgent).c_str());
    return S_OK;
}

HRESULT CHostAgents::StopAgent(DaemonHandle hAgent)
{
    std::lock_guard<std::mutex> calls(m_calls);
    CAgentEntry* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    // For an agent the backend does not hold, S_FALSE counts as success: the stop is still stored,
    // and the caller receives S_FALSE.
    HRESULT hr = agent->backend ? m_spBackend->StopAgent(agent->backend) : S_FALSE;
    if (FAILED(hr))
        return hr;
    if (!m_store.SetStarted(hAgent, false, 0))
        return StoreFailed("an agent's stop");
    NoteStarted(hAgent, false);
    return hr;
}

HRESULT CHostAgents::RemoveNetAgent(DaemonHandle hAgent)
{
    std::lock_guard<std::mutex> calls(m_calls);
    auto it = m_agents.find(hAgent);
    if (it == m_agents.end())
        return AGENT_E_BAD_HANDLE;
    // Handle 0 means the backend refused the agent at replay; it can still be removed from the
    // maps and the store.
    if (it->second.backend != 0) {
        HRESULT hr = m_spBackend->RemoveNetAgent(it->second.backend);
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = DropAgent(hAgent);
    if (FAILED(hr))
        return hr;
    m_log.Line("host %s agent %s: removed", m_host.name.c_str(), HandleText(hAgent).c_str());
    return S_OK;
}

// Leaves the backend to the callers, which have already removed the agent there. m_calls must be
// held.
HRESULT CHostAgents::DropAgent(DaemonHandle hAgent)
{
    auto it = m_agents.find(hAgent);
    if (it == m_agents.end())
        return AGENT_E_BAD_HANDLE;
    // Read before the erase, since the event table is keyed by it.
    AgentHandle backend = it->second.backend;
    m_agents.erase(it);
    {
        std::lock_guard<std::mutex> guard(m_eventLock);
        m_backendAgents.erase(backend);
        m_activity.erase(hAgent);
        m_started.erase(hAgent);
        m_changed.erase(std::remove(m_changed.begin(), m_changed.end(), hAgent), m_changed.end());
    }
    if (!m_store.Remove(hAgent))
        return StoreFailed("an agent's removal");
    return S_OK;
}

// One body for three kinds of item: kind picks the map inside the agent's entry and remove picks
// the backend method that takes the item back.
HRESULT CHostAgents::RemoveItem(DaemonHandle hAgent, DaemonHandle hItem,
                                std::map<DaemonHandle, AgentHandle> CAgentEntry::*kind,
                                HRESULT (INetAgent::*remove)(AgentHandle, AgentHandle), const char* what)
{
    std::lock_guard<std::mutex> calls(m_calls);
    CAgentEntry* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    std::map<DaemonHandle, AgentHandle>& items = agent->*kind;
    auto it = items.find(hItem);
    if (it == items.end())
        return AGENT_E_BAD_HANDLE;
    // If either side is unbound, the backend has no such item and is not asked.
    if (agent->backend != 0 && it->second != 0) {
        HRESULT hr = (m_spBackend.Get()->*remove)(agent->backend, it->second);
        if (FAILED(hr))
            return hr;
    }
    items.erase(it);
    agent->filterDocuments.erase(hItem);  // handles are unique: nothing for another kind of item
    return m_store.Remove(hItem) ? S_OK : StoreFailed(what);
}

HRESULT CHostAgents::RemoveGenerator(DaemonHandle hAgent, DaemonHandle hGenerator)
{
    return RemoveItem(hAgent, hGenerator, &CAgentEntry::generators, &INetAgent::NetAgentRemoveGenerator,
                      "a generator's removal");
}

HRESULT CHostAgents::RemoveFilter(DaemonHandle hAgent, DaemonHandle hFilter)
{
    return RemoveItem(hAgent, hFilter, &CAgentEntry::filters, &INetAgent::SipAgentRemoveFilter,
                      "a filter's removal");
}

HRESULT CHostAgents::RemoveCredential(DaemonHandle hAgent, DaemonHandle hCredential)
{
    return RemoveItem(hAgent, hCredential, &CAgentEntry::credentials, &INetAgent::SipAgentRemoveCredential,
                      "a credential's removal");
}

// AGENT_E_BAD_HANDLE means the host has no such agent; E_FAIL means it has one that the backend
// refused at replay.
HRESULT CHostAgents::GetStatus(DaemonHandle hAgent, AgentStatus& status)
{
    std::lock_guard<std::mutex> calls(m_calls);
    CAgentEntry* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (agent->backend == 0)
        return E_FAIL;
    return m_spBackend->AgentGetStatus(agent->backend, &status);
}

HRESULT CHostAgents::GetGeneratorStatus(DaemonHandle hAgent, DaemonHandle hGenerator, GeneratorStatus& status)
{
    std::lock_guard<std::mutex> calls(m_calls);
    CAgentEntry* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    auto it = agent->generators.find(hGenerator);
    if (it == agent->generators.end())
        return AGENT_E_BAD_HANDLE;
    // A generator can be unbound while its agent is bound, so both handles are checked.
    if (agent->backend == 0 || it->second == 0)
        return E_FAIL;
    return m_spBackend->NetAgentGetGeneratorStatus(agent->backend, it->second, &status);
}

template <class Record>
HRESULT CHostAgents::AddItem(DaemonHandle hAgent, Record& record, const CItemKind<Record>& kind)
{
    // kind supplies the bind, store and remove steps and the target map as member pointers, so the
    // three Add methods share one order of work and one way back.
    CAgentEntry* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (agent->backend == 0)
        return E_FAIL;
    AgentHandle backend = 0;
    HRESULT hr = (this->*kind.bind)(agent->backend, record, backend);
    if (FAILED(hr))
        return hr;
    if (!(m_store.*kind.store)(hAgent, record)) {
        (m_spBackend.Get()->*kind.remove)(agent->backend, backend);
        return StoreFailed(kind.what);
    }
    (agent->*kind.items)[record.handle] = backend;
    return S_OK;
}

HRESULT CHostAgents::AddCredential(DaemonHandle hAgent, CCredentialRecord& credential)
{
    static const CItemKind<CCredentialRecord> kCredential = {&CHostAgents::BindCredential, &IAgentStore::AddCredential,
                                                             &INetAgent::SipAgentRemoveCredential,
                                                             &CAgentEntry::credentials, "a credential"};
    std::lock_guard<std::mutex> calls(m_calls);
    return AddItem(hAgent, credential, kCredential);
}

HRESULT CHostAgents::AddFilter(DaemonHandle hAgent, CFilterRecord& filter)
{
    static const CItemKind<CFilterRecord> kFilter = {&CHostAgents::BindFilter, &IAgentStore::AddFilter,
                                                     &INetAgent::SipAgentRemoveFilter, &CAgentEntry::filters,
                                                     "a filter"};
    std::lock_guard<std::mutex> calls(m_calls);
    HRESULT hr = AddItem(hAgent, filter, kFilter);
    // The index cannot create an entry: AddItem succeeded, so the agent exists, and m_calls is
    // still held. Replace later reads this link to decide which documents are still in use.
    if (SUCCEEDED(hr))
        m_agents[hAgent].filterDocuments[filter.handle] = filter.document;
    return hr;
}

HRESULT CHostAgents::AddGenerator(DaemonHandle hAgent, CGeneratorRecord& generator)
{
    static const CItemKind<CGeneratorRecord> kGenerator = {&CHostAgents::BindGenerator, &IAgentStore::AddGenerator,
                                                           &INetAgent::NetAgentRemoveGenerator,
                                                           &CAgentEntry::generators, "a generator"};
    std::lock_guard<std::mutex> calls(m_calls);
    return AddItem(hAgent, generator, kGenerator);
}

}  // namespace Agentd
