// An agent engine: shared SIP sockets (one UDP and one TCP listener on one port), the answering threads, the timer
// that drives the register clients of every tenant's running agents, routing of each message to the agent it is
// for, and the counters. Tenants (CSoftNetAgent, one per host) start and stop their agents' runs here.
// Thread-safe.
#pragma once

#include "agent/soft/Counters.h"
#include "agent/soft/Events.h"
#include "agent/soft/Options.h"
#include "agent/soft/Run.h"

#include <memory>
#include <string>

namespace SoftAgent {

class CEngine {
public:
    // Opens the listeners on options.bindAddress:options.localPort (0: system-chosen) and starts the threads.
    // E_INVALIDARG for an address that is not dotted IPv4, AGENT_E_NETWORK when the port or threads cannot be
    // had, E_OUTOFMEMORY; engine is null after a failure.
    static HRESULT Create(const COptions& options, std::shared_ptr<CEngine>& engine);
    ~CEngine();
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    USHORT LocalPort() const;
    // The address the engine advertises in Contact/Via: the bound one, or, bound to every address, the one the
    // default route leaves from (each agent uses the one toward its own registrar).
    std::string LocalAddress() const;
    // Totals over the engine and every tenant, past and present.
    CCounters Counters() const;
    // Stops every run, the threads, and closes the sockets; tenants' starts then fail with AGENT_E_NETWORK.
    void Shutdown();

    // The tenants' side.
    const COptions& Options() const;
    // Starts a run of one agent into run (null after a failure; AGENT_E_CONTACT_IN_USE when another running agent
    // holds the same contact, that agent's run then in *holder when asked for, so that its tenant can tell its own
    // agents from another's).
    HRESULT StartRun(CRunConfig config, std::shared_ptr<CRunStatus> status, std::shared_ptr<CEventSink> events,
                     std::shared_ptr<CCounterSet> counters, std::shared_ptr<CRun>& run,
                     std::shared_ptr<CRun>* holder = nullptr);
    // Asks the run to end; it has once run->Finished(). Requests for its contact are for nobody from now on; the
    // run ends when its client has removed our binding (within COptions::unregisterLimitMs).
    void StopRun(const std::shared_ptr<CRun>& run);
    // As StopRun, but the run ends at once without removing its binding: for a host that is removed or an engine
    // that shuts down, which may not wait for the registrar.
    void AbandonRun(const std::shared_ptr<CRun>& run);
    // A tenant's counters join the engine's totals while attached, and stay in them after.
    void AttachCounters(const std::shared_ptr<CCounterSet>& counters);
    void DetachCounters(const std::shared_ptr<CCounterSet>& counters);

    class CImpl;

private:
    CEngine();
    std::unique_ptr<CImpl> m_impl;
};

}  // namespace SoftAgent
