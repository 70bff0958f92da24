// What `vell-agentd hosts` prints of the store: its times, the agents' names, and the whole listing as JSON.
#pragma once

#include "agentd/Store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Agentd {

// Unix seconds as UTC in ISO 8601, or "never" for 0.
std::string TimeText(int64_t when);
// The agent's name as the host gave it (UTF-16LE), shown in printable ASCII.
std::string AgentName(const std::string& utf16);
// The hosts and their agents as one JSON document: what the lines of `hosts` say, every string escaped; missed
// holds each host's count of missed callers.
std::string HostsJson(const std::vector<CHostState>& hosts, const std::vector<size_t>& missed);

}  // namespace Agentd
