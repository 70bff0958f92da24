// Restart, teardown and status of a registered object: ReRegister, UnRegister, QueryVellStatus and the teardown
// that releasing a registered object performs. The recording agent stands in for the adapter, and the virtual
// clock for the sleeps, so that the minute-long waits take no time.
#include "platform/Bstr.h"
#include "com/ComObject.h"
#include "platform/TraceSession.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/BoundPlugin.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"
#include "tests/support/VirtualClock.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// This program has no DLL module of its own: one stands in, so that objects have a lock count to move.
Platform::CComModule g_testModule;

using Op = CFakeNetAgent::Op;
using Lines = std::vector<std::pair<int, std::string>>;

// The signatures are compared character for character with the level 5 line that each method
// traces on entry, ahead of its other lines.
const char kReRegisterSignature[] = "long __stdcall CVellPluginImpl::ReRegister(void)";
const char kUnRegisterSignature[] = "long __stdcall CVellPluginImpl::UnRegister(void)";
const char kQuerySignature[] =
    "long __stdcall CVellPluginImpl::QueryVellStatus(enum ZUN_AGENT_VELL_REQUEST *,unsigned long *,wchar_t **)";
const char kFinalReleaseSignature[] = "void __thiscall CVellPluginImpl::FinalRelease(void)";
const char kBadHandleLine[] = "Can not unregister Agent - Agent handle invalid";

// The calls that follow the stop wait when each removal succeeds at once. The document comes last,
// and its result is the one UnRegister returns. Tests with a retried generator removal spell the
// sequence out instead.
const char kRemovals[] =
    "SipAgentRemoveFilter,SipAgentRemoveCredential,NetAgentRemoveGenerator,RemoveNetAgent,RemoveSipDocument";

// Builds the comma-separated form that OpsText() gives. A part may itself be a list, as kRemovals
// is.
std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) {
        // An empty part must not leave a stray comma, which would spoil the comparison.
        if (part.empty())
            continue;
        if (!text.empty())
            text += ',';
        text += part;
    }
    return text;
}

// Repeat("AgentGetStatus", 2) gives "AgentGetStatus,AgentGetStatus"; zero times gives an empty
// text, which Join then leaves out.
std::string Repeat(const char* op, unsigned times)
{
    std::vector<std::string> parts(times, op);
    return Join(parts);
}

// The format must hold exactly one unsigned long conversion, such as %lu or %lx. The result is cut
// at 127 characters, which the short trace lines stay well below.
std::string Format(const char* format, unsigned long value)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string Format(const char* format, unsigned long first, unsigned long second)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, first, second);
    return text;
}

// Both the level and the whole text must match. A line that goes on with an error code is
// therefore not counted as the same line without one.
size_t CountLines(const Lines& lines, int level, const std::string& text)
{
    size_t n = 0;
    for (const auto& line : lines)
        n += line.first == level && line.second == text;
    return n;
}

bool HasLevel(const Lines& lines, int level)
{
    for (const auto& line : lines)
        if (line.first == level)
            return true;
    return false;
}

// Registers one fixed account. The CBstr objects own the strings until the call has returned. The
// result is handed back unchecked, because some tests expect a refusal.
HRESULT RegisterAccount(IVell* vell)
{
    CBstr server(MakeBstr("127.0.0.1"));
    CBstr uri(MakeBstr("line=7f3a"));
    CBstr user(MakeBstr("alice"));
    CBstr password(MakeBstr("wonderland"));
    return vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(),
                          password.Get(), nullptr);
}

// The handle the agent gave out for the nth call (1-based) of an add operation: its last scalar argument.
AgentHandle HandleOf(const CFakeNetAgent& agent, Op op, unsigned nth = 1)
{
    // Counts successful calls of this operation only. The increment stands last in the condition,
    // so a failed call or another operation does not use up a number.
    unsigned seen = 0;
    for (const CFakeNetAgent::CCall& call : agent.Calls()) {
        if (call.op == op && SUCCEEDED(call.result) && ++seen == nth)
            return call.args.back();
    }
    // Marks the test as failed but lets it go on; the 0 merely satisfies the return type.
    ADD_FAILURE() << "no successful call " << nth << " of " << CFakeNetAgent::OpName(op);
    return 0;
}

// An agent that lets a test look at the plug-in at the moment of each call.
class CObservingAgent : public CFakeNetAgent {
public:
    std::function<void(Op)> observer;

protected:
    void OnCall(Op op) override
    {
        // The base class goes first, then the observer, which thus runs while the plug-in is still
        // inside its own method.
        CFakeNetAgent::OnCall(op);
        // Calling an empty std::function would throw, and tests reset the observer to nullptr when
        // they are done with it.
        if (observer)
            observer(op);
    }
};

// Keeps the trace session and the virtual clock alive around the whole test body. Plug-in objects
// are locals of the tests, so they are created after these members and are gone before them.
// Sleeps and trace lines are measured from the last Restart().
class Teardown : public ::testing::Test {
protected:
    void SetUp() override { m_startCount = g_testModule.GetLockCount(); }
    // Runs after the test body's locals are destroyed, so the count covers objects released by
    // their scope as well as those released explicitly.
    void TearDown() override
    {
        EXPECT_EQ(m_startCount, g_testModule.GetLockCount()) << "every object must give back its unit of the lock count";
    }

    // Registers through the real Register and forgets its calls and traces, so each check sees only its own call.
    void Registered(CBoundPlugin& bound)
    {
        // ASSERT macros need a void function, so the handles are left in members instead of being
        // returned.
        ASSERT_EQ(S_OK, RegisterAccount(bound.vell));
        ASSERT_TRUE(bound.impl->IsRegistered());
        // The five are the agent, the document, the generator, the credential and the filter.
        ASSERT_EQ(5u, bound.agent->Held().Items());
        // HandleOf searches the call log, so the handles have to be read before ClearCalls()
        // empties it.
        m_hAgent = HandleOf(*bound.agent, CFakeNetAgent::kAddNetAgent);
        m_hDocument = HandleOf(*bound.agent, CFakeNetAgent::kAddSipDocument);
        m_hGenerator = HandleOf(*bound.agent, CFakeNetAgent::kSipAgentAddRegisterGenerator);
        bound.agent->ClearCalls();
        Restart();
    }
    // Starts the observation afresh: traces, the clock's counts.
    void Restart()
    {
        // The session's events can be drained, but the clock's counters only grow. Their present
        // values are kept so that Sleeps() and SleptMs() can give differences.
        m_session.TakeEvents();
        m_sleepsBefore = m_clock.Sleeps();
        m_elapsedBefore = m_clock.ElapsedMs();
    }
    Lines TakeLines()
    {
        // The lines are read before the events are drained; the other way round the result would
        // be empty. A second call returns only what was traced since.
        Lines lines = m_session.Lines();
        m_session.TakeEvents();
        return lines;
    }
    unsigned Sleeps() const { return m_clock.Sleeps() - m_sleepsBefore; }
    unsigned long long SleptMs() const { return m_clock.ElapsedMs() - m_elapsedBefore; }

    // The tests look for lines from level 1 to level 5, so the session has to listen at 5.
    Platform::CTraceSession m_session{GUID_TraceControl, 5};
    CVirtualClock m_clock;
    // Filled in by Registered() and overwritten by the next call, so these handles belong to the
    // object registered last.
    AgentHandle m_hAgent = 0;
    AgentHandle m_hDocument = 0;
    AgentHandle m_hGenerator = 0;
    unsigned m_sleepsBefore = 0;
    unsigned long long m_elapsedBefore = 0;
    LONG m_startCount = 0;
};

// ---- the stop wait, as both methods make it

struct StopWaitCase {
    unsigned pollsUntilStopped;  // polls that still show State 0 after the stop
    // Expected number of AgentGetStatus calls.
    unsigned polls;
    unsigned sleeps;
    // The State that the last poll showed, which UnRegister puts into its trace line: 1 for
    // stopped, 0 when the wait ran out.
    ULONG lastState;
};
// The limit is 240 polls with 250 ms of sleep after each one that does not show a stop, 60000 ms
// in all. The last poll is followed by a sleep too: 239 running polls cost 239 sleeps, or 59750
// ms, while 240 cost 240.
const StopWaitCase kStopWaitCases[] = {
    {0, 1, 0, 1},            // stopped at the first poll: no sleep at all
    {1, 2, 1, 1},            //
    {239, 240, 239, 1},      // the last poll there is
    {240, 240, 240, 0},      // one poll too many: the wait runs out
    {UINT_MAX, 240, 240, 0}, // never stops
};

// Runs the table through UnRegister. An expired wait changes neither the result nor the removals,
// only the number of polls and the traced state and time.
TEST_F(Teardown, UnRegisterWaitsForTheStopAtMostAMinuteAndThenRemovesEverything)
{
    for (const StopWaitCase& c : kStopWaitCases) {
        SCOPED_TRACE(testing::Message() << "State 0 for " << c.pollsUntilStopped << " polls");
        CBoundPlugin bound;
        Registered(bound);
        bound.agent->SetPollsUntilStopped(c.pollsUntilStopped);

        EXPECT_EQ(S_OK, bound.vell->UnRegister());

        // One StopAgent, then the polls, then the removals: nothing may be removed before the wait
        // has ended.
        EXPECT_EQ(Join({"StopAgent", Repeat("AgentGetStatus", c.polls), kRemovals}), bound.agent->OpsText());
        EXPECT_EQ(c.sleeps, Sleeps());
        EXPECT_EQ(250ull * c.sleeps, SleptMs());
        EXPECT_TRUE(bound.agent->Held().Empty()) << "the teardown goes on after an expired wait";
        EXPECT_FALSE(bound.impl->IsRegistered());
        EXPECT_FALSE(bound.impl->IsAgentAdded());

        Lines lines = TakeLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((std::pair<int, std::string>{5, kUnRegisterSignature}), lines.front());
        // A poll that shows a running agent traces one line and then sleeps, so lines and sleeps
        // agree in number.
        EXPECT_EQ(c.sleeps, CountLines(lines, 4, "AgentGetStatus returns 0"));
        // With one running poll this is "state 1 took 250 milliseconds"; with 240 it is "state 0
        // took 60000 milliseconds".
        EXPECT_EQ(1u, CountLines(lines, 4,
                                 Format("UnRegister StopAgent state %lu took %lu milliseconds", c.lastState,
                                        250ul * c.sleeps)));
        EXPECT_EQ(1u, CountLines(lines, 4, "UnRegister NetAgentRemoveGenerator 0 milliseconds"));
        // Level 2 carries the failure lines. An expired stop wait is told only by the state in the
        // level 4 line.
        EXPECT_FALSE(HasLevel(lines, 2)) << "nothing failed";
    }
}

// The same table through ReRegister. StartAgent follows even when the wait ran out, and the agent
// keeps its handle and everything added to it.
TEST_F(Teardown, ReRegisterWaitsForTheStopAtMostAMinuteAndThenStartsAgain)
{
    for (const StopWaitCase& c : kStopWaitCases) {
        SCOPED_TRACE(testing::Message() << "State 0 for " << c.pollsUntilStopped << " polls");
        CBoundPlugin bound;
        Registered(bound);
        bound.agent->SetPollsUntilStopped(c.pollsUntilStopped);

        EXPECT_EQ(S_OK, bound.vell->ReRegister());

        EXPECT_EQ(Join({"StopAgent", Repeat("AgentGetStatus", c.polls), "StartAgent"}), bound.agent->OpsText());
        std::vector<CFakeNetAgent::CCall> calls = bound.agent->Calls();
        // Keeps calls.back() below from being used on an empty vector.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ((std::vector<ULONG>{m_hAgent, 1}), calls.back().args) << "StartAgent(agent, 1)";
        EXPECT_EQ(c.sleeps, Sleeps());
        EXPECT_EQ(250ull * c.sleeps, SleptMs());
        EXPECT_TRUE(bound.impl->IsRegistered());
        EXPECT_TRUE(bound.impl->IsAgentAdded());
        EXPECT_EQ(5u, bound.agent->Held().Items()) << "nothing is re-created or removed";
        EXPECT_EQ(1u, bound.agent->Held().started.count(m_hAgent));

        Lines lines = TakeLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((std::pair<int, std::string>{5, kReRegisterSignature}), lines.front());
        EXPECT_EQ(c.sleeps, CountLines(lines, 4, "AgentGetStatus returns 0"));
        // ReRegister writes no summary of the wait, unlike UnRegister, so nothing but the
        // signature and the poll lines may appear.
        EXPECT_EQ(1u + c.sleeps, lines.size()) << "the signature and one line per sleep";
    }
}

// A poll that returns an error counts as State 0: it is traced as such, followed by one sleep of
// 250 ms, and the next poll finds the agent stopped. An error other than a bad handle does not end
// the wait.
TEST_F(Teardown, AFailingPollIsWaitedOutLikeARunningAgent)
{
    CBoundPlugin bound;
    Registered(bound);
    bound.agent->FailCall(CFakeNetAgent::kAgentGetStatus, 1, E_FAIL);

    EXPECT_EQ(S_OK, bound.vell->UnRegister());

    EXPECT_EQ(Join({"StopAgent,AgentGetStatus,AgentGetStatus", kRemovals}), bound.agent->OpsText());
    EXPECT_EQ(1u, Sleeps());
    Lines lines = TakeLines();
    EXPECT_EQ(1u, CountLines(lines, 4, "AgentGetStatus returns 0"));
    EXPECT_EQ(1u, CountLines(lines, 4, "UnRegister StopAgent state 1 took 250 milliseconds"));
}

// ---- the generator removal's retries

struct GeneratorCase {
    // How many removal attempts fail before one would succeed.
    unsigned failures;
    unsigned attempts;
    unsigned sleeps;
    // Whether the generator is gone in the end. UnRegister returns S_OK in either case.
    bool removed;
};
// The limit is 128 attempts with a sleep of 250 ms after each failed one, 32000 ms in all. 127
// failures cost 31750 ms and the last attempt succeeds. With 128 failures the sleep after the last
// attempt is still made, hence 128 sleeps.
const GeneratorCase kGeneratorCases[] = {
    {0, 1, 0, true},
    {1, 2, 1, true},
    {127, 128, 127, true},    // the last attempt there is succeeds
    {128, 128, 128, false},   // one failure too many
    {UINT_MAX, 128, 128, false},
};

// Whether or not the generator could be removed, the agent and the document are removed after it.
TEST_F(Teardown, GeneratorRemovalIsRetriedFor32SecondsAndTheTeardownGoesOn)
{
    for (const GeneratorCase& c : kGeneratorCases) {
        SCOPED_TRACE(testing::Message() << c.failures << " failed removals");
        CBoundPlugin bound;
        Registered(bound);
        bound.agent->SetGeneratorRemovalFailures(c.failures, E_FAIL);

        EXPECT_EQ(S_OK, bound.vell->UnRegister());

        EXPECT_EQ(Join({"StopAgent,AgentGetStatus,SipAgentRemoveFilter,SipAgentRemoveCredential",
                        Repeat("NetAgentRemoveGenerator", c.attempts), "RemoveNetAgent,RemoveSipDocument"}),
                  bound.agent->OpsText());
        EXPECT_EQ(c.sleeps, Sleeps());
        EXPECT_EQ(250ull * c.sleeps, SleptMs());
        CFakeNetAgent::CLedger held = bound.agent->Held();
        // The ledger still lists the generator when all attempts failed, which shows that the
        // success result does not stand for a complete removal.
        EXPECT_EQ(c.removed ? 0u : 1u, held.generators.count(m_hGenerator));
        EXPECT_TRUE(held.agents.empty());
        EXPECT_TRUE(held.documents.empty());

        Lines lines = TakeLines();
        // The line gives the time slept, with the same wording for success and for giving up.
        EXPECT_EQ(1u, CountLines(lines, 4,
                                 Format("UnRegister NetAgentRemoveGenerator %lu milliseconds", 250ul * c.sleeps)));
        EXPECT_FALSE(HasLevel(lines, 2)) << "a last failed attempt is reported by nothing else";
    }
}

// The two limits add up: 240 polls and 128 attempts make 368 sleeps of 250 ms, or 60000 + 32000 =
// 92000 ms. This is the longest that UnRegister sleeps.
TEST_F(Teardown, BothWaitsRunOutAfter92SecondsOfSleep)
{
    CBoundPlugin bound;
    Registered(bound);
    bound.agent->SetPollsUntilStopped(UINT_MAX);
    bound.agent->SetGeneratorRemovalFailures(UINT_MAX, E_FAIL);

    EXPECT_EQ(S_OK, bound.vell->UnRegister());

    EXPECT_EQ(240u + 128u, Sleeps());
    EXPECT_EQ(92000ull, SleptMs());
    EXPECT_EQ(240u, bound.agent->CountOf(CFakeNetAgent::kAgentGetStatus));
    EXPECT_EQ(128u, bound.agent->CountOf(CFakeNetAgent::kNetAgentRemoveGenerator));
    Lines lines = TakeLines();
    // Each wait reports its own time; the second does not include the first minute.
    EXPECT_EQ(1u, CountLines(lines, 4, "UnRegister StopAgent state 0 took 60000 milliseconds"));
    EXPECT_EQ(1u, CountLines(lines, 4, "UnRegister NetAgentRemoveGenerator 32000 milliseconds"));
}

// ---- StopAgent failing

TEST_F(Teardown, AStopAgentFailureOtherThanABadHandleIsTracedAndTheWaitStillRuns)
{
    // A failure code that differs from AGENT_E_BAD_HANDLE, which would take the early exit tested
    // further down.
    const HRESULT kFailure = static_cast<HRESULT>(0x80070015u);
    {
        CBoundPlugin bound;
        Registered(bound);
        // The refused stop leaves the agent running, so the wait runs its full minute.
        bound.agent->FailCall(CFakeNetAgent::kStopAgent, 1, kFailure);

        EXPECT_EQ(S_OK, bound.vell->UnRegister());

        EXPECT_EQ(Join({"StopAgent", Repeat("AgentGetStatus", 240), kRemovals}), bound.agent->OpsText());
        EXPECT_TRUE(bound.agent->Held().Empty());
        Lines lines = TakeLines();
        EXPECT_EQ(1u, CountLines(lines, 2, "Can not stop agent"));
        EXPECT_EQ(1u, CountLines(lines, 4, "UnRegister StopAgent state 0 took 60000 milliseconds"));
        // The bad handle line belongs to the early exit alone, and this failure must not lead
        // there.
        EXPECT_EQ(0u, CountLines(lines, 1, kBadHandleLine));
    }
    {
        // The same refusal for ReRegister: after the full wait it still calls StartAgent and
        // returns that call's S_OK, not the stop's failure.
        CBoundPlugin bound;
        Registered(bound);
        bound.agent->FailCall(CFakeNetAgent::kStopAgent, 1, kFailure);

        EXPECT_EQ(S_OK, bound.vell->ReRegister());

        EXPECT_EQ(Join({"StopAgent", Repeat("AgentGetStatus", 240), "StartAgent"}), bound.agent->OpsText());
        EXPECT_TRUE(bound.impl->IsRegistered());
        Lines lines = TakeLines();
        EXPECT_EQ(1u, CountLines(lines, 2, "Can not stop agent"));
        EXPECT_EQ(0u, CountLines(lines, 1, kBadHandleLine));
    }
}

// ---- AGENT_E_BAD_HANDLE: the exit both methods share, and ReRegister's refused start

enum class Method { kReRegister, kUnRegister };
// Names the call that answers AGENT_E_BAD_HANDLE.
enum class BadAt { kStop, kThirdPoll, kStart };

struct BadHandleCase {
    const char* name;
    Method method;
    BadAt at;
    // All agent calls expected, in order. Each sequence ends with the document's removal.
    const char* ops;
    unsigned sleeps;
};
// In the third poll cases the first two polls show a running agent and cost one sleep each; the
// third ends the wait at once, so there are 2 sleeps. In the StartAgent case the first poll
// already shows the stop.
const BadHandleCase kBadHandleCases[] = {
    {"UnRegister, StopAgent", Method::kUnRegister, BadAt::kStop, "StopAgent,RemoveSipDocument", 0},
    {"UnRegister, third poll", Method::kUnRegister, BadAt::kThirdPoll,
     "StopAgent,AgentGetStatus,AgentGetStatus,AgentGetStatus,RemoveSipDocument", 2},
    {"ReRegister, StopAgent", Method::kReRegister, BadAt::kStop, "StopAgent,RemoveSipDocument", 0},
    {"ReRegister, third poll", Method::kReRegister, BadAt::kThirdPoll,
     "StopAgent,AgentGetStatus,AgentGetStatus,AgentGetStatus,RemoveSipDocument", 2},
    {"ReRegister, StartAgent", Method::kReRegister, BadAt::kStart,
     "StopAgent,AgentGetStatus,StartAgent,RemoveSipDocument", 0},
};

// Once the agent's handle is known to be bad, calls with it are pointless, but the document has a
// handle of its own and is still removed. Each case runs twice, to show that a failing document
// removal does not change the returned code.
TEST_F(Teardown, ABadHandleEndsTheCallAfterRemovingTheDocument)
{
    const HRESULT kDocumentFailure = E_FAIL;
    for (const BadHandleCase& c : kBadHandleCases) {
        for (bool documentFails : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (documentFails ? ", document removal fails" : ""));
            CBoundPlugin bound;
            Registered(bound);
            switch (c.at) {
            case BadAt::kStop:
                // The adapter lost the agent: the agent answers every use of its handle so.
                bound.agent->ForgetAgent(m_hAgent);
                break;
            case BadAt::kThirdPoll:
                // Without this the first poll would show a stopped agent and the third would not
                // take place.
                bound.agent->SetPollsUntilStopped(UINT_MAX);
                bound.agent->FailCall(CFakeNetAgent::kAgentGetStatus, 3, AGENT_E_BAD_HANDLE);
                break;
            case BadAt::kStart:
                // The failure is set by the call's number since the agent was made; the
                // ClearCalls() in Registered() does not start that count again.
                bound.agent->FailCall(CFakeNetAgent::kStartAgent, 2, AGENT_E_BAD_HANDLE);  // 1 was Register's
                break;
            }
            if (documentFails)
                bound.agent->FailCall(CFakeNetAgent::kRemoveSipDocument, 1, kDocumentFailure);

            HRESULT hr = c.method == Method::kUnRegister ? bound.vell->UnRegister() : bound.vell->ReRegister();

            // The agent's own code is replaced by the plug-in's; the caller does not see
            // AGENT_E_BAD_HANDLE here.
            EXPECT_EQ(E_AGENT_HANDLE_INVALID, hr);
            EXPECT_EQ(c.ops, bound.agent->OpsText());
            EXPECT_EQ(c.sleeps, Sleeps());
            std::vector<CFakeNetAgent::CCall> calls = bound.agent->Calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(std::vector<ULONG>{m_hDocument}, calls.back().args) << "RemoveSipDocument(document) only";
            CFakeNetAgent::CLedger held = bound.agent->Held();
            // Only a successful removal takes the document off the ledger; after a failed one it
            // stays there.
            EXPECT_EQ(documentFails ? 1u : 0u, held.documents.size());
            EXPECT_EQ(1u, held.filters.size()) << "what hangs off the agent is left to it";
            EXPECT_EQ(1u, held.credentials.size());
            EXPECT_EQ(1u, held.generators.size());
            // UnRegister has cleared the flags before its first agent call; ReRegister never changes them.
            bool registered = c.method == Method::kReRegister;
            EXPECT_EQ(registered, bound.impl->IsRegistered());
            EXPECT_EQ(registered, bound.impl->IsAgentAdded());

            Lines lines = TakeLines();
            // Both methods trace the bad handle when the stop or a poll reports it. When
            // StartAgent reports it, the same document removal happens without a trace.
            bool exitTraces = c.at != BadAt::kStart;
            EXPECT_EQ(exitTraces ? 1u : 0u, CountLines(lines, 1, kBadHandleLine));
            EXPECT_EQ(c.at == BadAt::kStop ? 1u : 0u, CountLines(lines, 2, "Can not stop agent"));
            // On this exit the line ends with the result in hex, 0x80004005 being E_FAIL. The
            // regular UnRegister path writes the line without a code, and the check below makes
            // sure that form is absent.
            EXPECT_EQ(exitTraces && documentFails ? 1u : 0u,
                      CountLines(lines, 2, "Error - can not remove Document 0 0x80004005"));
            EXPECT_EQ(0u, CountLines(lines, 2, "Error - can not remove Document 0"));
            if (c.at == BadAt::kStart) {
                EXPECT_FALSE(HasLevel(lines, 1));
                EXPECT_FALSE(HasLevel(lines, 2)) << "a refused start traces nothing";
            }
            // The summary of the stop wait is written only when the wait ends normally or runs
            // out, so the early exit must leave no such line.
            if (c.method == Method::kUnRegister) {
                for (const auto& line : lines)
                    EXPECT_EQ(std::string::npos, line.second.find("UnRegister StopAgent state")) << line.second;
            }

            // After a ReRegister case the object is still registered, so its release at the end of
            // this scope tears it down. Injected failures that are still pending would otherwise
            // strike there.
            bound.agent->ClearFailures();
        }
    }
}

// Follows the object past the refused start: Register is refused, UnRegister clears up, and
// Register then works again.
TEST_F(Teardown, AfterAStartRefusedForABadHandleTheObjectStaysRegisteredUntilUnRegister)
{
    CBoundPlugin bound;
    Registered(bound);
    bound.agent->FailCall(CFakeNetAgent::kStartAgent, 2, AGENT_E_BAD_HANDLE);
    ASSERT_EQ(E_AGENT_HANDLE_INVALID, bound.vell->ReRegister());

    // The refused start left the registered flag set, and that flag is what turns a second
    // Register away.
    EXPECT_EQ(E_ALREADY_REGISTERED, RegisterAccount(bound.vell));

    // The document went with the refused start, so its second removal is the one thing that fails, and the
    // result the caller gets.
    bound.agent->ClearCalls();
    // The first calls and traces are dropped so that the checks below see UnRegister's alone.
    Restart();
    // Here the agent's code comes back unchanged, because it is the result of the document removal
    // and not a bad handle met while stopping.
    EXPECT_EQ(AGENT_E_BAD_HANDLE, bound.vell->UnRegister());
    EXPECT_EQ(Join({"StopAgent,AgentGetStatus", kRemovals}), bound.agent->OpsText());
    EXPECT_TRUE(bound.agent->Held().Empty());
    EXPECT_EQ(1u, CountLines(TakeLines(), 2, "Error - can not remove Document 0"));
    EXPECT_FALSE(bound.impl->IsRegistered());

    // The flags were cleared although UnRegister returned a failure, so that failure does not
    // block a new registration.
    EXPECT_EQ(S_OK, RegisterAccount(bound.vell));
    EXPECT_TRUE(bound.impl->IsRegistered());
}

// Only a bad handle is translated. Other results of StartAgent go to the caller as they are, and
// the object stays registered so that it can be tried again or unregistered.
TEST_F(Teardown, ReRegisterHandsBackAnyOtherStartResultUnchanged)
{
    // 0x00000002 has the top bit clear, so it is a success code other than S_OK; it too must not
    // be flattened to S_OK.
    for (HRESULT start : {static_cast<HRESULT>(0x80070005u), E_FAIL, static_cast<HRESULT>(0x00000002)}) {
        SCOPED_TRACE(testing::Message() << std::hex << start);
        CBoundPlugin bound;
        Registered(bound);
        bound.agent->FailCall(CFakeNetAgent::kStartAgent, 2, start);

        EXPECT_EQ(start, bound.vell->ReRegister());

        EXPECT_EQ("StopAgent,AgentGetStatus,StartAgent", bound.agent->OpsText()) << "no document removal";
        EXPECT_TRUE(bound.impl->IsRegistered());
        EXPECT_TRUE(bound.impl->IsAgentAdded());
        Lines lines = TakeLines();
        // The agent stopped at the first poll, so there is no poll line either, and the signature
        // stands alone.
        EXPECT_EQ((Lines{{5, kReRegisterSignature}}), lines) << "the start's result is not traced";
    }
}

// ---- UnRegister's removals and its result

TEST_F(Teardown, UnRegisterSucceedsWhenOnlyTheDocumentRemovalDoes)
{
    CBoundPlugin bound;
    Registered(bound);
    bound.agent->FailCall(CFakeNetAgent::kSipAgentRemoveFilter, 1, E_FAIL);
    bound.agent->FailCall(CFakeNetAgent::kSipAgentRemoveCredential, 1, E_FAIL);
    // Every attempt fails, so this removal uses up its 32 seconds, which the expected trace below
    // shows.
    bound.agent->SetGeneratorRemovalFailures(UINT_MAX, E_FAIL);
    bound.agent->FailCall(CFakeNetAgent::kRemoveNetAgent, 1, E_FAIL);

    // The four earlier failures are traced or passed over, but none of them reaches the caller.
    EXPECT_EQ(S_OK, bound.vell->UnRegister());

    EXPECT_FALSE(bound.impl->IsRegistered());
    EXPECT_FALSE(bound.impl->IsAgentAdded());
    EXPECT_TRUE(bound.agent->Held().documents.empty());
    // The whole trace in order. The generator's failure has no level 2 line of its own; only the
    // 32000 milliseconds hint at it.
    Lines expected = {
        {5, kUnRegisterSignature},
        {4, "UnRegister StopAgent state 1 took 0 milliseconds"},
        {2, "Error - can not remove Filter"},
        {2, "Error - can not remove Credential"},
        {4, "UnRegister NetAgentRemoveGenerator 32000 milliseconds"},
        {2, "Error - can not remove agent"},
    };
    EXPECT_EQ(expected, TakeLines());
}

// The counterpart: all other removals succeed and the document's fails, so its code becomes the
// result. The flags are cleared nonetheless.
TEST_F(Teardown, UnRegisterReturnsTheDocumentRemovalsResult)
{
    const HRESULT kFailure = static_cast<HRESULT>(0x80070005u);
    CBoundPlugin bound;
    Registered(bound);
    bound.agent->FailCall(CFakeNetAgent::kRemoveSipDocument, 1, kFailure);

    EXPECT_EQ(kFailure, bound.vell->UnRegister());

    EXPECT_FALSE(bound.impl->IsRegistered());
    EXPECT_FALSE(bound.impl->IsAgentAdded());
    Lines expected = {
        {5, kUnRegisterSignature},
        {4, "UnRegister StopAgent state 1 took 0 milliseconds"},
        {4, "UnRegister NetAgentRemoveGenerator 0 milliseconds"},
        {2, "Error - can not remove Document 0"},
    };
    EXPECT_EQ(expected, TakeLines());
}

// Checks the arguments and not only the order of the calls. Each removal of an item names the
// agent first and the item second, while the document is removed by its handle alone.
TEST_F(Teardown, UnRegisterPassesTheHandlesRegisterGot)
{
    CBoundPlugin bound;
    // Registered() is not used here because it clears the call log, and the credential and filter
    // handles have to be read from that log as well.
    ASSERT_EQ(S_OK, RegisterAccount(bound.vell));
    AgentHandle agent = HandleOf(*bound.agent, CFakeNetAgent::kAddNetAgent);
    AgentHandle document = HandleOf(*bound.agent, CFakeNetAgent::kAddSipDocument);
    AgentHandle generator = HandleOf(*bound.agent, CFakeNetAgent::kSipAgentAddRegisterGenerator);
    AgentHandle credential = HandleOf(*bound.agent, CFakeNetAgent::kSipAgentAddCredential);
    AgentHandle filter = HandleOf(*bound.agent, CFakeNetAgent::kSipAgentAddFilter);
    bound.agent->ClearCalls();

    EXPECT_EQ(S_OK, bound.vell->UnRegister());

    std::vector<std::pair<std::string, std::vector<ULONG>>> expected = {
        {"StopAgent", {agent}},
        {"AgentGetStatus", {agent, 1}},  // the recording agent logs the State it reported
        {"SipAgentRemoveFilter", {agent, filter}},
        {"SipAgentRemoveCredential", {agent, credential}},
        {"NetAgentRemoveGenerator", {agent, generator}},
        {"RemoveNetAgent", {agent}},
        {"RemoveSipDocument", {document}},
    };
    std::vector<std::pair<std::string, std::vector<ULONG>>> actual;
    for (const CFakeNetAgent::CCall& call : bound.agent->Calls())
        actual.emplace_back(CFakeNetAgent::OpName(call.op), call.args);
    EXPECT_EQ(expected, actual);
}

// The flags are sampled from inside each agent call, since a check after UnRegister returns could
// not tell when they were cleared.
TEST_F(Teardown, UnRegisterClearsBothFlagsBeforeItsFirstAgentCall)
{
    // Passing false leaves the binding to the test, which needs to put its own observing agent
    // into the realm.
    CBoundPlugin bound(false);
    CObservingAgent* agent = new CObservingAgent;
    ASSERT_EQ(S_OK, bound.plugin->Initialize(bound.context));
    PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
    ASSERT_EQ(S_OK, bound.plugin->SetRealms(1, &realm));
    ASSERT_EQ(S_OK, RegisterAccount(bound.vell));

    std::vector<std::pair<bool, bool>> seen;
    agent->observer = [&](Op) { seen.emplace_back(bound.impl->IsRegistered(), bound.impl->IsAgentAdded()); };
    EXPECT_EQ(S_OK, bound.vell->UnRegister());
    // The lambda refers to locals of this test, so it is taken out before anything else can call
    // the agent.
    agent->observer = nullptr;

    // StopAgent, one AgentGetStatus and the five removals.
    ASSERT_EQ(7u, seen.size());
    for (const auto& flags : seen) {
        EXPECT_FALSE(flags.first);
        EXPECT_FALSE(flags.second);
    }
    bound.ReleaseObject();
    // Only the reference from creating the agent is left, and the next line gives it up.
    EXPECT_EQ(1, agent->RefCount());
    agent->Release();
}

// A second life of the same object: everything is added anew under new handles, and the query, the
// restart and the teardown all work on it.
TEST_F(Teardown, RegisterWorksAgainAfterUnRegister)
{
    CBoundPlugin bound;
    ASSERT_EQ(S_OK, RegisterAccount(bound.vell));
    AgentHandle firstAgent = HandleOf(*bound.agent, CFakeNetAgent::kAddNetAgent);
    ASSERT_EQ(S_OK, bound.vell->UnRegister());
    ASSERT_TRUE(bound.agent->Held().Empty());

    ASSERT_EQ(S_OK, RegisterAccount(bound.vell));
    EXPECT_TRUE(bound.impl->IsRegistered());
    // The call log is not cleared between the two registrations, so it holds both AddNetAgent
    // calls, and the second handle is found by asking for number 2.
    EXPECT_EQ(2u, bound.agent->CountOf(CFakeNetAgent::kAddNetAgent)) << "the torn-down agent is not reused";
    AgentHandle secondAgent = HandleOf(*bound.agent, CFakeNetAgent::kAddNetAgent, 2);
    EXPECT_NE(firstAgent, secondAgent);
    EXPECT_EQ(5u, bound.agent->Held().Items());
    EXPECT_EQ(1u, bound.agent->Held().started.count(secondAgent));

    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_REQUEST_VELL_ON_AGENT;
    ULONG error = 1;
    BSTR data = nullptr;
    EXPECT_EQ(S_OK, bound.vell->QueryVellStatus(&reason, &error, &data));
    EXPECT_EQ(S_OK, bound.vell->ReRegister());
    EXPECT_EQ(S_OK, bound.vell->UnRegister());
    EXPECT_TRUE(bound.agent->Held().Empty());
}

// ---- refusals

TEST_F(Teardown, UnRegisterOfAnUnregisteredObjectMakesNoAgentCall)
{
    {
        // With neither a realm nor a registration the answer is S_FALSE, not the
        // E_NO_REALM_INTERFACE that ReRegister gives in the same state.
        CBoundPlugin unbound(false);
        EXPECT_EQ(S_FALSE, unbound.vell->UnRegister()) << "the registered test comes first";
    }
    CBoundPlugin bound;
    bound.agent->ExpectNoCalls(true);
    Restart();
    EXPECT_EQ(S_FALSE, bound.vell->UnRegister());
    EXPECT_EQ((Lines{{5, kUnRegisterSignature}, {2, "Agent is not registered"}}), TakeLines());
    // The ban has to be lifted before Registered() below, which makes agent calls of its own.
    bound.agent->ExpectNoCalls(false);

    Registered(bound);
    ASSERT_EQ(S_OK, bound.vell->UnRegister());
    // The first UnRegister cleared the flags, so a second one must stop at the same test and must
    // not use the old handles again.
    bound.agent->ExpectNoCalls(true);
    EXPECT_EQ(S_FALSE, bound.vell->UnRegister()) << "a second UnRegister";
    bound.agent->ExpectNoCalls(false);
}

// ReRegister tests the realm first and the registration second, and each refusal has its own code
// and trace line.
TEST_F(Teardown, ReRegisterRefusesWithoutRealmOrRegistration)
{
    {
        CBoundPlugin unbound(false);
        Restart();
        EXPECT_EQ(E_NO_REALM_INTERFACE, unbound.vell->ReRegister());
        EXPECT_EQ((Lines{{5, kReRegisterSignature}, {2, "NULL Realm Pointer"}}), TakeLines());
    }
    CBoundPlugin bound;
    bound.agent->ExpectNoCalls(true);
    Restart();
    EXPECT_EQ(E_NO_REGISTERED_AGENT, bound.vell->ReRegister());
    EXPECT_EQ((Lines{{5, kReRegisterSignature}, {2, "No registered agent"}}), TakeLines());
}

// A second SetRealms whose realm lacks the agent interface must not cut a registered object off from the agent
// that holds its configuration: the teardown still reaches it.
TEST_F(Teardown, AFailedRebindKeepsTheAgentOfARegisteredObject)
{
    CBoundPlugin bound;
    Registered(bound);
    // An object that does not offer the agent interface, so SetRealms answers E_NOINTERFACE.
    CFakeUnknown* stranger = new CFakeUnknown;
    PluginRealm realm{REALM_NetAgent, stranger};
    ASSERT_EQ(E_NOINTERFACE, bound.plugin->SetRealms(1, &realm));
    ASSERT_TRUE(bound.impl->HasAgent());
    // One reference is the test harness's and the other the plug-in's, which the failed binding
    // must not have dropped.
    EXPECT_EQ(2, bound.agent->RefCount());
    Restart();

    EXPECT_EQ(S_OK, bound.vell->UnRegister());
    EXPECT_FALSE(bound.impl->IsRegistered());
    EXPECT_TRUE(bound.agent->Held().Empty()) << "everything Register added is removed";

    // Unregistered, a failed binding leaves the object without an agent.
    ASSERT_EQ(E_NOINTERFACE, bound.plugin->SetRealms(1, &realm));
    EXPECT_FALSE(bound.impl->HasAgent());
    // The plug-in has now given back its reference, and the harness's own remains.
    EXPECT_EQ(1, bound.agent->RefCount());
    // The refused object was not kept: only the reference from its creation is left after two
    // attempts.
    EXPECT_EQ(1, stranger->RefCount());
    stranger->Release();
}

// ---- QueryVellStatus: which out-parameters each exit writes

const ZUN_AGENT_VELL_REQUEST kPoisonReason = static_cast<ZUN_AGENT_VELL_REQUEST>(0x5A5A5A5A);
const ULONG kPoisonError = 0xA5A5A5A5u;
// Only compared, never dereferenced. Any value other than null would do, since null is what a
// successful query writes.
BSTR const kPoisonData = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0u));

// How far the object is set up before the query: without a realm, with an agent, or with an agent
// and a registration.
enum class State { kUnbound, kBound, kRegistered };
// One bit for each out-parameter, so that several can be null in one case: all three together make
// 7.
enum NullMask : unsigned { kNullReason = 1, kNullError = 2, kNullData = 4 };

struct QueryCase {
    const char* name;
    State state;
    unsigned nulls;
    // The reason that the recording agent reports from its status query.
    ULONG reason;
    ULONG generatorError;
    HRESULT statusFails;     // S_OK: the status query succeeds
    HRESULT generatorFails;  // S_OK: the generator query succeeds
    HRESULT expected;
    // False means that the variable must still hold its poison value after the call; reasonValue
    // is then not looked at.
    bool reasonWritten;
    ULONG reasonValue;
    bool errorWritten;
    ULONG errorValue;
    bool dataWritten;  // with null
    // Null where the last line holds pointer values, which the test has to work out itself.
    const char* lastLine;
};
// With reason 2 the error is the generator's code combined by OR with 0x80040000, so 5 gives
// 0x80040005. For 0x00040007 the OR gives 0x80040007, where an addition would give 0x80080007. If
// the status query fails, reason and error are both written as 0. An unregistered object writes
// only the error.
const QueryCase kQueryCases[] = {
    {"no realm", State::kUnbound, 0, 0, 0, S_OK, S_OK, E_NO_REALM_INTERFACE, false, 0, false, 0, false,
     "NULL Realm Pointer - Can not initialize"},
    {"no realm before null pointers", State::kUnbound, kNullReason | kNullError | kNullData, 0, 0, S_OK, S_OK,
     E_NO_REALM_INTERFACE, false, 0, false, 0, false, "NULL Realm Pointer - Can not initialize"},
    {"null VellReason", State::kRegistered, kNullReason, 0, 0, S_OK, S_OK, E_INVALID_PARAMETERS, false, 0, false,
     0, false, nullptr},
    {"null GenErrorCode", State::kRegistered, kNullError, 0, 0, S_OK, S_OK, E_INVALID_PARAMETERS, false, 0, false,
     0, false, nullptr},
    {"null NotificationData", State::kRegistered, kNullData, 0, 0, S_OK, S_OK, E_INVALID_PARAMETERS, false, 0,
     false, 0, false, nullptr},
    {"null pointer, not registered", State::kBound, kNullError, 0, 0, S_OK, S_OK, E_INVALID_PARAMETERS, false, 0,
     false, 0, false, nullptr},
    {"not registered", State::kBound, 0, 0, 0, S_OK, S_OK, E_AGENT_NOT_REGISTERED, false, 0, true, 0, false,
     "Agent is not currently registered"},
    {"status query fails", State::kRegistered, 0, 2, 5, static_cast<HRESULT>(0x80070015u), S_OK,
     static_cast<HRESULT>(0x80070015u), true, 0, true, 0, false, "Error getting Agent Status 80070015"},
    {"generator query fails", State::kRegistered, 0, 2, 5, S_OK, AGENT_E_BAD_HANDLE, AGENT_E_BAD_HANDLE, true, 2,
     true, 0, false, "Can not get GeneratorStatus 0x80042009"},
    {"reason 0", State::kRegistered, 0, 0, 5, S_OK, S_OK, S_OK, true, 0, true, 0, true, "GetVellReason 0"},
    {"reason 1", State::kRegistered, 0, 1, 5, S_OK, S_OK, S_OK, true, 1, true, 0, true, "GetVellReason 1"},
    {"reason 2", State::kRegistered, 0, 2, 5, S_OK, S_OK, S_OK, true, 2, true, 0x80040005u, true,
     "GetVellReason 2"},
    {"reason 2, error sharing a set bit", State::kRegistered, 0, 2, 0x00040007u, S_OK, S_OK, S_OK, true, 2, true,
     0x80040007u, true, "GetVellReason 2"},
    {"reason 3", State::kRegistered, 0, 3, 5, S_OK, S_OK, S_OK, true, 3, true, 0, true, "GetVellReason 3"},
    {"reason 4", State::kRegistered, 0, 4, 5, S_OK, S_OK, S_OK, true, 4, true, 0, true, "GetVellReason 4"},
    {"reason 7", State::kRegistered, 0, 7, 5, S_OK, S_OK, S_OK, true, 7, true, 0, true, "GetVellReason 7"},
    {"reason -1", State::kRegistered, 0, 0xFFFFFFFFu, 5, S_OK, S_OK, S_OK, true, 0xFFFFFFFFu, true, 0, true,
     "GetVellReason -1"},
};

TEST_F(Teardown, QueryVellStatusWritesExactlyItsOutParametersOnEachExit)
{
    for (const QueryCase& c : kQueryCases) {
        SCOPED_TRACE(c.name);
        CBoundPlugin bound(c.state != State::kUnbound);
        if (c.state == State::kRegistered)
            Registered(bound);
        bound.agent->SetReason(c.reason);
        bound.agent->SetGeneratorError(c.generatorError);
        // The failing call can be number 1 because Register makes no status query of its own.
        if (c.statusFails != S_OK)
            bound.agent->FailCall(CFakeNetAgent::kAgentGetStatus, 1, c.statusFails);
        if (c.generatorFails != S_OK)
            bound.agent->FailCall(CFakeNetAgent::kNetAgentGetGeneratorStatus, 1, c.generatorFails);
        Restart();

        // The poison values let a parameter that was written as 0 be told from one that was not
        // touched.
        ZUN_AGENT_VELL_REQUEST reason = kPoisonReason;
        ULONG error = kPoisonError;
        BSTR data = kPoisonData;
        ZUN_AGENT_VELL_REQUEST* reasonArg = (c.nulls & kNullReason) ? nullptr : &reason;
        ULONG* errorArg = (c.nulls & kNullError) ? nullptr : &error;
        BSTR* dataArg = (c.nulls & kNullData) ? nullptr : &data;

        EXPECT_EQ(c.expected, bound.vell->QueryVellStatus(reasonArg, errorArg, dataArg));

        // Compared as ULONG, so that reason -1 matches 0xFFFFFFFF.
        EXPECT_EQ(c.reasonWritten ? c.reasonValue : static_cast<ULONG>(kPoisonReason), static_cast<ULONG>(reason));
        EXPECT_EQ(c.errorWritten ? c.errorValue : kPoisonError, error);
        EXPECT_EQ(c.dataWritten ? nullptr : kPoisonData, data);

        // The generator is asked only when the status query succeeded with reason 2; the other
        // reasons make do with the one call.
        bool statusAsked = c.state == State::kRegistered && c.nulls == 0;
        bool generatorAsked = statusAsked && c.statusFails == S_OK && c.reason == 2;
        EXPECT_EQ(statusAsked ? 1u : 0u, bound.agent->CountOf(CFakeNetAgent::kAgentGetStatus));
        EXPECT_EQ(generatorAsked ? 1u : 0u, bound.agent->CountOf(CFakeNetAgent::kNetAgentGetGeneratorStatus));
        EXPECT_EQ(c.state == State::kRegistered, bound.impl->IsRegistered()) << "the query changes no flag";
        EXPECT_EQ(c.state == State::kRegistered, bound.impl->IsAgentAdded());
        if (statusAsked) {
            std::vector<CFakeNetAgent::CCall> calls = bound.agent->Calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(m_hAgent, calls.front().args.front());
        }

        Lines lines = TakeLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((std::pair<int, std::string>{5, kQuerySignature}), lines.front());
        // The realm is tested before the pointers, so an unbound object does not get as far as
        // this trace. The second line prints the three arguments as they were passed, which shows
        // which of them was null.
        if (c.nulls != 0 && c.state != State::kUnbound) {
            std::string pointers = "0x" + Format("%lx", PtrArg(reasonArg)) + " 0x" +
                                   Format("%lx", PtrArg(errorArg)) + " 0x" + Format("%lx", PtrArg(dataArg));
            EXPECT_EQ((Lines{{5, kQuerySignature}, {2, "Invalid parameters.  NULL"}, {2, pointers}}), lines);
        } else if (c.lastLine) {
            // A success ends with the reason at level 4, a refusal or failure with its message at
            // level 2.
            int level = c.expected == S_OK ? 4 : 2;
            EXPECT_EQ((std::pair<int, std::string>{level, c.lastLine}), lines.back());
        }
        if (c.expected == S_OK) {
            EXPECT_EQ(2u, lines.size()) << "the signature and the reason";
        }
    }
}

// ---- release

TEST_F(Teardown, ReleasingARegisteredObjectTearsDownBeforeTheAgentIsLetGo)
{
    CBoundPlugin bound(false);
    CObservingAgent* agent = new CObservingAgent;
    ASSERT_EQ(S_OK, bound.plugin->Initialize(bound.context));
    PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
    ASSERT_EQ(S_OK, bound.plugin->SetRealms(1, &realm));
    ASSERT_EQ(S_OK, RegisterAccount(bound.vell));
    agent->ClearCalls();
    // Three polls that show a running agent and a fourth that shows the stop, so 3 sleeps and 750
    // ms.
    agent->SetPollsUntilStopped(3);  // the waits are part of the teardown too
    Restart();

    std::vector<LONG> refsAtCall;
    // Samples the reference count during each call, to prove that the object lets go of the agent
    // only after the last one.
    agent->observer = [&](Op) { refsAtCall.push_back(agent->RefCount()); };
    bound.ReleaseObject();
    agent->observer = nullptr;

    EXPECT_EQ(Join({"StopAgent", Repeat("AgentGetStatus", 4), kRemovals}), agent->OpsText());
    EXPECT_TRUE(agent->Held().Empty());
    EXPECT_EQ(3u, Sleeps());
    // One stop, four polls and five removals.
    ASSERT_EQ(10u, refsAtCall.size());
    for (LONG refs : refsAtCall)
        EXPECT_EQ(2, refs) << "the object still held its agent reference";
    EXPECT_EQ(1, agent->RefCount()) << "and gave it back afterwards";

    Lines lines = TakeLines();
    ASSERT_GE(lines.size(), 3u);
    // The order shows the path: FinalRelease finds the object still registered, says so at level
    // 3, and goes through UnRegister itself.
    EXPECT_EQ((std::pair<int, std::string>{5, kFinalReleaseSignature}), lines[0]);
    EXPECT_EQ((std::pair<int, std::string>{3, "Agent not unregistered first"}), lines[1]);
    EXPECT_EQ((std::pair<int, std::string>{5, kUnRegisterSignature}), lines[2]);
    EXPECT_EQ(1u, CountLines(lines, 4, "UnRegister StopAgent state 1 took 750 milliseconds"));
    agent->Release();
}

// Covers both ways of being unregistered: never registered, and registered but already torn down.
// In both the release traces its signature only, without the level 3 line.
TEST_F(Teardown, ReleasingAnUnregisteredObjectMakesNoAgentCall)
{
    {
        CBoundPlugin bound;
        bound.agent->ExpectNoCalls(true);
        Restart();
        bound.ReleaseObject();
        EXPECT_EQ((Lines{{5, kFinalReleaseSignature}}), TakeLines());
    }
    {
        CBoundPlugin bound;
        Registered(bound);
        ASSERT_EQ(S_OK, bound.vell->UnRegister());
        bound.agent->ExpectNoCalls(true);
        Restart();
        // Releases explicitly while the ban on calls holds, so a second teardown would be noticed.
        bound.ReleaseObject();
        EXPECT_EQ((Lines{{5, kFinalReleaseSignature}}), TakeLines());
    }
}

// ---- serialised calls

// Unserialised, a Register arriving while the teardown waits would see the cleared flags, add its items and have
// them removed under it by the rest of the teardown, or overwrite the handles the teardown is still using.
TEST_F(Teardown, ARegisterArrivingDuringTheStopWaitRunsAfterTheTeardown)
{
    CBoundPlugin bound;
    Registered(bound);
    // Four polls show a running agent, so the first sleep, in which the other thread starts, still
    // has most of the wait ahead of it.
    bound.agent->SetPollsUntilStopped(4);

    std::thread other;
    // Atomic because one thread sets it while the other spins on it. otherResult needs no such
    // care, as it is read only after join().
    std::atomic<bool> started{false};
    HRESULT otherResult = E_FAIL;
    m_clock.OnEachSleep([&](unsigned long long) {
        // The hook runs on each of the four sleeps, but the second registration may be started
        // only once.
        if (other.joinable())
            return;
        other = std::thread([&] {
            started = true;
            otherResult = RegisterAccount(bound.vell);
        });
        // Makes sure that the thread is running before the real pause below begins; thread
        // start-up alone could take longer than that pause.
        while (!started)
            std::this_thread::yield();
        // Real time, so that the other thread gets to the object while this one is still inside the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });

    HRESULT result = bound.vell->UnRegister();
    // Joining needs a thread that was started, which the first sleep has seen to. The registration
    // can finish only now that UnRegister has returned.
    other.join();
    // The hook refers to locals of this test and must be gone before they are.
    m_clock.OnEachSleep(nullptr);

    EXPECT_EQ(S_OK, result);
    EXPECT_EQ(S_OK, otherResult);
    // The proof is in the order: the first AddNetAgent comes after RemoveSipDocument, with no call
    // of one thread between those of the other.
    EXPECT_EQ(Join({"StopAgent", Repeat("AgentGetStatus", 5), kRemovals,
                    "AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,"
                    "SipAgentAddFilter,StartAgent"}),
              bound.agent->OpsText());
    EXPECT_TRUE(bound.impl->IsRegistered());
    EXPECT_EQ(5u, bound.agent->Held().Items()) << "the new registration is whole";
    // A second teardown shows that the handles stored by the other thread's Register are intact.
    EXPECT_EQ(S_OK, bound.vell->UnRegister());
    EXPECT_TRUE(bound.agent->Held().Empty());
}

}  // namespace
