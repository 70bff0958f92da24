// The shipped product bound as a host binds it: class object, both forms, Initialize/GetRealms/SetRealms to a
// realm that offers INetAgent, release, and DllCanUnloadNow afterwards.
#include "plugin/IPlugin.h"
#include "plugin/IVell.h"
#include "tests/dll/DllTest.h"
#include "tests/support/FakeOuter.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"

namespace {

// Binds through IPlugin as a host does and checks each answer.
void Bind(IPlugin* plugin, CFakeContext* context, CFakeNetAgent* agent)
{
    ASSERT_EQ(S_OK, plugin->Initialize(context));
    USHORT count = 0;
    // The plug-in allocates this array and the caller frees it with CoTaskMemFree; the fatal check
    // on count comes before realms[0] is read.
    GUID* realms = nullptr;
    ASSERT_EQ(S_OK, plugin->GetRealms(&count, &realms));
    ASSERT_EQ(1, count);
    EXPECT_TRUE(IsEqualGUID(REALM_NetAgent, realms[0]));
    ::CoTaskMemFree(realms);
    PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
    ASSERT_EQ(S_OK, plugin->SetRealms(1, &realm));
    // One reference is the test's own from creation, the other was taken by SetRealms.
    EXPECT_EQ(2, agent->RefCount()) << "the plug-in holds the realm's agent interface";
    EXPECT_EQ(S_OK, plugin->Uninitialize());
}

TEST_F(LoadedPlugin, HostCreatesAndBindsBothForms)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, Exports().DllGetClassObject(CLSID_VellImpl, IID_IClassFactory,
                                                reinterpret_cast<void**>(&factory)));
    // Both binds share these two fakes, so a reference leaked by the first form would already show
    // in the counts checked before the second begins.
    CFakeNetAgent* agent = new CFakeNetAgent;
    CFakeContext* context = new CFakeContext;
    agent->ExpectNoCalls(true);

    IPlugin* plugin = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin)));
    Bind(plugin, context, agent);
    IVell* vell = nullptr;
    ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell)));
    EXPECT_EQ(S_FALSE, vell->UnRegister()) << "bound but not registered";
    vell->Release();
    EXPECT_EQ(S_FALSE, Exports().DllCanUnloadNow()) << "a live object keeps the module loaded";
    // Zero is reached only because the IVell pointer was released first; it counts on the same
    // object.
    EXPECT_EQ(0u, plugin->Release());
    EXPECT_EQ(1, agent->RefCount());
    EXPECT_EQ(1, context->RefCount());

    CFakeOuter outer;
    // COM lets an aggregated object be created only through IID_IUnknown; the pointer returned is
    // the inner object's own unknown, which the outer must keep.
    ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)));
    // Under COM's aggregation rules this interface counts on the outer unknown, so releasing
    // plugin later brings outer.refs back to 1 and leaves the inner object alive.
    ASSERT_EQ(S_OK, outer.inner->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
    Bind(plugin, context, agent);
    plugin->Release();
    EXPECT_EQ(1, outer.refs);
    // The inner object's own count ends here, which destroys the aggregate and drops whatever it
    // still held of agent and context.
    EXPECT_EQ(0u, outer.inner->Release());
    EXPECT_EQ(1, outer.refs) << "the aggregate leaves its outer unknown alone";
    EXPECT_EQ(1, agent->RefCount());
    EXPECT_EQ(1, context->RefCount());

    EXPECT_EQ(S_FALSE, Exports().DllCanUnloadNow()) << "the host still holds the class object";
    factory->Release();
    EXPECT_EQ(S_OK, Exports().DllCanUnloadNow());
    agent->Release();
    context->Release();
}

}  // namespace
