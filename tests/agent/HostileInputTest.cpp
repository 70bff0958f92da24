// Hostile input between valid INVITEs, over UDP and over TCP: truncated, oversized, malformed and contradictory
// messages of our own, in the manner of the SIP torture tests. Each valid INVITE that follows one must still get its
// 486, every answer the agent gives must be a whole response, and what the agent throws away is counted.
#include "tests/agent/AgentRecords.h"
#include "tests/agent/LoopbackPeers.h"

#include <cstring>
#include <vector>

using namespace AgentTest;

namespace {

// A case with mustDrop false and no answer leaves the outcome open: the agent may reply or stay
// silent, and the test only checks that a reply, if one comes, is whole. mustDrop and answer
// exclude each other, since one asks for a single reply in the pass and the other for two.
struct CHostile {
    const char* name;
    std::string bytes;
    bool mustDrop;  // no reading of SIP could take it for a request to answer
    const char* answer = nullptr;  // for one that is answered for sure: the start of its answer
    std::string echo;              // and what that answer must hold byte for byte, when not empty
};

// Requests from the SIP torture tests that are valid, or owed an answer that says why not, with our Via.
std::string Torture(USHORT from, const std::string& requestLine, const std::string& cseqMethod,
                    const std::string& headers)
{
    // The headers argument must end with its own line end, because CSeq is appended straight after
    // it. The Via says UDP in the TCP run as well.
    return requestLine + "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from) + ";branch=z9hG4bK-" +
           std::to_string(headers.size()) + cseqMethod.substr(0, 3) + ";rport\r\n" + headers +
           "CSeq: 139122385 " + cseqMethod + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// A well-formed INVITE with one header line replaced (or added, when the header is not there).
std::string InviteWith(USHORT from, const std::string& callId, const std::string& header, const std::string& line)
{
    // The Call-ID also goes into the branch, so each case made here with its own Call-ID is a
    // transaction of its own.
    std::string invite = Invite(from, "z9hG4bK" + callId, callId);
    // The line end in front and the colon behind make this match a whole header name at the start
    // of a line, so "To" is not found inside a URI or another name.
    size_t at = invite.find("\r\n" + header + ":");
    if (at == std::string::npos) {
        // With no such header, the new line goes in before the blank line and becomes the last
        // header. An empty line then changes nothing.
        at = invite.find("\r\n\r\n");
        invite.insert(at, line.empty() ? std::string() : "\r\n" + line);
        return invite;
    }
    // The search starts past the line end in front of the header and so finds the one behind it.
    // The range replaced takes in the front line end but not the rear one; removing a header
    // therefore leaves no blank line, which would end the headers early.
    size_t end = invite.find("\r\n", at + 2);
    invite.replace(at, end - at, line.empty() ? std::string() : "\r\n" + line);
    return invite;
}

std::vector<CHostile> HostileMessages(USHORT from, bool stream)
{
    const std::string base = Invite(from, "z9hG4bKbase", "hostile-base");
    std::string manyVias;
    for (int i = 0; i < 1000; ++i)
        manyVias += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from) + ";branch=z9hG4bK" + std::to_string(i) +
                    "\r\n";
    // Strings holding a NUL are given their length (6 and 18), since construction from a plain
    // literal would stop at the NUL. The last line end of manyVias is cut off because InviteWith
    // keeps the one after the replaced header. A Content-Length of 500 must be dropped only over
    // UDP: a datagram is complete as it arrives, while on a stream the rest could still follow.
    std::vector<CHostile> messages = {
        {"nothing but line ends (a keep-alive)", "\r\n\r\n\r\n", false},
        {"control bytes", std::string("\x01\x02\x7f\xff\x00\x10", 6), true},
        {"start line only", "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n\r\n", true},
        {"cut off in the middle of a header", base.substr(0, base.find("Call-ID") + 5), true},
        {"no Via", InviteWith(from, "no-via", "Via", ""), true},
        {"no Call-ID", InviteWith(from, "no-call-id", "Call-ID", ""), true},
        {"no CSeq", InviteWith(from, "no-cseq", "CSeq", ""), true},
        {"no From", InviteWith(from, "no-from", "From", ""), true},
        {"CSeq names another method", InviteWith(from, "cseq-bye", "CSeq", "CSeq: 1 BYE"), true},
        {"CSeq number that does not fit", InviteWith(from, "cseq-big", "CSeq", "CSeq: 99999999999999999999 INVITE"),
         true},
        {"unknown SIP version", "INVITE sip:alice@127.0.0.1 SIP/7.0" + base.substr(base.find("\r\n")), true},
        {"header line without a colon", InviteWith(from, "no-colon", "Max-Forwards", "Max-Forwards 70"), false},
        {"NUL inside a header", InviteWith(from, "nul", "Max-Forwards", std::string("Max-Forwards: 7\0 0", 18)),
         false},
        {"Via with an unclosed quote",
         InviteWith(from, "quote", "Via", "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from) + ";x=\"open"),
         false},
        {"To with an unclosed angle bracket", InviteWith(from, "angle", "To", "To: <sip:alice@127.0.0.1"), true},
        {"display name that is not UTF-8",
         InviteWith(from, "latin", "From", "From: \"\xe9\xff\xfe\" <sip:bob@127.0.0.1>;tag=b1"), false},
        {"a thousand Via headers", InviteWith(from, "many-vias", "Via", manyVias.substr(0, manyVias.size() - 2)),
         false},
        {"a header value of 30000 bytes", InviteWith(from, "long", "Subject", "Subject: " + std::string(30000, 'x')),
         false},
        {"negative Content-Length", InviteWith(from, "cl-negative", "Content-Length", "Content-Length: -5"), true},
        {"Content-Length beyond the message",
         InviteWith(from, "cl-long", "Content-Length", "Content-Length: 500"), !stream},
        {"a response to nothing we sent",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKstray\r\nFrom: <sip:a@b>;tag=1\r\n"
         "To: <sip:c@d>;tag=2\r\nCall-ID: stray\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         true},
        {"a method no filter names", InviteWith(from, "options", "CSeq", "CSeq: 1 OPTIONS").replace(0, 6, "OPTIONS"),
         false, "SIP/2.0 200 OK\r\n"},
    };
    // A quoted-pair may hold any byte but CR and LF, a NUL too: the request is answered, its To echoed as it came.
    const std::string oddTo = std::string("To: \"BEL:\\\x07 NUL:\\") + '\0' + " DEL:\\\x7f\" <sip:alice@127.0.0.1>";
    // One constant feeds both the request line and CSeq, because a CSeq that names another method
    // is itself a case that must be dropped.
    const std::string method = "!interesting-Method0123456789_*+`.%indeed'~";
    // The echo starts at a line end and runs on into ";tag=", so the To must come back unchanged,
    // directly followed by a tag the request did not have.
    messages.push_back({"an unknown method with a quoted NUL in To",
                        Torture(from, method + " sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,"
                                               "weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0",
                                method, oddTo + "\r\nFrom: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>"
                                                ";tag=_token~1'+`*%!-.\r\nCall-ID: intmeth.word%ZK-!.*_+'@word`~)(><:"
                                                "\\/\"][?}{\r\nextensionHeader-!.%*+_`'~: "
                                                "\xe5\xa4\xa7\xe5\x81\x9c\r\n"),
                        false, "SIP/2.0 501 Not Implemented\r\n", "\r\n" + oddTo + ";tag="});
    // The same To on an INVITE the filter takes: the reply is a 486, so this pass yields two busy
    // answers, one here and one for the valid call.
    messages.push_back({"a call with a quoted NUL in To", InviteWith(from, "nul-to", "To", oddTo), false,
                        "SIP/2.0 486 Busy Here\r\n", "\r\n" + oddTo + ";tag="});
    // RFC 3261 8.2.2.1: a Request-URI scheme we do not serve, even one the parser cannot read by itself.
    const std::string ours = "From: <sip:caller@example.org>;tag=33242\r\nCall-ID: unkscm.";
    messages.push_back({"OPTIONS to a URI of an unknown scheme",
                        Torture(from, "OPTIONS nobody:x SIP/2.0", "OPTIONS",
                                "To: sip:user@example.com\r\n" + ours + "1@192.0.2.1\r\n"),
                        false, "SIP/2.0 416 Unsupported URI Scheme\r\n"});
    messages.push_back({"OPTIONS to a URI of a dotted scheme",
                        Torture(from, "OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0", "OPTIONS",
                                "To: sip:user@example.com\r\n" + ours + "2@192.0.2.1\r\n"),
                        false, "SIP/2.0 416 Unsupported URI Scheme\r\n"});
    // The filter takes INVITE, yet the expected answer is 416 and not 486, so this call must not
    // show up in invitesAnswered.
    messages.push_back({"INVITE to a name: URI", Torture(from, "INVITE name:John_Smith SIP/2.0", "INVITE",
                                                          "To: name:John_Smith\r\n" + ours + "3@192.0.2.1\r\n"),
                        false, "SIP/2.0 416 Unsupported URI Scheme\r\n"});
    // RFC 3261 8.2.2.3: options in Require that we do not support (none), listed back; Proxy-Require is not ours.
    const std::string require = "Require: nothingSupportsThis, nothingSupportsThisEither\r\n"
                                "Proxy-Require: noProxiesSupportThis, norDoAnyProxiesSupportThis\r\n";
    // The echo is the complete Unsupported line between two line ends, so an option from
    // Proxy-Require added to the list would fail the match.
    messages.push_back({"OPTIONS that requires unknown options",
                        Torture(from, "OPTIONS sip:alice@127.0.0.1 SIP/2.0", "OPTIONS",
                                "To: sip:j_user@example.com\r\nFrom: sip:caller@example.net;tag=242etr\r\n"
                                "Call-ID: bext01@192.0.2.1\r\n" + require),
                        false, "SIP/2.0 420 Bad Extension\r\n",
                        "\r\nUnsupported: nothingSupportsThis, nothingSupportsThisEither\r\n"});
    // The plain INVITE has no Require, so InviteWith adds the line instead of replacing one.
    messages.push_back({"a call that requires an option", InviteWith(from, "require", "Require", "Require: 100rel"),
                        false, "SIP/2.0 420 Bad Extension\r\n", "\r\nUnsupported: 100rel\r\n"});
    // 65000 bytes still fit into one IPv4 UDP datagram, whose payload ends at 65507. A stream has
    // no datagrams, so the case is left out there.
    if (!stream)
        messages.push_back({"a datagram of 65000 bytes", std::string(65000, 'Z'), true});
    return messages;
}

bool IsBusy(const std::string& answer)
{
    // 23 is the length of the start line with its line end. A shorter or empty answer simply
    // compares unequal.
    return answer.compare(0, 23, "SIP/2.0 486 Busy Here\r\n") == 0;
}

// A response is whole: its start line is the document's (or, for a request that is no call, the agent's own
// answer: 200, or the one the case expects), and its headers end with an empty line.
void ExpectWholeResponse(const std::string& answer, const char* expected)
{
    // A null expected is tested before strlen sees it. A 486 or 200 passes here even when the case
    // names another answer; the test body checks that one separately.
    EXPECT_TRUE(IsBusy(answer) || answer.compare(0, 15, "SIP/2.0 200 OK\r") == 0 ||
                (expected && answer.compare(0, std::strlen(expected), expected) == 0))
        << answer.substr(0, 200);
    // Content-Length: 0 has to be the last header, directly before the blank line, so an answer
    // cut short anywhere in its headers fails.
    EXPECT_NE(std::string::npos, answer.find("\r\nContent-Length: 0\r\n\r\n")) << answer.substr(0, 200);
}

class HostileInput : public ::testing::TestWithParam<ULONG> {
protected:
    void SetUp() override
    {
        SoftAgent::COptions options = LoopbackOptions();
        // The parameter picks the transport, 0 for UDP and 1 for TCP, and has to be set before
        // NewAgent takes the options.
        options.transportWithoutGenerator = GetParam();
        m_agent = NewAgent(options);
        SipDocument document = BusyDocument::Record();
        // The filter needs the handles of both the agent and the document, so it comes third. The
        // agent starts only after that, so the first INVITE already meets the filter.
        ASSERT_EQ(S_OK, m_agent->AddNetAgent(0, 0, 3, nullptr, &m_hAgent));
        ASSERT_EQ(S_OK, m_agent->AddSipDocument(&document, &m_hDocument));
        FilterAction action{m_hDocument, 4};
        ASSERT_EQ(S_OK, m_agent->SipAgentAddFilter(m_hAgent, 0, 1, &action, 0, 6, "INVITE", &m_hFilter));
        ASSERT_EQ(S_OK, m_agent->StartAgent(m_hAgent, 1));
        std::string address;
        ASSERT_TRUE(m_agent->LocalEndpoint(m_hAgent, address, m_port));
    }
    void TearDown() override
    {
        INetAgent* agent = m_agent.Get();
        // The agent is stopped and waited for before it and its document are removed. EXPECT
        // instead of ASSERT lets the later steps run when one fails.
        EXPECT_EQ(S_OK, agent->StopAgent(m_hAgent));
        EXPECT_TRUE(WaitStopped(agent, m_hAgent));
        EXPECT_EQ(S_OK, agent->RemoveNetAgent(m_hAgent));
        EXPECT_EQ(S_OK, agent->RemoveSipDocument(m_hDocument));
    }
    SoftAgent::CCounters Counters() { return m_agent->Counters(); }

    CComPtr<SoftAgent::CSoftNetAgent> m_agent;
    // Zero until SetUp fills them: GoogleTest runs TearDown even after a fatal failure in SetUp,
    // and it reads these handles.
    AgentHandle m_hAgent = 0, m_hDocument = 0, m_hFilter = 0;
    USHORT m_port = 0;
};

TEST_P(HostileInput, EveryValidInviteBetweenThemIsStillAnswered)
{
    const bool stream = GetParam() == 1;
    CUdpPeer caller;
    // Over UDP the Via must carry the caller's real port. Over TCP the answers come back on the
    // connection, so 5060 is only text.
    const USHORT from = stream ? 5060 : caller.Port();
    unsigned answered = 0;
    unsigned index = 0;
    for (const CHostile& hostile : HostileMessages(from, stream)) {
        SCOPED_TRACE(hostile.name);
        const std::string callId = "valid-" + std::to_string(index++);
        std::string valid = Invite(from, "z9hG4bK" + callId, callId);
        SoftAgent::CCounters before = Counters();
        std::vector<std::string> answers;
        if (stream) {
            // Both transport names are 11 characters long, and only the valid INVITE is rewritten
            // to TCP.
            valid.replace(valid.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
            // The hostile bytes on a connection of their own, which the agent may cut off...
            {
                CTcpPeer peer(m_port);
                ASSERT_TRUE(peer.Connected());
                peer.Send(hostile.bytes);
                bool closed = false;
                // Silence is a normal outcome for many cases, so the wait is short. A case with a
                // sure answer must still get it within these 200 ms.
                std::string answer = peer.ReadMessage(200, closed);
                if (!answer.empty())
                    answers.push_back(answer);
            }
            // ...and the next caller is answered.
            CTcpPeer next(m_port);
            ASSERT_TRUE(next.Connected());
            next.Send(valid);
            bool closed = false;
            std::string answer = next.ReadMessage(2000, closed);
            EXPECT_FALSE(closed);
            answers.push_back(answer);
        } else {
            caller.SendTo(m_port, hostile.bytes);
            // Both datagrams leave from one socket without a pause, so the replies arrive mixed
            // and are told apart by Call-ID.
            caller.SendTo(m_port, valid);
            // Reading ends at the valid call's answer, or after a second of silence, so a reply to
            // the hostile message that came earlier stays in front of it.
            for (int i = 0; i < 3; ++i) {
                std::string answer = caller.Receive(1000);
                if (answer.empty())
                    break;
                answers.push_back(answer);
                if (answer.find("\r\nCall-ID: " + callId + "\r\n") != std::string::npos)
                    break;
            }
        }
        // front() and back() below need at least one element.
        ASSERT_FALSE(answers.empty());
        EXPECT_NE(std::string::npos, answers.back().find("\r\nCall-ID: " + callId + "\r\n"))
            << "the valid INVITE after it got no 486";
        for (const std::string& answer : answers)
            ExpectWholeResponse(answer, hostile.answer);
        SoftAgent::CCounters after = Counters();
        if (hostile.answer) {
            // Exactly two: the hostile message's own answer first, then the valid call's 486.
            EXPECT_EQ(2u, answers.size());
            EXPECT_EQ(0u, answers.front().find(hostile.answer)) << answers.front().substr(0, 200);
            if (!hostile.echo.empty()) {
                EXPECT_NE(std::string::npos, answers.front().find(hostile.echo)) << answers.front().substr(0, 400);
            }
        }
        if (hostile.mustDrop) {
            EXPECT_EQ(1u, answers.size()) << "only the valid INVITE is answered";
            // The two counters are added up because a message may be thrown away by itself or
            // together with its connection.
            EXPECT_GT(after.dropped + after.connectionsClosed, before.dropped + before.connectionsClosed)
                << "a dropped message is counted";
        }
        // Hostile INVITEs that got a 486 count too: the pass with the quoted NUL in a call's To
        // adds 2, the one answered 501 adds 1.
        for (const std::string& answer : answers)
            answered += IsBusy(answer) ? 1 : 0;
    }
    SoftAgent::CCounters counters = Counters();
    // The agent's own count must equal the 486s received here; answers such as 200, 416, 420 and
    // 501 are not part of it.
    EXPECT_EQ(answered, counters.invitesAnswered);
    EXPECT_GT(counters.dropped, 0u);
    EXPECT_EQ(0u, counters.sendErrors);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileInput, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<ULONG>& info) { return info.param ? "Tcp" : "Udp"; });

}  // namespace
