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

// Both builders get this same salt. The To tag a response adds depends on the salt, so only a
// shared value lets the tests compare whole responses byte for byte, tag included.
constexpr uint64_t kSalt = 0x5a5a1234abcd0001ull;

// One document serves the fast and the full builder alike, so a difference between two responses
// comes from the path that built them and not from what they were told to send.
const CResponseDocument& Busy()
{
    return BusyDocument::Parsed();
}

// A plain INVITE whose header lines are given; the request line and the empty line are added.
std::string Request(const std::vector<std::string>& lines, const std::string& body = std::string(),
                    const std::string& requestLine = "INVITE sip:alice@127.0.0.1:5060 SIP/2.0")
{
    // The request line is a parameter so that a case can vary the URI, the method or the version
    // while its headers stay those of kPlain.
    std::string text = requestLine + "\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    // Nothing here computes Content-Length. A caller that passes a body must also set the header
    // to match, as the SDP case does through With, unless a mismatch is what it wants to test.
    return text + "\r\n" + body;
}

// The baseline that the fast path accepts. Most cases change one line of it, so that a fallback
// can be put down to that line. It announces an empty body, and its To has no tag, which leaves
// the tag in a response to be the generated one.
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
    // Works on a copy, since kPlain is shared by all the cases.
    std::vector<std::string> lines = kPlain;
    for (std::string& l : lines) {
        // The colon is part of the comparison, so a name matches only as a whole: "Content-Type"
        // does not hit "Content-Length", and "e" hits nothing. The match is case-sensitive, so
        // "REQUIRE" is looked up as written.
        if (l.compare(0, name.size() + 1, name + ":") == 0) {
            // The new line need not carry the name it replaces. With("Contact", "m: *") swaps the
            // long form for the compact one and keeps its place in the order.
            l = line;
            return lines;
        }
    }
    // An added line goes behind Content-Length. With("Subject", "From: ...") uses this on purpose:
    // kPlain has no Subject, so the original From stays and the request ends up with two.
    lines.push_back(line);
    return lines;
}

std::vector<std::string> Without(const std::string& name)
{
    std::vector<std::string> lines;
    for (const std::string& l : kPlain) {
        // Drops each line of that name and keeps the order of the others. A name that kPlain lacks
        // gives back the full list.
        if (l.compare(0, name.size() + 1, name + ":") != 0)
            lines.push_back(l);
    }
    return lines;
}

// One request and the verdict expected from CFastInvite::Parse. The name serves only to identify
// the case in a failure message.
struct CCase {
    const char* name;
    std::string text;
    bool fast;  // the fast path answers it (else it falls back)
};

std::vector<CCase> Cases()
{
    // These lines come to 63 bytes (5 + 26 + 5 + 20 + 7). The case takes the number from size(),
    // so the text can be edited without breaking the agreement with Content-Length.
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
        {"Request-URI in upper case with parameters",
         Request(kPlain, "", "INVITE sip:Alice@HOST.Example:05060;transport=UDP;lr SIP/2.0"), true},
        {"Request-URI port beyond 16 bits", Request(kPlain, "", "INVITE sip:alice@127.0.0.1:70000 SIP/2.0"), true},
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
        // Answered otherwise than with the document: 420 to a required option, 416 to another scheme.
        {"Require header", Request(With("Require", "Require: 100rel")), false},
        {"Require header in another case", Request(With("REQUIRE", "REQUIRE: timer")), false},
        {"Proxy-Require is for proxies", Request(With("Proxy-Require", "Proxy-Require: foo")), true},
        {"Request-URI of another scheme", Request(kPlain, "", "INVITE name:John_Smith SIP/2.0"), false},
        {"quoted NUL in a display name",
         Request(With("To", std::string("To: \"a\\\0b\" <sip:alice@127.0.0.1:5060>", 38))), false},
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
    // The first peer is the address and port named in the Via of kPlain, the second matches no Via
    // in the table. So each accepted request is answered both from the expected place and, as if
    // behind an address translation, from another one.
    const CPeer peers[] = {{"127.0.0.1", 5061}, {"192.0.2.7", 40000}};
    for (const CCase& c : Cases()) {
        CFastInvite fast;
        bool parsed = fast.Parse(c.text.data(), c.text.size());
        // A wrong verdict is reported without ending the loop, and what follows goes by the actual
        // result: a request accepted against the table is still compared with the full path.
        EXPECT_EQ(c.fast, parsed) << c.name;
        if (!parsed)
            continue;
        for (const CPeer& peer : peers) {
            CSipMessage message;
            // Asserted, because everything below reads the message that ClassifyInbound fills in.
            // A request the fast path accepts must therefore be a request for the full path too.
            ASSERT_EQ(SoftAgent::InboundKind::Request,
                      SoftAgent::ClassifyInbound(c.text.data(), c.text.size(), 16384, message))
                << c.name;
            // Code that finds a transaction by its key must get the same key whichever path took
            // the request, or a retransmission that went the other way would look like a new
            // transaction.
            EXPECT_EQ(SoftAgent::TransactionKey(message), fast.TransactionKey()) << c.name;
            // The fast path gives the Call-ID as a pointer and a length, so the string is built
            // from both and does not rely on a terminator.
            EXPECT_EQ(message.CallId(), std::string(fast.CallId().data, fast.CallId().size)) << c.name;
            SoftAgent::CSipUri fastUri, fullUri;
            // The two paths must agree on whether the URI can be read at all, before its parts are
            // compared. This covers odd ports as well, such as 05060 and 70000, where both have to
            // arrive at the same number.
            ASSERT_EQ(message.RequestUri(fullUri), fast.RequestUri(fastUri)) << c.name;
            EXPECT_EQ(fullUri.user, fastUri.user) << c.name;
            EXPECT_EQ(fullUri.host, fastUri.host) << c.name;
            EXPECT_EQ(fullUri.port, fastUri.port) << c.name;
            EXPECT_EQ(fullUri.params, fastUri.params) << c.name;
            std::string full;
            ASSERT_TRUE(SoftAgent::BuildResponse(message, Busy(), peer, kSalt, full)) << c.name;
            char out[4096];
            // Build returns the number of bytes written, or 0 if they do not fit. A response
            // larger than this buffer would thus show up as a mismatch with the full text, not as
            // a cut one that passes.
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
        // BuildResponse runs only if the classification gave a request, so it is not called with a
        // message that was turned down. A failure of either step counts as a refusal.
        bool answered = SoftAgent::ClassifyInbound(c.text.data(), c.text.size(), 16384, message) ==
                            SoftAgent::InboundKind::Request &&
                        SoftAgent::BuildResponse(message, Busy(), CPeer{"127.0.0.1", 5061}, kSalt, full);
        CFastInvite fast;
        // The check goes one way only: Parse may turn down what the full path answers, since that
        // merely costs a fallback. The table's own verdict is not consulted, so a wrong flag there
        // cannot hide a request that is accepted by mistake.
        if (!answered) {
            EXPECT_FALSE(fast.Parse(c.text.data(), c.text.size())) << c.name;
        }
    }
}

TEST(FastInvite, BufferTooSmallGivesNothing)
{
    std::string text = Request(kPlain);
    CFastInvite fast;
    ASSERT_TRUE(fast.Parse(text.data(), text.size()));
    char out[4096];
    size_t length = fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, sizeof(out));
    // Has to hold before the last check, where length - 1 would wrap round to a huge capacity if
    // length were 0.
    ASSERT_GT(length, 0u);
    // A buffer of exactly the response's size is enough, so no room is needed for a terminator.
    // The call also shows that one parsed request can be built more than once.
    EXPECT_EQ(length, fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, length));
    // One byte less gives 0 and not a shortened length, so a caller can tell from the result alone
    // that there is nothing to send.
    EXPECT_EQ(0u, fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, length - 1));
}

// Retransmissions get the same To tag, another transaction another one, as with the full path.
TEST(FastInvite, TagFollowsTheTransaction)
{
    // Runs the whole fast path for one set of header lines, with peer and salt held constant, so
    // two tags can differ only because of the lines.
    auto tagOf = [](const std::vector<std::string>& lines) {
        std::string text = Request(lines);
        CFastInvite fast;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
        // compile in a lambda that returns a string.
        EXPECT_TRUE(fast.Parse(text.data(), text.size()));
        char out[4096];
        std::string response(out, fast.Build(Busy(), CPeer{"127.0.0.1", 5061}, kSalt, out, sizeof(out)));
        // The search begins at the To line so that the From tag, f1 in kPlain, is not taken if it
        // stands earlier in the response.
        size_t at = response.find(";tag=", response.find("\r\nTo: "));
        // Skips the 5 characters of ";tag=" and takes the 16 of the tag itself.
        return at == std::string::npos ? std::string() : response.substr(at + 5, 16);
    };
    std::string first = tagOf(kPlain);
    // If no tag were found, tagOf would give an empty string, and the equality below would hold
    // for two empty results. This check rules that out.
    EXPECT_EQ(16u, first.size());
    EXPECT_EQ(first, tagOf(kPlain));
    // Only the branch differs here, and only the CSeq number in the next line, so each of them
    // must change the tag by itself.
    EXPECT_NE(first, tagOf(With("Via", "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-other;rport")));
    EXPECT_NE(first, tagOf(With("CSeq", "CSeq: 2 INVITE")));
}

}  // namespace

namespace {

using SoftAgent::CResponder;

// Two responders with the same rules and registered contact (alice, line=1), one fed through the fast path and
// one through the full path: the fast one either leaves the request to the full path, untouched, or gives what
// the full one gives, in bytes, counters and events.
struct CResponderPair {
    // Each side owns its status, events and counters. Were they shared, the effects of the two
    // paths would add up and could not be compared.
    struct CSide {
        std::shared_ptr<SoftAgent::CRunStatus> status = std::make_shared<SoftAgent::CRunStatus>();
        std::shared_ptr<SoftAgent::CEventSink> events = std::make_shared<SoftAgent::CEventSink>(nullptr, 64);
        std::shared_ptr<SoftAgent::CCounterSet> counters = std::make_shared<SoftAgent::CCounterSet>(2);
        std::unique_ptr<CResponder> responder;
        std::vector<SoftAgent::EventKind> Events()
        {
            std::vector<SoftAgent::EventKind> kinds;
            SoftAgent::CEvent event;
            // Takes the events out of the sink until Wait has none left, so a second call reports
            // only what came in between. The tests call it once for each side and case.
            while (events->Wait(event, 0))
                kinds.push_back(event.kind);
            return kinds;
        }
    };
    CSide fast, full;
    explicit CResponderPair(bool withInviteRule)
    {
        // The same steps set up both sides. The rules are built anew in each round because the
        // constructor call below moves them away.
        for (CSide* side : {&fast, &full}) {
            std::vector<SoftAgent::CRule> rules;
            // Without the rule the responder has no document for an INVITE, which is the 480 case
            // in the table below.
            if (withInviteRule) {
                SoftAgent::CRule rule;
                rule.method = "INVITE";
                rule.document = Busy();
                rules.push_back(rule);
            }
            side->responder.reset(new CResponder(0x101, std::move(rules), side->status, side->events, side->counters));
            SoftAgent::CContactIdentity contact;
            contact.known = true;
            contact.user = "alice";
            contact.params.emplace_back("line", "1");
            side->responder->SetContact(contact);
        }
    }
};

TEST(FastInvite, ResponderGivesTheFullAnswerOrLeavesTheRequestAlone)
{
    struct CResponderCase {
        const char* name;
        std::string text;
        bool withRule;
        bool wakeAllowed;
        bool fast;  // answered by the fast path
    };
    // Every request here is one that Parse accepts, so the false entries are turned down later, by
    // the responder: the form is common, but the right answer is not the document.
    const std::vector<CResponderCase> cases = {
        {"the registered contact", Request(kPlain, "", "INVITE sip:alice@127.0.0.1:5070;line=1 SIP/2.0"), true, true,
         true},
        {"the registered contact without a port",
         Request(kPlain, "", "INVITE sip:alice@127.0.0.1;line=1 SIP/2.0"), true,
         true, true},
        {"without the contact's parameter", Request(kPlain), true, true, true},
        {"another parameter value", Request(kPlain, "", "INVITE sip:alice@127.0.0.1;line=2 SIP/2.0"), true, true,
         true},
        {"from where calls may not wake", Request(kPlain, "", "INVITE sip:alice@127.0.0.1;line=1 SIP/2.0"), true,
         false, true},
        {"another user (404)", Request(kPlain, "", "INVITE sip:bob@127.0.0.1;line=1 SIP/2.0"), true, true, false},
        {"no user (404)", Request(kPlain, "", "INVITE sip:127.0.0.1;line=1 SIP/2.0"), true, true, false},
        {"inside a dialog (481)", Request(With("To", "To: <sip:alice@127.0.0.1>;tag=d1"), "",
                                          "INVITE sip:alice@127.0.0.1;line=1 SIP/2.0"),
         true, true, false},
        {"no filter for INVITE (480)", Request(kPlain, "", "INVITE sip:alice@127.0.0.1;line=1 SIP/2.0"), false, true,
         false},
    };
    const CPeer from{"127.0.0.1", 5061};
    for (const CResponderCase& c : cases) {
        // A new pair for each case, so the counters start at zero and the events belong to this
        // request alone.
        CResponderPair pair(c.withRule);
        CFastInvite fast;
        ASSERT_TRUE(fast.Parse(c.text.data(), c.text.size())) << c.name;
        // A marker that no response can equal. It shows whether Handle wrote to the reply, which
        // an empty string would not tell apart from a reply that was cleared.
        std::string fastReply = "untouched";
        SoftAgent::CEvent fastWake, fullWake;
        bool fastWoke = false, fullWoke = false;
        bool handled = pair.fast.responder->Handle(fast, from, 0, c.wakeAllowed, fastReply, &fastWake, &fastWoke);
        EXPECT_EQ(c.fast, handled) << c.name;
        CSipMessage message;
        ASSERT_EQ(SoftAgent::InboundKind::Request,
                  SoftAgent::ClassifyInbound(c.text.data(), c.text.size(), 16384, message));
        std::string fullReply;
        pair.full.responder->Handle(message, from, 0, c.wakeAllowed, fullReply, &fullWake, &fullWoke);
        // A request the fast path leaves goes on to the full path. If the fast side had already
        // counted it or raised an event, the same call would be reported twice.
        if (!handled) {
            EXPECT_EQ("untouched", fastReply) << c.name;
            EXPECT_EQ(0u, pair.fast.counters->Snapshot().invitesAnswered) << c.name;
            EXPECT_TRUE(pair.fast.Events().empty()) << c.name;
            continue;
        }
        // The salts differ, so the tags do; the rest is the same.
        auto untagged = [](std::string reply) {
            size_t at = reply.find(";tag=", reply.find("\r\nTo: "));
            // Removes ";tag=" and the 16 characters of the tag, 5 + 16 = 21. The one case whose
            // request brings its own, shorter To tag is not handled by the fast path and does not
            // get this far.
            return at == std::string::npos ? reply : reply.erase(at, 21);
        };
        EXPECT_EQ(untagged(fullReply), untagged(fastReply)) << c.name;
        SoftAgent::CCounters a = pair.fast.counters->Snapshot(), b = pair.full.counters->Snapshot();
        EXPECT_EQ(b.invitesAnswered, a.invitesAnswered) << c.name;
        EXPECT_EQ(b.answeredWithoutWake, a.answeredWithoutWake) << c.name;
        EXPECT_EQ(b.droppedMalformed, a.droppedMalformed) << c.name;
        EXPECT_EQ(fullWoke, fastWoke) << c.name;
        EXPECT_EQ(fullWake.detail, fastWake.detail) << c.name;
        // Whole lists are compared, so the order and number of the events must agree as well as
        // their kinds.
        EXPECT_EQ(pair.full.Events(), pair.fast.Events()) << c.name;
        EXPECT_EQ(pair.full.status->reason.load(), pair.fast.status->reason.load()) << c.name;
    }
}

}  // namespace

namespace {

// A call to the registered contact that requires an option is not the fast path's: the full path turns it down
// with 420 and the options in Unsupported, before any 486, and wakes no one.
TEST(FastInvite, ARequiredOptionIsLeftToTheFullPathsBadExtension)
{
    // The URI names the registered contact and the pair has a rule for INVITE, so apart from
    // Require nothing keeps this call from being answered with the document.
    const std::string text = Request(With("Require", "Require: 100rel, timer"), "",
                                     "INVITE sip:alice@127.0.0.1;line=1 SIP/2.0");
    CFastInvite fast;
    EXPECT_FALSE(fast.Parse(text.data(), text.size()));
    CResponderPair pair(true);
    CSipMessage message;
    ASSERT_EQ(SoftAgent::InboundKind::Request, SoftAgent::ClassifyInbound(text.data(), text.size(), 16384, message));
    std::string reply;
    SoftAgent::CEvent wakeEvent;
    // Starts as true so that the check below proves Handle cleared it. A flag left alone would
    // fail.
    bool woke = true;
    pair.full.responder->Handle(message, CPeer{"127.0.0.1", 5061}, 0, true, reply, &wakeEvent, &woke);
    // Position 0 means that the reply begins with this status line, not merely that it contains
    // it.
    EXPECT_EQ(0u, reply.find("SIP/2.0 420 Bad Extension\r\n")) << reply;
    // The line ends on both sides pin down the whole header line: both options, in the order of
    // the request, and nothing after them.
    EXPECT_NE(std::string::npos, reply.find("\r\nUnsupported: 100rel, timer\r\n")) << reply;
    EXPECT_FALSE(woke);
    EXPECT_EQ(SoftAgent::kReasonNone, pair.full.status->reason.load());
    SoftAgent::CCounters counters = pair.full.counters->Snapshot();
    // The refusal counts as an answered request but not as an answered INVITE, so the two counters
    // have to be told apart here.
    EXPECT_EQ(0u, counters.invitesAnswered);
    EXPECT_EQ(1u, counters.requestsAnswered);
}

// An agent's bound on answers per second holds on the fast path as on the full one.
TEST(FastInvite, ResponderKeepsTheBudget)
{
    std::vector<SoftAgent::CRule> rules(1);
    rules[0].method = "INVITE";
    rules[0].document = Busy();
    auto counters = std::make_shared<SoftAgent::CCounterSet>(2);
    // The last argument, 3, is the bound under test. No contact is set on this responder, and the
    // fast path takes the requests all the same.
    SoftAgent::CResponder bounded(0x102, rules, std::make_shared<SoftAgent::CRunStatus>(),
                                  std::make_shared<SoftAgent::CEventSink>(nullptr, 64), counters, 3);
    unsigned answered = 0;
    for (int i = 0; i < 5; ++i) {
        std::string text = Request(With("Call-ID", "Call-ID: budget-" + std::to_string(i)));
        CFastInvite fast;
        ASSERT_TRUE(fast.Parse(text.data(), text.size()));
        // Fresh in each round, so an empty reply means that this request got no answer and a
        // filled one cannot be left over from the round before.
        std::string reply;
        // True is expected for the two requests over the bound as well: the fast path has dealt
        // with them by staying silent. A false would send them on to the full path, to be decided
        // a second time.
        EXPECT_TRUE(bounded.Handle(fast, CPeer{"127.0.0.1", 5061}, 0, true, reply));
        answered += reply.empty() ? 0 : 1;
    }
    EXPECT_EQ(3u, answered);
    SoftAgent::CCounters c = counters->Snapshot();
    EXPECT_EQ(3u, c.invitesAnswered);
    // Five requests less three answers leaves two drops, so every request is accounted for in
    // exactly one of the two counters.
    EXPECT_EQ(2u, c.droppedOverBudget);
}

}  // namespace
