/*
 * Runs one agent's registration by passing the engine's inputs (start, stop, responses, lost
 * connections, ticks) to a register client and carrying the client's output back to the engine,
 * the counters and the event sink. Prepare has to come first, since it creates the client; a run
 * without a generator never gets one, and the inputs then do nothing. Each input holds m_lock for
 * the whole client call, so the output callbacks run with it held and must not take it again.
 * After each input Publish copies the client's state to the shared status and sets the next
 * deadline, until Finish shuts the inputs out.
 */
#include "agent/soft/Run.h"

#include "agent/soft/Socket.h"

#include <algorithm>

namespace SoftAgent {

// The responder takes the rules out of m_config, so m_config must stay declared before
// m_responder, and its rules are not to be read afterwards. The options are kept by reference and
// must outlive the run. An answer rate of 0 means unlimited.
CRun::CRun(uint64_t id, CRunConfig config, const COptions& options, std::shared_ptr<CRunStatus> status,
           std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters, IRunHost& host)
    : m_nId(id),
      m_config(std::move(config)),
      m_options(options),
      m_status(status),
      m_events(events),
      m_counters(counters),
      m_host(host),
      m_responder(m_config.agent, std::move(m_config.rules), status, events, counters,
                  options.agentAnswersPerSecond ? options.agentAnswersPerSecond : CAnswerBudget::kUnlimited)
{
    m_bTcp = (m_config.hasGenerator ? m_config.transport : options.transportWithoutGenerator) == 1;
}

CRegisterClient::Ms KeepaliveInterval(ULONG hostSeconds, unsigned engineMs, double scale)
{
    // The product is cut to whole milliseconds: 30 s at scale 0.5 gives 15000 ms, which wins over
    // an engine value of 20000. A result of 0 counts as not set, so the engine's value then stands
    // alone.
    CRegisterClient::Ms host(static_cast<long long>(hostSeconds * 1000.0 * scale));
    CRegisterClient::Ms engine(engineMs);
    if (host.count() > 0 && engine.count() > 0)
        return std::min(host, engine);
    return host.count() > 0 ? host : engine;
}

// Call before Start, as the members are written here without m_lock. On E_INVALIDARG no client has
// been made, so later inputs find nothing to drive.
HRESULT CRun::Prepare(const std::string& localAddress, USHORT localPort)
{
    m_localAddress = localAddress;
    m_nLocalPort = localPort;
    if (!m_config.hasGenerator)
        return S_OK;
    if (!MakeAddress(m_config.serverAddress, m_config.serverPort, m_server))
        return E_INVALIDARG;
    if (!m_request.Prepare(m_config.registerText, localAddress, localPort, m_options.advertiseOwnAddress))
        return E_INVALIDARG;
    // The prepared request holds all of it from here on.
    std::string().swap(m_config.registerText);
    CRegisterClient::CSettings settings;
    settings.reliable = m_bTcp;
    // A T1 of 0 becomes 1 ms, and a T2 below the configured T1 is raised to it: 500 and 200 give
    // 500 and 500.
    settings.t1 = CRegisterClient::Ms(std::max(1u, m_options.t1Ms));
    settings.t2 = CRegisterClient::Ms(std::max(m_options.t1Ms, m_options.t2Ms));
    double scale = m_options.intervalScale > 0 ? m_options.intervalScale : 1.0;
    settings.keepaliveInterval = KeepaliveInterval(m_config.keepaliveSeconds, m_options.keepaliveMs, scale);
    settings.expiryScale = scale;
    settings.learnPublicAddress = m_options.learnPublicAddress;
    settings.haveCredential = m_config.hasCredential;
    settings.user = m_config.user;
    // The client reads the run's own copy, which outlives it; no other copy of the password is made.
    settings.password = &m_config.password;
    settings.backoffBase = CRegisterClient::Ms(std::max(1u, m_options.backoffBaseMs));
    settings.backoffCap = CRegisterClient::Ms(std::max(m_options.backoffBaseMs, m_options.backoffCapMs));
    settings.unregisterLimit = CRegisterClient::Ms(m_options.unregisterLimitMs);
    {
        std::lock_guard<std::mutex> guard(m_contactLock);
        m_routedContact = m_request.Contact();
    }
    m_client.reset(new CRegisterClient(m_request, settings, *this));
    CContactIdentity contact;
    // A request whose contact identity can't be read does not fail the start; the responder just
    // goes without one.
    if (ReadContactIdentity(m_request, contact))
        m_responder.SetContact(contact);
    return S_OK;
}

// Takes no run lock: the registration time, which changes while the run works, is read from an
// atomic.
bool CRun::WakeAllowed(const CDelivery& delivery) const
{
    // A datagram's source against the registrar's address in binary: the rule's own verdict, without text.
    if (!delivery.stream && delivery.fromAddress != 0 && m_config.hasGenerator &&
        m_options.wakeSource == WakeSourceRule::Registrar)
        return delivery.fromAddress == m_server.sin_addr.s_addr;
    CRegistrarView registrar;
    registrar.known = m_config.hasGenerator;
    registrar.address = m_config.serverAddress;
    // INT64_MAX stands for no accepted binding; registeredAt then keeps the view's default instead
    // of a converted time.
    int64_t at = m_registeredAt.load();
    if (at != INT64_MAX)
        registrar.registeredAt = TimePoint(TimePoint::duration(at));
    CArrival arrival;
    arrival.source = delivery.from;
    if (!delivery.stream)
        arrival.path = CArrival::kDatagram;
    else if (delivery.owner == m_nId)
        arrival.path = CArrival::kOurConnection;
    else
        arrival.path = CArrival::kAcceptedStream;  // accepted, or another run's: either way not ours to trust
    arrival.acceptedAt = delivery.opened;
    return WakeSourceAllowed(m_options.wakeSource, registrar, arrival);
}

// Needed after every client input, since any of them may change the state or move the next
// deadline. The status is stored before the engine is asked to reschedule.
void CRun::Publish()
{
    if (!m_client)
        return;
    m_status->generatorState.store(m_client->State());
    m_status->generatorError.store(m_client->ErrorCode());
    m_status->granted.store(m_client->GrantedSeconds());
    TimePoint registered = m_client->RegisteredAt();
    m_registeredAt.store(registered == TimePoint::max() ? INT64_MAX : registered.time_since_epoch().count());
    m_host.Reschedule(*this, m_bFinished ? TimePoint::max() : m_client->NextDeadline());
}

void CRun::Start(TimePoint now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_client || m_bFinished)
        return;
    m_client->Start(now);
    Publish();
}

// False means the removal of the binding is still under way: later responses and ticks carry it
// on, and Quiet tells when it has ended.
bool CRun::BeginStop(TimePoint now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_client || m_bFinished)
        return true;
    m_client->Unregister(now);
    Publish();
    return m_client->Done();
}

bool CRun::Quiet()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_client || m_client->Done();
}

bool CRun::OnResponse(const CSipMessage& response, TimePoint now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_client || m_bFinished)
        return false;
    bool matched = m_client->OnResponse(response, now);
    Publish();
    return matched;
}

void CRun::OnConnectionLost(TimePoint now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_client || m_bFinished)
        return;
    m_client->OnConnectionLost(now);
    Publish();
}

void CRun::Tick(TimePoint now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_client || m_bFinished)
        return;
    m_client->Tick(now);
    Publish();
}

// Waiting for m_lock lets an input already in the client end first; later ones see m_bFinished and
// return. m_bDone repeats the flag as an atomic so that Finished can be asked without the lock.
bool CRun::Finish()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bFinished)
        return false;
    m_bFinished = true;
    m_bDone.store(true);
    return true;
}

bool CRun::SendToServer(const std::string& bytes)
{
    // Before the request goes, so that however fast the answer comes, the engine knows whose it is.
    if (m_client && m_client->CallId() != m_routedCallId) {
        // Remembering the routed Call-ID means the engine's table is touched only when the client
        // changes it, not on each send.
        m_routedCallId = m_client->CallId();
        m_host.RouteCallId(*this, m_routedCallId);
    }
    bool sent = m_host.SendToServer(*this, bytes);
    if (!sent)
        m_counters->Add(0, kCountSendErrors);
    return sent;
}

CSipUri CRun::RoutedContact() const
{
    std::lock_guard<std::mutex> guard(m_contactLock);
    return m_routedContact;
}

bool CRun::MoveContact(const CSipUri& before, const CSipUri& after)
{
    // The engine is asked before m_contactLock is taken: it may call RoutedContact with its
    // routing lock held, so holding ours across this call could deadlock. When it refuses, the old
    // contact stays in place.
    if (!m_host.RouteContact(*this, before, after))
        return false;
    std::lock_guard<std::mutex> guard(m_contactLock);
    m_routedContact = after;
    return true;
}

void CRun::OnRetryScheduled(ULONG code, CRegisterClient::Ms delay)
{
    // Every failure that is tried again; the host hears through RegistrationFailed of those that cost it the
    // registration.
    PostEvent(*m_events, m_config.agent, EventKind::RetryScheduled, code,
              "in " + std::to_string(delay.count()) + " ms");
}

void CRun::OnUnregistered(bool removed)
{
    PostEvent(*m_events, m_config.agent, EventKind::Unregistered, removed ? 1 : 0);
}

void CRun::OnClientEvent(EventKind kind, ULONG value, const std::string& detail)
{
    // The host may query the generator as soon as it sees the event.
    m_status->generatorState.store(m_client->State());
    // Publish would store these too, but only after the client call returns, which is later than
    // the events posted below.
    m_status->generatorError.store(m_client->ErrorCode());
    m_status->granted.store(m_client->GrantedSeconds());
    AgentHandle agent = m_config.agent;
    switch (kind) {
    case EventKind::RequestSent:
        m_counters->Add(0, kCountRequestsSent);
        // The check spares building the transport and address text for each request when nobody
        // listens; the counter goes up either way.
        if (m_events->Wanted())
            PostEvent(*m_events, agent, kind, value,
                      (m_bTcp ? "TCP " : "UDP ") + m_config.serverAddress + ":" + std::to_string(m_config.serverPort));
        break;
    case EventKind::RequestRetransmitted:
        m_counters->Add(0, kCountRequestRetransmissions);
        PostEvent(*m_events, agent, kind, value);
        break;
    case EventKind::Challenged:
        m_counters->Add(0, kCountChallenges);
        PostEvent(*m_events, agent, kind, value, detail);
        break;
    case EventKind::Registered:
        m_counters->Add(0, kCountRegistrations);
        PostEvent(*m_events, agent, kind, value);
        break;
    case EventKind::KeepaliveSent:
        m_counters->Add(0, kCountKeepalivesSent);
        PostEvent(*m_events, agent, kind, value);
        break;
    case EventKind::RegistrationFailed: {
        // The reason is in place before anyone hears of the failure.
        bool first = m_status->RequestWake(kReasonGeneratorError);
        PostEvent(*m_events, agent, kind, value);
        if (first)
            PostEvent(*m_events, agent, EventKind::WakeRequested, kReasonGeneratorError, "registration failed");
        break;
    }
    default:
        PostEvent(*m_events, agent, kind, value, detail);
        break;
    }
}

}  // namespace SoftAgent
