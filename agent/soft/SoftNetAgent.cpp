#include "agent/soft/SoftNetAgent.h"

#include "agent/soft/Run.h"
#include "agent/soft/SipSyntax.h"
#include "agent/soft/SoftNetAgentRecords.h"
#include "platform/Secret.h"
#include "platform/Utf.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace SoftAgent {
namespace {

// Upper bounds on lengths the caller passes in, tested before the text they describe is read.
// kMaxCredential applies to the user name and to the password separately.
constexpr ULONG kMaxRegisterText = 8192;
constexpr ULONG kMaxCredential = 1024;
constexpr ULONG kMaxMethod = 32;
constexpr ULONG kActionAnswer = 4;
// Stripes of a tenant's counters: two, since an engine may hold thousands of tenants, and only one host's
// traffic counts in them.
constexpr unsigned kTenantStripes = 2;

// A filter's method: a token, and short, since it is compared with every request's.
bool IsMethod(const char* text, ULONG length)
{
    return text && length <= kMaxMethod && ::strnlen(text, length) == length && IsToken(text, length);
}

}  // namespace

HRESULT CSoftNetAgent::Create(const COptions& options, CComPtr<CSoftNetAgent>& agent)
{
    agent.Release();
    try {
        agent.Attach(new CSoftNetAgent(options, nullptr, options.onEvent, options.eventQueueLimit));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSoftNetAgent::Create(std::shared_ptr<CEngine> engine, const CTenantOptions& tenant,
                              CComPtr<CSoftNetAgent>& agent)
{
    agent.Release();
    if (!engine)
        return E_INVALIDARG;
    try {
        COptions options = engine->Options();
        agent.Attach(new CSoftNetAgent(options, std::move(engine), tenant.onEvent, tenant.eventQueueLimit));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// m_bOwnsEngine reads the engine parameter that m_engine then moves from. Members are initialised
// in the order the class declares them, so m_bOwnsEngine must stay declared before m_engine, or it
// would see an empty pointer and be true for every tenant.
CSoftNetAgent::CSoftNetAgent(const COptions& options, std::shared_ptr<CEngine> engine,
                             std::function<void(const CEvent&)> onEvent, size_t eventQueueLimit)
    : m_options(options),
      m_bOwnsEngine(!engine),
      m_engine(std::move(engine)),
      m_events(std::make_shared<CEventSink>(std::move(onEvent), eventQueueLimit)),
      m_counters(std::make_shared<CCounterSet>(kTenantStripes))
{
    // The callback lives in m_events from here on. The copy is cleared because these are the
    // options CEngine::Create is given.
    m_options.onEvent = nullptr;
    InitSipParser();
    if (m_engine)
        m_engine->AttachCounters(m_counters);
}

CSoftNetAgent::~CSoftNetAgent()
{
    std::shared_ptr<CEngine> engine;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Every run is asked to stop first, so that their removals run side by side.
        for (auto& entry : m_agents) {
            CAgent& agent = *entry.second;
            if (agent.run && !agent.stopRequested && m_engine)
                m_engine->StopRun(agent.run);
            agent.stopRequested = agent.run != nullptr;
        }
        for (auto& entry : m_agents)
            StopAndJoin(*entry.second);
        engine = std::move(m_engine);
    }
    if (engine)
        engine->DetachCounters(m_counters);
    // An engine of our own closes its sockets and joins its threads as it goes.
}

HRESULT CSoftNetAgent::Engine(std::shared_ptr<CEngine>& engine)
{
    if (!m_engine && m_bOwnsEngine) {
        // Opened at the first start, as the agent's sockets always were: a port in use shows as that start's error.
        HRESULT hr = CEngine::Create(m_options, m_engine);
        if (FAILED(hr))
            return hr;
        m_engine->AttachCounters(m_counters);
    }
    engine = m_engine;
    return engine ? S_OK : AGENT_E_NETWORK;
}

CCounters CSoftNetAgent::Counters() const
{
    std::shared_ptr<CEngine> engine;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Copied under the lock because the first start may be setting m_engine on another thread;
        // the copy also keeps the engine alive while it is asked.
        engine = m_engine;
    }
    if (m_bOwnsEngine && engine)
        return engine->Counters();
    // Also the answer of an agent that owns its engine but has not opened it yet.
    return m_counters->Snapshot();
}

bool CSoftNetAgent::WaitEvent(CEvent& event, unsigned timeoutMs)
{
    return m_events->Wait(event, timeoutMs);
}

bool CSoftNetAgent::WaitFor(EventKind kind, CEvent& event, unsigned timeoutMs)
{
    // One deadline covers the whole search, so discarded events do not extend it. With 1000 ms, an
    // event of another kind after 300 ms leaves 700 ms for the next wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Time left is cut to whole milliseconds, so less than one counts as run out. A timeout of
        // 0 returns false without looking at the queue.
        if (left.count() <= 0 || !m_events->Wait(event, static_cast<unsigned>(left.count())))
            return false;
        if (event.kind == kind)
            return true;
    }
}

bool CSoftNetAgent::LocalEndpoint(AgentHandle hAgent, std::string& address, USHORT& port) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const CAgent* agent = FindAgent(hAgent);
    // An agent that is stopping no longer counts as listening, even if its run has not finished.
    // The outputs are left as they were.
    if (!agent || !agent->run || agent->stopRequested)
        return false;
    address = agent->run->LocalAddress();
    port = agent->run->LocalPort();
    return true;
}

CSoftNetAgent::CAgent* CSoftNetAgent::FindAgent(AgentHandle hAgent)
{
    auto it = m_agents.find(hAgent);
    return it == m_agents.end() ? nullptr : it->second.get();
}

const CSoftNetAgent::CAgent* CSoftNetAgent::FindAgent(AgentHandle hAgent) const
{
    auto it = m_agents.find(hAgent);
    return it == m_agents.end() ? nullptr : it->second.get();
}

AgentHandle CSoftNetAgent::NextHandle()
{
    // Handles are never reused, so a stale one can never name a newer item.
    return m_hNext++;
}

void CSoftNetAgent::StopAndJoin(CAgent& agent)
{
    if (!agent.run)
        return;
    if (!agent.stopRequested && m_engine)
        m_engine->StopRun(agent.run);
    agent.stopRequested = true;
    WaitFinished(agent);
    Forget(agent);
}

void CSoftNetAgent::JoinIfStopped(CAgent& agent)
{
    // A run also ends when its engine shuts down, without a stop asked for.
    if (agent.run && agent.run->Finished())
        Forget(agent);
}

void CSoftNetAgent::Forget(CAgent& agent)
{
    agent.run.reset();
    agent.stopRequested = false;
    agent.status->state.store(kAgentStopped);
}

void CSoftNetAgent::WaitFinished(CAgent& agent)
{
    // The removal of the binding is bounded by its own limit; past that (and a little) the run is let go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.unregisterLimitMs + 500);
    while (!agent.run->Finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!agent.run->Finished() && m_engine)
        m_engine->AbandonRun(agent.run);
    // What can still hold it back is a message being answered for it right now, which takes microseconds.
    while (!agent.run->Finished())
        std::this_thread::yield();
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::AddSipDocument(SipDocument* document, AgentHandle* phDocument)
{
    if (!document || !phDocument)
        return E_POINTER;
    try {
        // Parsed before the lock is taken, so a malformed document uses up no handle and holds up
        // no other call.
        std::unique_ptr<CDocument> copy(new CDocument());
        if (!ParseDocument(document->Text, document->StartLineLength, document->HeaderLength, document->BodyLength,
                           copy->document))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_lock);
        AgentHandle handle = NextHandle();
        m_documents[handle] = std::move(copy);
        *phDocument = handle;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::RemoveSipDocument(AgentHandle hDocument)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A running agent answers from its own copy; filters left pointing here answer nothing from the next start.
    return m_documents.erase(hDocument) ? S_OK : AGENT_E_BAD_HANDLE;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::AddNetAgent(ULONG, ULONG, ULONG, BSTR name, AgentHandle* phAgent)
{
    if (!phAgent)
        return E_POINTER;
    try {
        std::unique_ptr<CAgent> agent(new CAgent());
        agent->name = Platform::Utf8FromBstr(name);
        std::lock_guard<std::mutex> guard(m_lock);
        AgentHandle handle = NextHandle();
        m_agents[handle] = std::move(agent);
        *phAgent = handle;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::StartAgent(AgentHandle hAgent, ULONG mode)
{
    AgentHandle holder = 0;
    return StartAgent(hAgent, mode, holder);
}

HRESULT CSoftNetAgent::StartAgent(AgentHandle hAgent, ULONG, AgentHandle& holder)
{
    holder = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (agent->run && !agent->stopRequested)
        return S_FALSE;  // already running
    StopAndJoin(*agent);
    std::shared_ptr<CEngine> engine;
    HRESULT hr = Engine(engine);
    if (FAILED(hr))
        return hr;
    try {
        CRunConfig config = agent->Snapshot(hAgent, m_documents, m_bOwnsEngine);
        std::shared_ptr<CRun> holderRun;
        std::shared_ptr<CRun> run;
        hr = engine->StartRun(std::move(config), agent->status, m_events, m_counters, run, &holderRun);
        if (FAILED(hr)) {
            for (const auto& entry : m_agents)
                if (holderRun && entry.second->run == holderRun && !entry.second->stopRequested)
                    holder = entry.first;
            return hr;
        }
        agent->run = std::move(run);
        agent->stopRequested = false;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::StopAgent(AgentHandle hAgent)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (!agent->run)
        return S_FALSE;  // at rest already
    // The stop completes on the engine's threads; AgentGetStatus shows when.
    if (m_engine)
        m_engine->StopRun(agent->run);
    // The run is kept until a later call reaps it. Until then StartAgent waits for it and
    // NetAgentRemoveGenerator may answer AGENT_E_BUSY.
    agent->stopRequested = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::RemoveNetAgent(AgentHandle hAgent)
{
    std::unique_ptr<CAgent> removed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_agents.find(hAgent);
        if (it == m_agents.end())
            return AGENT_E_BAD_HANDLE;
        removed = std::move(it->second);
        m_agents.erase(it);
        StopAndJoin(*removed);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent || agent->hGenerator == 0 || agent->hGenerator != hGenerator)
        return AGENT_E_BAD_HANDLE;
    JoinIfStopped(*agent);
    if (agent->run)
        return AGENT_E_BUSY;  // running, or its stop has not completed yet
    agent->hGenerator = 0;
    agent->registerText.clear();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    // A running agent keeps the rule it was started with; the removal shows from the next start.
    return agent->filters.erase(hFilter) ? S_OK : AGENT_E_BAD_HANDLE;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::AgentGetStatus(AgentHandle hAgent, AgentStatus* status)
{
    if (!status)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    JoinIfStopped(*agent);
    std::memset(status, 0, sizeof(*status));
    status->State = agent->run ? kAgentActive : kAgentStopped;
    status->Reason = agent->status->reason.load();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                                     GeneratorStatus* status)
{
    if (!status)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent || agent->hGenerator == 0 || agent->hGenerator != hGenerator)
        return AGENT_E_BAD_HANDLE;
    // Taken from the shared status, so it can be asked while the agent is at rest and then gives
    // the values last stored there.
    status->Word0 = agent->status->generatorState.load();
    status->ErrorCode = agent->status->generatorError.load();
    status->Word2 = agent->status->granted.load();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                               AgentHandle* phCredential)
{
    if (!credential || !phCredential)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (agent->hCredential)
        return AGENT_E_EXISTS;
    // Text holds the user name directly followed by the password. For "alicesecret" the lengths
    // are 5 and 6 and TotalLength is 11. The password may be empty, the user name may not.
    ULONG user = credential->UserNameLength;
    ULONG password = credential->PasswordLength;
    // The order of the tests matters: both lengths are capped before they are added, so the sum
    // cannot wrap, and strnlen runs only on a length already checked.
    if (!credential->Text || credential->CredentialType != 1 || credential->PartCount != 2 || user == 0 ||
        user > kMaxCredential || password > kMaxCredential || credential->TotalLength != user + password ||
        ::strnlen(credential->Text, user + password) != user + password)
        return E_INVALIDARG;
    try {
        agent->user.assign(credential->Text, user);
    } catch (const std::bad_alloc&) {
        agent->WipeCredential();
        return E_OUTOFMEMORY;
    }
    if (!CopySecret(agent->password, credential->Text + user, password)) {
        agent->WipeCredential();
        return E_OUTOFMEMORY;
    }
    // Set last, so a failure above never leaves a handle to a partly stored credential.
    agent->hCredential = NextHandle();
    *phCredential = agent->hCredential;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent || agent->hCredential == 0 || agent->hCredential != hCredential)
        return AGENT_E_BAD_HANDLE;
    agent->WipeCredential();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::SipAgentAddFilter(AgentHandle hAgent, ULONG, ULONG, FilterAction* action,
                                                           ULONG, ULONG methodLength, const char* method,
                                                           AgentHandle* phFilter)
{
    if (!action || !method || !phFilter)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (action->Action != kActionAnswer || !IsMethod(method, methodLength))
        return E_INVALIDARG;
    if (!m_documents.count(action->Document))
        return AGENT_E_BAD_HANDLE;
    try {
        CAgent::CFilter filter{std::string(method, methodLength), action->Document};
        AgentHandle handle = NextHandle();
        agent->filters[handle] = std::move(filter);
        *phFilter = handle;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                                      RegisterMessage* message, ULONG, ULONG,
                                                                      ULONG natKeepaliveInterval, ULONG,
                                                                      AgentHandle* phGenerator)
{
    if (!target || !message || !phGenerator)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent)
        return AGENT_E_BAD_HANDLE;
    if (agent->hGenerator)
        return AGENT_E_EXISTS;
    // Four three-digit numbers and three dots make 15, the longest dotted IPv4 text. The addresses
    // and texts need no terminator; strnlen refuses a NUL inside them.
    if (!target->Address || target->AddressLength == 0 || target->AddressLength > 15 ||
        ::strnlen(target->Address, target->AddressLength) != target->AddressLength || target->Transport > 1 ||
        target->Port == 0 || !message->Text || message->Length == 0 || message->Length > kMaxRegisterText ||
        ::strnlen(message->Text, message->Length) != message->Length || message->RetransmitInterval == 0)
        return E_INVALIDARG;
    try {
        std::string address(target->Address, target->AddressLength);
        in_addr parsed;
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            return E_INVALIDARG;
        std::string text(message->Text, message->Length);
        // The text must complete into a request now, not fail later while the host sleeps.
        CRegisterRequest check;
        // Only whether Prepare succeeds matters here. The request is thrown away, and the text is
        // stored as it was given.
        if (!check.Prepare(text, "192.0.2.1", 5060))
            return E_INVALIDARG;
        agent->serverAddress = address;
        agent->serverPort = target->Port;
        agent->transport = target->Transport;
        agent->registerText = std::move(text);
        agent->retransmitSeconds = message->RetransmitInterval;
        agent->keepaliveSeconds = natKeepaliveInterval;
        // Assigned after the other fields because a nonzero handle is what makes them count. If a
        // copy above runs out of memory, the agent still has no generator.
        agent->hGenerator = NextHandle();
        *phGenerator = agent->hGenerator;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace SoftAgent
