// Programs a software agent the way the plug-in does: the same records, the same constant arguments, the REGISTER
// text filled from the plug-in's template, and the 486 document; and takes it down again in the plug-in's order.
#pragma once

#include "agent/soft/SoftNetAgent.h"
#include "tests/support/BusyDocument.h"
#include "tests/support/ExpectedSip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace AgentTest {

// The item at index, or, when there are fewer, a failure of the test and an empty item: a test that expected more
// fails where it stands instead of ending the whole program.
template <class T>
const T& ItemAt(const std::vector<T>& items, size_t index)
{
    static const T kNone{};
    if (index < items.size())
        return items[index];
    ADD_FAILURE() << "no item " << index << ": there are " << items.size();
    return kNone;
}

template <class T>
const T& LastItem(const std::vector<T>& items)
{
    return items.empty() ? ItemAt(items, 0) : items.back();
}

// The REGISTER text exactly as the plug-in's template fills it: Via and Contact ports are 0, the local address
// may be empty.
inline std::string RegisterText(const std::string& server, const char* transport, const std::string& local,
                                const std::string& user, const std::string& uriParam, int expires)
{
    return ExpectedRegisterText(server, transport, local, user, uriParam, std::to_string(expires));
}

struct CAccount {
    std::string server = "127.0.0.1";
    USHORT port = 5060;
    ULONG transport = 0;  // 0 UDP, 1 TCP
    std::string local;    // what the plug-in found as its own address; may be empty
    std::string user = "alice";
    std::string password = "s3cret";
    std::string uriParam = "line=1";
    int expires = 3600;
    ULONG retransmitInterval = 30;
    ULONG natKeepaliveInterval = 30;
};

struct CHandles {
    AgentHandle agent = 0, document = 0, generator = 0, credential = 0, filter = 0;
};

// The plug-in's Register steps against the agent: agent, document, generator, credential, filter, start.
inline HRESULT Register(INetAgent* agent, const CAccount& account, CHandles& h)
{
    BSTR name = ::SysAllocString(u"vell-test-host");
    HRESULT hr = agent->AddNetAgent(0, 0, 3, name, &h.agent);
    ::SysFreeString(name);
    if (FAILED(hr))
        return hr;
    SipDocument document = BusyDocument::Record();
    hr = agent->AddSipDocument(&document, &h.document);
    if (FAILED(hr))
        return hr;
    std::string text = RegisterText(account.server, account.transport ? "TCP" : "UDP", account.local, account.user,
                                    account.uriParam, account.expires);
    RegisterTarget target{};
    target.Address = account.server.c_str();
    target.Transport = account.transport;
    target.AddressLength = static_cast<ULONG>(account.server.size());
    target.Port = account.port;
    RegisterMessage message{};
    message.Text = text.c_str();
    message.Length = static_cast<ULONG>(text.size());
    message.RetransmitInterval = account.retransmitInterval;
    message.Mode = 1;
    message.Flag1 = 1;
    message.Flag2 = 1;
    hr = agent->SipAgentAddRegisterGenerator(h.agent, &target, &message, 1, 0, account.natKeepaliveInterval, 1,
                                             &h.generator);
    if (FAILED(hr))
        return hr;
    std::string joined = account.user + account.password;
    SipCredential credential{};
    credential.Text = joined.c_str();
    credential.CredentialType = 1;
    credential.PartCount = 2;
    credential.UserNameLength = static_cast<ULONG>(account.user.size());
    credential.PasswordLength = static_cast<ULONG>(account.password.size());
    credential.TotalLength = credential.UserNameLength + credential.PasswordLength;
    hr = agent->SipAgentAddCredential(h.agent, &credential, &h.credential);
    if (FAILED(hr))
        return hr;
    FilterAction action{h.document, 4};
    hr = agent->SipAgentAddFilter(h.agent, 0, 1, &action, 0, 6, "INVITE", &h.filter);
    if (FAILED(hr))
        return hr;
    return agent->StartAgent(h.agent, 1);
}

// Polls AgentGetStatus until State is non-zero, as the plug-in does after StopAgent, within a bound.
inline bool WaitStopped(INetAgent* agent, AgentHandle hAgent, int timeoutMs = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        AgentStatus status{};
        if (SUCCEEDED(agent->AgentGetStatus(hAgent, &status)) && status.State != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The plug-in's UnRegister steps: stop, wait, then filter, credential, generator (retried), agent, document.
inline void Unregister(INetAgent* agent, const CHandles& h)
{
    EXPECT_TRUE(SUCCEEDED(agent->StopAgent(h.agent)));
    EXPECT_TRUE(WaitStopped(agent, h.agent));
    EXPECT_EQ(S_OK, agent->SipAgentRemoveFilter(h.agent, h.filter));
    EXPECT_EQ(S_OK, agent->SipAgentRemoveCredential(h.agent, h.credential));
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 100 && FAILED(hr); ++attempt) {
        hr = agent->NetAgentRemoveGenerator(h.agent, h.generator);
        if (FAILED(hr))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(h.agent));
    EXPECT_EQ(S_OK, agent->RemoveSipDocument(h.document));
}

// A software agent over an engine of its own, the caller holding its one reference; null, and the test failed,
// when it cannot be made.
inline CComPtr<SoftAgent::CSoftNetAgent> NewAgent(const SoftAgent::COptions& options = SoftAgent::COptions())
{
    CComPtr<SoftAgent::CSoftNetAgent> agent;
    EXPECT_EQ(S_OK, SoftAgent::CSoftNetAgent::Create(options, agent));
    return agent;
}

}  // namespace AgentTest
