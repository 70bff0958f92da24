#include "agent/soft/SoftNetAgent.h"

#include "agent/soft/Run.h"
#include "agent/soft/SipSyntax.h"
#include "platform/Secret.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace SoftAgent {
namespace {

constexpr ULONG kMaxRegisterText = 8192;
constexpr ULONG kMaxCredential = 1024;
constexpr ULONG kMaxMethod = 32;
constexpr ULONG kActionAnswer = 4;
// Stripes of a tenant's counters: two, since an engine may hold thousands of tenants, and only one host's
// traffic counts in them.
constexpr unsigned kTenantStripes = 2;

// CSecret refuses nothing but cannot hold an empty block: an empty secret is simply none.
bool CopySecret(CSecret& to, const char* text, size_t length)
{
    if (length == 0) {
        to.Free();
        return true;
    }
    return to.Assign(text, length);
}

std::string NameText(BSTR name)
{
    if (!name)
        return std::string();
    std::string out;
    // UTF-16 to UTF-8 by hand: the agent's name is only shown, never parsed.
    UINT length = ::SysStringLen(name);
    for (UINT i = 0; i < length; ++i) {
        uint32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A filter's method: a token, and short, since it is compared with every request's.
bool IsMethod(const char* text, ULONG length)
{
    return text && length <= kMaxMethod && ::strnlen(text, length) == length && IsToken(text, length);
}

}  // namespace

struct CSoftNetAgent::CDocument {
    CResponseDocument document;
};

struct CSoftNetAgent::CAgent {
    std::string name;

    AgentHandle hGenerator = 0;
    std::string serverAddress;
    USHORT serverPort = 0;
    ULONG transport = 0;
    std::string registerText;
    ULONG retransmitSeconds = 0;
    ULONG keepaliveSeconds = 0;

    AgentHandle hCredential = 0;
    std::string user;
    CSecret password;

    struct CFilter {
        std::string method;
        AgentHandle hDocument;
    };
    std::map<AgentHandle, CFilter> filters;

    std::shared_ptr<CRunStatus> status = std::make_shared<CRunStatus>();
    std::shared_ptr<CRun> run;
    bool stopRequested = false;

    void WipeCredential()
    {
        password.Free();
        user.clear();
        hCredential = 0;
    }
};

CSoftNetAgent* CSoftNetAgent::Create(const COptions& options)
{
    try {
        return new CSoftNetAgent(options, nullptr, options.onEvent, options.eventQueueLimit);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CSoftNetAgent* CSoftNetAgent::Create(std::shared_ptr<CEngine> engine, const CTenantOptions& tenant)
{
    if (!engine)
        return nullptr;
    try {
        COptions options = engine->Options();
        return new CSoftNetAgent(options, std::move(engine), tenant.onEvent, tenant.eventQueueLimit);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CSoftNetAgent::CSoftNetAgent(const COptions& options, std::shared_ptr<CEngine> engine,
                             std::function<void(const CEvent&)> onEvent, size_t eventQueueLimit)
    : m_options(options),
      m_bOwnsEngine(!engine),
      m_engine(std::move(engine)),
      m_events(std::make_shared<CEventSink>(std::move(onEvent), eventQueueLimit)),
      m_counters(std::make_shared<CCounterSet>(kTenantStripes))
{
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
            Reap(*entry.second, true);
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
        HRESULT hr = E_FAIL;
        m_engine = CEngine::Create(m_options, hr);
        if (!m_engine)
            return hr;
        m_engine->AttachCounters(m_counters);
    }
    engine = m_engine;
    return engine ? S_OK : AGENT_E_NETWORK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::QueryInterface(REFIID riid, void** ppv)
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

ULONG STDMETHODCALLTYPE CSoftNetAgent::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_nRef));
}

ULONG STDMETHODCALLTYPE CSoftNetAgent::Release()
{
    LONG count = ::InterlockedDecrement(&m_nRef);
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

CCounters CSoftNetAgent::Counters() const
{
    std::shared_ptr<CEngine> engine;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        engine = m_engine;
    }
    if (m_bOwnsEngine && engine)
        return engine->Counters();
    return m_counters->Snapshot();
}

bool CSoftNetAgent::WaitEvent(CEvent& event, unsigned timeoutMs)
{
    return m_events->Wait(event, timeoutMs);
}

bool CSoftNetAgent::WaitFor(EventKind kind, CEvent& event, unsigned timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

void CSoftNetAgent::Reap(CAgent& agent, bool wait)
{
    if (!agent.run)
        return;
    if (wait) {
        if (!agent.stopRequested && m_engine)
            m_engine->StopRun(agent.run);
        agent.stopRequested = true;
        WaitFinished(agent);
    } else if (!agent.run->Finished()) {
        return;  // running, or its stop not complete (a run also ends when its engine shuts down)
    }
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
        m_engine->StopRun(agent.run, true);
    // What can still hold it back is a message being answered for it right now, which takes microseconds.
    while (!agent.run->Finished())
        std::this_thread::yield();
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::AddSipDocument(SipDocument* document, AgentHandle* phDocument)
{
    if (!document || !phDocument)
        return E_POINTER;
    try {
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
        agent->name = NameText(name);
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
    Reap(*agent, true);
    std::shared_ptr<CEngine> engine;
    HRESULT hr = Engine(engine);
    if (FAILED(hr))
        return hr;
    try {
        CRunConfig config;
        config.agent = hAgent;
        config.hasGenerator = agent->hGenerator != 0;
        config.serverAddress = agent->serverAddress;
        config.serverPort = agent->serverPort;
        config.transport = agent->transport;
        config.registerText = agent->registerText;
        config.retransmitSeconds = agent->retransmitSeconds;
        config.keepaliveSeconds = agent->keepaliveSeconds;
        config.hasCredential = agent->hCredential != 0;
        config.user = agent->user;
        config.mayTakeUnrouted = m_bOwnsEngine;
        if (!CopySecret(config.password, agent->password.Data(), agent->password.Length()))
            return E_OUTOFMEMORY;
        for (const auto& entry : agent->filters) {
            auto document = m_documents.find(entry.second.hDocument);
            if (document == m_documents.end())
                continue;
            CRule rule;
            rule.method = entry.second.method;
            rule.document = document->second->document;
            config.rules.push_back(std::move(rule));
        }
        std::shared_ptr<CRun> holderRun;
        std::shared_ptr<CRun> run =
            engine->StartRun(std::move(config), agent->status, m_events, m_counters, hr, &holderRun);
        if (!run) {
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
        Reap(*removed, true);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CAgent* agent = FindAgent(hAgent);
    if (!agent || agent->hGenerator == 0 || agent->hGenerator != hGenerator)
        return AGENT_E_BAD_HANDLE;
    Reap(*agent, false);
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
    Reap(*agent, false);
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
    ULONG user = credential->UserNameLength;
    ULONG password = credential->PasswordLength;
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
        if (!check.Prepare(text, "192.0.2.1", 5060))
            return E_INVALIDARG;
        agent->serverAddress = address;
        agent->serverPort = target->Port;
        agent->transport = target->Transport;
        agent->registerText = std::move(text);
        agent->retransmitSeconds = message->RetransmitInterval;
        agent->keepaliveSeconds = natKeepaliveInterval;
        agent->hGenerator = NextHandle();
        *phGenerator = agent->hGenerator;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved3() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved4() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved11() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved15() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved17() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved18() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved21() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved23() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CSoftNetAgent::Reserved24() { return E_NOTIMPL; }

}  // namespace SoftAgent
