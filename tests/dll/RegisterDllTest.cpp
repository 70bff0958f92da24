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
#include "tests/support/ExpectedRegisterCalls.h"
#include "tests/support/TestRegistry.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"

#include <algorithm>

namespace {

// Drives the plug-in through its exported functions and judges it by what reaches the fake agent,
// by the results and by the trace. The fixture gets a factory, a plug-in object and its IVell
// interface, then calls Initialize and SetRealms before a test may call Register. TearDown gives
// the references back in an order that lets it check the counts before the module goes. The trace
// test does the same steps itself, because its capture has to start before the module is loaded.
// This password is what the tests pass in and what that test searches for.
const char kPassword[] = "dll-Pa55word-7Q";

// The local address as the product finds it, through the same platform calls; under Wine it is the interface
// address rather than what /etc/hosts says, so it is never written down here.
std::string LocalAddress()
{
    CSocketsStartup sockets(0x0002);
    char name[256] = {};
    Platform::CDottedAddress address;
    // The checks stop at the first failure, so no lookup runs without started sockets. A failure
    // yields an empty string, which then becomes the expected address.
    if (!sockets.Started() || !Platform::GetLocalHostName(name, sizeof(name)) || !Platform::LookupIPv4(name, address))
        return std::string();
    return address.text;
}

// One plug-in object of the loaded product, bound to the fake agent and context.
class RegisteredThroughTheProduct : public LoadedPlugin {
protected:
    // A failed assertion here skips the test body but not TearDown, which is why TearDown checks
    // the interface pointers for null.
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
    // The interfaces go first because their Release runs code inside the module, which the base
    // class unloads last.
    void TearDown() override
    {
        if (m_vell)
            m_vell->Release();
        if (m_plugin) {
            // Zero proves that no reference to the object is left; m_vell refers to the same
            // object and so must be released before this.
            EXPECT_EQ(0u, m_plugin->Release());
        }
        if (m_factory)
            m_factory->Release();
        // The one remaining reference is the test's own, so a higher count means the product kept
        // one. It has to be read before the Release calls below.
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

    // Constructed before SetUp loads the product and destroyed only after TearDown.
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
    // Written after the product is loaded and initialized, so the values must be read later than
    // that to appear in the agent's calls.
    ASSERT_TRUE(m_registry.WriteKey({DwordValue("Expire_Header_Value", 900), DwordValue("NAT_Keepalive_Interval", 45),
                                     DwordValue("Register_Retransmit_Interval", 300)},
                                    error))
        << error;
    ASSERT_EQ(S_OK, Register(ZUN_TCP));
    CExpectedRegister expected;
    expected.transport = 1;
    expected.localAddress = LocalAddress();
    expected.password = kPassword;
    // The expiry is expected as decimal text, DWORD 900 becoming "900", while the two intervals
    // stay numbers.
    expected.expires = "900";
    expected.retransmitInterval = 300;
    expected.natKeepaliveInterval = 45;
    ExpectRegisterCalls(*m_agent, expected);

    m_agent->ClearCalls();
    EXPECT_EQ(S_OK, m_vell->UnRegister());
    EXPECT_TRUE(m_agent->Held().Empty());
    EXPECT_EQ(S_OK, Register(ZUN_UDP)) << "an unregistered object registers again";
    EXPECT_EQ(S_OK, m_vell->UnRegister());
}

TEST_F(RegisteredThroughTheProduct, FailedStartRollsBackInItsOrder)
{
    // The high bit makes this a failure code, and the exact comparison below shows that Register
    // returns the agent's code unchanged.
    const HRESULT failure = static_cast<HRESULT>(0x8004ABCDu);
    m_agent->FailCall(CFakeNetAgent::kStartAgent, 1, failure);
    EXPECT_EQ(failure, Register(ZUN_UDP));
    // Removal reverses the adding except that the agent goes before its document. StopAgent is
    // absent because the start failed.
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
    // CR LF ends a SIP header line, so this name copied as it stands would begin a Contact line of
    // its own. The no-calls guard stays on through TearDown, so releasing the object is covered
    // too.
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
        // The inner scope destroys the module object before the capture finishes, so lines traced
        // during teardown are searched as well.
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
        // Arms the second AddNetAgent call. The first Register already made one, and the failure
        // is expected in the Register after UnRegister, not in the refused one between them.
        agent->FailCall(CFakeNetAgent::kAddNetAgent, 2, E_FAIL);
        EXPECT_EQ(E_ALREADY_REGISTERED, vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr,
                                                       user.Get(), password.Get(), nullptr));
        EXPECT_EQ(S_OK, vell->UnRegister());
        EXPECT_EQ(E_FAIL, vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr, user.Get(),
                                         password.Get(), nullptr));
        vell->Release();
        EXPECT_EQ(0u, plugin->Release());
        // Asked only once the factory and both object interfaces are released, since a live one
        // could keep the module locked.
        EXPECT_EQ(S_OK, module.Exports().DllCanUnloadNow());
        agent->Release();
        context->Release();
    }
    std::vector<std::pair<int, std::string>> lines = capture.Finish();
    // These flags show that the capture really holds Register's lines; without them an empty trace
    // would pass the password search.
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
    // E_FAIL from the armed call is 0x80004005, traced in hex without the prefix.
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(), std::pair<int, std::string>{2, "AddNetAgent returns 80004005"}));
}

}  // namespace
