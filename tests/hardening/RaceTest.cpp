// Sixteen threads make random IVell and IPlugin calls on one object, on several objects, and on the class object.
// Every call must give one of its documented results, the fake agent's ledger must never show a registration
// twice (two agents, two generators, two started agents for one object), nothing may be left with the agent once an
// object is gone, and the module lock count must come back to 0. Under ThreadSanitizer (linux-tsan) the same runs
// also prove the absence of data races. Bounded by iterations; the virtual clock keeps every stop wait from sleeping.
#include "tests/hardening/Hardening.h"

#include "platform/SocketsStartup.h"
#include "platform/TraceSession.h"
#include "tests/support/VirtualClock.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Hardening;

namespace {

constexpr int kThreads = 16;
constexpr int kIterations = 2000;
constexpr unsigned kSeed = 0x7E11u;

// Problems found on the workers' threads, reported on the main thread after the join.
class CFindings {
public:
    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_items.size() < 20)
            m_items.push_back(what);
        ++m_count;
    }
    void Expect(bool condition, const char* call, HRESULT hr)
    {
        if (!condition) {
            char text[96];
            std::snprintf(text, sizeof(text), "%s returned 0x%08X", call, static_cast<unsigned>(hr));
            Add(text);
        }
    }
    void Report() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        EXPECT_EQ(0u, m_count) << "first findings:\n" << Joined();
    }

private:
    std::string Joined() const
    {
        std::string text;
        for (const std::string& s : m_items)
            text += "  " + s + "\n";
        return text;
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_items;
    unsigned m_count = 0;
};

std::atomic<unsigned long long> g_callsMade{0};

// One bound object with its own agent and two contexts to switch between.
struct CTarget {
    CFakeNetAgent* agent = new CFakeNetAgent;
    CFakeContext* contexts[2] = {new CFakeContext("race-host-a"), new CFakeContext("race-host-b")};
    IPlugin* plugin = nullptr;
    IVell* vell = nullptr;

    explicit CTarget(IClassFactory* factory)
    {
        agent->SetPollsUntilStopped(0);
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IPlugin, reinterpret_cast<void**>(&plugin)));
        if (!plugin)
            return;
        EXPECT_EQ(S_OK, plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell)));
        EXPECT_EQ(S_OK, Bind(plugin, contexts[0], agent));
    }
    ~CTarget()
    {
        if (vell)
            vell->Release();
        if (plugin)
            plugin->Release();
        CFakeNetAgent::CLedger held = agent->Held();
        EXPECT_TRUE(held.Empty()) << "left with the agent after the object went: " << LedgerText(held);
        EXPECT_EQ(1, agent->RefCount());
        agent->Release();
        for (CFakeContext* context : contexts) {
            EXPECT_EQ(1, context->RefCount());
            context->Release();
        }
    }
    CTarget(const CTarget&) = delete;
    CTarget& operator=(const CTarget&) = delete;
};

// One random call on a bound object, checked against the results it may give.
void RandomCall(CTarget& target, const CAccount& account, std::mt19937& random, CFindings& findings,
                Platform::CTraceSession* session)
{
    g_callsMade.fetch_add(1, std::memory_order_relaxed);
    HRESULT hr = S_OK;
    switch (random() % 12) {
    case 0:
        hr = account.Register(target.vell);
        findings.Expect(hr == S_OK || hr == E_ALREADY_REGISTERED, "Register", hr);
        break;
    case 1:
        hr = target.vell->ReRegister();
        findings.Expect(hr == S_OK || hr == E_NO_REGISTERED_AGENT, "ReRegister", hr);
        break;
    case 2:
        hr = target.vell->UnRegister();
        findings.Expect(hr == S_OK || hr == S_FALSE, "UnRegister", hr);
        break;
    case 3: {
        ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH;
        ULONG error = 7;
        BSTR data = nullptr;
        hr = target.vell->QueryVellStatus(&reason, &error, &data);
        findings.Expect(hr == S_OK || hr == E_AGENT_NOT_REGISTERED, "QueryVellStatus", hr);
        findings.Expect(error == 0, "QueryVellStatus (generator error)", static_cast<HRESULT>(error));
        if (data)
            ::SysFreeString(data);
        break;
    }
    case 4: {
        USHORT count = 0;
        GUID* realms = nullptr;
        hr = target.plugin->GetRealms(&count, &realms);
        findings.Expect(hr == S_OK && count == 1 && realms && IsEqualGUID(*realms, REALM_NetAgent), "GetRealms", hr);
        ::CoTaskMemFree(realms);
        break;
    }
    case 5: {
        PluginRealm realm{REALM_NetAgent, target.agent};
        hr = target.plugin->SetRealms(1, &realm);
        findings.Expect(hr == S_OK, "SetRealms", hr);
        break;
    }
    case 6:
        hr = target.plugin->Initialize(target.contexts[random() % 2]);
        findings.Expect(hr == S_OK, "Initialize", hr);
        break;
    case 7:
        hr = target.plugin->Uninitialize();
        findings.Expect(hr == S_OK, "Uninitialize", hr);
        break;
    case 8: {
        static const IID* const kIids[] = {&IID_IUnknown, &IID_IPlugin, &IID_IVell};
        const IID& iid = *kIids[random() % 3];
        IUnknown* unknown = nullptr;
        hr = target.vell->QueryInterface(iid, reinterpret_cast<void**>(&unknown));
        findings.Expect(hr == S_OK && unknown, "QueryInterface", hr);
        void* expected = IsEqualGUID(iid, IID_IVell) ? static_cast<void*>(target.vell) : target.plugin;
        findings.Expect(unknown == expected, "QueryInterface (identity)", hr);
        if (unknown)
            unknown->Release();
        break;
    }
    case 9:
        target.plugin->AddRef();
        findings.Expect(target.vell->Release() >= 1, "AddRef/Release", S_OK);
        break;
    case 10: {
        std::string problem = LedgerProblem(target.agent->Held());
        if (!problem.empty())
            findings.Add("ledger: " + problem);
        break;
    }
    default:
        if (session)
            session->TakeEvents();
        break;
    }
}

class Race : public ::testing::Test {
protected:
    // A host that calls Register keeps its sockets layer started, as this holds it for the whole run. Without it,
    // Wine's layer, whose start-ups and clean-ups are not safe against one another, now and then tears itself
    // down under another thread's address lookup (E_ADDRESS_RESOLUTION for "127.0.0.1").
    CSocketsStartup m_sockets;

    void SetUp() override
    {
        ASSERT_EQ(0, LockCount());
        ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
        g_callsMade.store(0);
    }
    void TearDown() override
    {
        if (m_factory)
            m_factory->Release();
        m_findings.Report();
        EXPECT_EQ(0, LockCount());
        std::printf("[ race     ] %llu calls on %d threads\n", g_callsMade.load(), kThreads);
    }

    // Runs body(threadIndex, random) on kThreads threads that start together.
    template <class Body>
    void RunThreads(Body body)
    {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                std::mt19937 random(kSeed + static_cast<unsigned>(i));
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                body(i, random);
            });
        }
        for (std::thread& t : threads)
            t.join();
    }

    CVirtualClock m_clock;
    IClassFactory* m_factory = nullptr;
    CFindings m_findings;
    CAccount m_account;
};

TEST_F(Race, SixteenThreadsOnOneObject)
{
    // Traced at the most detailed level, so that the provider is raced as well.
    Platform::CTraceSession session(GUID_TraceControl, TRACE_LEVEL_VERBOSE);
    {
        CTarget target(m_factory);
        ASSERT_TRUE(target.vell);
        RunThreads([&](int, std::mt19937& random) {
            for (int n = 0; n < kIterations; ++n)
                RandomCall(target, m_account, random, m_findings, &session);
        });
        std::string problem = LedgerProblem(target.agent->Held());
        EXPECT_EQ("", problem);
    }
}

TEST_F(Race, SixteenThreadsOnFourObjects)
{
    std::vector<std::unique_ptr<CTarget>> targets;
    for (int i = 0; i < 4; ++i) {
        targets.emplace_back(new CTarget(m_factory));
        ASSERT_TRUE(targets.back()->vell);
    }
    RunThreads([&](int, std::mt19937& random) {
        for (int n = 0; n < kIterations; ++n)
            RandomCall(*targets[random() % targets.size()], m_account, random, m_findings, nullptr);
    });
    for (auto& target : targets)
        EXPECT_EQ("", LedgerProblem(target->agent->Held()));
    targets.clear();
}

// Each thread churns the class object: looks it up, pins the module, creates objects in both forms (some with
// identifiers they refuse), binds and registers some, and releases them, registered or not.
TEST_F(Race, SixteenThreadsOnTheClassObject)
{
    RunThreads([&](int index, std::mt19937& random) {
        CFakeNetAgent* agent = new CFakeNetAgent;
        agent->SetPollsUntilStopped(0);
        CFakeContext* context = new CFakeContext;
        CFakeUnknown* outer = new CFakeUnknown;
        int pins = 0;
        for (int n = 0; n < kIterations; ++n) {
            g_callsMade.fetch_add(1, std::memory_order_relaxed);
            HRESULT hr = S_OK;
            switch (random() % 6) {
            case 0: {
                IClassFactory* factory = nullptr;
                hr = DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&factory));
                m_findings.Expect(hr == S_OK && factory == m_factory, "DllGetClassObject", hr);
                if (factory)
                    factory->Release();
                break;
            }
            case 1:
                if (pins > 0 && random() % 2) {
                    hr = m_factory->LockServer(FALSE);
                    --pins;
                } else {
                    hr = m_factory->LockServer(TRUE);
                    ++pins;
                }
                m_findings.Expect(hr == S_OK, "LockServer", hr);
                break;
            case 2: {
                static const IID* const kIids[] = {&IID_IUnknown, &IID_IPlugin, &IID_IVell, &IID_IClassFactory};
                const IID* iid = kIids[random() % 4];
                IUnknown* object = nullptr;
                hr = m_factory->CreateInstance(nullptr, *iid, reinterpret_cast<void**>(&object));
                bool refused = IsEqualGUID(*iid, IID_IClassFactory);
                m_findings.Expect(refused ? hr == E_NOINTERFACE && !object : hr == S_OK && object,
                                  "CreateInstance", hr);
                if (!object)
                    break;
                CComPtr<IPlugin> plugin;
                CComPtr<IVell> vell;
                object->QueryInterface(IID_IPlugin, plugin.PutVoid());
                object->QueryInterface(IID_IVell, vell.PutVoid());
                if (plugin && vell && random() % 2) {
                    hr = Bind(plugin.Get(), context, agent);
                    m_findings.Expect(SUCCEEDED(hr), "Bind", hr);
                    if (random() % 2) {
                        hr = m_account.Register(vell.Get());
                        m_findings.Expect(hr == S_OK, "Register", hr);
                    }
                }
                plugin.Release();
                vell.Release();
                object->Release();  // the last reference: a registered object unregisters here
                break;
            }
            case 3: {
                IUnknown* inner = nullptr;
                hr = m_factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner));
                m_findings.Expect(hr == S_OK && inner, "CreateInstance (aggregated)", hr);
                if (!inner)
                    break;
                IPlugin* plugin = nullptr;
                IVell* vell = nullptr;
                inner->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin));
                inner->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell));
                if (plugin && vell) {
                    hr = Bind(plugin, context, agent);
                    m_findings.Expect(SUCCEEDED(hr), "Bind (aggregated)", hr);
                    if (random() % 2) {
                        hr = m_account.Register(vell);
                        m_findings.Expect(hr == S_OK, "Register (aggregated)", hr);
                    }
                }
                // Through the contained object these go to the outer unknown.
                if (plugin)
                    plugin->Release();
                if (vell)
                    vell->Release();
                inner->Release();
                m_findings.Expect(outer->RefCount() == 1, "aggregate's outer references", outer->RefCount());
                break;
            }
            case 4: {
                IUnknown* object = nullptr;
                hr = m_factory->CreateInstance(outer, IID_IPlugin, reinterpret_cast<void**>(&object));
                m_findings.Expect(hr == CLASS_E_NOAGGREGATION && !object, "CreateInstance (bad aggregation)", hr);
                break;
            }
            default: {
                CFakeNetAgent::CLedger held = agent->Held();
                if (!held.Empty())
                    m_findings.Add("thread " + std::to_string(index) + ": left with the agent after release: " +
                                   LedgerText(held));
                break;
            }
            }
        }
        while (pins-- > 0)
            m_factory->LockServer(FALSE);
        m_findings.Expect(agent->Held().Empty(), "agent ledger at the end", S_OK);
        m_findings.Expect(agent->RefCount() == 1 && context->RefCount() == 1, "fake references", S_OK);
        agent->Release();
        context->Release();
        outer->Release();
    });
}

}  // namespace
