// What the hardening tests share: one SIP account, a Register call with it, a host binding built through the class
// object, and the ledger checks of the fake agent.
#pragma once

#include "module/VellModule.h"
#include "platform/Bstr.h"
#include "platform/ComPtr.h"
#include "plugin/IPlugin.h"
#include "plugin/IVell.h"
#include "plugin/ResultCodes.h"
#include "tests/support/BoundPlugin.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <string>

namespace Hardening {

// The account every test registers. The password is long and unusual enough that finding it anywhere is no chance.
constexpr const char* kServer = "127.0.0.1";
constexpr unsigned short kPort = 5060;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pw-7f3a9c1e-hardening-Zq";
constexpr const char* kUriParam = "line=7";

// The account's texts as BSTRs, allocated outside the seams so that an armed allocation failure never hits them.
struct CAccount {
    CBstr server{MakeBstr(kServer)};
    CBstr user{MakeBstr(kUser)};
    CSecretBstr password{MakeBstr(kPassword)};  // wiped when it goes, as the secrets test requires
    CBstr uriParam{MakeBstr(kUriParam)};
    CBstr clientData{MakeBstr("client-data")};

    HRESULT Register(IVell* vell, ZUN_TRANSPORT_TYPE transport = ZUN_UDP) const
    {
        return vell->Register(server.Get(), kPort, transport, ZUN_USERNAME_PASSWORD, uriParam.Get(), user.Get(),
                              password.Get(), clientData.Get());
    }
};

inline LONG LockCount()
{
    return GetVellModule().GetLockCount();
}

// Binds an object as a host does: context first, then the one realm with the agent.
inline HRESULT Bind(IPlugin* plugin, IApplicationContext* context, INetAgent* agent)
{
    HRESULT hr = plugin->Initialize(context);
    if (FAILED(hr))
        return hr;
    PluginRealm realm{REALM_NetAgent, agent};
    return plugin->SetRealms(1, &realm);
}

// A registration by one object is at most one of each item, and only a held agent can be started.
inline std::string LedgerProblem(const CFakeNetAgent::CLedger& held)
{
    if (held.agents.size() > 1)
        return "two agents added";
    if (held.documents.size() > 1)
        return "two documents added";
    if (held.generators.size() > 1)
        return "two generators added";
    if (held.credentials.size() > 1)
        return "two credentials added";
    if (held.filters.size() > 1)
        return "two filters added";
    if (held.started.size() > 1)
        return "two agents started";
    for (AgentHandle started : held.started)
        if (!held.agents.count(started))
            return "a started agent that is not held";
    return std::string();
}

// A plug-in object created through the class object and bound to its own fake agent and context, as a host does.
using CBoundObject = CBoundPlugin;

inline std::string LedgerText(const CFakeNetAgent::CLedger& held)
{
    return "agents " + std::to_string(held.agents.size()) + ", documents " + std::to_string(held.documents.size()) +
           ", generators " + std::to_string(held.generators.size()) + ", credentials " +
           std::to_string(held.credentials.size()) + ", filters " + std::to_string(held.filters.size()) +
           ", started " + std::to_string(held.started.size());
}

}  // namespace Hardening
