// The agent `vellhost run` binds the plug-in to: our software agent in this process (RunSoftAgent.cpp, on the
// builds that have it), or the remote agent that forwards to vell-agentd (RunRemoteAgent.cpp, every build).
#pragma once

#include "agent/NetAgent.h"
#include "platform/Secret.h"

#include <cstdio>
#include <memory>
#include <string>

class IRunAgent {
public:
    virtual ~IRunAgent() = default;
    // The realm handed to the plug-in; owned by this object.
    virtual INetAgent* Agent() = 0;
    // True when the agent reports its wake requests itself (WaitWake works); otherwise the run asks the plug-in
    // for its status now and then, as a host woken from sleep does.
    virtual bool ReportsWakes() const = 0;
    // Waits up to ms for the agent to ask for a wake; true once it has (and clears it).
    virtual bool WaitWake(unsigned ms) = 0;
    // The closing lines (counters, connection) after the plug-in has been released.
    virtual void PrintSummary() = 0;
    // Before UnRegister (after a wake, and at the end of a run): prints the calls turned down while this host slept,
    // where the agent keeps them (the daemon does; the in-process agent shows each call as it comes, so it has
    // nothing to add).
    virtual void ReportMissedCalls(std::FILE* out) { (void)out; }
};

// Our software agent listening on localPort (0: the system chooses), printing what it does as it happens. Null,
// with the reason in error, when out of memory or when this build has no software agent.
std::unique_ptr<IRunAgent> CreateSoftRunAgent(unsigned localPort, std::string& error);

struct CAgentdOptions {
    std::string address;      // the daemon's address or host name
    unsigned port = 0;
    std::string fingerprint;  // "sha256:<64 hex>"
    std::string tokenVariable;
    const CSecret* token = nullptr;  // the token itself, when the caller read it from elsewhere (tokenVariable unused)
    std::string hostName;     // sent in HELLO; empty: this machine's host name
};

// The remote agent for the daemon, connected once to report an unreachable or refusing daemon before the plug-in is
// bound. Null, with the reason in error, when the options are wrong or the daemon cannot be reached.
std::unique_ptr<IRunAgent> CreateRemoteRunAgent(const CAgentdOptions& options, std::string& error);
