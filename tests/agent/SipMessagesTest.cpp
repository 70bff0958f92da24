// Reading untrusted messages, completing the 486 document into a response, and completing the ready-made REGISTER.
#include "agent/soft/SipMessages.h"
#include "tests/agent/AgentRecords.h"

#include <gtest/gtest.h>

using namespace SoftAgent;

namespace {

const std::string kInvite =
    "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.44:5099;branch=z9hG4bK-top;rport\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-proxy;received=192.0.2.1\r\n"
    "From: \"Caller\" <sip:caller@example.test>;tag=from1\r\n"
    "To: <sip:alice@example.test>\r\n"
    "Call-ID: call-1@example.test\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:caller@192.0.2.44:5099>\r\n"
    "Max-Forwards: 69\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

// Changes the first occurrence in a copy, so the shared constants stay as they are. A text that is
// not found comes back unchanged without an error, so the searched text must match the message
// byte for byte.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// kInvite with its To display name (or another header line) holding the given bytes.
std::string WithTo(const std::string& displayName)
{
    return Replace(kInvite, "To: <sip:alice@example.test>", "To: " + displayName + " <sip:alice@example.test>");
}

std::string Options(const std::string& uri)
{
    return Replace(Replace(kInvite, "INVITE sip:alice@127.0.0.1:5070 ", "OPTIONS " + uri + " "), "CSeq: 7 INVITE",
                   "CSeq: 7 OPTIONS");
}

const std::string kNul(1, '\0');

// The bytes are a std::string because a case may carry a NUL inside, which needs a length given
// explicitly, as the 16 bytes of NulInHeaders.
struct CInboundCase {
    const char* name;
    std::string bytes;
    InboundKind kind;
};

TEST(ClassifyInbound, SortsWhatArrives)
{
    const CInboundCase cases[] = {
        {"Invite", kInvite, InboundKind::Request},
        {"Response", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h:1;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\n"
                     "Call-ID: x\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n",
         InboundKind::Response},
        {"Ping", "\r\n\r\n", InboundKind::Keepalive},
        {"Pong", "\r\n", InboundKind::Keepalive},
        {"Empty", "", InboundKind::Malformed},
        {"Oversized", kInvite + std::string(200, ' '), InboundKind::Oversized},
        {"Garbage", "\x16\x03\x01\x02\x00", InboundKind::Malformed},
        {"NoCallId", Replace(kInvite, "Call-ID: call-1@example.test\r\n", ""), InboundKind::Malformed},
        {"NoVia", Replace(Replace(kInvite, "Via: SIP/2.0/UDP 192.0.2.44:5099;branch=z9hG4bK-top;rport\r\n", ""),
                          "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-proxy;received=192.0.2.1\r\n", ""),
         InboundKind::Malformed},
        {"CSeqOfAnotherMethod", Replace(kInvite, "CSeq: 7 INVITE", "CSeq: 7 BYE"), InboundKind::Malformed},
        {"CSeqTooLarge", Replace(kInvite, "CSeq: 7 INVITE", "CSeq: 99999999999 INVITE"), InboundKind::Malformed},
        {"NulInHeaders", Replace(kInvite, "Max-Forwards: 69", std::string("Max-Forwards: 6\0", 16)),
         InboundKind::Malformed},
        // RFC 3261 quoted-pair takes any byte but CR and LF, NUL included; nowhere else may a header hold one.
        {"QuotedNulInDisplayName", WithTo("\"a\\" + kNul + "b\""), InboundKind::Request},
        {"QuotedNulsAndControlBytes", WithTo("\"BEL:\\\x07 NUL:\\" + kNul + " DEL:\\\x7f\""), InboundKind::Request},
        {"NulAfterAnEscapedBackslash", WithTo("\"a\\\\" + kNul + "\""), InboundKind::Malformed},
        {"NulInQuotesUnescaped", WithTo("\"a" + kNul + "b\""), InboundKind::Malformed},
        {"EscapedNulOutsideQuotes", WithTo("a\\" + kNul + "b"), InboundKind::Malformed},
        {"EscapedNulAfterAClosedQuote", WithTo("\"a\" \\" + kNul), InboundKind::Malformed},
        {"QuoteLeftOpenOnAnEarlierLine",
         Replace(kInvite, "Max-Forwards: 69", "Subject: \"open\r\nMax-Forwards: \\" + kNul + "69"),
         InboundKind::Malformed},
        {"QuotedNulInAFoldedLine", Replace(kInvite, "To: <sip:alice@example.test>",
                                           "To: \"a\r\n b\\" + kNul + "\" <sip:alice@example.test>"),
         InboundKind::Request},
        // Another scheme's URI is still a request (owed a 416), even one the parser would refuse on its own.
        {"TelRequestUri", Options("tel:+15551234"), InboundKind::Request},
        {"OneCharacterOpaquePart", Options("nobody:x"), InboundKind::Request},
        {"DottedScheme", Options("soap.beep://192.0.2.103:3002"), InboundKind::Request},
        {"EmptySipUri", Options("sip:"), InboundKind::Malformed},
        {"EmptyForeignUri", Options("nobody:"), InboundKind::Malformed},
        {"SchemeStartingWithADigit", Options("9p:abc"), InboundKind::Malformed},
        {"OneCharacterScheme", Options("n:ab"), InboundKind::Request},
        {"OneCharacterSchemeWithAControlByte", Options("n:a\x01b"), InboundKind::Malformed},
        {"StatusOutOfRange", "SIP/2.0 999 What\r\nVia: SIP/2.0/UDP h:1;branch=z9hG4bKa\r\nFrom: <sip:a@b>\r\n"
                             "To: <sip:a@b>\r\nCall-ID: x\r\nCSeq: 1 REGISTER\r\n\r\n",
         InboundKind::Malformed},
    };
    for (const CInboundCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSipMessage message;
        EXPECT_EQ(c.kind, ClassifyInbound(c.bytes.data(), c.bytes.size(), kInvite.size() + 100, message));
        EXPECT_EQ(c.kind == InboundKind::Request || c.kind == InboundKind::Response, message.Raw() != nullptr);
    }
}

CResponseDocument Busy()
{
    CResponseDocument document;
    EXPECT_TRUE(BusyDocument::Parse(document));
    return document;
}

std::string Answer(const std::string& request, const CPeer& from, uint64_t salt = 7)
{
    CSipMessage message;
    EXPECT_TRUE(message.Parse(request.data(), request.size()));
    std::string response;
    EXPECT_TRUE(BuildResponse(message, Busy(), from, salt, response));
    return response;
}

// Drops the line ends but keeps empty lines, so the end of the headers shows up as an empty entry.
// "A\r\n\r\n" gives "A" and "", with no further entry for the final line end; text after the last
// line end becomes the last entry.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return lines;
}

// One line of the text, bounds-checked.
std::string Line(const std::string& text, size_t index)
{
    return AgentTest::ItemAt(Lines(text), index);
}

TEST(BuildResponse, CompletesTheDocumentIntoAValidResponse)
{
    CPeer from{"198.51.100.9", 40123};
    std::string response = Answer(kInvite, from);
    std::vector<std::string> lines = Lines(response);
    // Nine header lines and the empty one make ten; stopping here keeps the indexes below within
    // the vector.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ("SIP/2.0 486 Busy Here", lines[0]);
    EXPECT_EQ("Via: SIP/2.0/UDP 192.0.2.44:5099;branch=z9hG4bK-top;rport=40123;received=198.51.100.9", lines[1]);
    EXPECT_EQ("Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-proxy;received=192.0.2.1", lines[2]);
    EXPECT_EQ("From: \"Caller\" <sip:caller@example.test>;tag=from1", lines[3]);
    // The tag is generated, so the test fixes what stands before it and not its value.
    EXPECT_EQ(0u, lines[4].find("To: <sip:alice@example.test>;tag="));
    EXPECT_EQ("Call-ID: call-1@example.test", lines[5]);
    EXPECT_EQ("CSeq: 7 INVITE", lines[6]);
    EXPECT_EQ("User-Agent: Varno(R) Lumetra Vell Plugin Agent", lines[7]);
    EXPECT_EQ("Content-Length: 0", lines[8]);
    // The first empty line is also the end of the response: the request's four body bytes are not
    // sent back.
    EXPECT_EQ(response.size() - 4, response.find("\r\n\r\n"));

    CSipMessage parsed;
    ASSERT_TRUE(parsed.Parse(response.data(), response.size()));
    EXPECT_FALSE(parsed.IsRequest());
    EXPECT_EQ(486, parsed.Status());
    EXPECT_EQ("z9hG4bK-top", parsed.TopBranch());
}

// The display names go back as they came, a quoted NUL and other control bytes in quoted-pairs included, while the
// bytes that stood in for the NUL on the way (one the headers hold nowhere else) stay what they were elsewhere.
TEST(BuildResponse, EchoesQuotedPairsOfControlBytesByteForByte)
{
    const std::string from = "From: \"\xff\xfe\x80\" <sip:caller@example.test>;tag=from1";
    const std::string to = "To: \"BEL:\\\x07 NUL:\\" + kNul + " DEL:\\\x7f\" <sip:alice@example.test>";
    std::string request = Replace(Replace(kInvite, "From: \"Caller\" <sip:caller@example.test>;tag=from1", from),
                                  "To: <sip:alice@example.test>", to);
    CPeer source{"192.0.2.44", 5099};
    std::string response = Answer(request, source);
    std::vector<std::string> lines = Lines(response);
    ASSERT_GE(lines.size(), 6u) << response;
    EXPECT_EQ(from, lines[3]);
    EXPECT_EQ(to + ";tag=", lines[4].substr(0, to.size() + 5));
    EXPECT_EQ(lines[4].size(), to.size() + 5 + 16);
    EXPECT_EQ(response, Answer(request, source));

    // Every byte above 0x7f taken leaves none to stand in for the NUL: refused rather than misread.
    std::string all;
    for (int c = 0x80; c <= 0xff; ++c)
        all += static_cast<char>(c);
    std::string crowded = Replace(request, "Max-Forwards: 69", "Subject: " + all);
    CSipMessage message;
    EXPECT_FALSE(message.Parse(crowded.data(), crowded.size()));
    EXPECT_TRUE(message.Parse(Replace(crowded, "NUL:\\" + kNul, "NUL:\\0").c_str(), crowded.size()));
}

TEST(BuildResponse, KeepsTheTagForRetransmissionsOnly)
{
    CPeer from{"192.0.2.44", 5099};
    std::string first = Answer(kInvite, from);
    EXPECT_EQ(first, Answer(kInvite, from));
    std::string other = Answer(Replace(kInvite, "z9hG4bK-top", "z9hG4bK-next"), from);
    EXPECT_NE(Line(first, 4), Line(other, 4));
    // A request already in a dialog keeps its To tag.
    std::string inDialog = Answer(Replace(kInvite, "To: <sip:alice@example.test>", "To: <sip:alice@example.test>;tag=abc"),
                                  from);
    EXPECT_EQ("To: <sip:alice@example.test>;tag=abc", Line(inDialog, 4));
    // Without rport, a source that matches the sent-by adds nothing.
    std::string plain = Answer(Replace(kInvite, ";rport", ""), from);
    EXPECT_EQ("Via: SIP/2.0/UDP 192.0.2.44:5099;branch=z9hG4bK-top", Line(plain, 1));
}

// The three lengths cut the text into consecutive parts: status line, header lines and body, line
// ends included.
struct CDocumentCase {
    const char* name;
    std::string text;
    ULONG start, headers, body;
    bool valid;
};

TEST(ParseDocument, AcceptsFinalResponsesWhoseLengthsFit)
{
    const char* busy = BusyDocument::kText;
    const ULONG start = BusyDocument::kStartLineLength, headers = BusyDocument::kHeaderLength;
    const CDocumentCase cases[] = {
        {"PluginDocument", busy, start, headers, 0, true},
        {"WithBody", "SIP/2.0 480 Gone\r\nX-A: 1\r\nhi", 18, 8, 2, true},
        {"LengthsPastText", busy, start, 60, 0, false},
        {"StartLineWithoutLineEnd", busy, start - 2, headers, 0, false},
        {"Request", "INVITE sip:a SIP/2.0\r\n", 22, 0, 0, false},
        {"Success", "SIP/2.0 200 OK\r\n", 16, 0, 0, false},
        {"Provisional", "SIP/2.0 180 Ringing\r\n", 21, 0, 0, false},
        {"EmptyHeaderLine", "SIP/2.0 486 Busy Here\r\n\r\nX: y\r\n", 23, 9, 0, false},
        {"NotAHeader", "SIP/2.0 486 Busy Here\r\nno colon\r\n", 23, 10, 0, false},
    };
    for (const CDocumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        CResponseDocument document;
        EXPECT_EQ(c.valid, ParseDocument(c.text.c_str(), c.start, c.headers, c.body, document));
    }
    CResponseDocument document = Busy();
    EXPECT_EQ("SIP/2.0 486 Busy Here", document.statusLine);
    EXPECT_EQ(486, document.statusCode);
    EXPECT_EQ("User-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n", document.headerLines);
}

// BuildResponse copies the Vias from the request and writes its own Content-Length, so the
// document's would appear twice. The compact name "l" has to be recognized as Content-Length too.
TEST(ParseDocument, LeavesOutHeadersTheResponseTakesFromTheRequest)
{
    std::string text = "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP x\r\nl: 9\r\nRetry-After: 60\r\n";
    CResponseDocument document;
    ASSERT_TRUE(ParseDocument(text.c_str(), 23, static_cast<ULONG>(text.size() - 23), 0, document));
    EXPECT_EQ("Retry-After: 60\r\n", document.headerLines);
}

TEST(RegisterRequest, FillsTheOwnAddressAndPortIntoThePluginsText)
{
    std::string text = AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600);
    CRegisterRequest request;
    ASSERT_TRUE(request.Prepare(text, "127.0.0.1", 5070));
    std::string rendered = request.Render("z9hG4bKfresh", 3, "Authorization: Digest x\r\n");
    std::vector<std::string> lines = Lines(rendered);
    ASSERT_GE(lines.size(), 13u) << rendered;
    EXPECT_EQ("REGISTER sip:127.0.0.1 SIP/2.0", lines[0]);
    EXPECT_EQ("Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKfresh;rport", lines[1]);
    EXPECT_EQ("Contact: <sip:alice@127.0.0.1:5070;transport=UDP;>", lines[3]);
    EXPECT_EQ("CSeq: 3 REGISTER", lines[7]);
    EXPECT_EQ("Authorization: Digest x", lines[11]);
    EXPECT_EQ("Content-Length: 0", lines[12]);
    EXPECT_EQ(rendered.size() - 4, rendered.find("\r\n\r\n"));
    EXPECT_EQ(2u, request.FirstCSeq());
    EXPECT_EQ("sip:127.0.0.1", request.RequestUri());
    EXPECT_EQ("e109046ca30a2a13YzYzM2ViYWZhNTY3YjBmYzRlYmY2NTZmODhjNDI5MTc.", request.CallId());
    EXPECT_EQ(3600u, request.Expires());
    EXPECT_EQ("127.0.0.1", request.ContactHost());
    EXPECT_EQ("5070", request.ContactPort());

    CSipMessage parsed;
    ASSERT_TRUE(parsed.Parse(rendered.data(), rendered.size()));
    EXPECT_EQ("REGISTER", parsed.Method());
    EXPECT_EQ(3u, parsed.CSeqNumber());
}

TEST(RegisterRequest, KeepsAGivenAddressAndReplacesOnlyPortZero)
{
    std::string text = AgentTest::RegisterText("192.0.2.7", "TCP", "192.0.2.9", "bob", "ob", 600);
    CRegisterRequest request;
    ASSERT_TRUE(request.Prepare(text, "127.0.0.1", 5071));
    std::vector<std::string> lines = Lines(request.Render("z9hG4bKb", 2, ""));
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ("Via: SIP/2.0/TCP 192.0.2.9:5071;branch=z9hG4bKb;rport", lines[1]);
    EXPECT_EQ("Contact: <sip:bob@192.0.2.9:5071;transport=TCP;ob>", lines[3]);
    EXPECT_EQ("Content-Length: 0", lines[11]);
    EXPECT_EQ(600u, request.Expires());

    std::string fixedPort = Replace(Replace(text, "192.0.2.9:0;branch", "192.0.2.9:5090;branch"), "@192.0.2.9:0;", "@192.0.2.9:5090;");
    ASSERT_TRUE(request.Prepare(fixedPort, "127.0.0.1", 5071));
    lines = Lines(request.Render("z9hG4bKb", 2, ""));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("Via: SIP/2.0/TCP 192.0.2.9:5090;branch=z9hG4bKb;rport", lines[1]);
    EXPECT_EQ("Contact: <sip:bob@192.0.2.9:5090;transport=TCP;ob>", lines[3]);
}

TEST(RegisterRequest, ReplacesTheHostsAddressWithTheProxysOwn)
{
    // What a sleep proxy sends: its own address in the Via and the Contact, the host's user and parameter kept.
    std::string text = AgentTest::RegisterText("192.0.2.7", "UDP", "10.77.0.2", "bob", "ob;x=1", 600);
    for (const std::string& given : {text, Replace(Replace(text, "10.77.0.2:0;branch", "10.77.0.2:5090;branch"),
                                                   "@10.77.0.2:0;", "@10.77.0.2:5090;")}) {
        CRegisterRequest request;
        ASSERT_TRUE(request.Prepare(given, "10.77.0.3", 5060, true));
        std::vector<std::string> lines = Lines(request.Render("z9hG4bKb", 2, ""));
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ("Via: SIP/2.0/UDP 10.77.0.3:5060;branch=z9hG4bKb;rport", lines[1]);
        EXPECT_EQ("Contact: <sip:bob@10.77.0.3:5060;transport=UDP;ob;x=1>", lines[3]);
        EXPECT_EQ("10.77.0.3", request.ContactHost());
        EXPECT_EQ("5060", request.ContactPort());
        EXPECT_EQ("10.77.0.3", request.Contact().host);
        EXPECT_EQ("bob", request.Contact().user);
    }
    CRegisterRequest empty;
    ASSERT_TRUE(empty.Prepare(AgentTest::RegisterText("192.0.2.7", "UDP", "", "bob", "", 600), "10.77.0.3", 5060,
                              true));
    EXPECT_EQ("Contact: <sip:bob@10.77.0.3:5060;transport=UDP;>", Line(empty.Render("z9hG4bKb", 2, ""), 3));
}

TEST(RegisterRequest, RefusesTextsThatAreNoRegister)
{
    CRegisterRequest request;
    EXPECT_FALSE(request.Prepare("", "127.0.0.1", 1));
    EXPECT_FALSE(request.Prepare(Replace(kInvite, "", ""), "127.0.0.1", 1));
    std::string text = AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600);
    EXPECT_FALSE(request.Prepare(Replace(text, "CSeq: 2 REGISTER\r\n", ""), "127.0.0.1", 1));
    // The header name must match as a whole: "X-Call-ID" contains "Call-ID" but does not count as
    // one.
    EXPECT_FALSE(request.Prepare(Replace(text, "Call-ID: ", "X-Call-ID: "), "127.0.0.1", 1));
}

TEST(GrantedExpires, PrefersOurContactThenTheHeaderThenWhatWasAsked)
{
    std::string text = AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600);
    CRegisterRequest request;
    ASSERT_TRUE(request.Prepare(text, "127.0.0.1", 5070));
    // Left open at the end so that each case can add its headers before Content-Length closes the
    // message. Its Call-ID is not the one in the request; the lookup goes by the contact.
    const std::string head = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
                             "To: <sip:a@b>;tag=2\r\nCall-ID: x\r\nCSeq: 2 REGISTER\r\n";
    // Our contact is the one at port 5070, so its 120 beats both the 10 of port 9999 and the
    // Expires header. With just the foreign contact the header's 300 counts, and with neither the
    // 3600 asked for in the REGISTER.
    struct {
        std::string headers;
        ULONG expected;
    } cases[] = {
        {"Contact: <sip:alice@127.0.0.1:9999>;expires=10, <sip:alice@127.0.0.1:5070;transport=UDP>;expires=120\r\n"
         "Expires: 300\r\n",
         120},
        {"Contact: <sip:alice@127.0.0.1:9999>;expires=10\r\nExpires: 300\r\n", 300},
        {"", 3600},
    };
    for (const auto& c : cases) {
        std::string response = head + c.headers + "Content-Length: 0\r\n\r\n";
        CSipMessage message;
        ASSERT_TRUE(message.Parse(response.data(), response.size()));
        EXPECT_EQ(c.expected, GrantedExpires(message, request));
    }
}

// The Contact moved to another host:port, bracketed or not, with its user part, URI parameters and header
// parameters as they were, and the Via sent-by (where responses come back) left alone.
TEST(RegisterRequest, ReaddressesOnlyTheContactsHostAndPort)
{
    std::string bracketed = AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "line=1", 3600);
    bracketed = Replace(bracketed, ";line=1>\r\n", ";line=1>;q=0.5;expires=60\r\n");
    std::string bare = Replace(bracketed, "<sip:alice@:0;transport=UDP;line=1>;q=0.5;expires=60",
                               "sip:alice@:0;q=0.5");
    struct {
        const char* name;
        std::string text;
        const char* uri;
        const char* contact;
    } cases[] = {
        {"Bracketed", bracketed, "sip:alice@10.0.0.5:5070;transport=UDP;line=1",
         "Contact: <sip:alice@203.0.113.7:40000;transport=UDP;line=1>;q=0.5;expires=60"},
        {"Bare", bare, "sip:alice@10.0.0.5:5070", "Contact: sip:alice@203.0.113.7:40000;q=0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRegisterRequest request;
        ASSERT_TRUE(request.Prepare(c.text, "10.0.0.5", 5070));
        EXPECT_EQ("10.0.0.5", request.SentByHost());
        EXPECT_EQ("5070", request.SentByPort());
        EXPECT_EQ(c.uri, request.ContactUriText());
        CRegisterRequest moved;
        ASSERT_TRUE(request.Readdressed("203.0.113.7", 40000, moved));
        EXPECT_EQ("203.0.113.7", moved.ContactHost());
        EXPECT_EQ("40000", moved.ContactPort());
        EXPECT_EQ("203.0.113.7", moved.Contact().host);
        EXPECT_EQ(40000, moved.Contact().port);
        EXPECT_EQ("10.0.0.5", moved.SentByHost());
        EXPECT_EQ("5070", moved.SentByPort());
        std::string before = request.Render("z9hG4bK-x", 9, std::string());
        std::string after = moved.Render("z9hG4bK-x", 9, std::string());
        size_t at = after.find("\r\nContact:") + 2;
        EXPECT_EQ(c.contact, after.substr(at, after.find("\r\n", at) - at));
        // Nothing else changed.
        size_t was = before.find("\r\nContact:") + 2;
        EXPECT_EQ(before.substr(0, was), after.substr(0, at));
        EXPECT_EQ(before.substr(before.find("\r\n", was)), after.substr(after.find("\r\n", at)));
    }
    CRegisterRequest none, out;
    ASSERT_TRUE(none.Prepare(Replace(bracketed, "Contact: <sip:alice@:0;transport=UDP;line=1>;q=0.5;expires=60\r\n", ""),
                             "10.0.0.5", 5070));
    EXPECT_FALSE(none.Readdressed("203.0.113.7", 40000, out));
}

// The top Via's received and rport come from whoever answered: only a unicast dotted IPv4 address and a port from
// 1 to 65535 are taken, and a response carrying anything else there says nothing.
TEST(ReadViaSource, TakesOnlyAnAddressAndPortThatCanBeReached)
{
    struct {
        const char* name;
        const char* params;
        bool ok;
        const char* received;
        USHORT rport;
    } cases[] = {
        {"Both", ";received=203.0.113.7;rport=40000", true, "203.0.113.7", 40000},
        {"Neither", "", true, "", 0},
        {"RportFlagOnly", ";rport", true, "", 0},
        {"ReceivedOnly", ";received=198.51.100.1", true, "198.51.100.1", 0},
        {"Loopback", ";received=127.0.0.1;rport=1", true, "127.0.0.1", 1},
        {"HighestPort", ";rport=65535", true, "", 65535},
        {"ReceivedName", ";received=host.example", false, "", 0},
        {"ReceivedShort", ";received=203.0.113", false, "", 0},
        {"ReceivedOctetTooLarge", ";received=203.0.113.256", false, "", 0},
        {"ReceivedLeadingZero", ";received=203.0.113.07", false, "", 0},
        {"ReceivedIpv6", ";received=[2001:db8::1]", false, "", 0},
        {"ReceivedEmpty", ";received=", false, "", 0},
        {"ReceivedUnspecified", ";received=0.0.0.0", false, "", 0},
        {"ReceivedMulticast", ";received=239.1.2.3", false, "", 0},
        {"ReceivedBroadcast", ";received=255.255.255.255", false, "", 0},
        {"RportZero", ";rport=0", false, "", 0},
        {"RportTooLarge", ";rport=65536", false, "", 0},
        {"RportLong", ";rport=0000080", false, "", 0},
        {"RportSigned", ";rport=-1", false, "", 0},
        {"RportText", ";rport=80a", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK-1") + c.params +
                           "\r\nVia: SIP/2.0/UDP 192.0.2.1;received=192.0.2.99;rport=9\r\n"
                           "From: <sip:alice@example.test>;tag=a\r\nTo: <sip:alice@example.test>;tag=b\r\n"
                           "Call-ID: c1\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n";
        CSipMessage response;
        ASSERT_TRUE(response.Parse(text.data(), text.size()));
        std::string received = "stale";
        USHORT rport = 7;
        EXPECT_EQ(c.ok, ReadViaSource(response, received, rport));
        if (c.ok) {
            EXPECT_EQ(c.received, received);
            EXPECT_EQ(c.rport, rport);
        }
    }
}

}  // namespace
