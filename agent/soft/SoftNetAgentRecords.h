// What a software agent keeps between the plug-in's calls: the documents, and each agent's generator, credential
// and filters with the run it started. Only CSoftNetAgent reads these, under its lock.
#pragma once

#include "agent/soft/Run.h"
#include "agent/soft/SoftNetAgent.h"
#include "platform/Secret.h"

#include <map>
#include <memory>
#include <string>

namespace SoftAgent {

// CSecret refuses nothing but cannot hold an empty block: an empty secret is simply none.
bool CopySecret(CSecret& to, const char* text, size_t length);

struct CSoftNetAgent::CDocument {
    CResponseDocument document;
};

struct CSoftNetAgent::CAgent {
    std::string name;

    AgentHandle hGenerator = 0;
    std::string serverAddress;
    USHORT serverPort = 0;
    ULONG transport = 0;
    std::string registerText;
    ULONG retransmitSeconds = 0;
    ULONG keepaliveSeconds = 0;

    AgentHandle hCredential = 0;
    std::string user;
    CSecret password;

    struct CFilter {
        std::string method;
        AgentHandle hDocument;
    };
    std::map<AgentHandle, CFilter> filters;

    std::shared_ptr<CRunStatus> status = std::make_shared<CRunStatus>();
    std::shared_ptr<CRun> run;
    bool stopRequested = false;

    void WipeCredential()
    {
        password.Free();
        user.clear();
        hCredential = 0;
    }

    // What a run of this agent works from, as the record is now: a run never sees later changes. Filters whose
    // document has gone answer nothing. Throws std::bad_alloc when memory runs out, the password's copy included.
    CRunConfig Snapshot(AgentHandle handle, const CDocuments& documents, bool mayTakeUnrouted) const;
};

}  // namespace SoftAgent
