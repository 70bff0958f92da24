// The class object as a host meets it through DllGetClassObject: one cached instance, its effect on the lock
// count, CreateInstance's two forms and refusals, LockServer, and the class-object creator's failures.
#include "module/VellModule.h"
#include "com/ComObject.h"
#include "platform/TraceSession.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/FakeContext.h"
#include "tests/support/TestText.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

namespace {

// Drives the class factory through DllGetClassObject and follows the module's lock count after
// each step. The fixture takes one reference before a test and returns it afterwards, so a body
// starts at a lock count of 1 and must end where that one release brings it to 0. The module and
// its cached class object outlive the single test, so a leaked reference or lock also fails the
// next SetUp. Out-parameters start at the poison value below, so that finding null proves the call
// wrote it.
void* const kPoison = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF));

LONG LockCount()
{
    return GetVellModule().GetLockCount();
}

class ClassObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, LockCount());
        ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
    }
    // Runs even after a fatal failure in SetUp or the body, so it clears any armed allocation
    // failure and allows for a factory that was never obtained.
    void TearDown() override
    {
        Platform::ResetAllocationFailures();
        if (m_factory)
            m_factory->Release();
        EXPECT_EQ(0, LockCount()) << "the host's references and objects are all gone";
        EXPECT_EQ(S_OK, DllCanUnloadNow());
    }
    IClassFactory* m_factory = nullptr;
};

TEST_F(ClassObject, EveryCallerGetsTheSameClassObject)
{
    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    // COM compares identity by pointer value, so the lookup for IUnknown must give the same
    // address as the fixture's lookup for IClassFactory.
    EXPECT_EQ(static_cast<IUnknown*>(m_factory), unknown) << "one pointer is both IUnknown and IClassFactory";
    void* out = kPoison;
    EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_VellImpl, IID_IVell, &out));
    EXPECT_EQ(nullptr, out);
    out = kPoison;
    EXPECT_EQ(E_NOINTERFACE, m_factory->QueryInterface(IID_IPlugin, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, m_factory->QueryInterface(IID_IUnknown, nullptr));
    // Gives back only the reference taken here; the fixture's own stays for TearDown.
    unknown->Release();
}

TEST_F(ClassObject, OnlyTheStepsBetweenOneAndTwoMoveTheLockCount)
{
    // The table holds one reference and the fixture another: the class object stands at 2.
    EXPECT_EQ(1, LockCount());
    // The count goes from 2 to 3 and back without crossing the step between 1 and 2, so the module
    // lock stays at 1.
    EXPECT_EQ(3u, m_factory->AddRef());
    EXPECT_EQ(1, LockCount());
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    EXPECT_EQ(2u, m_factory->Release());
    EXPECT_EQ(1, LockCount());
    // Going from 2 to 1 drops the module lock. The pointer stays usable, because the table's
    // reference keeps the object alive.
    EXPECT_EQ(1u, m_factory->Release());
    EXPECT_EQ(0, LockCount()) << "the table's own reference does not pin the DLL";
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    // Takes the fixture's reference back, which locks the module again and leaves TearDown one to
    // release.
    EXPECT_EQ(2u, m_factory->AddRef());
    EXPECT_EQ(1, LockCount());
}

TEST_F(ClassObject, LockServerIsUnpairedAndUnbounded)
{
    // Releasing and looking up again moves the lock count from 1 to 0 and back to 1, so
    // LockServer(TRUE) next makes it 2.
    m_factory->Release();
    m_factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
    EXPECT_EQ(S_OK, m_factory->LockServer(TRUE));
    EXPECT_EQ(2, LockCount());
    EXPECT_EQ(S_OK, m_factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, m_factory->LockServer(FALSE));
    EXPECT_EQ(0, LockCount());
    EXPECT_EQ(S_OK, m_factory->LockServer(FALSE));
    EXPECT_EQ(-1, LockCount()) << "an unmatched unlock has no floor";
    // The release from 2 to 1 unlocks once more, although the count is already at -1.
    m_factory->Release();
    m_factory = nullptr;
    EXPECT_EQ(-2, LockCount());
    EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "a negative count is not zero";
    // Repairs the balance for TearDown: the lookup brings -2 to -1, and the two locks bring it to
    // 0 and then 1. The value 7 shows that any nonzero argument locks, not just TRUE.
    EXPECT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
    EXPECT_EQ(S_OK, m_factory->LockServer(7));
    EXPECT_EQ(S_OK, m_factory->LockServer(TRUE));
    EXPECT_EQ(1, LockCount());
}

TEST_F(ClassObject, CreatesBothFormsAndRefusesAggregationOfOtherInterfaces)
{
    Platform::CTraceSession session(GUID_TraceControl, 5);
    // Stands in for the controlling object of an aggregate. The test owns its one reference, and
    // the count must still be 1 after each use.
    CFakeUnknown* outer = new CFakeUnknown;
    for (const IID* iid : {&IID_IPlugin, &IID_IVell}) {
        SCOPED_TRACE(GuidText(*iid));
        void* out = kPoison;
        // An aggregated object may be requested only as IUnknown, so an outer object together with
        // any other interface is refused.
        EXPECT_EQ(CLASS_E_NOAGGREGATION, m_factory->CreateInstance(outer, *iid, &out));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(1, LockCount()) << "no object was built";
    EXPECT_TRUE(session.Lines().empty()) << "no object was built, so nothing traced";
    EXPECT_EQ(1, outer->RefCount());
    EXPECT_EQ(E_POINTER, m_factory->CreateInstance(nullptr, IID_IVell, nullptr));

    IVell* vell = nullptr;
    ASSERT_EQ(S_OK, m_factory->CreateInstance(nullptr, IID_IVell, reinterpret_cast<void**>(&vell)));
    // One lock belongs to the factory reference and one to the living object.
    EXPECT_EQ(2, LockCount());
    IUnknown* identity = nullptr;
    ASSERT_EQ(S_OK, vell->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    IPlugin* plugin = nullptr;
    ASSERT_EQ(S_OK, vell->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
    EXPECT_EQ(static_cast<IUnknown*>(plugin), identity) << "the IPlugin pointer is the identity";
    plugin->Release();
    identity->Release();
    // The other two interface pointers are already released, so a return of 0 shows that all three
    // shared one reference count.
    EXPECT_EQ(0u, vell->Release());
    EXPECT_EQ(1, LockCount());

    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, m_factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    EXPECT_EQ(2, LockCount());
    // The aggregate holds its outer object without a reference; counting it would make a cycle
    // that keeps both alive.
    EXPECT_EQ(1, outer->RefCount());
    EXPECT_EQ(0u, inner->Release());
    EXPECT_EQ(1, outer->RefCount()) << "the aggregate's destruction leaves its outer unknown alone";
    EXPECT_EQ(1, LockCount());
    outer->Release();
}

TEST_F(ClassObject, UnknownClassesAreNotAvailable)
{
    // These are valid identifiers but no class in the table, so the lookup must fail on the class
    // before the requested interface matters.
    for (const CLSID* clsid : {&IID_IVell, &IID_IPlugin, &GUID_NULL}) {
        SCOPED_TRACE(GuidText(*clsid));
        void* out = kPoison;
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(*clsid, IID_IClassFactory, &out));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(E_POINTER, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, nullptr));
}

TEST_F(ClassObject, CreatorFailuresLeaveNothingBehind)
{
    using CCachedFactory = Platform::CComObjectCached<Platform::CComClassFactory>;
    // Calling the creator directly goes round the cached object, so each call below tries to build
    // a class object of its own.
    auto creator = &Platform::CreateInstanceOf<CVellPluginImpl>;
    struct Case {
        const char* name;
        // Zero arms no failure; that case fails on the interface alone.
        unsigned failKinds;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"allocation", Platform::kAllocHeap, &IID_IUnknown, E_OUTOFMEMORY},
        {"lock creation", Platform::kAllocLock, &IID_IUnknown, E_OUTOFMEMORY},
        {"unknown interface", 0, &IID_IVell, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failKinds)
            Platform::FailAllocations(c.failKinds, 1, false);
        void* out = kPoison;
        EXPECT_EQ(c.expected, CCachedFactory::CreateInstance(creator, *c.iid, &out));
        // Disarmed before the checks, so that a failure left unused cannot reach the next case.
        Platform::ResetAllocationFailures();
        EXPECT_EQ(nullptr, out);
        // The 1 is the fixture's lock; a failed creation must not add to it.
        EXPECT_EQ(1, LockCount());
    }
    EXPECT_EQ(E_POINTER, CCachedFactory::CreateInstance(creator, IID_IUnknown, nullptr));

    IUnknown* fresh = nullptr;
    ASSERT_EQ(S_OK, CCachedFactory::CreateInstance(creator, IID_IUnknown, reinterpret_cast<void**>(&fresh)));
    EXPECT_EQ(1, LockCount()) << "a new class object at count 1 has not locked the module";
    // The count goes from 1 to 0 without having reached 2, so the object is destroyed without an
    // unlock.
    EXPECT_EQ(0u, fresh->Release());
    EXPECT_EQ(1, LockCount());
}

}  // namespace
