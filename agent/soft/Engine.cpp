#include "agent/soft/Engine.h"

#include "agent/soft/Routing.h"
#include "agent/soft/Socket.h"
#include "agent/soft/TcpTransport.h"
#include "agent/soft/UdpTransport.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

namespace SoftAgent {
namespace {

using Clock = std::chrono::steady_clock;

// Ports tried when the system chooses: the UDP port it gives may be taken over TCP.
constexpr int kPortAttempts = 8;

// The address the route toward to leaves from, or empty. A UDP connect sends nothing.
std::string AddressToward(const sockaddr_in& to)
{
    CFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in mine{};
    socklen_t length = sizeof(mine);
    if (probe.Valid() && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&mine), &length) == 0)
        return PeerOf(mine).address;
    return std::string();
}

}  // namespace

// Answers for requests that are for nobody, per second. Such a request is answered 404 as RFC 3261 8.2.2.1 asks,
// which tells an honest caller at once that the user is not here (and what an enumerating scanner learns, a 404
// for every user, tells it nothing). The 404 is never larger than the request by more than a tag and the Via's
// received and rport, so it amplifies nothing; but a flood of them is only ever a reflection that a forged source
// turns on someone else, so past the budget requests for nobody are dropped and counted instead.
class CEngine::CImpl final : public IInbound, public IRunHost {
public:
    explicit CImpl(const COptions& options)
        : m_options(options),
          m_counters(std::make_shared<CCounterSet>(CCounterSet::kMaxStripes)),
          m_budget(options.noTargetAnswersPerSecond),
          m_nTagSalt(std::random_device{}() * 0x100000001ull + std::random_device{}())
    {
        m_options.onEvent = nullptr;
    }
    ~CImpl() { Shutdown(); }

    HRESULT Open();
    void Shutdown();

    std::shared_ptr<CRun> StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                   std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters,
                                   HRESULT& hr, std::shared_ptr<CRun>* holder);
    // Asks the run to end: requests for its contact are for nobody from now on, its client removes our binding,
    // and the run ends once that is done (or at once when abandon is set).
    void StopRun(const std::shared_ptr<CRun>& run, bool abandon = false);
    CCounters Counters() const;
    void AttachCounters(const std::shared_ptr<CCounterSet>& counters);
    void DetachCounters(const std::shared_ptr<CCounterSet>& counters);

    // IInbound
    void OnMessage(const char* data, size_t size, const CDelivery& delivery, std::string& reply, CPeer& replyTo,
                   CDeferredEvent& after) override;
    // Answers a plain INVITE for one of the agents without parsing it into a tree; false to take the full path.
    bool AnswerFast(const char* data, size_t size, const CDelivery& delivery, std::string& reply, CPeer& replyTo,
                    CDeferredEvent& after);
    void OnConnectionLost(uint64_t owner) override;
    void Count(unsigned stripe, CounterId id) override { m_counters->Add(stripe, id); }

    // IRunHost
    bool SendToServer(CRun& run, const std::string& bytes) override;
    void Reschedule(CRun& run, CRegisterClient::TimePoint next) override;
    void RouteCallId(CRun& run, const std::string& callId) override;
    bool RouteContact(CRun& run, const CSipUri& before, const CSipUri& after) override;

    COptions m_options;
    USHORT m_nPort = 0;
    std::string m_address;

private:
    // A run found for a message, kept from completing its stop until Release.
    std::shared_ptr<CRun> Acquire(uint64_t id);  // m_routeLock held
    void Release(const std::shared_ptr<CRun>& run);
    void TryComplete(const std::shared_ptr<CRun>& run);
    void Unroute(CRun& run);  // m_routeLock held
    void UnrouteRequests(CRun& run);  // m_routeLock held
    void DropCallId(uint64_t id);  // m_routeLock held
    void RunTimer();

    std::shared_ptr<CCounterSet> m_counters;
    CAnswerBudget m_budget;
    uint64_t m_nTagSalt;
    sockaddr_in m_bind{};
    bool m_bAnyAddress = false;
    std::unique_ptr<CUdpTransport> m_udp;
    std::unique_ptr<CTcpTransport> m_tcp;

    // Routing: which run a message is for. Held only to look up or change the tables, never while handling.
    mutable std::mutex m_routeLock;
    bool m_bShutdown = false;
    uint64_t m_nNextRun = 1;
    std::unordered_map<uint64_t, std::shared_ptr<CRun>> m_runs;
    CContactTable m_contacts;
    uint64_t m_nCatchAll = 0;  // the running agent that registers nothing, if any
    std::unordered_multimap<std::string, uint64_t> m_byCallId;
    std::unordered_map<uint64_t, std::string> m_callIdOf;  // each run's entry in m_byCallId

    // The register clients' deadlines, earliest first.
    std::mutex m_timerLock;
    std::condition_variable m_timerWake;
    bool m_bTimerStop = false;
    std::set<std::pair<CRegisterClient::TimePoint, uint64_t>> m_schedule;
    std::unordered_map<uint64_t, CRegisterClient::TimePoint> m_due;
    std::thread m_timer;

    mutable std::mutex m_tenantLock;
    std::vector<std::shared_ptr<CCounterSet>> m_tenantCounters;
    CCounters m_retired;  // tenants detached
};

HRESULT CEngine::CImpl::Open()
{
    InitSipParser();
    if (!MakeAddress(m_options.bindAddress, 0, m_bind))
        return E_INVALIDARG;
    m_bAnyAddress = m_bind.sin_addr.s_addr == htonl(INADDR_ANY);
    bool open = false;
    for (int attempt = 0; attempt < kPortAttempts && !open; ++attempt) {
        USHORT port = m_options.localPort;
        m_udp.reset(new CUdpTransport());
        m_tcp.reset(new CTcpTransport());
        m_tcp->Configure(CTcpSettings::From(m_options));
        if (!m_udp->Open(m_bind, m_options.answeringThreads, m_options.socketPerThread, m_options.maxMessageSize,
                         port))
            return AGENT_E_NETWORK;
        open = m_tcp->Open(m_bind, port, m_options.maxConnections, m_options.maxMessageSize);
        if (!open && m_options.localPort != 0)
            return AGENT_E_NETWORK;
        m_nPort = port;
    }
    if (!open)
        return AGENT_E_NETWORK;
    m_address = m_options.bindAddress;
    if (m_bAnyAddress) {
        sockaddr_in somewhere{};
        MakeAddress("192.0.2.1", 9, somewhere);  // TEST-NET-1: only the route is asked for
        m_address = AddressToward(somewhere);
        if (m_address.empty())
            m_address = "127.0.0.1";
    }
    try {
        m_timer = std::thread([this] { RunTimer(); });
    } catch (...) {
        return AGENT_E_NETWORK;
    }
    if (!m_udp->Start(*this) || !m_tcp->Start(*this, m_udp->Threads()))
        return AGENT_E_NETWORK;
    return S_OK;
}

void CEngine::CImpl::Shutdown()
{
    std::vector<std::shared_ptr<CRun>> runs;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        m_bShutdown = true;
        for (auto& entry : m_runs)
            runs.push_back(entry.second);
    }
    for (auto& run : runs)
        StopRun(run);
    // The transports still run, so the registrars' answers to our removals can arrive; a silent one is waited
    // for no longer than the removal's own limit.
    auto deadline = Clock::now() + std::chrono::milliseconds(m_options.unregisterLimitMs + 500);
    for (;;) {
        bool left;
        {
            std::lock_guard<std::mutex> guard(m_routeLock);
            left = !m_runs.empty();
        }
        if (!left || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& run : runs)
        StopRun(run, true);
    if (m_udp)
        m_udp->Stop();
    if (m_tcp)
        m_tcp->Stop();
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        m_bTimerStop = true;
    }
    m_timerWake.notify_all();
    if (m_timer.joinable())
        m_timer.join();
}

std::shared_ptr<CRun> CEngine::CImpl::StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                               std::shared_ptr<CEventSink> events,
                                               std::shared_ptr<CCounterSet> counters, HRESULT& hr,
                                               std::shared_ptr<CRun>* holder)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        if (m_bShutdown) {
            hr = AGENT_E_NETWORK;
            return nullptr;
        }
        id = m_nNextRun++;
    }
    auto run = std::make_shared<CRun>(id, std::move(config), m_options, status, events, counters, *this);
    // The address the registrar sees us at: the bound one, or the one the route to the server leaves from.
    std::string local = m_address;
    if (m_bAnyAddress) {
        local = "127.0.0.1";
        sockaddr_in server{};
        if (run->HasGenerator() && MakeAddress(run->ServerAddress(), run->ServerPort(), server)) {
            std::string toward = AddressToward(server);
            if (!toward.empty())
                local = toward;
        }
    }
    USHORT port = m_nPort;
    if (m_options.advertiseOwnAddress) {
        if (!m_options.advertiseHost.empty())
            local = m_options.advertiseHost;
        if (m_options.advertisePort != 0)
            port = m_options.advertisePort;
    }
    hr = run->Prepare(local, port);
    if (FAILED(hr))
        return nullptr;

    status->reason.store(kReasonNone);
    status->generatorState.store(kGeneratorIdle);
    status->generatorError.store(0);
    status->granted.store(0);
    status->state.store(kAgentActive);
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        if (m_bShutdown) {
            hr = AGENT_E_NETWORK;
        } else if (run->HasGenerator() && run->Request().HasContact()) {
            // Only running runs are in the table (a stop unroutes first), so the holder is one that runs.
            uint64_t holding = 0;
            if (!m_contacts.Add(id, run->RoutedContact(), &holding)) {
                hr = AGENT_E_CONTACT_IN_USE;
                if (holder && m_runs.count(holding))
                    *holder = m_runs[holding];
            }
        } else if (m_nCatchAll != 0 || !run->MayTakeUnrouted()) {
            hr = AGENT_E_CONTACT_IN_USE;
            if (holder && m_nCatchAll != 0 && m_runs.count(m_nCatchAll))
                *holder = m_runs[m_nCatchAll];
        } else {
            m_nCatchAll = id;
        }
        if (SUCCEEDED(hr)) {
            try {
                m_runs[id] = run;
            } catch (const std::bad_alloc&) {
                Unroute(*run);
                hr = E_OUTOFMEMORY;
            }
        }
    }
    if (FAILED(hr)) {
        status->state.store(kAgentStopped);
        return nullptr;
    }
    PostEvent(*events, run->Agent(), EventKind::Started, 0,
              std::string(run->Tcp() ? "TCP " : "UDP ") + run->LocalAddress() + ":" + std::to_string(m_nPort));
    run->Start(Clock::now());
    hr = S_OK;
    return run;
}

void CEngine::CImpl::UnrouteRequests(CRun& run)
{
    if (m_nCatchAll == run.Id())
        m_nCatchAll = 0;
    if (run.HasGenerator() && run.Request().HasContact())
        m_contacts.Remove(run.Id(), run.RoutedContact());
}

void CEngine::CImpl::Unroute(CRun& run)
{
    auto it = m_runs.find(run.Id());
    if (it == m_runs.end() || it->second.get() != &run)
        return;
    UnrouteRequests(run);
    DropCallId(run.Id());
    m_runs.erase(it);
}

void CEngine::CImpl::DropCallId(uint64_t id)
{
    auto known = m_callIdOf.find(id);
    if (known == m_callIdOf.end())
        return;
    auto range = m_byCallId.equal_range(known->second);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
            m_byCallId.erase(it);
            break;
        }
    }
    m_callIdOf.erase(known);
}

void CEngine::CImpl::RouteCallId(CRun& run, const std::string& callId)
{
    std::lock_guard<std::mutex> guard(m_routeLock);
    DropCallId(run.Id());
    if (!m_runs.count(run.Id()))
        return;  // not routed yet (being started) or gone
    try {
        m_byCallId.emplace(callId, run.Id());
        m_callIdOf[run.Id()] = callId;
    } catch (const std::bad_alloc&) {
        DropCallId(run.Id());  // its answers go stray; the client retries as for a lost one
    }
}

bool CEngine::CImpl::RouteContact(CRun& run, const CSipUri& before, const CSipUri& after)
{
    std::lock_guard<std::mutex> guard(m_routeLock);
    // A stopping run is already unrouted: it must not be routed again under its new name.
    if (!m_runs.count(run.Id()) || run.stopping.load())
        return false;
    m_contacts.Remove(run.Id(), before);
    if (m_contacts.Add(run.Id(), after))
        return true;
    m_contacts.Add(run.Id(), before);
    return false;
}

void CEngine::CImpl::StopRun(const std::shared_ptr<CRun>& run, bool abandon)
{
    if (!run)
        return;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        auto it = m_runs.find(run->Id());
        if (it != m_runs.end() && it->second == run)
            UnrouteRequests(*run);
        run->stopping.store(true);
        if (abandon)
            run->abandoned.store(true);
    }
    if (!abandon)
        run->BeginStop(Clock::now());
    TryComplete(run);
}

void CEngine::CImpl::TryComplete(const std::shared_ptr<CRun>& run)
{
    if (!run->stopping.load() || run->busy.load() != 0)
        return;
    if (!run->abandoned.load() && !run->Quiet())
        return;
    if (!run->Finish())
        return;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        Unroute(*run);
    }
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        auto due = m_due.find(run->Id());
        if (due != m_due.end()) {
            m_schedule.erase({due->second, run->Id()});
            m_due.erase(due);
        }
    }
    if (run->HasGenerator() && run->Tcp() && m_tcp)
        m_tcp->CloseOwned(run->Id());
    run->Status().state.store(kAgentStopped);
    PostEvent(run->Events(), run->Agent(), EventKind::Stopped, 0);
}

std::shared_ptr<CRun> CEngine::CImpl::Acquire(uint64_t id)
{
    auto it = m_runs.find(id);
    if (it == m_runs.end())
        return nullptr;
    it->second->busy.fetch_add(1);
    return it->second;
}

void CEngine::CImpl::Release(const std::shared_ptr<CRun>& run)
{
    if (run->busy.fetch_sub(1) == 1 && run->stopping.load())
        TryComplete(run);  // the answer that ended the removal of the binding, say
}

void CEngine::CImpl::OnMessage(const char* data, size_t size, const CDelivery& delivery, std::string& reply,
                               CPeer& replyTo, CDeferredEvent& after)
{
    reply.clear();
    const unsigned stripe = delivery.stripe;
    m_counters->Add(stripe, kCountReceived);
    // An ACK is absorbed whatever it holds, so it is not worth parsing; it ends a transaction we answered.
    if (size > 4 && size <= m_options.maxMessageSize && std::memcmp(data, "ACK ", 4) == 0) {
        m_counters->Add(stripe, kCountAcksAbsorbed);
        return;
    }
    // Plain INVITEs, nearly all that arrive, are answered from their bytes; the parser takes everything else,
    // every INVITE that gets another answer than the filter's document, and every one for none of the agents.
    if (size <= m_options.maxMessageSize && AnswerFast(data, size, delivery, reply, replyTo, after))
        return;
    CSipMessage message;
    switch (ClassifyInbound(data, size, m_options.maxMessageSize, message)) {
    case InboundKind::Keepalive:
        m_counters->Add(stripe, kCountKeepalivesReceived);
        return;
    case InboundKind::Oversized:
        m_counters->Add(stripe, kCountDroppedOversized);
        return;
    case InboundKind::Malformed:
        m_counters->Add(stripe, kCountDroppedMalformed);
        return;
    case InboundKind::Response: {
        // Ours answer a REGISTER of one run: its Call-ID names the run, its branch the request (the client checks).
        std::vector<std::shared_ptr<CRun>> candidates;
        {
            std::lock_guard<std::mutex> guard(m_routeLock);
            if (delivery.owner) {
                if (auto run = Acquire(delivery.owner))
                    candidates.push_back(run);
            }
            auto range = m_byCallId.equal_range(message.CallId());
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second != delivery.owner) {
                    if (auto run = Acquire(it->second))
                        candidates.push_back(run);
                }
            }
        }
        bool matched = false;
        for (auto& run : candidates) {
            if (!matched && run->OnResponse(message, Clock::now()))
                matched = true;
            Release(run);
        }
        if (!matched)
            m_counters->Add(stripe, kCountDroppedStray);
        return;
    }
    case InboundKind::Request:
        break;
    }

    // RFC 3261 18.2.2 and RFC 3581, read before the answer is built into the request's parse tree.
    if (!delivery.stream)
        replyTo = ResponseDestination(message, delivery.from);
    std::shared_ptr<CRun> run;
    {
        CSipUri target;
        bool addressed = message.RequestUri(target);
        std::lock_guard<std::mutex> guard(m_routeLock);
        uint64_t id = addressed ? m_contacts.Find(target) : 0;
        if (!id)
            id = m_nCatchAll;
        if (id)
            run = Acquire(id);
    }
    if (run) {
        run->Counters().Add(stripe, kCountReceived);
        bool wake = false;
        run->Responder().Handle(message, delivery.from, stripe, run->WakeAllowed(delivery), reply, &after.event,
                                &wake);
        if (wake)
            after.sink = run->EventSink();
        Release(run);
        return;
    }
    if (!m_budget.Take() || !AnswerNoTarget(message, delivery.from, m_nTagSalt, reply)) {
        reply.clear();
        m_counters->Add(stripe, kCountDroppedNoTarget);
        return;
    }
    m_counters->Add(stripe, kCountAnsweredNoTarget);
}

bool CEngine::CImpl::AnswerFast(const char* data, size_t size, const CDelivery& delivery, std::string& reply,
                               CPeer& replyTo, CDeferredEvent& after)
{
    // The reader's Via table is large: one per thread, filled anew by each parse.
    thread_local CFastInvite fast;
    if (!fast.Parse(data, size))
        return false;
    std::shared_ptr<CRun> run;
    {
        CSipUri target;
        bool addressed = fast.RequestUri(target);
        std::lock_guard<std::mutex> guard(m_routeLock);
        uint64_t id = addressed ? m_contacts.Find(target) : 0;
        if (!id)
            id = m_nCatchAll;
        if (id)
            run = Acquire(id);
    }
    if (!run)
        return false;
    bool wake = false;
    bool handled = run->Responder().Handle(fast, delivery.from, delivery.stripe, run->WakeAllowed(delivery), reply,
                                           &after.event, &wake);
    if (handled) {
        run->Counters().Add(delivery.stripe, kCountReceived);
        if (!delivery.stream)
            replyTo = fast.ResponseDestination(delivery.from);
        if (wake)
            after.sink = run->EventSink();
    }
    Release(run);
    return handled;
}

void CEngine::CImpl::OnConnectionLost(uint64_t owner)
{
    std::shared_ptr<CRun> run;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        run = Acquire(owner);
    }
    if (!run)
        return;
    run->OnConnectionLost(Clock::now());
    Release(run);
}

bool CEngine::CImpl::SendToServer(CRun& run, const std::string& bytes)
{
    if (run.Tcp())
        return m_tcp && m_tcp->SendToServer(run.Id(), run.Server(), bytes);
    return m_udp && m_udp->SendTo(run.Server(), bytes);
}

void CEngine::CImpl::Reschedule(CRun& run, CRegisterClient::TimePoint next)
{
    bool earliest = false;
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        auto due = m_due.find(run.Id());
        if (due != m_due.end()) {
            if (due->second == next)
                return;
            m_schedule.erase({due->second, run.Id()});
            m_due.erase(due);
        }
        if (next == CRegisterClient::TimePoint::max() || run.Finished())
            return;
        try {
            m_schedule.insert({next, run.Id()});
            m_due[run.Id()] = next;
        } catch (const std::bad_alloc&) {
            m_schedule.erase({next, run.Id()});
            return;
        }
        earliest = m_schedule.begin()->second == run.Id();
    }
    if (earliest)
        m_timerWake.notify_one();
}

void CEngine::CImpl::RunTimer()
{
    // Each wake handles at most this many runs before it looks at the schedule again.
    constexpr size_t kBatch = 256;
    std::vector<uint64_t> due;
    std::unique_lock<std::mutex> guard(m_timerLock);
    while (!m_bTimerStop) {
        if (m_schedule.empty()) {
            m_timerWake.wait(guard);
            continue;
        }
        auto now = Clock::now();
        // A copy: the entry may go while the thread waits.
        const CRegisterClient::TimePoint next = m_schedule.begin()->first;
        if (next > now) {
            m_timerWake.wait_until(guard, next);
            continue;
        }
        due.clear();
        while (!m_schedule.empty() && m_schedule.begin()->first <= now && due.size() < kBatch) {
            due.push_back(m_schedule.begin()->second);
            m_due.erase(m_schedule.begin()->second);
            m_schedule.erase(m_schedule.begin());
        }
        guard.unlock();
        for (uint64_t id : due) {
            std::shared_ptr<CRun> run;
            {
                std::lock_guard<std::mutex> route(m_routeLock);
                auto it = m_runs.find(id);
                if (it != m_runs.end())
                    run = it->second;
            }
            if (!run)
                continue;
            run->Tick(now);
            if (run->stopping.load())
                TryComplete(run);  // the removal of the binding timed out, say
        }
        guard.lock();
    }
}

CCounters CEngine::CImpl::Counters() const
{
    CCounters total = m_counters->Snapshot();
    std::lock_guard<std::mutex> guard(m_tenantLock);
    total.Add(m_retired);
    for (const auto& set : m_tenantCounters) {
        CCounters tenant = set->Snapshot();
        // The engine counted every message it read; a tenant counts again those routed to it.
        tenant.received = 0;
        total.Add(tenant);
    }
    return total;
}

void CEngine::CImpl::AttachCounters(const std::shared_ptr<CCounterSet>& counters)
{
    std::lock_guard<std::mutex> guard(m_tenantLock);
    m_tenantCounters.push_back(counters);
}

void CEngine::CImpl::DetachCounters(const std::shared_ptr<CCounterSet>& counters)
{
    std::lock_guard<std::mutex> guard(m_tenantLock);
    auto it = std::find(m_tenantCounters.begin(), m_tenantCounters.end(), counters);
    if (it == m_tenantCounters.end())
        return;
    CCounters tenant = (*it)->Snapshot();
    tenant.received = 0;
    m_retired.Add(tenant);
    m_tenantCounters.erase(it);
}

CEngine::CEngine() = default;

CEngine::~CEngine()
{
    if (m_impl)
        m_impl->Shutdown();
}

std::shared_ptr<CEngine> CEngine::Create(const COptions& options, HRESULT& hr)
{
    try {
        std::shared_ptr<CEngine> engine(new CEngine());
        engine->m_impl.reset(new CImpl(options));
        hr = engine->m_impl->Open();
        if (FAILED(hr))
            return nullptr;
        return engine;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
}

USHORT CEngine::LocalPort() const { return m_impl->m_nPort; }
std::string CEngine::LocalAddress() const { return m_impl->m_address; }
CCounters CEngine::Counters() const { return m_impl->Counters(); }
void CEngine::Shutdown() { m_impl->Shutdown(); }
const COptions& CEngine::Options() const { return m_impl->m_options; }

std::shared_ptr<CRun> CEngine::StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                        std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters,
                                        HRESULT& hr, std::shared_ptr<CRun>* holder)
{
    try {
        return m_impl->StartRun(std::move(config), std::move(status), std::move(events), std::move(counters), hr,
                                holder);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
}

void CEngine::StopRun(const std::shared_ptr<CRun>& run, bool abandon) { m_impl->StopRun(run, abandon); }
void CEngine::AttachCounters(const std::shared_ptr<CCounterSet>& counters) { m_impl->AttachCounters(counters); }
void CEngine::DetachCounters(const std::shared_ptr<CCounterSet>& counters) { m_impl->DetachCounters(counters); }

}  // namespace SoftAgent
