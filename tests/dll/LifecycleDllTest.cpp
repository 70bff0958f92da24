// The shipped product's whole life cycle as a host and its client drive it: bind, Register, QueryVellStatus,
// ReRegister, UnRegister, release; and the release of an object still registered, which must tear down itself.
// The realm is the tests' recording agent, which stops at once, so no wait is real.
#include "platform/Bstr.h"
#include "plugin/IPlugin.h"
#include "plugin/IVell.h"
#include "plugin/ResultCodes.h"
#include "tests/dll/DllTest.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The teardown in order: stop and ask for the status first, then take away the filter, credential,
// generator, agent and document. Both an explicit UnRegister and the release of a registered
// object must give this sequence.
const char kTeardownOps[] =
    "StopAgent,AgentGetStatus,SipAgentRemoveFilter,SipAgentRemoveCredential,NetAgentRemoveGenerator,"
    "RemoveNetAgent,RemoveSipDocument";

// Level and whole text must match exactly, but the position does not count; a test that cares
// about order looks at the lines itself.
bool Has(const Lines& lines, int level, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), std::pair<int, std::string>{level, text}) != lines.end();
}

// One product loaded with its traces captured, one object bound to a recording agent.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The capture starts before the module is loaded so that no trace is missed, and at level
        // 5 because the tests look for lines of that level.
        ASSERT_TRUE(m_capture.Start(5));
        std::string error;
        ASSERT_TRUE(m_module.Load(PluginPath(), error)) << PluginPath() << ": " << error;
        ASSERT_EQ(S_OK, m_module.Exports().DllGetClassObject(CLSID_VellImpl, IID_IClassFactory,
                                                              reinterpret_cast<void**>(&m_factory)));
        ASSERT_EQ(S_OK, m_factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&m_plugin)));
        ASSERT_EQ(S_OK, m_plugin->Initialize(m_context));
        USHORT count = 0;
        GUID* realms = nullptr;
        // The array of realms is allocated for the caller, who frees it with CoTaskMemFree; only
        // the count matters here.
        ASSERT_EQ(S_OK, m_plugin->GetRealms(&count, &realms));
        ASSERT_EQ(1, count);
        ::CoTaskMemFree(realms);
        PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(m_agent)};
        ASSERT_EQ(S_OK, m_plugin->SetRealms(1, &realm));
        ASSERT_EQ(S_OK, m_plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&m_vell)));
    }
    void TearDown() override
    {
        // Does nothing if FinishTraces has already run, since the pointers are null by then. The
        // same holds for the factory and the unload check below.
        ReleaseObject();
        if (m_factory)
            m_factory->Release();
        m_factory = nullptr;
        if (m_module.Loaded()) {
            EXPECT_EQ(S_OK, m_module.Exports().DllCanUnloadNow()) << "a test left the module locked";
        }
        m_module.Unload();
        m_capture.Finish();
        // The remaining reference is the fixture's own, given up two lines further down. The
        // counts are read only after the object is released and the module unloaded, when the
        // product can hold nothing more.
        EXPECT_EQ(1, m_agent->RefCount()) << "the product must give back its agent reference";
        EXPECT_EQ(1, m_context->RefCount()) << "the product must give back its context reference";
        m_agent->Release();
        m_context->Release();
    }
    // The IVell reference goes first so that the last Release must return 0; any other value means
    // a reference was leaked. Setting the pointers to null makes a second call harmless.
    void ReleaseObject()
    {
        if (m_vell)
            m_vell->Release();
        m_vell = nullptr;
        if (m_plugin) {
            EXPECT_EQ(0u, m_plugin->Release());
        }
        m_plugin = nullptr;
    }
    HRESULT Register()
    {
        CBstr server(MakeBstr("127.0.0.1"));
        CBstr uri(MakeBstr("line=7f3a"));
        CBstr user(MakeBstr("alice"));
        CBstr password(MakeBstr("wonderland"));
        return m_vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(),
                                password.Get(), nullptr);
    }
    // The traces so far; the capture ends with the module's unload.
    Lines FinishTraces()
    {
        // The object has to go while the module is loaded and the capture runs, or the traces of
        // its final release would be lost. After this call a test can no longer use m_vell,
        // m_plugin or m_factory.
        ReleaseObject();
        m_factory->Release();
        m_factory = nullptr;
        EXPECT_EQ(S_OK, m_module.Exports().DllCanUnloadNow());
        m_module.Unload();
        return m_capture.Finish();
    }

    CTraceCapture m_capture;
    CHostModule m_module;
    // Reference-counted, so these are held by plain pointer and given up with Release, never
    // deleted.
    CFakeNetAgent* m_agent = new CFakeNetAgent;
    CFakeContext* m_context = new CFakeContext;
    IClassFactory* m_factory = nullptr;
    IPlugin* m_plugin = nullptr;
    IVell* m_vell = nullptr;
};

TEST_F(Lifecycle, RegisterQueryRestartUnRegisterAndRelease)
{
    ASSERT_EQ(S_OK, Register());
    // The ledger is kept for comparison: after ReRegister, the started agents must still be these.
    CFakeNetAgent::CLedger held = m_agent->Held();
    EXPECT_EQ(5u, held.Items());
    EXPECT_EQ(1u, held.started.size());
    // A second registration is refused while the first is active.
    EXPECT_EQ(E_ALREADY_REGISTERED, Register());

    m_agent->SetReason(ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR);
    m_agent->SetGeneratorError(5);
    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
    ULONG error = 0;
    // An output parameter may hold anything on entry, so it starts as an invalid pointer. The null
    // expected below shows that the method sets it without reading it.
    BSTR data = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0u));
    EXPECT_EQ(S_OK, m_vell->QueryVellStatus(&reason, &error, &data));
    EXPECT_EQ(ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR, reason);
    // The generator's error 5 comes back as a failure HRESULT: 0x80040000 with 5 in the low bits
    // is 0x80040005.
    EXPECT_EQ(0x80040005u, error);
    EXPECT_EQ(nullptr, data);

    // Clears the log so that OpsText shows only what the next call does.
    m_agent->ClearCalls();
    EXPECT_EQ(S_OK, m_vell->ReRegister());
    // Restarting stops and starts the existing agent; no add or remove call may appear.
    EXPECT_EQ("StopAgent,AgentGetStatus,StartAgent", m_agent->OpsText());
    EXPECT_EQ(held.started, m_agent->Held().started) << "the same agent runs again";

    m_agent->ClearCalls();
    EXPECT_EQ(S_OK, m_vell->UnRegister());
    EXPECT_EQ(kTeardownOps, m_agent->OpsText());
    EXPECT_TRUE(m_agent->Held().Empty());
    // With nothing registered, UnRegister still succeeds, with S_FALSE, whereas the query and the
    // restart each fail with a code of their own.
    EXPECT_EQ(S_FALSE, m_vell->UnRegister());
    EXPECT_EQ(E_AGENT_NOT_REGISTERED, m_vell->QueryVellStatus(&reason, &error, &data));
    EXPECT_EQ(E_NO_REGISTERED_AGENT, m_vell->ReRegister());

    // The object was unregistered before, so its release must not touch the agent any more.
    m_agent->ExpectNoCalls(true);
    Lines lines = FinishTraces();
    m_agent->ExpectNoCalls(false);

    // The number is the reason set above, ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR, whose value is 2.
    EXPECT_TRUE(Has(lines, 4, "GetVellReason 2"));
    EXPECT_TRUE(Has(lines, 5, "long __stdcall CVellPluginImpl::ReRegister(void)"));
    EXPECT_TRUE(Has(lines, 4, "UnRegister StopAgent state 1 took 0 milliseconds"));
    EXPECT_TRUE(Has(lines, 4, "UnRegister NetAgentRemoveGenerator 0 milliseconds"));
    EXPECT_TRUE(Has(lines, 2, "Agent is not registered"));
    EXPECT_TRUE(Has(lines, 5, "void __thiscall CVellPluginImpl::FinalRelease(void)"));
    EXPECT_FALSE(Has(lines, 3, "Agent not unregistered first"));
}

TEST_F(Lifecycle, ReleasingARegisteredObjectTearsItDown)
{
    ASSERT_EQ(S_OK, Register());
    // Removes the calls made by Register, leaving only the teardown caused by the release.
    m_agent->ClearCalls();

    Lines lines = FinishTraces();

    EXPECT_EQ(kTeardownOps, m_agent->OpsText());
    EXPECT_TRUE(m_agent->Held().Empty());
    EXPECT_EQ(1, m_agent->RefCount());
    auto release = std::find(lines.begin(), lines.end(),
                             std::pair<int, std::string>{5, "void __thiscall CVellPluginImpl::FinalRelease(void)"});
    ASSERT_NE(lines.end(), release);
    // At least three lines must remain, counting the found one, before release[1] and release[2]
    // may be read.
    ASSERT_GE(lines.end() - release, 3);
    // Looking at the neighbouring lines proves the order: final release, then the warning, then
    // the object's own call of UnRegister.
    EXPECT_EQ((std::pair<int, std::string>{3, "Agent not unregistered first"}), release[1]);
    EXPECT_EQ((std::pair<int, std::string>{5, "long __stdcall CVellPluginImpl::UnRegister(void)"}), release[2]);
    EXPECT_TRUE(Has(lines, 4, "UnRegister StopAgent state 1 took 0 milliseconds"));
}

}  // namespace
