// The plug-in object as COM sees it: identity, the interface table, the two forms and their creators, the lock
// count, destruction, and the host binding through IPlugin.
#include "com/ComObject.h"
#include "platform/TraceSession.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/FakeOuter.h"
#include "tests/support/BoundPlugin.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// This program has no DLL module of its own: one stands in, so that objects have a lock count to move.
Platform::CComModule g_testModule;

// Put into out parameters before a call, to tell a pointer set to null from one left untouched. It
// is never dereferenced.
void* const kPoison = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF));

LONG LockCount()
{
    return g_testModule.GetLockCount();
}

class PluginObject : public ::testing::Test {
protected:
    // The module is shared by all tests of the program, so each test measures from the count it
    // found.
    void SetUp() override { m_startCount = LockCount(); }
    void TearDown() override
    {
        // Comes first so that an armed failure cannot reach the next test. The body's locals are
        // already destroyed here, so an object still counted is a leaked one.
        Platform::ResetAllocationFailures();
        EXPECT_EQ(m_startCount, LockCount()) << "every object must give back its unit of the lock count";
    }
    LONG m_startCount = 0;
};

// Level and text must both match exactly; a line that merely contains the text does not count.
bool HasLine(const Platform::CTraceSession& session, int level, const std::string& text)
{
    for (const auto& line : session.Lines())
        if (line.first == level && line.second == text)
            return true;
    return false;
}

// The trace lines that mark the two ends of an object's life, written at level 5. A session
// therefore has to be open at level 5 to see them.
const char kFinalConstruct[] = "long __thiscall CVellPluginImpl::FinalConstruct(void)";
const char kFinalRelease[] = "void __thiscall CVellPluginImpl::FinalRelease(void)";

// One interface request and its answer. When the request fails, isPlugin is not looked at.
struct QiCase {
    const IID* iid;
    HRESULT expected;
    bool isPlugin;  // the IPlugin pointer (the identity) rather than IVell
};
const QiCase kQiCases[] = {
    {&IID_IUnknown, S_OK, true},
    {&IID_IPlugin, S_OK, true},
    {&IID_IVell, S_OK, false},
    {&IID_IClassFactory, E_NOINTERFACE, false},
    {&IID_INetAgent, E_NOINTERFACE, false},
    {&REALM_NetAgent, E_NOINTERFACE, false},
};

TEST_F(PluginObject, AnswersOnlyItsInterfacesThroughEitherInterface)
{
    IVell* vell = nullptr;
    ASSERT_EQ(S_OK, Platform::CComObject<CVellPluginImpl>::CreateInstance(nullptr, IID_IVell,
                                                                          reinterpret_cast<void**>(&vell)));
    IPlugin* identity = nullptr;
    // Asking IVell for IUnknown gives the IPlugin pointer. COM requires the same IUnknown pointer
    // whichever interface is asked, as callers compare it to tell objects apart.
    ASSERT_EQ(S_OK, vell->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    // The whole table is run through both interfaces, and each must give the same pointers.
    for (IUnknown* through : {static_cast<IUnknown*>(vell), static_cast<IUnknown*>(identity)}) {
        for (const QiCase& c : kQiCases) {
            SCOPED_TRACE(GuidText(*c.iid));
            void* out = kPoison;
            HRESULT hr = through->QueryInterface(*c.iid, &out);
            EXPECT_EQ(c.expected, hr);
            if (FAILED(hr)) {
                // A refused request must set the out pointer to null, not leave the poison in it.
                EXPECT_EQ(nullptr, out);
                continue;
            }
            EXPECT_EQ(c.isPlugin ? static_cast<void*>(identity) : static_cast<void*>(vell), out);
            // Gives back the reference that the successful query added, so the count is unchanged
            // for the next row.
            static_cast<IUnknown*>(out)->Release();
        }
    }
    EXPECT_EQ(E_POINTER, vell->QueryInterface(IID_IVell, nullptr));
    identity->Release();
    // One reference from the creation and one from the query, the latter just released; this one
    // reaches zero and destroys the object.
    EXPECT_EQ(0u, vell->Release()) << "one count serves both interfaces";
}

TEST_F(PluginObject, NewObjectRefusesWithoutARealm)
{
    // The false leaves the object without its agent, which is the state under test. The fake agent
    // still exists, to prove that nobody calls it.
    CBoundPlugin object(false);
    object.agent->ExpectNoCalls(true);
    ZUN_AGENT_VELL_REQUEST reason;
    ULONG error = 0;
    BSTR data = nullptr;
    // S_FALSE is a success code: with nothing registered there is nothing to undo. The other calls
    // need an agent and fail.
    EXPECT_EQ(S_FALSE, object.vell->UnRegister());
    EXPECT_EQ(E_NO_REALM_INTERFACE, object.vell->ReRegister());
    EXPECT_EQ(E_NO_REALM_INTERFACE, object.vell->QueryVellStatus(&reason, &error, &data));
    CBstr server(MakeBstr("192.0.2.7")), user(MakeBstr("alice")), password(MakeBstr("secret"));
    EXPECT_EQ(E_NO_REALM_INTERFACE, object.vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD,
                                                          nullptr, user.Get(), password.Get(), nullptr));
}

TEST_F(PluginObject, PlainFormLocksTheModuleWhileItLives)
{
    IPlugin* plugin = nullptr;
    ASSERT_EQ(S_OK, Platform::CreateInstanceOf<CVellPluginImpl>(nullptr, IID_IPlugin,
                                                                reinterpret_cast<void**>(&plugin)));
    EXPECT_EQ(m_startCount + 1, LockCount());
    // A result of 2 shows that the creation left exactly one reference, the caller's.
    EXPECT_EQ(2u, plugin->AddRef());
    EXPECT_EQ(1u, plugin->Release());
    EXPECT_EQ(0u, plugin->Release());
}

// A creation can fail at two points. When the lock cannot be made, FinalConstruct is never
// reached; when the interface is unknown, the object is complete and is destroyed again.
// FinalRelease is traced in both cases, so it must cope with an object whose FinalConstruct did
// not run.
TEST_F(PluginObject, FailedCreationsLeaveTheCountAndTraceBothEnds)
{
    struct Case {
        const char* name;
        bool aggregated;
        const IID* iid;
        bool failLock;
        HRESULT expected;
        bool finalConstructRuns;
    };
    const Case cases[] = {
        {"plain, unknown interface", false, &IID_IClassFactory, false, E_NOINTERFACE, true},
        {"aggregated, unknown interface", true, &IID_IClassFactory, false, E_NOINTERFACE, true},
        {"plain, lock cannot be created", false, &IID_IPlugin, true, E_OUTOFMEMORY, false},
        {"aggregated, lock cannot be created", true, &IID_IUnknown, true, E_OUTOFMEMORY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made for the plain cases too, where it is not passed on and its count must simply stay
        // as it is.
        CFakeUnknown* outer = new CFakeUnknown;
        // Opened before the creation, or the construction's lines would be missed.
        Platform::CTraceSession session(GUID_TraceControl, 5);
        // Fails the first lock creation alone, leaving the heap intact, so the object itself can
        // still be allocated.
        if (c.failLock)
            Platform::FailAllocations(Platform::kAllocLock, 1, false);
        void* out = kPoison;
        HRESULT hr = Platform::CreateInstanceOf<CVellPluginImpl>(c.aggregated ? outer : nullptr, *c.iid, &out);
        // Disarmed before the checks, which need memory themselves.
        Platform::ResetAllocationFailures();
        EXPECT_EQ(c.expected, hr);
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(m_startCount, LockCount());
        EXPECT_EQ(c.finalConstructRuns, HasLine(session, 5, kFinalConstruct));
        EXPECT_TRUE(HasLine(session, 5, kFinalRelease));
        EXPECT_EQ(1, outer->RefCount()) << "a failed aggregate never touches its outer unknown";
        EXPECT_EQ(0u, outer->QueryCalls());
        outer->Release();
    }
}

TEST_F(PluginObject, ObjectAllocationFailureCreatesNothing)
{
    for (bool aggregated : {false, true}) {
        SCOPED_TRACE(aggregated ? "aggregated" : "plain");
        CFakeUnknown* outer = new CFakeUnknown;
        Platform::CTraceSession session(GUID_TraceControl, 5);
        // The first heap allocation is the object itself, so the failure comes before any
        // constructor has run.
        Platform::FailAllocations(Platform::kAllocHeap, 1, false);
        void* out = kPoison;
        EXPECT_EQ(E_OUTOFMEMORY, Platform::CreateInstanceOf<CVellPluginImpl>(aggregated ? outer : nullptr,
                                                                             IID_IUnknown, &out));
        Platform::ResetAllocationFailures();
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(m_startCount, LockCount());
        EXPECT_TRUE(session.Lines().empty()) << "nothing was constructed, so nothing traces";
        outer->Release();
    }
}

TEST_F(PluginObject, AggregatedFormDelegatesToTheOuterUnknown)
{
    CFakeOuter outer;
    // An aggregate is asked for IUnknown, and what comes back is its inner unknown, the one
    // pointer that does not delegate. The outer object keeps it to control the aggregate's life.
    ASSERT_EQ(S_OK, Platform::CreateInstanceOf<CVellPluginImpl>(&outer, IID_IUnknown,
                                                                reinterpret_cast<void**>(&outer.inner)));
    EXPECT_EQ(m_startCount + 1, LockCount());
    EXPECT_EQ(1, outer.refs) << "the aggregate takes no reference on its outer unknown";

    IVell* vell = nullptr;
    ASSERT_EQ(S_OK, outer.inner->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell)));
    EXPECT_EQ(2, outer.refs) << "interfaces of the contained object count on the outer unknown";

    void* identity = nullptr;
    unsigned before = outer.queries;
    // The request travels from the inner interface to the outer object's QueryInterface, which is
    // why its counter of queries goes up by one.
    ASSERT_EQ(S_OK, vell->QueryInterface(IID_IUnknown, &identity));
    EXPECT_EQ(static_cast<void*>(&outer), identity) << "the outer object is the identity";
    EXPECT_EQ(before + 1, outer.queries);
    static_cast<IUnknown*>(identity)->Release();

    IPlugin* plugin = nullptr;
    ASSERT_EQ(S_OK, vell->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
    plugin->Release();
    // The outer object's own 1 and the reference held through vell make 2, and this makes 3. The
    // two releases below bring it back to 1.
    EXPECT_EQ(3u, vell->AddRef());
    vell->Release();
    vell->Release();
    EXPECT_EQ(1, outer.refs);

    void* innerAgain = nullptr;
    ASSERT_EQ(S_OK, outer.inner->QueryInterface(IID_IUnknown, &innerAgain));
    EXPECT_EQ(static_cast<void*>(outer.inner), innerAgain) << "the inner unknown answers IUnknown itself";
    EXPECT_EQ(1, outer.refs);
    // The inner unknown has a count of its own: the query made it 2, this makes it 1, and the
    // outer count did not move.
    EXPECT_EQ(1u, static_cast<IUnknown*>(innerAgain)->Release());

    // The last inner reference destroys the aggregate, and with it goes its unit of the module's
    // lock count.
    EXPECT_EQ(0u, outer.inner->Release());
    EXPECT_EQ(1, outer.refs) << "destroying the aggregate never releases its outer unknown";
}

TEST_F(PluginObject, InitializeHoldsOneContextReference)
{
    CBoundPlugin object(false);
    CFakeContext* other = new CFakeContext;
    EXPECT_EQ(S_OK, object.plugin->Initialize(object.context));
    EXPECT_EQ(S_OK, object.plugin->Initialize(object.context));
    // One reference is the test's own and one the plug-in's. A second AddRef for the same context
    // would give 3 and never be released.
    EXPECT_EQ(2, object.context->RefCount()) << "the same context again changes nothing";

    {
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(E_INVALIDARG, object.plugin->Initialize(nullptr));
        EXPECT_EQ(object.context, object.impl->Context()) << "a null context leaves the held one in place";
        bool reported = false;
        // The text between the parentheses is the system's message for the code and may differ, so
        // just the start and the end of the line are compared. rfind with position 0 matches at
        // the start of the line and nowhere else. 0x80070057 is E_INVALIDARG.
        for (const auto& line : session.Lines())
            reported |= line.first == 2 && line.second.rfind("HRESULT: 0x80070057 (", 0) == 0 &&
                        line.second.find(") @ LINE 0105 [.\\VellPluginImpl]") != std::string::npos;
        EXPECT_TRUE(reported);
    }

    EXPECT_EQ(S_OK, object.plugin->Initialize(other));
    EXPECT_EQ(1, object.context->RefCount()) << "the first context is released";
    EXPECT_EQ(2, other->RefCount());
    EXPECT_EQ(S_OK, object.plugin->Uninitialize());
    // The context must therefore still be valid after Uninitialize, up to the last release of the
    // plug-in.
    EXPECT_EQ(2, other->RefCount()) << "Uninitialize releases nothing";
    object.ReleaseObject();
    EXPECT_EQ(1, other->RefCount()) << "destruction releases the context";
    other->Release();
}

TEST_F(PluginObject, GetRealmsHandsOutTheAgentRealm)
{
    CBoundPlugin object(false);
    GUID* first = nullptr;
    // The first block is kept until the second exists; if it were freed in between, the allocator
    // could hand out the same address again. In the first round the comparison is with null.
    for (int round = 0; round < 2; ++round) {
        USHORT count = 0;
        GUID* realms = nullptr;
        ASSERT_EQ(S_OK, object.plugin->GetRealms(&count, &realms));
        EXPECT_EQ(1, count);
        ASSERT_NE(nullptr, realms);
        EXPECT_NE(first, realms) << "each call hands out a new block";
        EXPECT_EQ("{EF0D1D9E-AAA9-45F5-9C78-5D78A0E95839}", GuidText(realms[0]));
        if (!first)
            first = realms;
        else
            ::CoTaskMemFree(realms);
    }
    ::CoTaskMemFree(first);

    Platform::CTraceSession session(GUID_TraceControl, 5);
    USHORT count = 7;
    GUID* realms = nullptr;
    EXPECT_EQ(E_POINTER, object.plugin->GetRealms(nullptr, &realms));
    EXPECT_EQ(E_POINTER, object.plugin->GetRealms(&count, nullptr));
    EXPECT_EQ(7, count) << "nothing is written when a pointer is missing";

    // Fails the allocation of the array, after both pointers have passed their checks.
    Platform::FailAllocations(Platform::kAllocTaskMem, 1, false);
    realms = static_cast<GUID*>(kPoison);
    EXPECT_EQ(E_OUTOFMEMORY, object.plugin->GetRealms(&count, &realms));
    Platform::ResetAllocationFailures();
    // The count has been written although the call failed, and the array pointer was not. A caller
    // must look at the result before it uses either.
    EXPECT_EQ(1, count);
    EXPECT_EQ(kPoison, static_cast<void*>(realms)) << "the array pointer is not written";
    EXPECT_TRUE(HasLine(session, 2, "CVellPluginImpl::GetRealms - E_OUTOFMEMORY"));
}

TEST_F(PluginObject, SetRealmsChecksInOrder)
{
    CBoundPlugin object(false);
    // A valid COM object that does not offer the agent's interface.
    CFakeUnknown* stranger = new CFakeUnknown;
    PluginRealm good{REALM_NetAgent, static_cast<INetAgent*>(object.agent)};
    PluginRealm noPointer{REALM_NetAgent, nullptr};
    PluginRealm otherGuid{IID_IVell, static_cast<INetAgent*>(object.agent)};
    PluginRealm two[2] = {good, good};
    struct Case {
        const char* name;
        USHORT count;
        PluginRealm* realms;
        HRESULT expected;
        const char* trace;
    };
    // Each row gets past the checks before its own, which fixes their order. The first has a count
    // that is also too large, yet the null pointer is reported. Taken as a signed number, 0xFFFF
    // would be -1 and would slip under an upper limit of one; as unsigned it is 65535.
    const Case cases[] = {
        {"null array before the count", 2, nullptr, E_POINTER,
         "CVellPluginImpl::SetRealms - E_POINTER - Realms pointer did not exist"},
        {"too many", 2, two, E_UNEXPECTED_REALM_ID, "E_UNEXPECTED_REALM_ID - Too many realms passed"},
        {"the count is unsigned", 0xFFFF, two, E_UNEXPECTED_REALM_ID,
         "E_UNEXPECTED_REALM_ID - Too many realms passed"},
        {"none", 0, &good, E_MISSING_REALM_ID, "E_MISSING_REALM_ID - Zero realms passed"},
        {"null interface", 1, &noPointer, E_POINTER, "E_POINTER - Realms pointer is NULL"},
        {"another realm", 1, &otherGuid, E_UNEXPECTED, "CVellPluginImpl::SetRealms - E_UNEXPECTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(c.expected, object.plugin->SetRealms(c.count, c.realms));
        EXPECT_TRUE(HasLine(session, 2, c.trace));
        // A refused call leaves nothing behind: no agent is bound, and the count of 1 shows that
        // no reference was kept.
        EXPECT_FALSE(object.impl->HasAgent());
        EXPECT_EQ(1, object.agent->RefCount());
    }

    {
        Platform::CTraceSession session(GUID_TraceControl, 5);
        // The GUID is right, so the call gets as far as asking the object for the agent interface.
        // The trace prints the failure as a signed decimal: -2147467262 is 0x80004002,
        // E_NOINTERFACE.
        PluginRealm lacking{REALM_NetAgent, stranger};
        EXPECT_EQ(E_NOINTERFACE, object.plugin->SetRealms(1, &lacking));
        EXPECT_TRUE(HasLine(session, 2, "CVellPluginImpl::SetRealms - QueryInterface failed -2147467262"));
        EXPECT_FALSE(object.impl->HasAgent());
    }

    EXPECT_EQ(S_OK, object.plugin->SetRealms(1, &good));
    // The test's own reference and the plug-in's.
    EXPECT_EQ(2, object.agent->RefCount());
    CFakeNetAgent* second = new CFakeNetAgent;
    PluginRealm another{REALM_NetAgent, static_cast<INetAgent*>(second)};
    EXPECT_EQ(S_OK, object.plugin->SetRealms(1, &another));
    EXPECT_EQ(1, object.agent->RefCount()) << "a second binding releases the agent it replaces";
    EXPECT_EQ(2, second->RefCount());
    // Binds the first agent again, so the second drops to the test's reference and can be released
    // below while the plug-in lives on.
    EXPECT_EQ(S_OK, object.plugin->SetRealms(1, &good));
    EXPECT_EQ(1, second->RefCount());
    second->Release();
    stranger->Release();
}

TEST_F(PluginObject, ReleasingAnUnregisteredObjectMakesNoAgentCall)
{
    // Bound to its agent this time, but never registered.
    CBoundPlugin object;
    // Set before the release, because an unregister call, if one came, would come from the
    // destruction.
    object.agent->ExpectNoCalls(true);
    Platform::CTraceSession session(GUID_TraceControl, 5);
    object.ReleaseObject();
    EXPECT_TRUE(HasLine(session, 5, kFinalRelease));
    // The level 3 warning is for an object destroyed while still registered, so it must not appear
    // here.
    EXPECT_FALSE(HasLine(session, 3, "Agent not unregistered first"));
    // Destruction has given back both the agent and the context; the references left are the
    // test's own.
    EXPECT_EQ(1, object.agent->RefCount());
    EXPECT_EQ(1, object.context->RefCount());
}

}  // namespace
