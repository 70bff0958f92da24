// Every agent call of a Register, ReRegister, UnRegister sequence fails in turn, once with a plain failure and once
// with AGENT_E_BAD_HANDLE. Each run must give the documented results and leave with the agent only what must
// remain: after a failed Register nothing it added, after UnRegister nothing but what the bad-handle exit leaves to
// the agent or what the agent itself refused to remove. The object must then register and unregister cleanly again.
#include "tests/hardening/Hardening.h"

#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Hardening;

namespace {

typedef CFakeNetAgent::Op Op;

enum Phase { kRegister, kReRegister, kUnRegister };
const char* const kPhaseNames[] = {"Register", "ReRegister", "UnRegister"};

// What stays with the agent after the sequence, by kind.
struct CRemain {
    size_t agents, documents, generators, credentials, filters;
};
const CRemain kNothing = {0, 0, 0, 0, 0};
// A stop or a poll that says the handle is bad: only the document can still be given back.
const CRemain kLeftToTheAgent = {1, 0, 1, 1, 1};

struct CFaultCase {
    Phase phase;
    Op op;
    HRESULT injected;
    HRESULT reg, reRegister, unRegister;
    CRemain remain;
};

constexpr HRESULT kBad = AGENT_E_BAD_HANDLE;

// clang-format off
const CFaultCase kCases[] = {
    // A failed Register undoes what it added; the object stays unregistered.
    {kRegister, CFakeNetAgent::kAddNetAgent,                  E_FAIL, E_FAIL, E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kAddNetAgent,                  kBad,   kBad,   E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kAddSipDocument,               E_FAIL, E_FAIL, E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kAddSipDocument,               kBad,   kBad,   E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kSipAgentAddRegisterGenerator, E_FAIL, E_FAIL, E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    // The agent is added afresh once and the generator goes to the new one; the agent that the adapter called
    // bad is its own.
    {kRegister, CFakeNetAgent::kSipAgentAddRegisterGenerator, kBad,   S_OK,   S_OK,                  S_OK,    {1, 0, 0, 0, 0}},
    {kRegister, CFakeNetAgent::kSipAgentAddCredential,        E_FAIL, E_FAIL, E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kSipAgentAddCredential,        kBad,   kBad,   E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kSipAgentAddFilter,            E_FAIL, E_FAIL, E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kSipAgentAddFilter,            kBad,   kBad,   E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kStartAgent,                   E_FAIL, E_FAIL, E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    {kRegister, CFakeNetAgent::kStartAgent,                   kBad,   kBad,   E_NO_REGISTERED_AGENT, S_FALSE, kNothing},
    // ReRegister: a plain failure of the stop or a poll only makes it wait; a bad handle removes the document,
    // so the UnRegister that follows learns that its own removal of the document failed.
    {kReRegister, CFakeNetAgent::kStopAgent,      E_FAIL, S_OK, S_OK,                   S_OK,   kNothing},
    {kReRegister, CFakeNetAgent::kStopAgent,      kBad,   S_OK, E_AGENT_HANDLE_INVALID, kBad,   kNothing},
    {kReRegister, CFakeNetAgent::kAgentGetStatus, E_FAIL, S_OK, S_OK,                   S_OK,   kNothing},
    {kReRegister, CFakeNetAgent::kAgentGetStatus, kBad,   S_OK, E_AGENT_HANDLE_INVALID, kBad,   kNothing},
    {kReRegister, CFakeNetAgent::kStartAgent,     E_FAIL, S_OK, E_FAIL,                 S_OK,   kNothing},
    {kReRegister, CFakeNetAgent::kStartAgent,     kBad,   S_OK, E_AGENT_HANDLE_INVALID, kBad,   kNothing},
    // UnRegister goes on past every failed removal; the item that the agent refused to remove is the agent's.
    {kUnRegister, CFakeNetAgent::kStopAgent,                E_FAIL, S_OK, S_OK, S_OK,                   kNothing},
    {kUnRegister, CFakeNetAgent::kStopAgent,                kBad,   S_OK, S_OK, E_AGENT_HANDLE_INVALID, kLeftToTheAgent},
    {kUnRegister, CFakeNetAgent::kAgentGetStatus,           E_FAIL, S_OK, S_OK, S_OK,                   kNothing},
    {kUnRegister, CFakeNetAgent::kAgentGetStatus,           kBad,   S_OK, S_OK, E_AGENT_HANDLE_INVALID, kLeftToTheAgent},
    {kUnRegister, CFakeNetAgent::kSipAgentRemoveFilter,     E_FAIL, S_OK, S_OK, S_OK,                   {0, 0, 0, 0, 1}},
    {kUnRegister, CFakeNetAgent::kSipAgentRemoveFilter,     kBad,   S_OK, S_OK, S_OK,                   {0, 0, 0, 0, 1}},
    {kUnRegister, CFakeNetAgent::kSipAgentRemoveCredential, E_FAIL, S_OK, S_OK, S_OK,                   {0, 0, 0, 1, 0}},
    {kUnRegister, CFakeNetAgent::kSipAgentRemoveCredential, kBad,   S_OK, S_OK, S_OK,                   {0, 0, 0, 1, 0}},
    // The generator's removal is tried again, and the second attempt succeeds.
    {kUnRegister, CFakeNetAgent::kNetAgentRemoveGenerator,  E_FAIL, S_OK, S_OK, S_OK,                   kNothing},
    {kUnRegister, CFakeNetAgent::kNetAgentRemoveGenerator,  kBad,   S_OK, S_OK, S_OK,                   kNothing},
    {kUnRegister, CFakeNetAgent::kRemoveNetAgent,           E_FAIL, S_OK, S_OK, S_OK,                   {1, 0, 0, 0, 0}},
    {kUnRegister, CFakeNetAgent::kRemoveNetAgent,           kBad,   S_OK, S_OK, S_OK,                   {1, 0, 0, 0, 0}},
    {kUnRegister, CFakeNetAgent::kRemoveSipDocument,        E_FAIL, S_OK, S_OK, E_FAIL,                 {0, 1, 0, 0, 0}},
    {kUnRegister, CFakeNetAgent::kRemoveSipDocument,        kBad,   S_OK, S_OK, kBad,                   {0, 1, 0, 0, 0}},
};
// clang-format on

const CFaultCase* FindCase(Phase phase, Op op, HRESULT injected)
{
    for (const CFaultCase& c : kCases)
        if (c.phase == phase && c.op == op && c.injected == injected)
            return &c;
    return nullptr;
}

std::string RemainText(const CRemain& r)
{
    return "agents " + std::to_string(r.agents) + ", documents " + std::to_string(r.documents) + ", generators " +
           std::to_string(r.generators) + ", credentials " + std::to_string(r.credentials) + ", filters " +
           std::to_string(r.filters);
}

CRemain Remaining(const CFakeNetAgent::CLedger& held)
{
    return {held.agents.size(), held.documents.size(), held.generators.size(), held.credentials.size(),
            held.filters.size()};
}

bool operator==(const CRemain& a, const CRemain& b)
{
    return a.agents == b.agents && a.documents == b.documents && a.generators == b.generators &&
           a.credentials == b.credentials && a.filters == b.filters;
}

struct CSequence {
    HRESULT results[3];
    size_t callsAfter[3];  // agent calls made once each phase is over
};

CSequence RunSequence(CBoundObject& object, const CAccount& account)
{
    CSequence s{};
    s.results[kRegister] = account.Register(object.vell);
    s.callsAfter[kRegister] = object.agent->Calls().size();
    s.results[kReRegister] = object.vell->ReRegister();
    s.callsAfter[kReRegister] = object.agent->Calls().size();
    s.results[kUnRegister] = object.vell->UnRegister();
    s.callsAfter[kUnRegister] = object.agent->Calls().size();
    return s;
}

class AgentFaultSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, LockCount());
        ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
        m_baseline = LockCount();
    }
    void TearDown() override
    {
        if (m_factory)
            m_factory->Release();
        EXPECT_EQ(0, LockCount());
    }

    CVirtualClock m_clock;
    IClassFactory* m_factory = nullptr;
    LONG m_baseline = 0;
    CAccount m_account;
};

TEST_F(AgentFaultSweep, EveryCallOfTheSequenceFailsInTurn)
{
    // The clean sequence: which call belongs to which phase.
    std::vector<Op> cleanOps;
    std::vector<Phase> cleanPhases;
    {
        CBoundObject object(m_factory);
        ASSERT_TRUE(object.vell);
        CSequence clean = RunSequence(object, m_account);
        ASSERT_EQ(S_OK, clean.results[kRegister]);
        ASSERT_EQ(S_OK, clean.results[kReRegister]);
        ASSERT_EQ(S_OK, clean.results[kUnRegister]);
        ASSERT_TRUE(object.agent->Held().Empty());
        cleanOps = object.agent->Ops();
        for (size_t i = 0; i < cleanOps.size(); ++i)
            cleanPhases.push_back(i < clean.callsAfter[kRegister]     ? kRegister
                                  : i < clean.callsAfter[kReRegister] ? kReRegister
                                                                      : kUnRegister);
    }
    ASSERT_EQ(m_baseline, LockCount());

    unsigned runs = 0;
    for (HRESULT injected : {E_FAIL, AGENT_E_BAD_HANDLE}) {
        for (size_t k = 1; k <= cleanOps.size(); ++k) {
            const Op op = cleanOps[k - 1];
            const Phase phase = cleanPhases[k - 1];
            SCOPED_TRACE(std::string("call ") + std::to_string(k) + " (" + CFakeNetAgent::OpName(op) + " in " +
                         kPhaseNames[phase] + ") fails with " +
                         (injected == E_FAIL ? "E_FAIL" : "AGENT_E_BAD_HANDLE"));
            const CFaultCase* expected = FindCase(phase, op, injected);
            ASSERT_TRUE(expected) << "no documented outcome for this call";
            {
                CBoundObject object(m_factory);
                ASSERT_TRUE(object.vell);
                object.agent->FailNthCall(static_cast<unsigned>(k), injected);
                CSequence run = RunSequence(object, m_account);
                ++runs;

                std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
                ASSERT_GE(calls.size(), k);
                EXPECT_EQ(op, calls[k - 1].op) << "the calls before the failure are those of the clean run";
                EXPECT_EQ(injected, calls[k - 1].result);

                EXPECT_EQ(expected->reg, run.results[kRegister]);
                EXPECT_EQ(expected->reRegister, run.results[kReRegister]);
                EXPECT_EQ(expected->unRegister, run.results[kUnRegister]);
                CFakeNetAgent::CLedger held = object.agent->Held();
                EXPECT_TRUE(expected->remain == Remaining(held))
                    << "left with the agent: " << LedgerText(held) << "; expected " << RemainText(expected->remain);
                // Only an agent whose handle went bad mid-stop may still count as running: it is the adapter's now.
                if (!(expected->remain == kLeftToTheAgent)) {
                    EXPECT_TRUE(held.started.empty()) << "no agent may be left running";
                }

                // Whatever happened, the object is unregistered and registers cleanly again.
                ZUN_AGENT_VELL_REQUEST reason;
                ULONG error;
                BSTR data = nullptr;
                EXPECT_EQ(E_AGENT_NOT_REGISTERED, object.vell->QueryVellStatus(&reason, &error, &data));
                EXPECT_EQ(S_OK, m_account.Register(object.vell));
                EXPECT_EQ(S_OK, object.vell->UnRegister());
                EXPECT_TRUE(expected->remain == Remaining(object.agent->Held()))
                    << "a clean registration must take back all it added: " << LedgerText(object.agent->Held());
            }
            EXPECT_EQ(m_baseline, LockCount());
        }
    }
    std::printf("[ sweep    ] %u agent-fault runs over %zu agent calls\n", runs, cleanOps.size());
}

// A registered object released without UnRegister tears down in FinalRelease; each call of that teardown fails in
// turn and nothing but the documented remainder may stay with the agent.
TEST_F(AgentFaultSweep, ReleaseOfARegisteredObjectTearsDownPastEveryFailure)
{
    size_t registerCalls = 0;
    size_t teardownCalls = 0;
    {
        CBoundObject object(m_factory);
        ASSERT_TRUE(object.vell);
        ASSERT_EQ(S_OK, m_account.Register(object.vell));
        registerCalls = object.agent->Calls().size();
        object.ReleaseObject();
        teardownCalls = object.agent->Calls().size() - registerCalls;
        EXPECT_TRUE(object.agent->Held().Empty());
    }
    ASSERT_GT(teardownCalls, 0u);

    for (HRESULT injected : {E_FAIL, AGENT_E_BAD_HANDLE}) {
        for (size_t k = 1; k <= teardownCalls; ++k) {
            SCOPED_TRACE("teardown call " + std::to_string(k) + " fails with " +
                         (injected == E_FAIL ? "E_FAIL" : "AGENT_E_BAD_HANDLE"));
            CBoundObject object(m_factory);
            ASSERT_TRUE(object.vell);
            ASSERT_EQ(S_OK, m_account.Register(object.vell));
            object.agent->FailNthCall(static_cast<unsigned>(k), injected);
            object.ReleaseObject();
            std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
            ASSERT_GE(calls.size(), registerCalls + k);
            const CFakeNetAgent::CCall& failed = calls[registerCalls + k - 1];
            EXPECT_EQ(injected, failed.result);
            const CFaultCase* expected = FindCase(kUnRegister, failed.op, injected);
            ASSERT_TRUE(expected) << "no documented outcome for " << CFakeNetAgent::OpName(failed.op);
            CFakeNetAgent::CLedger held = object.agent->Held();
            EXPECT_TRUE(expected->remain == Remaining(held))
                << "left with the agent: " << LedgerText(held) << "; expected " << RemainText(expected->remain);
            EXPECT_EQ(m_baseline, LockCount());
        }
    }
    std::printf("[ sweep    ] %zu agent-fault runs over the %zu calls of a release's teardown\n", 2 * teardownCalls,
                teardownCalls);
}

}  // namespace
