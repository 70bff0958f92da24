// The answering logic of one agent without sockets: request bytes in, response bytes out, and the wake decided;
// and the engine's answer for a request that is for no agent.
#include "agent/soft/Responder.h"
#include "tests/agent/AgentRecords.h"
#include "tests/agent/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace SoftAgent;

namespace {

class ResponderTest : public ::testing::Test {
protected:
    ResponderTest()
        : m_status(std::make_shared<CRunStatus>()),
          m_events(std::make_shared<CEventSink>(nullptr, 64)),
          m_counters(std::make_shared<CCounterSet>(2))
    {
        CRule rule;
        rule.method = "INVITE";
        EXPECT_TRUE(BusyDocument::Parse(rule.document));
        std::vector<CRule> rules;
        rules.push_back(rule);
        m_responder.reset(new CResponder(0x101, std::move(rules), m_status, m_events, m_counters));
        // The contact the agent registered: alice, line=1.
        CContactIdentity contact;
        contact.known = true;
        contact.user = "alice";
        contact.params.emplace_back("line", "1");
        m_responder->SetContact(contact);
    }

    // An INVITE (or another method) to the registered contact, or to uri.
    static std::string Request(const std::string& method, const std::string& callId,
                               const std::string& uri = "sip:alice@127.0.0.1:5070;line=1")
    {
        std::string request = AgentTest::Invite(5099, "z9hG4bK" + callId, callId);
        request.replace(0, std::string("INVITE sip:alice@127.0.0.1").size(), method + " " + uri);
        request.replace(request.find("CSeq: 1 INVITE"), 14, "CSeq: 1 " + method);
        return request;
    }

    // What the responder sends for these bytes, which must parse as a request.
    std::string Answer(const std::string& bytes)
    {
        CSipMessage message;
        EXPECT_EQ(InboundKind::Request, ClassifyInbound(bytes.data(), bytes.size(), 16384, message));
        std::string reply;
        m_responder->Handle(message, CPeer{"127.0.0.1", 5099}, 0, m_bWakeAllowed, reply);
        return reply;
    }
    std::vector<EventKind> Events()
    {
        std::vector<EventKind> kinds;
        CEvent event;
        while (m_events->Wait(event, 0))
            kinds.push_back(event.kind);
        return kinds;
    }

    std::shared_ptr<CRunStatus> m_status;
    std::shared_ptr<CEventSink> m_events;
    std::shared_ptr<CCounterSet> m_counters;
    std::unique_ptr<CResponder> m_responder;
    bool m_bWakeAllowed = true;
};

TEST_F(ResponderTest, AnswersAnInviteWithTheDocumentAndWakesOnce)
{
    std::string invite = Request("INVITE", "r1@test");
    std::string first = Answer(invite);
    ASSERT_EQ(0u, first.find("SIP/2.0 486 Busy Here\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find(";rport=5099;received=127.0.0.1\r\n"));
    EXPECT_NE(std::string::npos, first.find("\r\nUser-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n"));
    EXPECT_EQ(kReasonFilterMatch, m_status->reason.load());
    EXPECT_EQ((std::vector<EventKind>{EventKind::InviteAnswered, EventKind::WakeRequested}), Events());

    // The retransmission gets the same bytes and wakes nobody again; a new call is answered, the first reason
    // stays, and the call is told as a repeated wake, not a second first one.
    EXPECT_EQ(first, Answer(invite));
    EXPECT_EQ(std::vector<EventKind>{EventKind::InviteReanswered}, Events());
    std::string second = Answer(Request("INVITE", "r2@test"));
    EXPECT_EQ(0u, second.find("SIP/2.0 486 Busy Here\r\n"));
    EXPECT_NE(first, second);
    EXPECT_EQ((std::vector<EventKind>{EventKind::InviteAnswered, EventKind::WakeRepeated}), Events());
    EXPECT_EQ(kReasonFilterMatch, m_status->reason.load());

    CCounters counters = m_counters->Snapshot();
    EXPECT_EQ(2u, counters.invitesAnswered);
    EXPECT_EQ(1u, counters.retransmissionsAnswered);
}

// A call that is not quite for the registered contact, or that did not come the registrar's way, is still turned
// down with the document, and counted, but never wakes the host.
TEST_F(ResponderTest, TurnsDownCallsThatMayNotWakeWithoutWaking)
{
    struct {
        const char* name;
        std::string uri;
        bool wakeAllowed;
    } cases[] = {
        {"without the contact's parameter", "sip:alice@127.0.0.1:5070", true},
        {"from a stranger", "sip:alice@127.0.0.1:5070;line=1", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_bWakeAllowed = c.wakeAllowed;
        std::string answer = Answer(Request("INVITE", "nowake-" + std::to_string(index++), c.uri));
        EXPECT_EQ(0u, answer.find("SIP/2.0 486 Busy Here\r\n")) << answer;
        EXPECT_EQ(std::vector<EventKind>{EventKind::InviteAnswered}, Events());
    }
    EXPECT_EQ(kReasonNone, m_status->reason.load());
    CCounters counters = m_counters->Snapshot();
    EXPECT_EQ(2u, counters.invitesAnswered);
    EXPECT_EQ(2u, counters.answeredWithoutWake);
}

// What proxies and peers send a contact besides calls gets the answer of a user agent that is away, the same
// bytes again for a retransmission, and never a wake.
TEST_F(ResponderTest, AnswersOtherRequestsAsAnAwayUserAgent)
{
    struct {
        const char* name;
        std::string request;
        const char* statusLine;
    } cases[] = {
        {"OPTIONS", Request("OPTIONS", "o@test"), "SIP/2.0 200 OK\r\n"},
        {"MESSAGE", Request("MESSAGE", "m@test"), "SIP/2.0 480 Temporarily Unavailable\r\n"},
        {"BYE", Request("BYE", "b@test"), "SIP/2.0 481 Call/Transaction Does Not Exist\r\n"},
        {"re-INVITE", AgentTest::Invite(5099, "z9hG4bKre", "re@test").replace(
                          AgentTest::Invite(5099, "z9hG4bKre", "re@test").find("To: <sip:alice@127.0.0.1>") + 25, 0,
                          ";tag=theirs"),
         "SIP/2.0 481 Call/Transaction Does Not Exist\r\n"},
        {"another user", Request("INVITE", "u@test", "sip:bob@127.0.0.1:5070;line=1"), "SIP/2.0 404 Not Found\r\n"},
        {"CANCEL of nothing", Request("CANCEL", "c@test"), "SIP/2.0 481 Call/Transaction Does Not Exist\r\n"},
        {"FROB", Request("FROB", "f@test"), "SIP/2.0 501 Not Implemented\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = Answer(c.request);
        EXPECT_EQ(0u, answer.find(c.statusLine)) << answer;
        EXPECT_EQ(answer, Answer(c.request));
    }
    EXPECT_NE(std::string::npos, Answer(cases[0].request).find("\r\nAllow: INVITE, "));
    EXPECT_EQ(kReasonNone, m_status->reason.load());
    EXPECT_TRUE(Events().empty());
    CCounters counters = m_counters->Snapshot();
    EXPECT_EQ(7u, counters.requestsAnswered);
    EXPECT_EQ(8u, counters.retransmissionsAnswered);
    EXPECT_EQ(0u, counters.invitesAnswered);
}

// A CANCEL for a call already turned down is answered 200 with the To tag of the 486 (RFC 3261 9.2).
TEST_F(ResponderTest, AnswersTheCancelOfAnAnsweredCallWithItsTag)
{
    std::string busy = Answer(Request("INVITE", "k@test"));
    size_t tag = busy.find("\r\nTo: ");
    ASSERT_NE(std::string::npos, tag);
    std::string to = busy.substr(tag, busy.find("\r\n", tag + 2) - tag);
    std::string ok = Answer(Request("CANCEL", "k@test"));
    EXPECT_EQ(0u, ok.find("SIP/2.0 200 OK\r\n")) << ok;
    EXPECT_NE(std::string::npos, ok.find(to + "\r\n")) << to;
}

TEST_F(ResponderTest, KeepsTheFirstReasonItWasWokenFor)
{
    ASSERT_TRUE(m_status->RequestWake(kReasonGeneratorError));
    EXPECT_FALSE(Answer(Request("INVITE", "w@test")).empty());
    EXPECT_EQ(kReasonGeneratorError, m_status->reason.load());
    EXPECT_EQ((std::vector<EventKind>{EventKind::InviteAnswered, EventKind::WakeRepeated}), Events());
}

// Every new wake-worthy call after the first is a WakeRepeated carrying this call's reason, on the full path and
// the fast one alike, left for the caller when it takes the wake's event and posted at once when it does not; a
// retransmission is none, and a sink that wants no events gets none.
TEST_F(ResponderTest, TellsOfEveryLaterWakeWorthyCallOnBothPaths)
{
    struct CCase {
        const char* name;
        bool fast;
        bool deferred;
    } cases[] = {
        {"full path, posted at once", false, false},
        {"full path, left for the caller", false, true},
        {"fast path, posted at once", true, false},
        {"fast path, left for the caller", true, true},
    };
    const CPeer from{"127.0.0.1", 5099};
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool wanted : {true, false}) {
            SCOPED_TRACE(wanted ? "events wanted" : "no events wanted");
            auto status = std::make_shared<CRunStatus>();
            auto sink = std::make_shared<CEventSink>(nullptr, wanted ? 64 : 0);
            std::vector<CRule> rules(1);
            rules[0].method = "INVITE";
            ASSERT_TRUE(BusyDocument::Parse(rules[0].document));
            CResponder responder(0x103, rules, status, sink, m_counters);
            // Each call: the wake event it gave (kind, or none), whether it was posted or left for the caller.
            auto call = [&](const std::string& callId, std::vector<CEvent>& posted, CEvent& left, bool& woke) {
                std::string bytes = Request("INVITE", callId, "sip:alice@127.0.0.1:5070");
                bytes.insert(bytes.find("Max-Forwards: "), "Contact: <sip:bob@127.0.0.1:5099>\r\n");
                std::string reply;
                left = CEvent();
                woke = false;
                if (c.fast) {
                    CFastInvite fast;
                    ASSERT_TRUE(fast.Parse(bytes.data(), bytes.size()));
                    ASSERT_TRUE(responder.Handle(fast, from, 0, true, reply, c.deferred ? &left : nullptr,
                                                 c.deferred ? &woke : nullptr));
                } else {
                    CSipMessage message;
                    ASSERT_TRUE(message.Parse(bytes.data(), bytes.size()));
                    responder.Handle(message, from, 0, true, reply, c.deferred ? &left : nullptr,
                                     c.deferred ? &woke : nullptr);
                }
                EXPECT_EQ(0u, reply.find("SIP/2.0 486 Busy Here\r\n")) << reply;
                posted.clear();
                CEvent event;
                while (wanted && sink->Wait(event, 0))
                    posted.push_back(event);
            };
            auto wakeOf = [&](const std::vector<CEvent>& posted, const CEvent& left, bool woke, EventKind& kind) {
                int wakes = 0;
                for (const CEvent& e : posted)
                    if (e.kind == EventKind::WakeRequested || e.kind == EventKind::WakeRepeated) {
                        kind = e.kind;
                        EXPECT_EQ(kReasonFilterMatch, e.value);
                        EXPECT_EQ("INVITE from 127.0.0.1", e.detail);
                        ++wakes;
                    }
                if (woke) {
                    kind = left.kind;
                    EXPECT_EQ(0x103u, left.agent);
                    EXPECT_EQ(kReasonFilterMatch, left.value);
                    EXPECT_EQ("INVITE from 127.0.0.1", left.detail);
                    ++wakes;
                }
                return wakes;
            };
            std::vector<CEvent> posted;
            CEvent left;
            bool woke = false;
            EventKind kind = EventKind::Started;
            const std::vector<std::pair<std::string, EventKind>> calls = {
                {"first-call", EventKind::WakeRequested}, {"first-call", EventKind::InviteReanswered},
                {"second-call", EventKind::WakeRepeated}, {"third-call", EventKind::WakeRepeated}};
            for (const auto& expected : calls) {
                SCOPED_TRACE(expected.first);
                call(expected.first, posted, left, woke);
                int wakes = wakeOf(posted, left, woke, kind);
                if (!wanted || expected.second == EventKind::InviteReanswered) {
                    EXPECT_EQ(0, wakes);
                    EXPECT_FALSE(woke);
                    continue;
                }
                EXPECT_EQ(1, wakes);
                EXPECT_EQ(expected.second, kind);
                EXPECT_EQ(c.deferred, woke) << "the caller that takes the wake's event gets it, and only it";
            }
            EXPECT_EQ(kReasonFilterMatch, status->reason.load()) << "the reason is kept with or without events";
        }
    }
}

// A sleep proxy tells its host who called: each new call's event carries the From value, on either path, cut at
// its bound; a retransmission is no new call and carries none.
TEST_F(ResponderTest, TellsWhoCalledWithEachNewCall)
{
    const std::string longName(700, 'x');
    struct CCase {
        const char* name;
        std::string from;
        std::string expected;  // what the event carries
    } cases[] = {
        {"a bare URI", "<sip:bob@example.com>;tag=b1", "<sip:bob@example.com>;tag=b1"},
        {"a display name", "Bob <sip:bob@example.com>;tag=b1", "Bob <sip:bob@example.com>;tag=b1"},
        {"a name past the bound", longName + " <sip:bob@example.com>;tag=b1", longName.substr(0, kMaxEventFromBytes)},
    };
    int index = 0;
    for (const CCase& c : cases) {
        for (bool fastPath : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fastPath ? ", fast path" : ", full path"));
            std::string bytes = Request("INVITE", "from-" + std::to_string(index++));
            size_t at = bytes.find("From: ") + 6;
            bytes.replace(at, bytes.find("\r\n", at) - at, c.from);
            for (int copy = 0; copy < 2; ++copy) {
                std::string reply;
                if (fastPath) {
                    CFastInvite fast;
                    ASSERT_TRUE(fast.Parse(bytes.data(), bytes.size()));
                    ASSERT_TRUE(m_responder->Handle(fast, CPeer{"127.0.0.1", 5099}, 0, true, reply));
                } else {
                    CSipMessage message;
                    ASSERT_TRUE(message.Parse(bytes.data(), bytes.size()));
                    m_responder->Handle(message, CPeer{"127.0.0.1", 5099}, 0, true, reply);
                }
                ASSERT_EQ(0u, reply.find("SIP/2.0 486 Busy Here\r\n")) << reply;
                CEvent event;
                ASSERT_TRUE(m_events->Wait(event, 0));
                EXPECT_EQ(copy == 0 ? EventKind::InviteAnswered : EventKind::InviteReanswered, event.kind);
                EXPECT_EQ(copy == 0 ? c.expected : std::string(), event.from);
                while (m_events->Wait(event, 0)) {
                }
            }
        }
    }
}

// An agent with a bound on its answers per second drops and counts what comes past it, within the same second.
TEST_F(ResponderTest, AnswersNoMoreThanItsBudgetASecond)
{
    std::vector<CRule> rules(1);
    rules[0].method = "INVITE";
    ASSERT_TRUE(BusyDocument::Parse(rules[0].document));
    CResponder bounded(0x102, rules, m_status, m_events, m_counters, 3);
    unsigned answered = 0;
    for (int i = 0; i < 5; ++i) {
        std::string bytes = Request("INVITE", "budget-" + std::to_string(i));
        CSipMessage message;
        ASSERT_TRUE(message.Parse(bytes.data(), bytes.size()));
        std::string reply;
        bounded.Handle(message, CPeer{"127.0.0.1", 5099}, 0, true, reply);
        answered += reply.empty() ? 0 : 1;
    }
    EXPECT_EQ(3u, answered);
    CCounters counters = m_counters->Snapshot();
    EXPECT_EQ(3u, counters.invitesAnswered);
    EXPECT_EQ(2u, counters.droppedOverBudget);
    EXPECT_EQ(2u, counters.dropped);
}

TEST(RecentTransactions, RemembersOnlyTheLatestUpToItsCapacity)
{
    CRecentTransactions recent(3);
    for (uint64_t key : {1, 2, 3})
        EXPECT_FALSE(recent.Seen(key));
    EXPECT_TRUE(recent.Seen(1));
    EXPECT_FALSE(recent.Seen(4));  // pushes out 1, the oldest
    EXPECT_FALSE(recent.Seen(1));
    EXPECT_TRUE(recent.Seen(4));
}

TEST(AnswerNoTarget, AnswersNotFoundToEveryRequestButAnAck)
{
    struct {
        const char* method;
        bool answered;
    } cases[] = {{"INVITE", true}, {"OPTIONS", true}, {"MESSAGE", true}, {"ACK", false}};
    // A request for nobody inside a dialog, or a CANCEL, is for no transaction of ours; a device-wide OPTIONS
    // (no user part) is answered as the agent would.
    struct {
        const char* name;
        std::string start;
        const char* statusLine;
    } others[] = {
        {"BYE in a dialog", "BYE sip:dave@127.0.0.1", "SIP/2.0 481 "},
        {"CANCEL", "CANCEL sip:dave@127.0.0.1", "SIP/2.0 481 "},
        {"OPTIONS to the device", "OPTIONS sip:127.0.0.1", "SIP/2.0 200 OK\r\n"},
        {"INVITE to the device", "INVITE sip:127.0.0.1", "SIP/2.0 404 Not Found\r\n"},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        std::string request = AgentTest::Invite(5099, "z9hG4bKo", "o@test");
        std::string method = c.start.substr(0, c.start.find(' '));
        request.replace(0, std::string("INVITE sip:alice@127.0.0.1").size(), c.start);
        request.replace(request.find("CSeq: 1 INVITE"), 14, "CSeq: 1 " + method);
        if (method == "BYE")
            request.replace(request.find("To: <sip:alice@127.0.0.1>") + 25, 0, ";tag=theirs");
        CSipMessage message;
        ASSERT_TRUE(message.Parse(request.data(), request.size()));
        std::string reply;
        ASSERT_TRUE(AnswerNoTarget(message, CPeer{"127.0.0.1", 5099}, 7, reply));
        EXPECT_EQ(0u, reply.find(c.statusLine)) << reply;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string request = AgentTest::Invite(5099, "z9hG4bKn", "n@test");
        request.replace(0, 6, c.method);
        request.replace(request.find("CSeq: 1 INVITE"), 14, std::string("CSeq: 1 ") + c.method);
        CSipMessage message;
        ASSERT_TRUE(message.Parse(request.data(), request.size()));
        std::string reply;
        EXPECT_EQ(c.answered, AnswerNoTarget(message, CPeer{"127.0.0.1", 5099}, 7, reply));
        if (!c.answered) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        EXPECT_EQ(0u, reply.find("SIP/2.0 404 Not Found\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKn"));
        EXPECT_NE(std::string::npos, reply.find(std::string("\r\nCSeq: 1 ") + c.method + "\r\n"));
        EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: 0\r\n\r\n"));
        CSipMessage check;
        ASSERT_TRUE(check.Parse(reply.data(), reply.size()));
        EXPECT_EQ(404, check.Status());
    }
}

}  // namespace

TEST(AnswerBudget, HandsOutTheSecondsNumberOverEveryStripeAndNoMore)
{
    using Clock = CAnswerBudget::Clock;
    struct {
        unsigned perSecond;
        unsigned stripes;
    } cases[] = {{0, 2}, {1, 4}, {100, 8}, {10000, 8}, {50000, 40}};
    const Clock::time_point second = Clock::time_point(std::chrono::seconds(1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.perSecond) + "/s over " + std::to_string(c.stripes) + " stripes");
        CAnswerBudget budget(c.perSecond);
        // Round after round, every stripe asks until each has been refused: all of the second's answers are
        // had, wherever the slices went, and none more.
        for (int s = 0; s < 2; ++s) {
            Clock::time_point now = second + std::chrono::seconds(s) + std::chrono::milliseconds(s * 500);
            unsigned taken = 0;
            std::vector<bool> refused(c.stripes, false);
            for (size_t left = c.stripes; left > 0;) {
                for (unsigned stripe = 0; stripe < c.stripes; ++stripe) {
                    if (refused[stripe])
                        continue;
                    if (budget.Take(stripe, now)) {
                        ++taken;
                    } else {
                        refused[stripe] = true;
                        --left;
                    }
                }
            }
            EXPECT_EQ(c.perSecond, taken) << "second " << s;
        }
    }
}

TEST(AnswerBudget, UnlimitedNeverRefuses)
{
    CAnswerBudget budget(CAnswerBudget::kUnlimited);
    for (unsigned i = 0; i < 1000; ++i)
        ASSERT_TRUE(budget.Take(i % 40));
}
