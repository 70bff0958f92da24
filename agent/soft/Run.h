// One run of a started agent inside an engine: the snapshot of its configuration, its responder, and the glue
// between its register client and the engine's timers and transports. A run is built by StartAgent and ends when
// StopAgent asks it to; the agent record reads its status while it runs.
#pragma once

#include "agent/soft/RegisterClient.h"
#include "agent/soft/Responder.h"
#include "agent/soft/Transport.h"
#include "platform/Secret.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SoftAgent {

// The configuration a run works from, taken from the agent record at start. Move-only: it holds the password.
struct CRunConfig {
    AgentHandle agent = 0;
    bool hasGenerator = false;
    std::string serverAddress;
    USHORT serverPort = 0;
    ULONG transport = 0;  // 0 UDP, 1 TCP
    std::string registerText;
    // The plug-in's REGISTER retransmit interval, kept as the host gave it. Nothing is timed by it: refreshes follow
    // the granted expiry (RFC 3261 10.2.4) and retransmissions the RFC timers, so that a registrar sees a handful of
    // REGISTERs an hour however short the host set it.
    ULONG retransmitSeconds = 0;
    ULONG keepaliveSeconds = 0;
    bool hasCredential = false;
    std::string user;
    CSecret password;
    std::vector<CRule> rules;
    // Without a contact the run takes the requests for no registered contact: only on an engine of its tenant's
    // own, never on one that other hosts share.
    bool mayTakeUnrouted = false;
};

class CRun;

// A run's NAT keep-alive interval: the shorter of its host's (in seconds, times scale) and the engine's (in ms)
// when both are set, else whichever is; zero: none.
CRegisterClient::Ms KeepaliveInterval(ULONG hostSeconds, unsigned engineMs, double scale);

// What a run needs from its engine.
class IRunHost {
public:
    // Sends bytes to the run's registrar; false when the transport failed at once.
    virtual bool SendToServer(CRun& run, const std::string& bytes) = 0;
    // The run's register client next has something to do at next (TimePoint::max(): nothing).
    virtual void Reschedule(CRun& run, CRegisterClient::TimePoint next) = 0;
    // The run's registration now goes by this Call-ID (each start picks its own): answers with it are the run's.
    virtual void RouteCallId(CRun& run, const std::string& callId) = 0;
    // The run now registers this Contact instead of the one it started with (a learnt public address): requests
    // for it are the run's. False when another running agent holds that contact; the run then keeps the old one.
    virtual bool RouteContact(CRun& run, const CSipUri& before, const CSipUri& after) = 0;

protected:
    ~IRunHost() = default;
};

class CRun final : private CRegisterClient::IOutput {
public:
    using TimePoint = CRegisterClient::TimePoint;

    CRun(uint64_t id, CRunConfig config, const COptions& options, std::shared_ptr<CRunStatus> status,
         std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters, IRunHost& host);
    CRun(const CRun&) = delete;
    CRun& operator=(const CRun&) = delete;

    // Completes the REGISTER text for the address and port the registrar sees us at, and readies the client.
    HRESULT Prepare(const std::string& localAddress, USHORT localPort);

    uint64_t Id() const { return m_nId; }
    AgentHandle Agent() const { return m_config.agent; }
    bool HasGenerator() const { return m_config.hasGenerator; }
    bool MayTakeUnrouted() const { return m_config.mayTakeUnrouted; }
    bool Tcp() const { return m_bTcp; }
    const sockaddr_in& Server() const { return m_server; }
    const std::string& ServerAddress() const { return m_config.serverAddress; }
    USHORT ServerPort() const { return m_config.serverPort; }
    CCounterSet& Counters() { return *m_counters; }
    const CRegisterRequest& Request() const { return m_request; }
    // The Contact the engine routes to this run: the request's, or the public one its client learnt since. Takes
    // no lock but its own, so that the engine may ask with its routing lock held.
    CSipUri RoutedContact() const;
    const std::string& LocalAddress() const { return m_localAddress; }
    USHORT LocalPort() const { return m_nLocalPort; }
    CResponder& Responder() { return m_responder; }
    CEventSink& Events() { return *m_events; }
    const std::shared_ptr<CEventSink>& EventSink() const { return m_events; }

    // Whether a call that came this way may wake the host, under the engine's wake source rule: the registrar's
    // address over UDP, the connection this run opened to it, or one the registrar opened since our binding.
    bool WakeAllowed(const CDelivery& delivery) const;

    // The register client's inputs; each is ignored once the run has finished.
    void Start(TimePoint now);
    // Begins the stop: the client removes our binding (bounded by its own limit). True when nothing is left to
    // wait for.
    bool BeginStop(TimePoint now);
    // True once the stop has nothing left to wait for: no client, or one whose removal of the binding ended.
    bool Quiet();
    bool OnResponse(const CSipMessage& response, TimePoint now);
    void OnConnectionLost(TimePoint now);
    void Tick(TimePoint now);

    // Marks the run at rest: its client does nothing more. True the first time only.
    bool Finish();
    bool Finished() const { return m_bDone.load(); }
    CRunStatus& Status() { return *m_status; }

private:
    // CRegisterClient::IOutput; called with m_lock held.
    bool SendToServer(const std::string& bytes) override;
    void OnClientEvent(EventKind kind, ULONG value, const std::string& detail) override;
    void OnRetryScheduled(ULONG code, CRegisterClient::Ms delay) override;
    void OnUnregistered(bool removed) override;
    bool MoveContact(const CSipUri& before, const CSipUri& after) override;
    void Publish();  // m_lock held

    const uint64_t m_nId;
    CRunConfig m_config;
    const COptions& m_options;
    std::shared_ptr<CRunStatus> m_status;
    std::shared_ptr<CEventSink> m_events;
    std::shared_ptr<CCounterSet> m_counters;
    IRunHost& m_host;
    CResponder m_responder;
    bool m_bTcp = false;
    sockaddr_in m_server{};
    std::string m_localAddress;
    USHORT m_nLocalPort = 0;

    std::mutex m_lock;  // this run's only: never held across another run's work
    bool m_bFinished = false;
    std::string m_routedCallId;  // what the engine routes to this run
    // When the registrar last accepted our binding, for the wake rule (ticks of the steady clock; max: never).
    std::atomic<int64_t> m_registeredAt{INT64_MAX};
    std::atomic<bool> m_bDone{false};
    CRegisterRequest m_request;
    std::unique_ptr<CRegisterClient> m_client;
    mutable std::mutex m_contactLock;  // taken last, never with another lock taken after it
    CSipUri m_routedContact;
};

}  // namespace SoftAgent
