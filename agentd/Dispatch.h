// A CALL frame of an authenticated host turned into the call on its agents, and the RESULT frame of its answer.
#pragma once

#include "agent/remote/Protocol.h"
#include "agentd/HostAgents.h"

namespace Agentd {

// Writes the RESULT into writer; false when the CALL's fields do not read (the connection is then closed). An
// unknown or reserved slot is answered E_NOTIMPL. Any call, whatever becomes of it, shows the host is awake.
bool DispatchCall(CHostAgents& host, const Remote::CFrame& frame, Remote::CFrameWriter& writer);

}  // namespace Agentd
