// Where the daemon's hosts get their agents from: one INetAgent per host, whose agents report their events to the
// daemon. Behind this face the daemon does not care how the hosts' agents share the SIP sockets.
#pragma once

#include "agent/NetAgent.h"
#include "agent/soft/Engine.h"
#include "agent/soft/SoftNetAgent.h"
#include "platform/ComPtr.h"

#include <functional>
#include <memory>
#include <string>

namespace Agentd {

using CEventCallback = std::function<void(const SoftAgent::CEvent&)>;

class IAgentBackend {
public:
    virtual ~IAgentBackend() = default;
    // A new, empty INetAgent for one host into agent; on failure agent stays empty. onEvent is called on the
    // backend's threads: it must be quick and must not call back into the agent.
    virtual HRESULT CreateHostAgent(CEventCallback onEvent, CComPtr<INetAgent>& agent) = 0;
    // One line for the log: what the backend is and where it listens.
    virtual std::string Describe() const = 0;
    // What the hosts' agents have done in all (the engine's counters); none for a backend that counts nothing.
    virtual SoftAgent::CCounters Counters() const { return SoftAgent::CCounters(); }
};

// Every host is a tenant of one engine: one UDP socket and one TCP listener on options' address and port, each
// request going to the agent whose registration it targets. Fails when the port cannot be had.
HRESULT CreateEngineBackend(const SoftAgent::COptions& options, std::unique_ptr<IAgentBackend>& backend);

}  // namespace Agentd
