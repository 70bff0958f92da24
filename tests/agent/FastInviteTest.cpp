// The fast INVITE path against the full one, request by request: common requests in long and compact form are
// answered by the fast path with the full path's very bytes; folded, odd and hostile ones fall back, and so does
// everything the full path refuses.
#include "agent/soft/FastInvite.h"

#include "tests/agent/AgentRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using SoftAgent::CFastInvite;
using SoftAgent::CPeer;
using SoftAgent::CResponseDocument;
using SoftAgent::CSipMessage;

namespace {

constexpr uint64_t kSalt = 0x5a5a1234abcd0001ull;

const CResponseDocument& Busy()
{
    static CResponseDocument document = [] {
        CResponseDocument d;
        SoftAgent::ParseDocument(AgentTest::kBusyDocument, 23, 48, 0, d);
        return d;
    }();
    return document;
}

// A plain INVITE whose header lines are given; the request line and the empty line are added.
std::string Request(const std::vector<std::string>& lines, const std::string& body = std::string(),
                    const std::string& requestLine = "INVITE sip:alice@127.0.0.1:5060 SIP/2.0")
{
    std::string text = requestLine + "\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text + "\r\n" + body;
}

const std::vector<std::string> kPlain = {
    "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-1;rport",
    "From: <sip:load@127.0.0.1:5061>;tag=f1",
    "To: <sip:alice@127.0.0.1:5060>",
    "Call-ID: call-1@127.0.0.1",
    "CSeq: 1 INVITE",
    "Contact: <sip:load@127.0.0.1:5061>",
    "Max-Forwards: 70",
    "Content-Length: 0",
};

// kPlain with one line replaced (by name, before the colon) or, for a name it does not have, added.
std::vector<std::string> With(const std::string& name, const std::string& line)
{
    std::vector<std::string> lines = kPlain;
    for (std::string& l : lines) {
        if (l.compare(0, name.size() + 1, name + ":") == 0) {
            l = line;
            return lines;
        }
    }
    lines.push_back(line);
    return lines;
}

std::vector<std::string> Without(const std::string& name)
{
    std::vector<std::string> lines;
    for (const std::string& l : kPlain) {
        if (l.compare(0, name.size() + 1, name + ":") != 0)
            lines.push_back(l);
    }
    return lines;
}

struct CCase {
    const char* name;
    std::string text;
    bool fast;  // the fast path answers it (else it falls back)
};

std::vector<CCase> Cases()
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    return {
        // Common requests.
        {"plain", Request(kPlain), true},
        {"with an SDP body", Request(With("Content-Length", "Content-Length: " + std::to_string(sdp.size())), sdp),
         true},
        {"content type", Request(With("Content-Type", "Content-Type: application/sdp")), true},
        {"no rport, peer elsewhere",
         Request(With("Via", "Via: SIP/2.0/UDP 10.0.0.9:5061;branch=z9hG4bK-2")), true},
        {"rport with a value and received already there",
         Request(With("Via", "Via: SIP/2.0/UDP 10.0.0.9;received=10.1.1.1;rport=99;branch=z9hG4bK-3")), true},
        {"several Via lines", Request({"Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-top;rport",
                                       "Via: SIP/2.0/TCP proxy.example.com:5070;branch=z9hG4bK-p;received=10.0.0.1",
                                       "Via: SIP/2.0/UDP 10.2.3.4;branch=z9hG4bK-x", "From: <sip:a@b.example>;tag=1",
                                       "To: <sip:c@d.example>", "Call-ID: multi", "CSeq: 9 INVITE"}),
         true},
        {"To that already has a tag", Request(With("To", "To: <sip:alice@127.0.0.1:5060>;tag=t9")), true},
        {"quoted display names", Request(With("From", "From: \"Load, Caller\" <sip:load@127.0.0.1>;tag=q")), true},
        {"token display name", Request(With("To", "To: Alice Example <sip:alice@127.0.0.1;transport=udp>")), true},
        {"sips, no user, no port", Request(kPlain, "", "INVITE sips:example.com SIP/2.0"), true},
        {"no From tag", Request(With("From", "From: <sip:load@127.0.0.1:5061>")), true},
        {"no Content-Length", Request(Without("Content-Length")), true},
        {"header names in another case", Request({"VIA: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-c", "from: <sip:a@b>;tag=1",
                                                  "TO: <sip:c@d>", "call-ID: case", "cseq: 2 INVITE"}),
         true},
        // Compact forms.
        {"compact forms", Request({"v: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-k;rport", "f: <sip:a@b>;tag=1",
                                   "t: <sip:c@d>", "i: compact", "CSeq: 3 INVITE", "m: <sip:a@127.0.0.1>",
                                   "c: application/sdp", "l: 0"}),
         true},
        {"Contact star", Request(With("Contact", "m: *")), true},
        {"Allow is left to the parser", Request(With("Allow", "Allow: INVITE, ACK")), false},
        {"compact Content-Encoding", Request(With("e", "e: gzip")), false},
        // Folded and odd.
        {"folded line", Request(With("Max-Forwards", "Max-Forwards:\r\n 70")), false},
        {"tab in a value", Request(With("Max-Forwards", "Max-Forwards:\t70")), false},
        {"two Via values on one line",
         Request(With("Via", "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-a, SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-b")),
         false},
        {"lower-case Via protocol", Request(With("Via", "Via: sip/2.0/udp 127.0.0.1:5061;branch=z9hG4bK-l")), false},
        {"IPv6 Via", Request(With("Via", "Via: SIP/2.0/UDP [::1]:5061;branch=z9hG4bK-6")), false},
        {"upper-case Via parameter", Request(With("Via", "Via: SIP/2.0/UDP 127.0.0.1;Branch=z9hG4bK-u")), false},
        {"quoted Via parameter", Request(With("Via", "Via: SIP/2.0/UDP 127.0.0.1;x=\"y\";branch=z9hG4bK-q")), false},
        {"escaped user", Request(With("From", "From: <sip:lo%61d@127.0.0.1>;tag=e")), false},
        {"bare URI in From", Request(With("From", "From: sip:load@127.0.0.1;tag=b")), false},
        {"URI headers", Request(With("To", "To: <sip:alice@127.0.0.1?subject=x>")), false},
        {"space before a colon", Request(With("Max-Forwards", "Max-Forwards : 70")), false},
        {"bare line feeds", "INVITE sip:a@b SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-n\nFrom: <sip:a@b>;tag=1\n"
                            "To: <sip:c@d>\nCall-ID: lf\nCSeq: 1 INVITE\n\n",
         false},
        {"one-character host without a user", Request(With("From", "From: <sip:l>;tag=1")), false},
        {"one-character host after a user", Request(With("From", "From: <sip:load@l>;tag=1")), true},
        {"URI parameter the parser keeps for itself", Request(With("To", "To: <sip:alice@127.0.0.1;x-obp>")), false},
        {"Route header", Request(With("Route", "Route: <sip:proxy.example.com;lr>")), false},
        {"multipart body type", Request(With("Content-Type", "Content-Type: multipart/mixed;boundary=x")), false},
        {"another method", Request(With("CSeq", "CSeq: 1 OPTIONS"), "", "OPTIONS sip:alice@127.0.0.1 SIP/2.0"),
         false},
        {"non-ASCII display name", Request(With("From", "From: \"\xc3\xa9\" <sip:a@b>;tag=1")), false},
        {"two From lines", Request(With("Subject", "From: <sip:other@127.0.0.1>;tag=2")), false},
        // Refused by the full path too.
        {"no Via", Request(Without("Via")), false},
        {"no Call-ID", Request(Without("Call-ID")), false},
        {"no CSeq", Request(Without("CSeq")), false},
        {"no From", Request(Without("From")), false},
        {"CSeq of another method", Request(With("CSeq", "CSeq: 1 BYE")), false},
        {"CSeq number beyond 31 bits", Request(With("CSeq", "CSeq: 2147483648 INVITE")), false},
        {"Content-Length beyond the datagram", Request(With("Content-Length", "Content-Length: 500")), false},
        {"negative Content-Length", Request(With("Content-Length", "Content-Length: -5")), false},
        {"another SIP version", Request(kPlain, "", "INVITE sip:alice@127.0.0.1 SIP/7.0"), false},
        {"cut in a header", Request(kPlain).substr(0, 120), false},
        {"NUL in a header", Request(With("Max-Forwards", std::string("Max-Forwards: 7\0 0", 18))), false},
        {"control bytes", std::string("\x01\x02\x7f\xff\x00\x10", 6), false},
    };
}

TEST(FastInvite, AgreesWithTheFullPathOrFallsBack)
{
    const CPeer peers[] = {{"127.0.0.1", 5061}, {"192.0.2.7", 40000}};
    for (const CCase& c : Cases()) {
        CFastInvite fast;
        bool parsed = fast.Parse(c.text.data(), c.text.size());
        EXPECT_EQ(c.fast, parsed) << c.name;
        if (!parsed)
            continue;
        for (const CPeer& peer : peers) {
            CSipMessage message;
            ASSERT_EQ(SoftAgent::InboundKind::Request,
                      SoftAgent::ClassifyInbound(c.text.data(), c.text.size(), 16384, message))
                << c.name;
            EXPECT_EQ(SoftAgent::TransactionKey(message), fast.TransactionKey()) << c.name;
            EXPECT_EQ(message.CallId(), std::string(fast.CallId().data, fast.CallId().size)) << c.name;
            std::string full;
            ASSERT_TRUE(SoftAgent::BuildResponse(message, Busy(), peer, kSalt, full)) << c.name;
            char out[4096];
            size_t length = fast.Build(Busy(), peer, kSalt, out, sizeof(out));
            EXPECT_EQ(full, std::string(out, length)) << c.name << " from " << peer.address;
        }
    }
}

// The answers the fast path gives are the ones the full path would give, so the full path's refusals must never
// be answered: every case the full path refuses falls back.
TEST(FastInvite, NeverAnswersWhatTheFullPathRefuses)
{
    for (const CCase& c : Cases()) {
        CSipMessage message;
        std::string full;
        bool answered = SoftAgent::ClassifyInbound(c.text.data(), c.text.size(), 16384, message) ==
                            SoftAgent::InboundKind::Request &&
                        SoftAgent::BuildResponse(message, Busy(), CPeer{"127.0.0.1", 5061}, kSalt, full);
        CFastInvite fast;
        if (!answered)
            EXPECT_FALSE(fast.Parse(c.text.data(), c.text.size())) << c.name;
    }
}

TEST(FastInvite, BufferTooSmallGivesNothing)
{
    std::string text = Request(kPlain);
    CFastInvite fast;
    ASSERT_TRUE(fast.Parse(text.data(), text.size()));
    char out[4096];
    size_t length = fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, sizeof(out));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(length, fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, length));
    EXPECT_EQ(0u, fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, length - 1));
}

// Retransmissions get the same To tag, another transaction another one, as with the full path.
TEST(FastInvite, TagFollowsTheTransaction)
{
    auto tagOf = [](const std::vector<std::string>& lines) {
        std::string text = Request(lines);
        CFastInvite fast;
        EXPECT_TRUE(fast.Parse(text.data(), text.size()));
        char out[4096];
        std::string response(out, fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, sizeof(out)));
        size_t at = response.find(";tag=", response.find("\r\nTo: "));
        return at == std::string::npos ? std::string() : response.substr(at + 5, 16);
    };
    std::string first = tagOf(kPlain);
    EXPECT_EQ(16u, first.size());
    EXPECT_EQ(first, tagOf(kPlain));
    EXPECT_NE(first, tagOf(With("Via", "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-other;rport")));
    EXPECT_NE(first, tagOf(With("CSeq", "CSeq: 2 INVITE")));
}

}  // namespace
