#include "agent/soft/SoftNetAgentRecords.h"

#include <new>

namespace SoftAgent {

bool CopySecret(CSecret& to, const char* text, size_t length)
{
    if (length == 0) {
        to.Free();
        return true;
    }
    return to.Assign(text, length);
}

CRunConfig CSoftNetAgent::CAgent::Snapshot(AgentHandle handle, const CDocuments& documents,
                                           bool mayTakeUnrouted) const
{
    CRunConfig config;
    config.agent = handle;
    config.hasGenerator = hGenerator != 0;
    config.serverAddress = serverAddress;
    config.serverPort = serverPort;
    config.transport = transport;
    config.registerText = registerText;
    config.retransmitSeconds = retransmitSeconds;
    config.keepaliveSeconds = keepaliveSeconds;
    config.hasCredential = hCredential != 0;
    config.user = user;
    config.mayTakeUnrouted = mayTakeUnrouted;
    if (!CopySecret(config.password, password.Data(), password.Length()))
        throw std::bad_alloc();
    for (const auto& entry : filters) {
        auto document = documents.find(entry.second.hDocument);
        if (document == documents.end())
            continue;
        CRule rule;
        rule.method = entry.second.method;
        rule.document = document->second->document;
        config.rules.push_back(std::move(rule));
    }
    return config;
}

}  // namespace SoftAgent
