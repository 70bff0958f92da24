// An offload agent in software: an INetAgent that keeps copies of what it is given and, once started, registers,
// keeps the NAT binding open and answers filtered requests over the host's own sockets, as the adapter would while
// the host sleeps. It also offers hosts and tests a small C++ face: options, events and counters.
#pragma once

#include "agent/NetAgent.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace SoftAgent {

// Results of this agent besides AGENT_E_BAD_HANDLE.
// The agent is running or its stop is still completing: the item cannot be removed yet.
constexpr HRESULT AGENT_E_BUSY = static_cast<HRESULT>(0x8004200Au);
// The agent already holds an item of this kind (one generator, one credential per agent).
constexpr HRESULT AGENT_E_EXISTS = static_cast<HRESULT>(0x8004200Bu);
// The sockets or threads the agent needs could not be set up.
constexpr HRESULT AGENT_E_NETWORK = static_cast<HRESULT>(0x8004200Cu);

// AgentStatus.State: zero while the agent runs or its stop is completing, non-zero once it is at rest.
constexpr ULONG kAgentActive = 0;
constexpr ULONG kAgentStopped = 1;

// GeneratorStatus.Word0.
enum GeneratorState : ULONG {
    kGeneratorIdle = 0,
    kGeneratorRegistering = 1,
    kGeneratorRegistered = 2,
    kGeneratorFailed = 3,
};

// GeneratorStatus.ErrorCode for failures that carry no status code of their own; RFC 3261 has a client treat them
// as these responses. A final error response reports its own status code.
constexpr ULONG kGeneratorErrorTimeout = 408;    // no final answer before the transaction timed out
constexpr ULONG kGeneratorErrorTransport = 503;  // the socket or connection to the server failed

// AgentStatus.Reason values (the plug-in's ZUN_AGENT_VELL_REQUEST).
constexpr ULONG kReasonNone = 0;
constexpr ULONG kReasonGeneratorError = 2;
constexpr ULONG kReasonFilterMatch = 4;

enum class EventKind {
    Started,               // detail: "UDP 127.0.0.1:40000", the transport and the local address in use
    RequestSent,           // value: CSeq
    RequestRetransmitted,  // value: CSeq
    Challenged,            // value: 401 or 407; detail: the realm
    Registered,            // value: the granted expiry in seconds
    KeepaliveSent,
    InviteAnswered,        // value: the status code sent; detail: the Call-ID
    InviteReanswered,      // a retransmission answered again with the same response
    WakeRequested,         // value: the Reason
    RegistrationFailed,    // value: the generator's ErrorCode
    Stopped,
};
const char* EventKindName(EventKind kind);

struct CEvent {
    EventKind kind = EventKind::Started;
    AgentHandle agent = 0;
    ULONG value = 0;
    std::string detail;
};

// Totals over every run of every agent of one CSoftNetAgent.
struct CCounters {
    uint64_t received = 0;          // datagrams and stream messages read
    uint64_t dropped = 0;           // the sum of the four below
    uint64_t droppedMalformed = 0;  // not a parseable SIP message, or missing what a message must carry
    uint64_t droppedOversized = 0;
    uint64_t droppedUnmatched = 0;  // requests no filter matched
    uint64_t droppedStray = 0;      // responses to no request of ours
    uint64_t keepalivesReceived = 0;
    uint64_t invitesAnswered = 0;   // new transactions answered
    uint64_t retransmissionsAnswered = 0;
    uint64_t acksAbsorbed = 0;
    uint64_t requestsSent = 0;      // new REGISTER requests
    uint64_t requestRetransmissions = 0;
    uint64_t keepalivesSent = 0;
    uint64_t registrations = 0;     // 2xx answers to our REGISTER
    uint64_t challenges = 0;
    uint64_t sendErrors = 0;
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0;  // over the connection limit
    uint64_t connectionsClosed = 0;   // closed for bad framing or by the peer
};

// Which calls may wake the host (a filter-matched INVITE for the registered contact is answered either way).
enum class WakeSourceRule {
    Registrar,  // only calls from the registrar's address: over UDP, our connection to it, or one it opened since
    Anyone,     // any sender that knows the contact
};

struct COptions {
    // Threads that receive and answer over UDP. They share one socket, each datagram going to a free thread; with
    // socketPerThread each has its own socket on the port (SO_REUSEPORT), and the system spreads the senders.
    unsigned answeringThreads = 1;
    bool socketPerThread = false;
    // Where the agent listens; port 0 lets the system choose. INVITEs arrive here and the completed REGISTER
    // advertises this port.
    std::string bindAddress = "0.0.0.0";
    USHORT localPort = 0;
    // Transport of an agent that has no generator (it then only answers requests): 0 UDP, 1 TCP.
    ULONG transportWithoutGenerator = 0;
    // For tests only: multiplies every interval given in seconds (retransmit, NAT keep-alive, granted expiry).
    double intervalScale = 1.0;
    // RFC 3261 timers; Timer F, the transaction timeout, is 64*T1.
    unsigned t1Ms = 500;
    unsigned t2Ms = 4000;
    // Largest message accepted; longer ones are dropped.
    size_t maxMessageSize = 16384;
    // Accepted TCP connections kept at once.
    unsigned maxConnections = 64;
    // Events go to the callback (called on the agent's threads; it must be quick and must not call back into the
    // agent) or, without one, to a queue of at most eventQueueLimit (oldest dropped). 0 keeps none.
    std::function<void(const CEvent&)> onEvent;
    size_t eventQueueLimit = 4096;
    // Which senders' calls may wake the host.
    WakeSourceRule wakeSource = WakeSourceRule::Registrar;
    // Waits before registering again after a failure (RFC 5626 4.5: doubling from the base to the cap, with
    // jitter), and the most a stop spends removing the binding. Not scaled by intervalScale.
    unsigned backoffBaseMs = 30000;
    unsigned backoffCapMs = 1800000;
    unsigned unregisterLimitMs = 4000;
};

class CSession;
class CEventSink;
struct CCounterSet;

class CSoftNetAgent : public INetAgent {
public:
    // Creates an agent with one reference; null if memory runs out.
    static CSoftNetAgent* Create(const COptions& options = COptions());

    // Host face.
    CCounters Counters() const;
    // Takes the oldest queued event, waiting up to timeoutMs for one.
    bool WaitEvent(CEvent& event, unsigned timeoutMs);
    // Waits up to timeoutMs for an event of this kind, discarding others before it.
    bool WaitFor(EventKind kind, CEvent& event, unsigned timeoutMs);
    // Address and port the agent listens on while it runs.
    bool LocalEndpoint(AgentHandle hAgent, std::string& address, USHORT& port) const;

    // IUnknown: IID_IUnknown and IID_INetAgent.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // INetAgent
    HRESULT STDMETHODCALLTYPE Reserved3() override;
    HRESULT STDMETHODCALLTYPE Reserved4() override;
    HRESULT STDMETHODCALLTYPE AddSipDocument(SipDocument* document, AgentHandle* phDocument) override;
    HRESULT STDMETHODCALLTYPE RemoveSipDocument(AgentHandle hDocument) override;
    HRESULT STDMETHODCALLTYPE AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                          AgentHandle* phAgent) override;
    HRESULT STDMETHODCALLTYPE StartAgent(AgentHandle hAgent, ULONG mode) override;
    HRESULT STDMETHODCALLTYPE StopAgent(AgentHandle hAgent) override;
    HRESULT STDMETHODCALLTYPE RemoveNetAgent(AgentHandle hAgent) override;
    HRESULT STDMETHODCALLTYPE Reserved11() override;
    HRESULT STDMETHODCALLTYPE NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator) override;
    HRESULT STDMETHODCALLTYPE SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter) override;
    HRESULT STDMETHODCALLTYPE AgentGetStatus(AgentHandle hAgent, AgentStatus* status) override;
    HRESULT STDMETHODCALLTYPE Reserved15() override;
    HRESULT STDMETHODCALLTYPE NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                         GeneratorStatus* status) override;
    HRESULT STDMETHODCALLTYPE Reserved17() override;
    HRESULT STDMETHODCALLTYPE Reserved18() override;
    HRESULT STDMETHODCALLTYPE SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                    AgentHandle* phCredential) override;
    HRESULT STDMETHODCALLTYPE SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential) override;
    HRESULT STDMETHODCALLTYPE Reserved21() override;
    HRESULT STDMETHODCALLTYPE SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2, FilterAction* action,
                                                ULONG arg4, ULONG methodLength, const char* method,
                                                AgentHandle* phFilter) override;
    HRESULT STDMETHODCALLTYPE Reserved23() override;
    HRESULT STDMETHODCALLTYPE Reserved24() override;
    HRESULT STDMETHODCALLTYPE SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                           RegisterMessage* message, ULONG arg3, ULONG arg4,
                                                           ULONG natKeepaliveInterval, ULONG arg6,
                                                           AgentHandle* phGenerator) override;

private:
    explicit CSoftNetAgent(const COptions& options);
    virtual ~CSoftNetAgent();
    CSoftNetAgent(const CSoftNetAgent&) = delete;
    CSoftNetAgent& operator=(const CSoftNetAgent&) = delete;

    struct CDocument;
    struct CAgent;

    CAgent* FindAgent(AgentHandle hAgent);
    const CAgent* FindAgent(AgentHandle hAgent) const;
    AgentHandle NextHandle();
    // Joins the threads of a run whose stop has completed (or, with wait, of any run after stopping it) and drops
    // the run. Caller holds m_lock.
    void Reap(CAgent& agent, bool wait);

    LONG volatile m_nRef = 1;
    COptions m_options;
    mutable std::mutex m_lock;
    AgentHandle m_hNext = 0x100;
    std::map<AgentHandle, std::unique_ptr<CDocument>> m_documents;
    std::map<AgentHandle, std::unique_ptr<CAgent>> m_agents;
    std::shared_ptr<CEventSink> m_events;
    std::shared_ptr<CCounterSet> m_counters;  // shared with the runs, so totals outlive them
};

}  // namespace SoftAgent
