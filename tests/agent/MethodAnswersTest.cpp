// What the sleeping contact answers to each request, which calls may wake the host, and where a response to a
// datagram goes; on parsed messages alone.
#include "agent/soft/MethodAnswers.h"
#include "tests/agent/AgentRecords.h"

#include <gtest/gtest.h>

using namespace SoftAgent;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Builds a complete bodiless request whose Call-ID, From tag and CSeq number are the same in each
// one. Two requests therefore differ, as transactions, only in method and Via branch, which is
// what the retransmission and CANCEL tests rely on. Extra is put straight after the To address, so
// ";tag=dialog1" there makes the request one inside a dialog.
std::string Request(const std::string& method, const std::string& uri, const std::string& extra = std::string(),
                    const std::string& via = "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-r1")
{
    return method + " " + uri + " SIP/2.0\r\nVia: " + via + "\r\nFrom: <sip:bob@example.test>;tag=f1\r\nTo: " +
           "<sip:alice@example.test>" + extra + "\r\nCall-ID: c1@example.test\r\nCSeq: 4 " + method +
           "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The user and line=1 must agree with what Identity() registers, or the rows that expect a call to
// wake the host turn into 404s or calls that wake no one. The port and transport parameter are not
// part of that identity.
const std::string kOurs = "sip:alice@192.0.2.1:5070;transport=udp;line=1";

// The request with header lines of its own before Content-Length.
std::string With(const std::string& request, const std::string& lines)
{
    std::string out = request;
    // The header name must be present, since inserting at npos throws; Request() writes it in each
    // request. The inserted lines must bring their own CRLF, or they run into Content-Length.
    out.insert(out.find("Content-Length:"), lines);
    return out;
}

// The contact the decision tables compare against: user alice with the one parameter line=1, read
// from a prepared REGISTER as the agent would hold it. EXPECT is used because the ASSERT macros
// return without a value and do not compile in a function that returns one.
CContactIdentity Identity()
{
    CRegisterRequest request;
    EXPECT_TRUE(request.Prepare(AgentTest::RegisterText("192.0.2.5", "UDP", "", "alice", "line=1", 3600),
                                "192.0.2.1", 5070));
    CContactIdentity identity;
    EXPECT_TRUE(ReadContactIdentity(request, identity));
    return identity;
}

TEST(ReadContactIdentity, TakesTheUserAndThePluginsParameter)
{
    CContactIdentity identity = Identity();
    EXPECT_TRUE(identity.known);
    EXPECT_EQ("alice", identity.user);
    ASSERT_EQ(1u, identity.params.size());
    EXPECT_EQ("line", identity.params[0].first);
    EXPECT_EQ("1", identity.params[0].second);

    // The same identity object is read into again while it still holds alice and line=1, so the
    // empty parameter list also shows that a second read replaces the earlier parameters and does
    // not add to them.
    CRegisterRequest request;
    ASSERT_TRUE(request.Prepare(AgentTest::RegisterText("192.0.2.5", "TCP", "", "bob", "", 600), "192.0.2.1", 5070));
    ASSERT_TRUE(ReadContactIdentity(request, identity));
    EXPECT_EQ("bob", identity.user);
    EXPECT_TRUE(identity.params.empty());

    std::string text = AgentTest::RegisterText("192.0.2.5", "UDP", "", "alice", "", 600);
    // Eleven is the length of "<sip:alice@", so the address keeps its host and loses only its
    // user. A contact without a user identifies nobody: the read fails, and known goes back to
    // false although the previous read had set it.
    text.replace(text.find("<sip:alice@"), 11, "<sip:");
    ASSERT_TRUE(request.Prepare(text, "192.0.2.1", 5070));
    EXPECT_FALSE(ReadContactIdentity(request, identity));
    EXPECT_FALSE(identity.known);
}

// One row of the decision table: the request, the three facts the caller of DecideAnswer works out
// beforehand, and the four fields of the answer expected for them.
struct CDecisionCase {
    const char* name;
    std::string request;
    bool filterMatched;
    bool wakeSourceAllowed;
    bool cancelMatches;
    AnswerKind kind;
    // Zero where no status is chosen here, that is for Document and Absorb; the Status rows carry
    // the code itself.
    int status;
    bool wake;
    AnswerWhy why;
};

// The rows also pin the order of the checks. A Require header gives 420 even when the filter
// matched, but 416 for the scheme, 404 for the user and 481 for an unknown dialog come before it.
// CANCEL and ACK skip the Require check altogether. Moving one check in DecideAnswer past another
// shows up here as a changed status.
TEST(DecideAnswer, AnswersAsAnAwayUserAgentAndWakesOnlyForOurCall)
{
    // A To tag says the request belongs to an existing dialog. The agent holds none, so such
    // requests get 481 even with a matching filter; ACK is absorbed instead, because SIP never
    // answers an ACK.
    const std::string toTag = ";tag=dialog1";
    // Waking takes a filter match on an INVITE, an allowed source and the registered parameter
    // together. Without one of the last two, the caller still gets the document but the host
    // sleeps on. Users are compared after unescaping and with case, so %61lice is alice and Alice
    // is not; parameter names ignore case, so LINE=1 matches line=1. A URI without a user reaches
    // the device for OPTIONS (200) but not for INVITE (404).
    const CDecisionCase cases[] = {
        {"OurCall", Request("INVITE", kOurs), true, true, false, AnswerKind::Document, 0, true, AnswerWhy::Call},
        {"OurCallParameterCaseAndOrder", Request("INVITE", "sip:alice@192.0.2.1:5070;LINE=1;transport=tcp"), true,
         true, false, AnswerKind::Document, 0, true, AnswerWhy::Call},
        {"EscapedUser", Request("INVITE", "sip:%61lice@192.0.2.1;line=1"), true, true, false, AnswerKind::Document,
         0, true, AnswerWhy::Call},
        {"OurCallFromElsewhere", Request("INVITE", kOurs), true, false, false, AnswerKind::Document, 0, false,
         AnswerWhy::ForeignSource},
        {"OurUserOtherLine", Request("INVITE", "sip:alice@192.0.2.1:5070;line=2"), true, true, false,
         AnswerKind::Document, 0, false, AnswerWhy::OtherParameter},
        {"OurUserNoLine", Request("INVITE", "sip:alice@192.0.2.1:5070"), true, true, false, AnswerKind::Document, 0,
         false, AnswerWhy::OtherParameter},
        {"StrangersUser", Request("INVITE", "sip:100@192.0.2.1:5070;line=1"), true, true, false, AnswerKind::Status,
         404, false, AnswerWhy::NotOurUser},
        {"UserDiffersInCase", Request("INVITE", "sip:Alice@192.0.2.1;line=1"), true, true, false, AnswerKind::Status,
         404, false, AnswerWhy::NotOurUser},
        {"CallWithoutUser", Request("INVITE", "sip:192.0.2.1:5070"), true, true, false, AnswerKind::Status, 404,
         false, AnswerWhy::NotOurUser},
        {"TelUri", Request("INVITE", "tel:+15551234"), true, true, false, AnswerKind::Status, 416, false,
         AnswerWhy::UnsupportedUri},
        {"SchemeWithOneCharacterPart", Request("OPTIONS", "nobody:x"), false, true, false, AnswerKind::Status, 416,
         false, AnswerWhy::UnsupportedUri},
        {"DottedScheme", Request("OPTIONS", "soap.beep://192.0.2.103:3002"), false, true, false, AnswerKind::Status,
         416, false, AnswerWhy::UnsupportedUri},
        {"CallToANameUri", Request("INVITE", "name:John_Smith"), true, true, false, AnswerKind::Status, 416, false,
         AnswerWhy::UnsupportedUri},
        {"OurCallRequiringAnOption", With(Request("INVITE", kOurs), "Require: 100rel\r\n"), true, true, false,
         AnswerKind::Status, 420, false, AnswerWhy::BadExtension},
        {"OptionsRequiringOptions", With(Request("OPTIONS", kOurs), "Require: foo, bar\r\n"), false, true, false,
         AnswerKind::Status, 420, false, AnswerWhy::BadExtension},
        {"DeviceRequiringAnOption", With(Request("OPTIONS", "sip:192.0.2.1:5070"), "Require: foo\r\n"), false, true,
         false, AnswerKind::Status, 420, false, AnswerWhy::BadExtension},
        {"ProxyRequireIsNotOurs", With(Request("INVITE", kOurs), "Proxy-Require: foo\r\n"), true, true, false,
         AnswerKind::Document, 0, true, AnswerWhy::Call},
        {"EmptyRequireNamesNothing", With(Request("OPTIONS", kOurs), "Require: \r\n"), false, true, false,
         AnswerKind::Status, 200, false, AnswerWhy::Method},
        {"RequireForAnotherUser", With(Request("INVITE", "sip:carol@192.0.2.1;line=1"), "Require: foo\r\n"), true,
         true, false, AnswerKind::Status, 404, false, AnswerWhy::NotOurUser},
        {"RequireOfAnUnsupportedScheme", With(Request("OPTIONS", "nobody:x"), "Require: foo\r\n"), false, true,
         false, AnswerKind::Status, 416, false, AnswerWhy::UnsupportedUri},
        {"RequireInADialogWeDoNotHave", With(Request("INVITE", kOurs, toTag), "Require: foo\r\n"), true, true,
         false, AnswerKind::Status, 481, false, AnswerWhy::NoDialog},
        {"CancelIgnoresRequire", With(Request("CANCEL", kOurs), "Require: foo\r\n"), false, true, true,
         AnswerKind::Status, 200, false, AnswerWhy::Cancelled},
        {"AckIgnoresRequire", With(Request("ACK", kOurs, toTag), "Require: foo\r\n"), true, true, false,
         AnswerKind::Absorb, 0, false, AnswerWhy::Ack},
        {"ReInvite", Request("INVITE", kOurs, toTag), true, true, false, AnswerKind::Status, 481, false,
         AnswerWhy::NoDialog},
        {"InviteNoFilter", Request("INVITE", kOurs), false, true, false, AnswerKind::Status, 480, false,
         AnswerWhy::Method},
        {"Ack", Request("ACK", kOurs, toTag), true, true, false, AnswerKind::Absorb, 0, false, AnswerWhy::Ack},
        {"Options", Request("OPTIONS", kOurs), false, true, false, AnswerKind::Status, 200, false, AnswerWhy::Method},
        {"OptionsToTheDevice", Request("OPTIONS", "sip:192.0.2.1:5070"), false, true, false, AnswerKind::Status, 200,
         false, AnswerWhy::Method},
        {"OptionsForAnother", Request("OPTIONS", "sip:carol@192.0.2.1:5070"), false, true, false, AnswerKind::Status,
         404, false, AnswerWhy::NotOurUser},
        {"OptionsInDialog", Request("OPTIONS", kOurs, toTag), false, true, false, AnswerKind::Status, 481, false,
         AnswerWhy::NoDialog},
        {"CancelOfAnswered", Request("CANCEL", kOurs), false, true, true, AnswerKind::Status, 200, false,
         AnswerWhy::Cancelled},
        {"CancelOfUnknown", Request("CANCEL", kOurs), false, true, false, AnswerKind::Status, 481, false,
         AnswerWhy::NoTransaction},
        {"Bye", Request("BYE", kOurs, toTag), false, true, false, AnswerKind::Status, 481, false, AnswerWhy::NoDialog},
        {"ByeWithoutDialog", Request("BYE", kOurs), false, true, false, AnswerKind::Status, 481, false,
         AnswerWhy::Method},
        {"NotifyUnsolicited", Request("NOTIFY", kOurs, "", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-n"), false,
         true, false, AnswerKind::Status, 200, false, AnswerWhy::Method},
        {"NotifyInDialog", Request("NOTIFY", kOurs, toTag), false, true, false, AnswerKind::Status, 481, false,
         AnswerWhy::NoDialog},
        {"Message", Request("MESSAGE", kOurs), false, true, false, AnswerKind::Status, 480, false, AnswerWhy::Method},
        {"Info", Request("INFO", kOurs), false, true, false, AnswerKind::Status, 481, false, AnswerWhy::Method},
        {"Subscribe", Request("SUBSCRIBE", kOurs), false, true, false, AnswerKind::Status, 480, false,
         AnswerWhy::Method},
        {"Publish", Request("PUBLISH", kOurs), false, true, false, AnswerKind::Status, 405, false, AnswerWhy::Method},
        {"Refer", Request("REFER", kOurs), false, true, false, AnswerKind::Status, 480, false, AnswerWhy::Method},
        {"Update", Request("UPDATE", kOurs), false, true, false, AnswerKind::Status, 481, false, AnswerWhy::Method},
        {"Register", Request("REGISTER", kOurs), false, true, false, AnswerKind::Status, 405, false,
         AnswerWhy::Method},
        {"Unknown", Request("FROBNICATE", kOurs), false, true, false, AnswerKind::Status, 501, false,
         AnswerWhy::Unknown},
        {"MethodsAreCaseSensitive", Request("options", kOurs), false, true, false, AnswerKind::Status, 501, false,
         AnswerWhy::Unknown},
        {"FilteredOtherMethod", Request("MESSAGE", kOurs), true, true, false, AnswerKind::Document, 0, false,
         AnswerWhy::Filtered},
    };
    CContactIdentity identity = Identity();
    for (const CDecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSipMessage message;
        ASSERT_TRUE(message.Parse(c.request.data(), c.request.size())) << c.request;
        CAnswerInput input;
        // The input holds only a pointer, so the identity has to outlive each DecideAnswer call;
        // it is built once before the loop and shared by the rows.
        input.contact = &identity;
        input.filterMatched = c.filterMatched;
        input.wakeSourceAllowed = c.wakeSourceAllowed;
        input.cancelMatchesInvite = c.cancelMatches;
        CAnswer answer = DecideAnswer(message, input);
        // Compared as integers so that a mismatch prints numbers that can be looked up in the
        // enum.
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(answer.kind));
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.wake, answer.wake);
        EXPECT_EQ(static_cast<int>(c.why), static_cast<int>(answer.why));
    }
}

// With nothing known about our contact there is no user to hold the request against, so an INVITE
// for anyone counts as ours and wakes the host when the filter matches, with no 404 and no
// parameter check.
TEST(DecideAnswer, WithoutARegisteredContactEveryUserIsOurs)
{
    CSipMessage message;
    std::string invite = Request("INVITE", "sip:anyone@192.0.2.1");
    ASSERT_TRUE(message.Parse(invite.data(), invite.size()));
    CContactIdentity unknown;
    CAnswerInput input;
    input.filterMatched = true;
    // Both ways of not knowing the contact must act alike: no identity at all, and one whose known
    // flag was never set. The casts are needed because a braced list in a range-for must have
    // elements of a single type, and nullptr has its own.
    for (const CContactIdentity* contact : {static_cast<const CContactIdentity*>(nullptr), static_cast<const CContactIdentity*>(&unknown)}) {
        input.contact = contact;
        CAnswer answer = DecideAnswer(message, input);
        EXPECT_EQ(static_cast<int>(AnswerKind::Document), static_cast<int>(answer.kind));
        EXPECT_TRUE(answer.wake);
    }
}

// Splits at CRLF and drops the separators. A message that ends in the blank line yields one empty
// string last: "A\r\n\r\n" gives "A" and "". Empty text gives no lines, which is why callers
// assert that before they read lines[0].
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = text.find("\r\n", pos);
        // Text after the last CRLF still becomes a line; pos then lands two past the end, and the
        // loop condition stops there.
        if (eol == std::string::npos)
            eol = text.size();
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return lines;
}

// Returns the value of the first header spelled exactly like name, case included, and expects the
// form "Name: value" with one space. The colon is part of the comparison, so a longer name that
// starts the same does not match. A missing header gives an empty string, which the tests use to
// check absence.
std::string HeaderOf(const std::string& message, const std::string& name)
{
    for (const std::string& line : Lines(message)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line.substr(name.size() + 2);
    }
    return std::string();
}

// Sets the status by hand and bypasses DecideAnswer, so a test can pair any method with any status
// and see what BuildAnswer makes of it. The fixed default salt keeps the generated To tag the same
// from call to call; two responses whose tags are to be compared must be built with the same salt.
std::string Answered(const std::string& request, int status, const CPeer& from, uint64_t salt = 99)
{
    CSipMessage message;
    EXPECT_TRUE(message.Parse(request.data(), request.size()));
    CAnswer answer;
    answer.kind = AnswerKind::Status;
    answer.status = status;
    std::string response;
    EXPECT_TRUE(BuildAnswer(message, answer, from, salt, response)) << request;
    return response;
}

TEST(BuildAnswer, MakesWholeResponsesThatRetransmissionsGetAgain)
{
    // The two flags say which extra headers a row expects. Allow goes with the 200 to OPTIONS and
    // with 405 and 501, Accept only with the 200 to OPTIONS; the 200 to NOTIFY has neither.
    struct {
        const char* method;
        int status;
        const char* statusLine;
        bool allow;
        bool accept;
    } cases[] = {
        {"OPTIONS", 200, "SIP/2.0 200 OK", true, true},
        {"NOTIFY", 200, "SIP/2.0 200 OK", false, false},
        {"MESSAGE", 480, "SIP/2.0 480 Temporarily Unavailable", false, false},
        {"BYE", 481, "SIP/2.0 481 Call/Transaction Does Not Exist", false, false},
        {"PUBLISH", 405, "SIP/2.0 405 Method Not Allowed", true, false},
        {"FROBNICATE", 501, "SIP/2.0 501 Not Implemented", true, false},
        {"INVITE", 404, "SIP/2.0 404 Not Found", false, false},
        {"INVITE", 416, "SIP/2.0 416 Unsupported URI Scheme", false, false},
    };
    CPeer from{"198.51.100.7", 40000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string request = Request(c.method, kOurs, "", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-r1;rport");
        std::string response = Answered(request, c.status, from);
        std::vector<std::string> lines = Lines(response);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(c.statusLine, lines[0]);
        EXPECT_EQ("SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-r1;rport=40000;received=198.51.100.7",
                  HeaderOf(response, "Via"));
        EXPECT_EQ("<sip:bob@example.test>;tag=f1", HeaderOf(response, "From"));
        // The request had no To tag, so the response must add one after the unchanged address.
        // Position 0 checks that prefix without fixing the tag's value.
        EXPECT_EQ(0u, HeaderOf(response, "To").find("<sip:alice@example.test>;tag="));
        EXPECT_EQ(std::string("4 ") + c.method, HeaderOf(response, "CSeq"));
        EXPECT_EQ(c.allow ? std::string(kAllowedMethods) : std::string(), HeaderOf(response, "Allow"));
        EXPECT_EQ(c.accept ? "application/sdp" : "", HeaderOf(response, "Accept"));
        EXPECT_EQ("0", HeaderOf(response, "Content-Length"));
        // The first blank line is also the last four bytes, so the header block is closed properly
        // and nothing follows it, in line with Content-Length 0.
        EXPECT_EQ(response.size() - 4, response.find("\r\n\r\n"));
        if (c.allow && c.status != 200) {  // a refused method is not one we allow
            EXPECT_EQ(std::string::npos, HeaderOf(response, "Allow").find(c.method));
        }
        CSipMessage parsed;
        ASSERT_TRUE(parsed.Parse(response.data(), response.size()));
        EXPECT_EQ(c.status, parsed.Status());
        EXPECT_EQ("c1@example.test", parsed.CallId());
        // A retransmission gets the same bytes; another transaction another tag.
        EXPECT_EQ(response, Answered(request, c.status, from));
        // Only the branch matters for the To tag compared below; this Via also lacks rport, which
        // changes the Via line but not that comparison.
        std::string next = Answered(Request(c.method, kOurs, "", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-r2"),
                                    c.status, from);
        EXPECT_NE(HeaderOf(response, "To"), HeaderOf(next, "To"));
    }
    // A request in a dialog keeps its To tag.
    std::string bye = Answered(Request("BYE", kOurs, ";tag=dialog1"), 481, from);
    EXPECT_EQ("<sip:alice@example.test>;tag=dialog1", HeaderOf(bye, "To"));
}

// A CANCEL is a transaction of its own, yet the 200 to it should carry the same To tag as the
// final response to the INVITE it cancels. Both responses are built separately here, with no state
// between them but the salt, so the tag has to come out of the INVITE's key each time.
TEST(BuildAnswer, CancelsResponseCarriesTheInvitesTag)
{
    // Both builds must use this value; a different salt on either side would give different tags
    // for the same INVITE.
    const uint64_t salt = 1234;
    CPeer from{"192.0.2.10", 5080};
    std::string invite = Request("INVITE", kOurs);
    CSipMessage inviteMessage;
    ASSERT_TRUE(inviteMessage.Parse(invite.data(), invite.size()));
    const uint64_t inviteKey = TransactionKey(inviteMessage);
    CResponseDocument busy;
    ASSERT_TRUE(BusyDocument::Parse(busy));
    std::string busyResponse;
    ASSERT_TRUE(BuildResponse(inviteMessage, busy, from, salt, busyResponse));

    std::string cancel = Request("CANCEL", kOurs);
    CSipMessage cancelMessage;
    ASSERT_TRUE(cancelMessage.Parse(cancel.data(), cancel.size()));
    // The CANCEL repeats the INVITE's Via branch and CSeq number and differs in its method.
    // CancelledInviteKey therefore arrives at the INVITE's own key, while TransactionKey, taken
    // for the CANCEL itself, must give another.
    EXPECT_EQ(inviteKey, CancelledInviteKey(cancelMessage));
    EXPECT_NE(inviteKey, TransactionKey(cancelMessage));
    EXPECT_EQ("CANCEL", cancelMessage.CSeqMethod());  // read, not changed
    std::string ok = Answered(cancel, 200, from, salt);
    EXPECT_EQ("SIP/2.0 200 OK", ok.substr(0, ok.find("\r\n")));
    EXPECT_EQ(HeaderOf(busyResponse, "To"), HeaderOf(ok, "To"));
    EXPECT_EQ("4 CANCEL", HeaderOf(ok, "CSeq"));
    EXPECT_TRUE(HeaderOf(ok, "Allow").empty());

    // Another INVITE's CANCEL names another transaction.
    std::string other = Request("CANCEL", kOurs, "", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-other");
    // The same CANCEL except for its branch, which is enough to make it point at a different
    // INVITE.
    CSipMessage otherMessage;
    ASSERT_TRUE(otherMessage.Parse(other.data(), other.size()));
    EXPECT_NE(inviteKey, CancelledInviteKey(otherMessage));
}

// Unsupported gathers the options of all Require headers, whatever the case of the header name, in
// the order first seen: "foo,bar", then "foo", then " baz " become "foo, bar, baz". Folded lines
// are joined, option names keep their case, and Proxy-Require is left out.
TEST(BuildAnswer, BadExtensionListsEachRequiredOptionOnce)
{
    struct {
        const char* name;
        const char* require;
        const char* unsupported;  // null: no answer is built
    } cases[] = {
        {"One", "Require: 100rel\r\n", "100rel"},
        {"CommaList", "Require: newfeature1, newfeature2\r\n", "newfeature1, newfeature2"},
        {"SeveralHeadersAndRepeats", "Require: foo,bar\r\nRequire: foo\r\nREQUIRE:  baz \r\n", "foo, bar, baz"},
        {"Folded", "Require: foo,\r\n bar\r\n", "foo, bar"},
        {"CaseKept", "Require: NewFeature\r\n", "NewFeature"},
        {"ProxyRequireLeftOut", "Require: mine\r\nProxy-Require: theirs\r\n", "mine"},
        {"NotAToken", "Require: a b\r\n", nullptr},
        {"QuoteInside", "Require: a\"b\r\n", nullptr},
    };
    CPeer from{"198.51.100.7", 40000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = With(Request("OPTIONS", kOurs), c.require);
        CSipMessage message;
        ASSERT_TRUE(message.Parse(request.data(), request.size()));
        // Left at its defaults, with no contact and no filter match, so nothing about the user
        // gets in the way and the Require header alone decides.
        CAnswerInput input;
        CAnswer answer = DecideAnswer(message, input);
        EXPECT_EQ(420, answer.status);
        std::string response;
        // An option that is not a token, such as "a b", cannot be listed in Unsupported. The
        // decision is still 420, but BuildAnswer then fails and leaves the response empty, so a
        // caller must check its result and not only the answer's kind.
        if (!c.unsupported) {
            EXPECT_FALSE(BuildAnswer(message, answer, from, 1, response));
            EXPECT_TRUE(response.empty());
            continue;
        }
        ASSERT_TRUE(BuildAnswer(message, answer, from, 1, response));
        std::vector<std::string> lines = Lines(response);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("SIP/2.0 420 Bad Extension", lines[0]);
        EXPECT_EQ(c.unsupported, HeaderOf(response, "Unsupported"));
        EXPECT_TRUE(HeaderOf(response, "Require").empty());
        CSipMessage parsed;
        ASSERT_TRUE(parsed.Parse(response.data(), response.size()));
        EXPECT_EQ(420, parsed.Status());
    }
}

TEST(BuildAnswer, RefusesWhatIsNoStatusAnswerOrUnsafe)
{
    std::string request = Request("OPTIONS", kOurs);
    CSipMessage message;
    ASSERT_TRUE(message.Parse(request.data(), request.size()));
    // Starts with old content to show that a failed build empties the output, so a caller cannot
    // send the previous response by mistake.
    std::string response = "old";
    CAnswer document;
    document.kind = AnswerKind::Document;
    EXPECT_FALSE(BuildAnswer(message, document, CPeer{"192.0.2.10", 5080}, 1, response));
    EXPECT_TRUE(response.empty());
    // The kind is right but the status is not one BuildAnswer has a response for, so it refuses
    // instead of making up a reason phrase.
    CAnswer odd;
    odd.kind = AnswerKind::Status;
    odd.status = 299;
    EXPECT_FALSE(BuildAnswer(message, odd, CPeer{"192.0.2.10", 5080}, 1, response));
    // A Via whose parts would not read back the same is never echoed.
    std::string hostile = Request("OPTIONS", kOurs, "", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-r1 (comment)");
    // Parsing succeeds, so the refusal below comes from BuildAnswer, which must copy the Via into
    // the response; the status 200 is one it accepts for OPTIONS elsewhere.
    ASSERT_TRUE(message.Parse(hostile.data(), hostile.size()));
    CAnswer ok;
    ok.kind = AnswerKind::Status;
    ok.status = 200;
    EXPECT_FALSE(BuildAnswer(message, ok, CPeer{"192.0.2.10", 5080}, 1, response));
}

// Under the Registrar rule a datagram counts by its source address alone. A connection the other
// side opened must also have been accepted after the binding was made, so the registrar's own
// address is refused one second before it and allowed one second after.
TEST(WakeSourceAllowed, OnlyTheRegistrarsWaysUnderTheSafeRule)
{
    // Well past the clock's zero, so that a time one second before the binding is still distinct
    // from the default time the other rows carry.
    const TimePoint registered = TimePoint() + std::chrono::seconds(100);
    CRegistrarView registrar;
    registrar.known = true;
    registrar.address = "192.0.2.5";
    registrar.registeredAt = registered;
    struct {
        const char* name;
        CArrival::Path path;
        const char* address;
        TimePoint acceptedAt;
        bool allowed;
    } cases[] = {
        {"DatagramFromRegistrar", CArrival::kDatagram, "192.0.2.5", {}, true},
        {"DatagramFromStranger", CArrival::kDatagram, "203.0.113.9", {}, false},
        {"OurConnection", CArrival::kOurConnection, "192.0.2.5", {}, true},
        {"RegistrarConnectedAfterBinding", CArrival::kAcceptedStream, "192.0.2.5", registered + std::chrono::seconds(1),
         true},
        {"RegistrarConnectedBeforeBinding", CArrival::kAcceptedStream, "192.0.2.5",
         registered - std::chrono::seconds(1), false},
        {"StrangerConnectedAfterBinding", CArrival::kAcceptedStream, "203.0.113.9",
         registered + std::chrono::seconds(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CArrival arrival;
        arrival.path = c.path;
        arrival.source = CPeer{c.address, 5060};
        arrival.acceptedAt = c.acceptedAt;
        EXPECT_EQ(c.allowed, WakeSourceAllowed(WakeSourceRule::Registrar, registrar, arrival));
        // The Anyone rule looks at neither address nor time, so each row passes it, including
        // those the Registrar rule refuses.
        EXPECT_TRUE(WakeSourceAllowed(WakeSourceRule::Anyone, registrar, arrival));
    }
    // Before any binding, no connection the registrar opened counts.
    registrar.registeredAt = TimePoint::max();
    CArrival late;
    late.path = CArrival::kAcceptedStream;
    late.source = CPeer{"192.0.2.5", 5060};
    late.acceptedAt = registered;
    EXPECT_FALSE(WakeSourceAllowed(WakeSourceRule::Registrar, registrar, late));
    // An agent that only answers knows no registrar to hold callers to.
    EXPECT_TRUE(WakeSourceAllowed(WakeSourceRule::Registrar, CRegistrarView(), late));
}

// The response goes back to the source address in every row; the Via only influences the port.
// With rport, whatever its value, it is the source port; otherwise the port in the Via, or 5060
// when none is given, 5061 for TLS. A maddr parameter or a foreign host in the Via never redirects
// the response.
TEST(ResponseDestination, ViaPortWithoutRportSourceWithIt)
{
    CPeer source{"198.51.100.7", 40000};
    struct {
        const char* name;
        std::string via;
        const char* address;
        // Sixteen bits wide, so an unchecked 70000 would wrap to 4464. The rows with port 0 and
        // port 70000 expect the source port 40000 instead, which shows that the range is checked
        // before the value is used.
        USHORT port;
    } cases[] = {
        {"Rport", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-a;rport", "198.51.100.7", 40000},
        {"RportWithValue", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-a;rport=1", "198.51.100.7", 40000},
        {"SentByPort", "SIP/2.0/UDP 198.51.100.7:5080;branch=z9hG4bK-a", "198.51.100.7", 5080},
        {"SentByElsewhereGoesToReceived", "SIP/2.0/UDP 192.0.2.10:5080;branch=z9hG4bK-a", "198.51.100.7", 5080},
        {"NoPort", "SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK-a", "198.51.100.7", 5060},
        {"TlsDefault", "SIP/2.0/TLS example.test;branch=z9hG4bK-a", "198.51.100.7", 5061},
        {"MaddrNotFollowed", "SIP/2.0/UDP 192.0.2.10:5082;branch=z9hG4bK-a;maddr=224.0.1.75", "198.51.100.7", 5082},
        {"PortZero", "SIP/2.0/UDP 192.0.2.10:0;branch=z9hG4bK-a", "198.51.100.7", 40000},
        {"PortTooLarge", "SIP/2.0/UDP 192.0.2.10:70000;branch=z9hG4bK-a", "198.51.100.7", 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = Request("OPTIONS", kOurs, "", c.via);
        CSipMessage message;
        ASSERT_TRUE(message.Parse(request.data(), request.size()));
        CPeer destination = ResponseDestination(message, source);
        EXPECT_EQ(c.address, destination.address);
        EXPECT_EQ(c.port, destination.port);
    }
}

}  // namespace
