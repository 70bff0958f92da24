// Register through the shipped product, as a host reaches it: the same call sequence and records against the
// recording agent, the timer values from this system's registry, the rollback, the teardown, and a trace that
// never holds the password.
#include "platform/Bstr.h"
#include "platform/Net.h"
#include "platform/SocketsStartup.h"
#include "plugin/IPlugin.h"
#include "plugin/IVell.h"
#include "plugin/ResultCodes.h"
#include "tests/dll/DllTest.h"
#include "tests/support/ExpectedSip.h"
#include "tests/support/TestRegistry.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"

#include <algorithm>
#include <cstring>

namespace {

const char kPassword[] = "dll-Pa55word-7Q";

// The local address as the product finds it, through the same platform calls; under Wine it is the interface
// address rather than what /etc/hosts says, so it is never written down here.
std::string LocalAddress()
{
    CSocketsStartup sockets(0x0002);
    char name[256] = {};
    Platform::CDottedAddress address;
    if (!sockets.Started() || !Platform::GetLocalHostName(name, sizeof(name)) || !Platform::LookupIPv4(name, address))
        return std::string();
    return address.text;
}

uint32_t U32(const std::vector<BYTE>& raw, size_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, raw.data() + offset, sizeof(v));
    return v;
}

// One plug-in object of the loaded product, bound to the fake agent and context.
class RegisteredThroughTheProduct : public LoadedPlugin {
protected:
    void SetUp() override
    {
        LoadedPlugin::SetUp();
        ASSERT_EQ(S_OK, Exports().DllGetClassObject(CLSID_VellImpl, IID_IClassFactory,
                                                    reinterpret_cast<void**>(&m_factory)));
        ASSERT_EQ(S_OK, m_factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&m_plugin)));
        ASSERT_EQ(S_OK, m_plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&m_vell)));
        ASSERT_EQ(S_OK, m_plugin->Initialize(m_context));
        PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(m_agent)};
        ASSERT_EQ(S_OK, m_plugin->SetRealms(1, &realm));
    }
    void TearDown() override
    {
        if (m_vell)
            m_vell->Release();
        if (m_plugin) {
            EXPECT_EQ(0u, m_plugin->Release());
        }
        if (m_factory)
            m_factory->Release();
        EXPECT_EQ(1, m_agent->RefCount());
        EXPECT_EQ(1, m_context->RefCount());
        m_agent->Release();
        m_context->Release();
        LoadedPlugin::TearDown();
    }
    HRESULT Register(ZUN_TRANSPORT_TYPE transport)
    {
        CBstr server(MakeBstr("192.0.2.7"));
        CBstr uri(MakeBstr("rinstance=7f3a"));
        CBstr user(MakeBstr("alice"));
        CBstr password(MakeBstr(kPassword));
        return m_vell->Register(server.Get(), 5060, transport, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(),
                                password.Get(), nullptr);
    }

    CTestRegistry m_registry;
    CFakeNetAgent* m_agent = new CFakeNetAgent;
    CFakeContext* m_context = new CFakeContext;
    IClassFactory* m_factory = nullptr;
    IPlugin* m_plugin = nullptr;
    IVell* m_vell = nullptr;
};

TEST_F(RegisteredThroughTheProduct, ProgramsTheAgentWithTheRegistrysTimers)
{
    std::string error;
    ASSERT_TRUE(m_registry.WriteKey({DwordValue("Expire_Header_Value", 900), DwordValue("NAT_Keepalive_Interval", 45),
                                     DwordValue("Register_Retransmit_Interval", 300)},
                                    error))
        << error;
    ASSERT_EQ(S_OK, Register(ZUN_TCP));
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,SipAgentAddFilter,"
              "StartAgent",
              m_agent->OpsText());
    const std::vector<CFakeNetAgent::CCall> calls = m_agent->Calls();
    ASSERT_EQ(6u, calls.size());
    const AgentHandle hAgent = calls[0].args.back();
    EXPECT_EQ((std::vector<ULONG>{0, 0, 3, hAgent}), calls[0].args);
    EXPECT_EQ("vell-test-host", calls[0].text);

    const CFakeNetAgent::CCall& doc = calls[1];
    EXPECT_EQ(ExpectedBusyText(), doc.text);
    EXPECT_EQ(23u, doc.document.StartLineLength);
    EXPECT_EQ(48u, doc.document.HeaderLength);
    EXPECT_EQ(0u, doc.document.BodyLength);

    const CFakeNetAgent::CCall& gen = calls[2];
    EXPECT_EQ((std::vector<ULONG>{hAgent, 1, 0, 45, 1}), std::vector<ULONG>(gen.args.begin(), gen.args.end() - 1));
    EXPECT_EQ("192.0.2.7", gen.address);
    EXPECT_EQ(1u, gen.target.Transport);
    EXPECT_EQ(9u, gen.target.AddressLength);
    EXPECT_EQ(5060u, gen.target.Port);
    EXPECT_EQ(ExpectedRegisterText("192.0.2.7", "TCP", LocalAddress(), "alice", "rinstance=7f3a", "900"), gen.text);
    EXPECT_EQ(gen.text.size(), gen.message.Length);
    EXPECT_EQ(300u, gen.message.RetransmitInterval);
    EXPECT_EQ(1u, gen.message.Mode);
    EXPECT_EQ(1u, gen.message.Flag1);
    EXPECT_EQ(1u, gen.message.Flag2);

    const CFakeNetAgent::CCall& cred = calls[3];
    EXPECT_EQ("alice", cred.text) << "the log's plain text is the user name part";
    EXPECT_EQ(std::string("alice") + kPassword, CredentialText(cred));
    EXPECT_EQ(1u, cred.credential.CredentialType);
    EXPECT_EQ(2u, cred.credential.PartCount);
    EXPECT_EQ(5u, cred.credential.UserNameLength);
    EXPECT_EQ(std::strlen(kPassword), cred.credential.PasswordLength);
    EXPECT_EQ(5u + std::strlen(kPassword), cred.credential.TotalLength);

    const CFakeNetAgent::CCall& filter = calls[4];
    EXPECT_EQ((std::vector<ULONG>{hAgent, 0, 1, 0, 6}), std::vector<ULONG>(filter.args.begin(), filter.args.end() - 1));
    EXPECT_EQ("INVITE", filter.text);
    EXPECT_EQ(doc.args.back(), filter.action.Document);
    EXPECT_EQ(4u, filter.action.Action);
    EXPECT_EQ((std::vector<ULONG>{hAgent, 1}), calls[5].args);

    // The shipped build is the 32-bit one: there the records are checked at their offsets.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(23u, U32(doc.raw, 4));
        EXPECT_EQ(48u, U32(doc.raw, 8));
        EXPECT_EQ(0u, U32(doc.raw, 12));
        EXPECT_EQ(1u, U32(gen.raw, 8));
        EXPECT_EQ(9u, U32(gen.raw, 12));
        EXPECT_EQ(5060u, U32(gen.raw, 16) & 0xFFFF);
        EXPECT_EQ(gen.text.size(), U32(gen.raw, 20 + 4));
        EXPECT_EQ(300u, U32(gen.raw, 20 + 8));
        EXPECT_EQ(1u, U32(gen.raw, 20 + 12));
        EXPECT_EQ(0x0101u, U32(gen.raw, 20 + 16) & 0xFFFF);
        EXPECT_EQ(1u, U32(cred.raw, 4));
        EXPECT_EQ(2u, U32(cred.raw, 8));
        EXPECT_EQ(5u, U32(cred.raw, 12));
        EXPECT_EQ(std::strlen(kPassword), U32(cred.raw, 16));
        EXPECT_EQ(5u + std::strlen(kPassword), U32(cred.raw, 44));
        EXPECT_EQ(doc.args.back(), U32(filter.raw, 0));
        EXPECT_EQ(4u, U32(filter.raw, 4));
    }

    m_agent->ClearCalls();
    EXPECT_EQ(S_OK, m_vell->UnRegister());
    EXPECT_TRUE(m_agent->Held().Empty());
    EXPECT_EQ(S_OK, Register(ZUN_UDP)) << "an unregistered object registers again";
    EXPECT_EQ(S_OK, m_vell->UnRegister());
}

TEST_F(RegisteredThroughTheProduct, FailedStartRollsBackInItsOrder)
{
    const HRESULT failure = static_cast<HRESULT>(0x8004ABCDu);
    m_agent->FailCall(CFakeNetAgent::kStartAgent, 1, failure);
    EXPECT_EQ(failure, Register(ZUN_UDP));
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,SipAgentAddFilter,"
              "StartAgent,SipAgentRemoveFilter,SipAgentRemoveCredential,NetAgentRemoveGenerator,RemoveNetAgent,"
              "RemoveSipDocument",
              m_agent->OpsText());
    EXPECT_TRUE(m_agent->Held().Empty());
    m_agent->ExpectNoCalls(true);
    EXPECT_EQ(S_FALSE, m_vell->UnRegister()) << "nothing is registered";
    m_agent->ExpectNoCalls(false);
}

TEST_F(RegisteredThroughTheProduct, InjectedHeaderLinesAreRefused)
{
    m_agent->ExpectNoCalls(true);
    CBstr server(MakeBstr("192.0.2.7"));
    CBstr user(MakeBstr("alice\r\nContact: <sip:evil@192.0.2.66>"));
    CBstr password(MakeBstr(kPassword));
    EXPECT_EQ(E_INVALID_PARAMETERS, m_vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr,
                                                     user.Get(), password.Get(), nullptr));
}

TEST(ProductTrace, RegisterTracesItsStepsButNeverThePassword)
{
    CTraceCapture capture;
    ASSERT_TRUE(capture.Start(5));
    {
        CHostModule module;
        std::string error;
        ASSERT_TRUE(module.Load(PluginPath(), error)) << error;
        IClassFactory* factory = nullptr;
        ASSERT_EQ(S_OK, module.Exports().DllGetClassObject(CLSID_VellImpl, IID_IClassFactory,
                                                           reinterpret_cast<void**>(&factory)));
        IPlugin* plugin = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin)));
        factory->Release();
        CFakeNetAgent* agent = new CFakeNetAgent;
        CFakeContext* context = new CFakeContext;
        ASSERT_EQ(S_OK, plugin->Initialize(context));
        PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
        ASSERT_EQ(S_OK, plugin->SetRealms(1, &realm));
        IVell* vell = nullptr;
        ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell)));
        CBstr server(MakeBstr("127.0.0.1"));
        CBstr user(MakeBstr("alice"));
        CBstr password(MakeBstr(kPassword));
        EXPECT_EQ(S_OK, vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr, user.Get(),
                                       password.Get(), nullptr));
        agent->FailCall(CFakeNetAgent::kAddNetAgent, 2, E_FAIL);
        EXPECT_EQ(E_ALREADY_REGISTERED, vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr,
                                                       user.Get(), password.Get(), nullptr));
        EXPECT_EQ(S_OK, vell->UnRegister());
        EXPECT_EQ(E_FAIL, vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr, user.Get(),
                                         password.Get(), nullptr));
        vell->Release();
        EXPECT_EQ(0u, plugin->Release());
        EXPECT_EQ(S_OK, module.Exports().DllCanUnloadNow());
        agent->Release();
        context->Release();
    }
    std::vector<std::pair<int, std::string>> lines = capture.Finish();
    bool sawUser = false;
    bool sawAdded = false;
    for (const auto& line : lines) {
        EXPECT_EQ(std::string::npos, line.second.find(kPassword)) << line.second;
        sawUser |= line == std::pair<int, std::string>{4, "SipServerUserName: alice"};
        sawAdded |= line == std::pair<int, std::string>{4, "Agent Added"};
    }
    EXPECT_TRUE(sawUser);
    EXPECT_TRUE(sawAdded);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     std::pair<int, std::string>{2, "Can not Register twice on the interface"}));
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(), std::pair<int, std::string>{2, "AddNetAgent returns 80004005"}));
}

}  // namespace
