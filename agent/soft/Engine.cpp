#include "agent/soft/Engine.h"

#include "agent/soft/RegisterSchedule.h"
#include "agent/soft/Routing.h"
#include "agent/soft/Socket.h"
#include "agent/soft/TcpTransport.h"
#include "agent/soft/UdpTransport.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <map>
#include <thread>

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

class CEngine::CImpl final : public IInbound, public IRunHost {
public:
    explicit CImpl(const COptions& options);
    ~CImpl() { Shutdown(); }

    HRESULT Open();
    void Shutdown();

    std::shared_ptr<CRun> StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                   std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters,
                                   HRESULT& hr, std::shared_ptr<CRun>* holder);
    // Asks the run to end: requests for its contact are for nobody from now on, its client removes our binding,
    // and the run ends once that is done (or at once when abandon is set).
    void StopRun(const std::shared_ptr<CRun>& run, bool abandon = false);
    CCounters Counters() const { return m_totals.Snapshot(); }
    void AttachCounters(const std::shared_ptr<CCounterSet>& counters) { m_totals.Attach(counters); }
    void DetachCounters(const std::shared_ptr<CCounterSet>& counters) { m_totals.Detach(counters); }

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
    void RouteCallId(CRun& run, const std::string& callId) override { m_table.RouteCallId(run, callId); }
    bool RouteContact(CRun& run, const CSipUri& before, const CSipUri& after) override
    {
        return m_table.RouteContact(run, before, after);
    }

    COptions m_options;
    USHORT m_nPort = 0;
    std::string m_address;

private:
    using CEntry = CRunTable::CEntry;
    void TryComplete(const std::shared_ptr<CEntry>& entry);
    void OnDue(uint64_t id, CRegisterClient::TimePoint now);
    // The registrars whose datagrams the UDP side reads apart: those of the routed runs that register over UDP.
    void SteerRegistrar(const CRun& run, bool routed);

    std::shared_ptr<CCounterSet> m_counters;
    CCounterTotals m_totals;
    // Answers for requests that are for nobody, per second. Such a request is answered 404 as RFC 3261 8.2.2.1
    // asks, which tells an honest caller at once that the user is not here (and what an enumerating scanner
    // learns, a 404 for every user, tells it nothing). The 404 is never larger than the request by more than a tag
    // and the Via's received and rport, so it amplifies nothing; but a flood of them is only ever a reflection
    // that a forged source turns on someone else, so past the budget requests for nobody are dropped and counted.
    CAnswerBudget m_budget;
    uint64_t m_nTagSalt;
    sockaddr_in m_bind{};
    bool m_bAnyAddress = false;
    std::unique_ptr<CUdpTransport> m_udp;
    std::unique_ptr<CTcpTransport> m_tcp;
    CRunTable m_table;
    CRegisterSchedule m_schedule;
    std::mutex m_steerLock;
    std::map<uint32_t, unsigned> m_registrarRuns;  // address: routed UDP runs that register there
};

namespace {

// The threads that look up requests: the UDP side's (answering threads and the registrars' reader), then TCP's.
unsigned ReaderStripes(const COptions& options)
{
    unsigned threads = std::max(1u, options.answeringThreads);
    unsigned udp = std::min(threads, (CCounterSet::kMaxStripes - 1) / 2) + 1;
    return udp + threads;
}

}  // namespace

CEngine::CImpl::CImpl(const COptions& options)
    : m_options(options),
      m_counters(std::make_shared<CCounterSet>()),
      m_totals(m_counters),
      m_budget(options.noTargetAnswersPerSecond),
      m_nTagSalt(std::random_device{}() * 0x100000001ull + std::random_device{}()),
      m_table(ReaderStripes(options), [this](const std::shared_ptr<CEntry>& entry) { TryComplete(entry); })
{
    m_options.onEvent = nullptr;
}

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
    if (!m_schedule.Start([this](uint64_t id, CRegisterClient::TimePoint now) { OnDue(id, now); }))
        return AGENT_E_NETWORK;
    if (!m_udp->Start(*this) || !m_tcp->Start(*this, m_udp->Stripes()))
        return AGENT_E_NETWORK;
    return S_OK;
}

void CEngine::CImpl::Shutdown()
{
    std::vector<std::shared_ptr<CRun>> runs;
    for (auto& entry : m_table.Shut())
        runs.push_back(entry->run);
    for (auto& run : runs)
        StopRun(run);
    // The transports still run, so the registrars' answers to our removals can arrive; a silent one is waited
    // for no longer than the removal's own limit.
    auto deadline = Clock::now() + std::chrono::milliseconds(m_options.unregisterLimitMs + 500);
    while (!m_table.Empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& run : runs)
        StopRun(run, true);
    if (m_udp)
        m_udp->Stop();
    if (m_tcp)
        m_tcp->Stop();
    m_schedule.Stop();
}

std::shared_ptr<CRun> CEngine::CImpl::StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                               std::shared_ptr<CEventSink> events,
                                               std::shared_ptr<CCounterSet> counters, HRESULT& hr,
                                               std::shared_ptr<CRun>* holder)
{
    uint64_t id = m_table.NewId();
    if (id == 0) {
        hr = AGENT_E_NETWORK;
        return nullptr;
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
    hr = m_table.Add(run, holder);
    if (FAILED(hr)) {
        status->state.store(kAgentStopped);
        return nullptr;
    }
    SteerRegistrar(*run, true);
    PostEvent(*events, run->Agent(), EventKind::Started, 0,
              std::string(run->Tcp() ? "TCP " : "UDP ") + run->LocalAddress() + ":" + std::to_string(m_nPort));
    run->Start(Clock::now());
    hr = S_OK;
    return run;
}

void CEngine::CImpl::SteerRegistrar(const CRun& run, bool routed)
{
    if (!run.HasGenerator() || run.Tcp() || !m_udp)
        return;
    const uint32_t address = run.Server().sin_addr.s_addr;
    std::lock_guard<std::mutex> guard(m_steerLock);
    bool changed = false;
    if (routed) {
        try {
            changed = m_registrarRuns[address]++ == 0;
        } catch (const std::bad_alloc&) {
            return;  // its calls are answered all the same, only not read apart
        }
    } else {
        auto it = m_registrarRuns.find(address);
        if (it == m_registrarRuns.end())
            return;
        if (--it->second == 0) {
            m_registrarRuns.erase(it);
            changed = true;
        }
    }
    if (!changed)
        return;
    std::vector<uint32_t> addresses;
    for (const auto& registrar : m_registrarRuns)
        addresses.push_back(registrar.first);
    m_udp->SteerSources(addresses);
}

void CEngine::CImpl::StopRun(const std::shared_ptr<CRun>& run, bool abandon)
{
    if (!run)
        return;
    // Unrouted, so no request is being handled for it any more and none will be.
    std::shared_ptr<CEntry> entry = m_table.MarkStopping(*run, abandon);
    if (!entry)
        return;  // finished already
    if (!abandon)
        run->BeginStop(Clock::now());
    TryComplete(entry);
}

void CEngine::CImpl::TryComplete(const std::shared_ptr<CEntry>& entry)
{
    const std::shared_ptr<CRun>& run = entry->run;
    if (!entry->stopping.load() || !m_table.Idle(*entry))
        return;
    if (!entry->abandoned.load() && !run->Quiet())
        return;
    if (!run->Finish())
        return;
    m_table.Remove(*run);
    SteerRegistrar(*run, false);
    m_schedule.Remove(run->Id());
    if (run->HasGenerator() && run->Tcp() && m_tcp)
        m_tcp->CloseOwned(run->Id());
    run->Status().state.store(kAgentStopped);
    PostEvent(run->Events(), run->Agent(), EventKind::Stopped, 0);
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
        bool matched = false;
        for (auto& entry : m_table.AcquireForResponse(delivery.owner, message.CallId())) {
            if (!matched && entry->run->OnResponse(message, Clock::now()))
                matched = true;
            if (CRunTable::Release(entry))
                TryComplete(entry);  // the answer that ended the removal of the binding, say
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
    {
        CSipUri target;
        bool addressed = message.RequestUri(target);
        CRunTable::CRequestHold hold = m_table.FindRunFor(addressed ? &target : nullptr, stripe);
        if (CRun* run = hold.Run()) {
            run->Counters().Add(stripe, kCountReceived);
            bool wake = false;
            run->Responder().Handle(message, delivery.from, stripe, run->WakeAllowed(delivery), reply, &after.event,
                                    &wake);
            if (wake)
                after.sink = run->EventSink();
            return;
        }
    }
    if (!m_budget.Take(stripe) || !AnswerNoTarget(message, delivery.from, m_nTagSalt, reply)) {
        reply.clear();
        m_counters->Add(stripe, kCountDroppedNoTarget);
        return;
    }
    m_counters->Add(stripe, kCountAnsweredNoTarget);
}

bool CEngine::CImpl::AnswerFast(const char* data, size_t size, const CDelivery& delivery, std::string& reply,
                                CPeer& replyTo, CDeferredEvent& after)
{
    // The reader's Via table is large: one per thread, filled anew by each parse. The target likewise keeps its
    // strings' capacity from one request to the next.
    thread_local CFastInvite fast;
    thread_local CSipUri target;
    if (!fast.Parse(data, size))
        return false;
    bool addressed = fast.RequestUri(target);
    CRunTable::CRequestHold hold = m_table.FindRunFor(addressed ? &target : nullptr, delivery.stripe);
    CRun* run = hold.Run();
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
    return handled;
}

void CEngine::CImpl::OnConnectionLost(uint64_t owner)
{
    std::shared_ptr<CEntry> entry = m_table.Acquire(owner);
    if (!entry)
        return;
    entry->run->OnConnectionLost(Clock::now());
    if (CRunTable::Release(entry))
        TryComplete(entry);
}

bool CEngine::CImpl::SendToServer(CRun& run, const std::string& bytes)
{
    if (run.Tcp())
        return m_tcp && m_tcp->SendToServer(run.Id(), run.Server(), bytes);
    return m_udp && m_udp->SendTo(run.Server(), bytes);
}

void CEngine::CImpl::Reschedule(CRun& run, CRegisterClient::TimePoint next)
{
    m_schedule.Set(run.Id(), run.Finished() ? CRegisterClient::TimePoint::max() : next);
}

void CEngine::CImpl::OnDue(uint64_t id, CRegisterClient::TimePoint now)
{
    std::shared_ptr<CEntry> entry = m_table.EntryOf(id);
    if (!entry)
        return;
    entry->run->Tick(now);
    if (entry->stopping.load())
        TryComplete(entry);  // the removal of the binding timed out, say
}

CEngine::CEngine() = default;

CEngine::~CEngine()
{
    if (m_impl)
        m_impl->Shutdown();
}

HRESULT CEngine::Create(const COptions& options, std::shared_ptr<CEngine>& engine)
{
    engine.reset();
    try {
        std::shared_ptr<CEngine> made(new CEngine());
        made->m_impl.reset(new CImpl(options));
        HRESULT hr = made->m_impl->Open();
        if (SUCCEEDED(hr))
            engine = std::move(made);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

USHORT CEngine::LocalPort() const { return m_impl->m_nPort; }
std::string CEngine::LocalAddress() const { return m_impl->m_address; }
CCounters CEngine::Counters() const { return m_impl->Counters(); }
void CEngine::Shutdown() { m_impl->Shutdown(); }
const COptions& CEngine::Options() const { return m_impl->m_options; }

HRESULT CEngine::StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status, std::shared_ptr<CEventSink> events,
                          std::shared_ptr<CCounterSet> counters, std::shared_ptr<CRun>& run,
                          std::shared_ptr<CRun>* holder)
{
    HRESULT hr = S_OK;
    try {
        run = m_impl->StartRun(std::move(config), std::move(status), std::move(events), std::move(counters), hr,
                               holder);
    } catch (const std::bad_alloc&) {
        run.reset();
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        run.reset();
    return hr;
}

void CEngine::StopRun(const std::shared_ptr<CRun>& run) { m_impl->StopRun(run, false); }
void CEngine::AbandonRun(const std::shared_ptr<CRun>& run) { m_impl->StopRun(run, true); }
void CEngine::AttachCounters(const std::shared_ptr<CCounterSet>& counters) { m_impl->AttachCounters(counters); }
void CEngine::DetachCounters(const std::shared_ptr<CCounterSet>& counters) { m_impl->DetachCounters(counters); }

}  // namespace SoftAgent
