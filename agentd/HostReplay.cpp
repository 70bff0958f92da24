// A host's records given again to a fresh backend, after a restart or when the backend was replaced: each record
// bound under the daemon's handle it has kept, and the agents started as they were. Apart from HostAgents.cpp,
// which serves the host's calls as they come.
#include "agentd/HostAgents.h"

#include "platform/Bstr.h"

#include <algorithm>

namespace Agentd {

// Shared by AddSipDocument and Replay. The struct points into document.text, so the record must
// outlive the call.
HRESULT CHostAgents::BindDocument(const CDocumentRecord& document, AgentHandle& backend)
{
    SipDocument d{document.text.c_str(), document.startLineLength, document.headerLength, document.bodyLength};
    return m_spBackend->AddSipDocument(&d, &backend);
}

HRESULT CHostAgents::BindAgent(const CAgentRecord& agent, AgentHandle& backend)
{
    // The name is kept as UTF-16LE bytes while the length is wanted in characters: 10 bytes make
    // 5. An odd last byte is dropped.
    CBstr name(::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(agent.name.data()),
                                   static_cast<UINT>(agent.name.size() / 2)));
    // SysAllocStringLen returns null when memory runs out.
    if (!name)
        return E_OUTOFMEMORY;
    return m_spBackend->AddNetAgent(agent.arg0, agent.arg1, agent.arg2, name.Get(), &backend);
}

HRESULT CHostAgents::BindGenerator(AgentHandle agent, const CGeneratorRecord& g, AgentHandle& backend)
{
    RegisterTarget target{};
    target.Address = g.address.c_str();
    target.Reserved = g.reserved;
    target.Transport = g.transport;
    target.AddressLength = static_cast<ULONG>(g.address.size());
    target.Port = static_cast<USHORT>(g.port);
    // Checks the record's full value, as the cast above keeps only 16 bits: 70596 would turn into
    // port 5060. The narrowed copy goes no further when this fails.
    if (g.port > 0xFFFF)
        return E_INVALIDARG;
    RegisterMessage message{};
    message.Text = g.text.c_str();
    message.Length = static_cast<ULONG>(g.text.size());
    message.RetransmitInterval = g.retransmitInterval;
    message.Mode = g.mode;
    message.Flag1 = static_cast<BYTE>(g.flag1);
    message.Flag2 = static_cast<BYTE>(g.flag2);
    // The same guard for the one-byte fields, where 0x100 would become 0.
    if (g.flag1 > 0xFF || g.flag2 > 0xFF)
        return E_INVALIDARG;
    return m_spBackend->SipAgentAddRegisterGenerator(agent, &target, &message, g.arg3, g.arg4, g.natKeepaliveInterval,
                                                     g.arg6, &backend);
}

HRESULT CHostAgents::BindCredential(AgentHandle agent, const CCredentialRecord& c, AgentHandle& backend)
{
    SipCredential credential{};
    credential.Text = c.text.Data();
    credential.CredentialType = c.credentialType;
    credential.PartCount = c.partCount;
    credential.UserNameLength = c.userNameLength;
    credential.PasswordLength = c.passwordLength;
    credential.TotalLength = c.totalLength;
    // The agent reads UserNameLength + PasswordLength bytes: the lengths must not reach past the text.
    uint64_t claimed = static_cast<uint64_t>(c.userNameLength) + c.passwordLength;
    // The sum is made in 64 bits because in 32 bits 0xFFFFFFFF plus 2 would wrap to 1 and pass.
    // Lengths that add up exactly to the text's length are accepted.
    if (claimed > c.text.Length())
        return E_INVALIDARG;
    return m_spBackend->SipAgentAddCredential(agent, &credential, &backend);
}

// Reads m_documents, so the caller must hold m_calls, as AddFilter and Replay do.
HRESULT CHostAgents::BindFilter(AgentHandle agent, const CFilterRecord& f, AgentHandle& backend)
{
    auto document = m_documents.find(f.document);
    // A document the backend refused at replay is in the map with handle 0, and a filter cannot be
    // bound to it either.
    if (document == m_documents.end() || document->second == 0)
        return AGENT_E_BAD_HANDLE;
    // The backend knows the document only by its own handle, so the daemon's is swapped for it
    // here.
    FilterAction action{document->second, f.action};
    return m_spBackend->SipAgentAddFilter(agent, f.arg1, f.arg2, &action, f.arg4, static_cast<ULONG>(f.method.size()),
                                          f.method.c_str(), &backend);
}

// The order matters: documents come first because BindFilter looks them up, then each agent, then
// its items, and its start last, when it has everything it was given. A failure is logged and does
// not stop the rest. Nothing is written to the store.
void CHostAgents::Replay(CHostState& state)
{
    std::lock_guard<std::mutex> calls(m_calls);
    const char* host = m_host.name.c_str();
    for (const CDocumentRecord& document : state.documents) {
        AgentHandle backend = 0;
        HRESULT hr = BindDocument(document, backend);
        if (FAILED(hr)) {
            m_log.Line("host %s: document %s not restored: 0x%08x", host, HandleText(document.handle).c_str(),
                       static_cast<unsigned>(hr));
            backend = 0;
        }
        // Entered even with handle 0, so that RemoveSipDocument still finds the document.
        m_documents[document.handle] = backend;
    }
    for (CAgentRecord& record : state.agents) {
        CAgentEntry& entry = m_agents[record.handle];
        {
            // Filled in before the bind, so an agent the backend refuses is still counted by
            // CountAgents, as started or stopped according to the store.
            std::lock_guard<std::mutex> guard(m_eventLock);
            m_activity[record.handle] = record.activity;
            if (record.started)
                m_started.insert(record.handle);
        }
        HRESULT hr = BindAgent(record, entry.backend);
        if (FAILED(hr)) {
            m_log.Line("host %s: agent %s not restored: 0x%08x", host, HandleText(record.handle).c_str(),
                       static_cast<unsigned>(hr));
            entry.backend = 0;
            // Items and a start need a backend agent to work on, so without one the rest of this
            // record is skipped.
            continue;
        }
        {
            // Mapped before the start below, so an event that the start raises can already be
            // resolved by DaemonAgent.
            std::lock_guard<std::mutex> guard(m_eventLock);
            m_backendAgents[entry.backend] = record.handle;
        }
        // Handles the result alike for the three kinds of item: a refused one is logged and
        // entered with handle 0, which RemoveItem takes as "nothing to ask the backend for".
        auto restore = [&](const char* what, DaemonHandle handle, HRESULT hrItem, AgentHandle backend,
                           std::map<DaemonHandle, AgentHandle>& into) {
            if (FAILED(hrItem)) {
                m_log.Line("host %s: %s %s of agent %s not restored: 0x%08x", host, what, HandleText(handle).c_str(),
                           HandleText(record.handle).c_str(), static_cast<unsigned>(hrItem));
                backend = 0;
            }
            into[handle] = backend;
        };
        for (const CGeneratorRecord& g : record.generators) {
            AgentHandle backend = 0;
            HRESULT hrItem = BindGenerator(entry.backend, g, backend);
            restore("generator", g.handle, hrItem, backend, entry.generators);
        }
        for (const CCredentialRecord& c : record.credentials) {
            AgentHandle backend = 0;
            HRESULT hrItem = BindCredential(entry.backend, c, backend);
            restore("credential", c.handle, hrItem, backend, entry.credentials);
        }
        for (const CFilterRecord& f : record.filters) {
            AgentHandle backend = 0;
            HRESULT hrItem = BindFilter(entry.backend, f, backend);
            restore("filter", f.handle, hrItem, backend, entry.filters);
            // Noted for a refused filter too, so Replace sees the document as in use as long as
            // this filter exists.
            entry.filterDocuments[f.handle] = f.document;
        }
        if (record.started) {
            // Goes straight to the backend, without the replacement of a contact's holder that
            // StartAgent does. If it fails, only the log tells: the stored flag stays, and a later
            // replay tries again.
            hr = m_spBackend->StartAgent(entry.backend, record.mode);
            m_log.Line("host %s: agent %s restarted: 0x%08x", host, HandleText(record.handle).c_str(),
                       static_cast<unsigned>(hr));
        }
    }
}

}  // namespace Agentd
