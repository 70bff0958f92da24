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
        EXPECT_TRUE(ParseDocument(AgentTest::kBusyDocument, 23, 48, 0, rule.document));
        std::vector<CRule> rules;
        rules.push_back(rule);
        m_responder.reset(new CResponder(0x101, std::move(rules), m_status, m_events, m_counters));
    }

    // What the responder sends for these bytes, which must parse as a request.
    std::string Answer(const std::string& bytes)
    {
        CSipMessage message;
        EXPECT_EQ(InboundKind::Request, ClassifyInbound(bytes.data(), bytes.size(), 16384, message));
        std::string reply;
        m_responder->Handle(message, CPeer{"127.0.0.1", 5099}, 0, reply);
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
};

TEST_F(ResponderTest, AnswersAnInviteWithTheDocumentAndWakesOnce)
{
    std::string invite = AgentTest::Invite(5099, "z9hG4bKr1", "r1@test");
    std::string first = Answer(invite);
    ASSERT_EQ(0u, first.find("SIP/2.0 486 Busy Here\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find(";rport=5099;received=127.0.0.1\r\n"));
    EXPECT_NE(std::string::npos, first.find("\r\nUser-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n"));
    EXPECT_EQ(kReasonFilterMatch, m_status->reason.load());
    EXPECT_EQ((std::vector<EventKind>{EventKind::InviteAnswered, EventKind::WakeRequested}), Events());

    // The retransmission gets the same bytes and wakes nobody again; a new call is answered but the first reason
    // stays, and no second wake is asked for.
    EXPECT_EQ(first, Answer(invite));
    EXPECT_EQ(std::vector<EventKind>{EventKind::InviteReanswered}, Events());
    std::string second = Answer(AgentTest::Invite(5099, "z9hG4bKr2", "r2@test"));
    EXPECT_EQ(0u, second.find("SIP/2.0 486 Busy Here\r\n"));
    EXPECT_NE(first, second);
    EXPECT_EQ(std::vector<EventKind>{EventKind::InviteAnswered}, Events());

    CCounters counters = m_counters->Snapshot();
    EXPECT_EQ(2u, counters.invitesAnswered);
    EXPECT_EQ(1u, counters.retransmissionsAnswered);
}

TEST_F(ResponderTest, LeavesMethodsNoFilterNamesUnansweredAndCountsThem)
{
    std::string options = AgentTest::Invite(5099, "z9hG4bKo", "o@test");
    options.replace(0, 6, "OPTIONS");
    options.replace(options.find("CSeq: 1 INVITE"), 14, "CSeq: 1 OPTIONS");
    EXPECT_TRUE(Answer(options).empty());
    EXPECT_EQ(kReasonNone, m_status->reason.load());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(1u, m_counters->Snapshot().droppedUnmatched);
}

TEST_F(ResponderTest, KeepsTheFirstReasonItWasWokenFor)
{
    ASSERT_TRUE(m_status->RequestWake(kReasonGeneratorError));
    EXPECT_FALSE(Answer(AgentTest::Invite(5099, "z9hG4bKw", "w@test")).empty());
    EXPECT_EQ(kReasonGeneratorError, m_status->reason.load());
    EXPECT_EQ(std::vector<EventKind>{EventKind::InviteAnswered}, Events());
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
