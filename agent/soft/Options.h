// The software agent's settings and the values of its host face: result codes, states, reasons and error codes.
#pragma once

#include "agent/NetAgent.h"

#include <cstddef>
#include <functional>
#include <string>

namespace SoftAgent {

struct CEvent;

// Results of this agent besides AGENT_E_BAD_HANDLE.
// The agent is running or its stop is still completing: the item cannot be removed yet.
constexpr HRESULT AGENT_E_BUSY = static_cast<HRESULT>(0x8004200Au);
// The agent already holds an item of this kind (one generator, one credential per agent).
constexpr HRESULT AGENT_E_EXISTS = static_cast<HRESULT>(0x8004200Bu);
// The sockets or threads the agent needs could not be set up, or its engine has shut down.
constexpr HRESULT AGENT_E_NETWORK = static_cast<HRESULT>(0x8004200Cu);
// Another running agent of the same engine holds the same contact (user, host, port and parameters), so no
// request could tell the two apart; or, for an agent that registers no contact, another such agent already takes
// the requests for no registered contact, or the engine is shared by tenants, where such an agent could only ever
// be handed requests meant for other hosts.
constexpr HRESULT AGENT_E_CONTACT_IN_USE = static_cast<HRESULT>(0x8004200Du);

// AgentStatus.State: zero while the agent runs or its stop is still completing, non-zero once it is at rest.
constexpr ULONG kAgentActive = 0;
constexpr ULONG kAgentStopped = 1;

// GeneratorStatus.Word0's states are with the record, in agent/NetAgent.h; named here too for the agent's code.
using ::GeneratorState;
using ::kGeneratorFailed;
using ::kGeneratorIdle;
using ::kGeneratorRegistered;
using ::kGeneratorRegistering;

// GeneratorStatus.ErrorCode for failures that carry no status code of their own; RFC 3261 has a client treat them
// as these responses. A final error response reports its own status code.
constexpr ULONG kGeneratorErrorTimeout = 408;    // no final answer before the transaction timed out
constexpr ULONG kGeneratorErrorTransport = 503;  // the socket or connection to the server failed

// AgentStatus.Reason values (the plug-in's ZUN_AGENT_VELL_REQUEST).
constexpr ULONG kReasonNone = 0;
constexpr ULONG kReasonGeneratorError = 2;
constexpr ULONG kReasonFilterMatch = 4;

// Which calls may wake the host (a filter-matched INVITE for the registered contact is answered either way).
enum class WakeSourceRule {
    Registrar,  // only calls from the registrar's address: over UDP, our connection to it, or one it opened since
    Anyone,     // any sender that knows the contact
};

struct COptions {
    // Threads that receive and answer over UDP (at most 15). With socketPerThread each has its own socket on the
    // port and every datagram goes to one of them at random, so that even one sender's load is spread evenly;
    // without, they share one socket, each datagram going to a free thread, which scales less well past two. The
    // registrars' datagrams are read apart either way, from a socket and thread of their own.
    unsigned answeringThreads = 1;
    bool socketPerThread = true;
    // Where the engine listens, over UDP and TCP alike; port 0 lets the system choose. INVITEs arrive here and the
    // completed REGISTER advertises this port.
    std::string bindAddress = "0.0.0.0";
    USHORT localPort = 0;
    // Transport named in the Started event of an agent that has no generator (it then only answers requests):
    // 0 UDP, 1 TCP. The engine answers on both.
    ULONG transportWithoutGenerator = 0;
    // For tests only: multiplies every interval given in seconds (the host's NAT keep-alive, the granted expiry,
    // Retry-After).
    double intervalScale = 1.0;
    // RFC 3261 timers; Timer F, the transaction timeout, is 64*T1.
    unsigned t1Ms = 500;
    unsigned t2Ms = 4000;
    // Largest message accepted; longer ones are dropped.
    size_t maxMessageSize = 16384;
    // Accepted TCP connections kept at once, over every TCP thread (the engine has as many as answering threads).
    // The process's descriptor limit is raised to its hard limit for them; past either, connections are refused
    // and counted.
    unsigned maxConnections = 16384;
    // An accepted TCP connection that brings nothing for this long is closed (0: never). A connection a run opened
    // to its registrar is never closed for being idle: the run's keep-alives are its to send.
    unsigned connectionIdleMs = 300000;
    // A TCP message must arrive whole within this long of its first byte, and output waiting for a peer must move
    // within this long; else the connection is closed as slow (0: never).
    unsigned connectionSlowMs = 32000;
    // Answers waiting for a TCP peer that does not read: past this much the agent stops reading from it, so what a
    // connection holds stays bounded.
    size_t connectionOutputLimit = 16384;
    // Answers (404) per second for requests that are for no agent; more are dropped and counted, so that a
    // scanner's flood gets no flood back.
    unsigned noTargetAnswersPerSecond = 100;
    // Answers one agent gives per second at most (0: no bound); past it, requests for that agent are dropped and
    // counted, so that a flood at one host's agent leaves the engine's threads to the others.
    unsigned agentAnswersPerSecond = 0;
    // Events of the in-process agent (CSoftNetAgent::Create(options)) go to the callback (called on the engine's
    // threads; it must be quick and must not call back into the agent) or, without one, to a queue of at most
    // eventQueueLimit (oldest dropped). 0 keeps none. An engine's other tenants give their own (CTenantOptions).
    std::function<void(const CEvent&)> onEvent;
    size_t eventQueueLimit = 4096;
    // Which senders' calls may wake the host.
    WakeSourceRule wakeSource = WakeSourceRule::Registrar;
    // A sleep proxy registers itself, not the host, as the contact: the Via sent-by and the Contact host:port of
    // every REGISTER become the engine's own address (the one it uses toward that registrar, or advertiseHost and
    // advertisePort when set), whatever the host wrote there; the user part and URI parameters stay the host's.
    // Off, the engine only fills in what the host left empty (a host's own adapter holds the host's address).
    bool advertiseOwnAddress = false;
    std::string advertiseHost;  // a proxy behind a port forward or with several addresses; empty: the route's
    USHORT advertisePort = 0;   // 0: the engine's port
    // Learn the address the registrar sees us at from the received and rport of its 2xx and, when it differs from
    // the Contact, register again with it (and remove the binding of the old Contact), as a user agent behind a
    // NAT does for a registrar that handles no NAT.
    bool learnPublicAddress = false;
    // NAT keep-alives at most this far apart (0: only the host's own setting); a run takes the shorter of this
    // and its host's. Common UDP mappings time out after 20 to 30 s.
    unsigned keepaliveMs = 0;
    // Waits before registering again after a failure (RFC 5626 4.5: doubling from the base to the cap, with
    // jitter), and the most a stop spends removing the binding. Not scaled by intervalScale.
    unsigned backoffBaseMs = 30000;
    unsigned backoffCapMs = 1800000;
    unsigned unregisterLimitMs = 4000;
};

}  // namespace SoftAgent
