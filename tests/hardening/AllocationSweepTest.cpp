// Out of memory at every point: for each public entry point the Nth allocation (BSTR, task allocator, heap, lock)
// fails, for N = 1, 2, ... until a run needs no failure at all; once failing only the Nth, once every allocation
// from the Nth on. Every run must give a documented result (E_OUTOFMEMORY where nothing else is documented), leave
// the state as a failure must leave it, let a clean retry succeed, and end with the module lock count where it
// began. LeakSanitizer (linux-asan) checks that no run leaks.
#include "tests/hardening/Hardening.h"

#include "com/ComObject.h"
#include "platform/Seams.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/AllocationSweep.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Hardening;

namespace {

void* const kPoison = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEE0));
constexpr unsigned kMaxPoints = 1000;  // far above any entry point's allocations: a sweep that gets here is stuck

// Runs one armed call: returns its result and how many allocations the seam failed.
template <class Call>
HRESULT Armed(unsigned nth, bool onward, unsigned& failed, Call call)
{
    CArmedAllocations armed(Platform::kAllocAll, nth, onward);
    HRESULT hr = call();
    failed = armed.Failed();
    return hr;
}

std::string HrText(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Everything one run needs: the class object, an object when the entry point works on one, an outer unknown for
// the aggregate, and the out-parameters.
struct CWorld {
    IClassFactory* factory = nullptr;
    std::unique_ptr<CBoundObject> object;
    CFakeUnknown* outer = nullptr;
    IUnknown* created = nullptr;
    BSTR config = static_cast<BSTR>(kPoison);
    USHORT count = 0;
    GUID* realms = static_cast<GUID*>(kPoison);
    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH;
    ULONG error = 1;

    ~CWorld()
    {
        object.reset();
        if (outer) {
            EXPECT_EQ(1, outer->RefCount()) << "the aggregate must leave its outer unknown as it found it";
            outer->Release();
        }
    }
};

// What a clean Register hands the agent, for comparison with a run that succeeded with a failure injected. The
// handles are left out: a retry on the same agent gets new ones.
std::vector<CFakeNetAgent::CCall> g_cleanRegister;

bool SameCalls(const std::vector<CFakeNetAgent::CCall>& a, const std::vector<CFakeNetAgent::CCall>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].op != b[i].op || a[i].text != b[i].text || a[i].address != b[i].address)
            return false;
    return true;
}

const CAccount& Account()
{
    static CAccount account;
    return account;
}

bool Registered(IVell* vell)
{
    ZUN_AGENT_VELL_REQUEST reason;
    ULONG error;
    BSTR data = nullptr;
    HRESULT hr = vell->QueryVellStatus(&reason, &error, &data);
    if (data)
        ::SysFreeString(data);
    return hr == S_OK;
}

// One public entry point: how to prepare a run, the call, the results it may give when memory runs out (besides
// its success), and the checks of what it left, which also release what it handed out.
struct CEntryPoint {
    const char* name;
    HRESULT success;
    std::vector<HRESULT> whenOutOfMemory;
    void (*prepare)(CWorld&);
    HRESULT (*call)(CWorld&);
    void (*check)(CWorld&, HRESULT);
    bool retry;  // the same call can be made again in the same world
};

void NoPreparation(CWorld&) {}
void MakeObject(CWorld& w)
{
    w.object.reset(new CBoundObject(w.factory));
    ASSERT_TRUE(w.object->vell);
}
void MakeUnboundObject(CWorld& w)
{
    w.object.reset(new CBoundObject(w.factory, false));
    ASSERT_TRUE(w.object->vell);
}
void MakeRegisteredObject(CWorld& w)
{
    MakeObject(w);
    ASSERT_EQ(S_OK, Account().Register(w.object->vell));
}
void MakeOuter(CWorld& w)
{
    w.outer = new CFakeUnknown;
}

void CheckCreated(CWorld& w, HRESULT hr)
{
    if (FAILED(hr)) {
        EXPECT_EQ(nullptr, w.created);
        return;
    }
    ASSERT_NE(nullptr, w.created);
    w.created->Release();
    w.created = nullptr;
}

const CEntryPoint kEntryPoints[] = {
    {"DllGetPluginConfig", S_OK, {E_FAIL, E_OUTOFMEMORY}, NoPreparation,
     [](CWorld& w) { return DllGetPluginConfig(&w.config); },
     [](CWorld& w, HRESULT hr) {
         if (hr == S_OK) {
             ASSERT_NE(static_cast<BSTR>(kPoison), w.config);
             EXPECT_EQ(706u, ::SysStringByteLen(w.config));
             ::SysFreeString(w.config);
         } else if (hr == E_FAIL) {
             EXPECT_EQ(static_cast<BSTR>(kPoison), w.config) << "nothing is stored when the descriptor is not had";
         } else {
             EXPECT_EQ(nullptr, w.config);
         }
         w.config = static_cast<BSTR>(kPoison);
     },
     true},
    // The code behind DllGetClassObject's first lookup, which the process makes only once (see below).
    {"class-object creator", S_OK, {E_OUTOFMEMORY}, NoPreparation,
     [](CWorld& w) {
         return Platform::CComObjectCached<Platform::CComClassFactory>::CreateInstance(
             &Platform::CreateInstanceOf<CVellPluginImpl>, IID_IClassFactory, reinterpret_cast<void**>(&w.created));
     },
     CheckCreated, true},
    {"CreateInstance", S_OK, {E_OUTOFMEMORY}, NoPreparation,
     [](CWorld& w) {
         return w.factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&w.created));
     },
     CheckCreated, true},
    {"CreateInstance (aggregated)", S_OK, {E_OUTOFMEMORY}, MakeOuter,
     [](CWorld& w) { return w.factory->CreateInstance(w.outer, IID_IUnknown, reinterpret_cast<void**>(&w.created)); },
     CheckCreated, true},
    {"GetRealms", S_OK, {E_OUTOFMEMORY}, MakeObject,
     [](CWorld& w) { return w.object->plugin->GetRealms(&w.count, &w.realms); },
     [](CWorld& w, HRESULT hr) {
         EXPECT_EQ(1, w.count);
         if (FAILED(hr)) {
             EXPECT_EQ(static_cast<GUID*>(kPoison), w.realms) << "the array pointer is not written on failure";
         } else {
             ASSERT_NE(static_cast<GUID*>(kPoison), w.realms);
             EXPECT_TRUE(IsEqualGUID(REALM_NetAgent, *w.realms));
             ::CoTaskMemFree(w.realms);
         }
         w.realms = static_cast<GUID*>(kPoison);
     },
     true},
    {"SetRealms", S_OK, {E_OUTOFMEMORY}, MakeUnboundObject,
     [](CWorld& w) {
         PluginRealm realm{REALM_NetAgent, w.object->agent};
         return w.object->plugin->SetRealms(1, &realm);
     },
     [](CWorld& w, HRESULT hr) {
         if (SUCCEEDED(hr)) {
             EXPECT_EQ(S_OK, Account().Register(w.object->vell)) << "the realm must be usable";
             EXPECT_EQ(S_OK, w.object->vell->UnRegister());
         }
     },
     true},
    {"Register", S_OK, {E_OUTOFMEMORY}, MakeObject, [](CWorld& w) { return Account().Register(w.object->vell); },
     [](CWorld& w, HRESULT hr) {
         CFakeNetAgent::CLedger held = w.object->agent->Held();
         if (FAILED(hr)) {
             EXPECT_TRUE(held.Empty()) << "a failed Register takes back what it added: " << LedgerText(held);
             EXPECT_FALSE(Registered(w.object->vell));
             w.object->agent->ClearCalls();
             return;
         }
         // A success must be the whole success: the same texts and records as a clean run.
         EXPECT_TRUE(SameCalls(g_cleanRegister, w.object->agent->Calls()))
             << "handed over: " << w.object->agent->OpsText();
         EXPECT_TRUE(Registered(w.object->vell));
         EXPECT_EQ(S_OK, w.object->vell->UnRegister());
         w.object->agent->ClearCalls();
     },
     true},
    {"ReRegister", S_OK, {E_OUTOFMEMORY}, MakeRegisteredObject, [](CWorld& w) { return w.object->vell->ReRegister(); },
     [](CWorld& w, HRESULT) { EXPECT_TRUE(Registered(w.object->vell)); }, true},
    {"UnRegister", S_OK, {E_OUTOFMEMORY}, MakeRegisteredObject, [](CWorld& w) { return w.object->vell->UnRegister(); },
     [](CWorld& w, HRESULT) {
         EXPECT_FALSE(Registered(w.object->vell));
         EXPECT_TRUE(w.object->agent->Held().Empty()) << LedgerText(w.object->agent->Held());
     },
     false},
    {"QueryVellStatus", S_OK, {E_OUTOFMEMORY}, MakeRegisteredObject,
     [](CWorld& w) { return w.object->vell->QueryVellStatus(&w.reason, &w.error, &w.config); },
     [](CWorld& w, HRESULT hr) {
         if (SUCCEEDED(hr)) {
             EXPECT_EQ(ZUN_AGENT_NO_REQUEST, w.reason);
             EXPECT_EQ(0u, w.error);
             EXPECT_EQ(nullptr, w.config);
         }
         w.config = static_cast<BSTR>(kPoison);
         w.reason = ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH;
         w.error = 1;
     },
     true},
    // The last reference of a registered object: FinalRelease tears the registration down.
    {"object release", S_OK, {}, MakeRegisteredObject,
     [](CWorld& w) {
         w.object->ReleaseObject();
         return S_OK;
     },
     [](CWorld& w, HRESULT) {
         EXPECT_TRUE(w.object->agent->Held().Empty()) << LedgerText(w.object->agent->Held());
     },
     false},
};

class AllocationSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, LockCount());
        ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
        m_baseline = LockCount();
        if (g_cleanRegister.empty()) {
            CBoundObject object(m_factory);
            ASSERT_EQ(S_OK, Account().Register(object.vell));
            g_cleanRegister = object.agent->Calls();
            ASSERT_EQ(S_OK, object.vell->UnRegister());
        }
    }
    void TearDown() override
    {
        Platform::ResetAllocationFailures();
        if (m_factory)
            m_factory->Release();
        EXPECT_EQ(0, LockCount());
    }

    // Sweeps one entry point in both modes; returns the runs in which an allocation was failed.
    unsigned Sweep(const CEntryPoint& e)
    {
        unsigned points = 0;
        for (bool onward : {false, true}) {
            for (unsigned n = 1;; ++n) {
                SCOPED_TRACE(std::string(e.name) + (onward ? ", every allocation from the " : ", only the ") +
                             std::to_string(n) + "th failing");
                unsigned failed = 0;
                {
                    CWorld w;
                    w.factory = m_factory;
                    e.prepare(w);
                    if (::testing::Test::HasFatalFailure())
                        return points;
                    HRESULT hr = Armed(n, onward, failed, [&] { return e.call(w); });
                    if (failed == 0) {
                        EXPECT_EQ(e.success, hr) << HrText(hr);
                    } else {
                        bool allowed = hr == e.success || std::find(e.whenOutOfMemory.begin(), e.whenOutOfMemory.end(),
                                                                    hr) != e.whenOutOfMemory.end();
                        EXPECT_TRUE(allowed) << "undocumented result " << HrText(hr);
                    }
                    e.check(w, hr);
                    if (failed != 0 && e.retry && hr != e.success) {
                        // The failure must leave nothing broken behind: the same call succeeds now.
                        HRESULT again = e.call(w);
                        EXPECT_EQ(e.success, again) << "clean retry: " << HrText(again);
                        e.check(w, again);
                    }
                }
                EXPECT_EQ(m_baseline, LockCount());
                if (failed == 0)
                    break;
                ++points;
                if (n >= kMaxPoints) {
                    ADD_FAILURE() << "still failing allocations after " << n << " points";
                    break;
                }
            }
        }
        return points;
    }

    CVirtualClock m_clock;
    IClassFactory* m_factory = nullptr;
    LONG m_baseline = 0;
};

// The process's first DllGetClassObject builds the class object; only until one lookup succeeds can its
// allocations be failed, so this runs as a global set-up, before any test of the program whatever the order of its
// sources, and in the only-the-Nth mode (the creator itself is swept fully below).
class CFirstClassObjectLookupSweep : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(0, LockCount());
        unsigned points = 0;
        for (unsigned n = 1; n < kMaxPoints; ++n) {
            SCOPED_TRACE("first class-object lookup, allocation " + std::to_string(n) + " failing");
            IClassFactory* factory = static_cast<IClassFactory*>(kPoison);
            unsigned failed = 0;
            HRESULT hr = Armed(n, false, failed, [&] {
                return DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&factory));
            });
            if (failed == 0) {
                EXPECT_EQ(S_OK, hr);
                ASSERT_NE(nullptr, factory);
                EXPECT_EQ(1, LockCount()) << "the host's reference pins the module";
                factory->Release();
                break;
            }
            ++points;
            EXPECT_EQ(E_OUTOFMEMORY, hr);
            EXPECT_EQ(nullptr, factory);
            EXPECT_EQ(0, LockCount());
        }
        EXPECT_GT(points, 0u) << "the class object was already built before the first lookup";
        EXPECT_EQ(0, LockCount());
        std::printf("[ sweep    ] first DllGetClassObject: %u allocation points\n", points);
    }
};

// gtest owns the environment from here on.
const bool g_firstLookupSweep = (::testing::AddGlobalTestEnvironment(new CFirstClassObjectLookupSweep), true);

TEST_F(AllocationSweep, EveryEntryPointAtEveryAllocation)
{
    unsigned total = 0;
    for (const CEntryPoint& e : kEntryPoints) {
        unsigned points = Sweep(e);
        std::printf("[ sweep    ] %-28s %3u failing runs\n", e.name, points);
        total += points;
    }
    std::printf("[ sweep    ] %u allocation-failure runs over %zu entry points\n", total,
                sizeof(kEntryPoints) / sizeof(kEntryPoints[0]));
    EXPECT_GT(total, 0u);
}

}  // namespace
