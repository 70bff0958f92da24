// The register generator's transaction logic on a virtual timeline: RFC 3261 retransmission timers, Digest
// challenges, refreshes and keep-alives, which failures cost the registration, the public address learnt behind a
// NAT; and the run's glue to its engine, without sockets.
#include "agent/soft/RegisterClient.h"
#include "agent/soft/Run.h"
#include "tests/agent/AgentRecords.h"

#include <gtest/gtest.h>

using namespace SoftAgent;
using Ms = std::chrono::milliseconds;

namespace {

struct CFakeOutput : CRegisterClient::IOutput {
    std::vector<std::string> sent;
    std::vector<std::pair<EventKind, ULONG>> events;
    bool fail = false;
    bool SendToServer(const std::string& bytes) override
    {
        if (fail)
            return false;
        sent.push_back(bytes);
        return true;
    }
    void OnClientEvent(EventKind kind, ULONG value, const std::string&) override { events.emplace_back(kind, value); }
    void OnRetryScheduled(ULONG code, Ms delay) override { retries.emplace_back(code, delay); }
    void OnUnregistered(bool removed) override { unregistered.push_back(removed); }
    bool MoveContact(const CSipUri& before, const CSipUri& after) override
    {
        moves.emplace_back(before, after);
        return allowMove;
    }
    std::vector<std::pair<ULONG, Ms>> retries;
    std::vector<bool> unregistered;
    std::vector<std::pair<CSipUri, CSipUri>> moves;
    bool allowMove = true;
    unsigned Count(EventKind kind) const
    {
        unsigned n = 0;
        for (const auto& e : events)
            n += e.first == kind;
        return n;
    }
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        for (const std::string& s : sent)
            if (s != "\r\n\r\n")
                out.push_back(s);
        return out;
    }
    // Bounds-checked: what was sent, keep-alives included, and the requests alone.
    const std::string& Sent(size_t index) const { return AgentTest::ItemAt(sent, index); }
    const std::string& LastSent() const { return AgentTest::LastItem(sent); }
    std::string Request(size_t index) const { return AgentTest::ItemAt(Requests(), index); }
    std::string LastRequest() const { return AgentTest::LastItem(Requests()); }
};

// Returns the whole header line, name included and without its CRLF, or an empty string when it is
// missing. Searching for the CRLF before the name and the colon after it keeps the start line and
// longer header names from matching. The match is case-sensitive and takes the first occurrence.
std::string Header(const std::string& message, const std::string& name)
{
    size_t at = message.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return std::string();
    // Starts after the CRLF that precedes the name. Starting at "at" itself would find that same
    // CRLF again instead of the end of the line.
    size_t end = message.find("\r\n", at + 2);
    return message.substr(at + 2, end - at - 2);
}

// A response to a request that the client sent, as a registrar would write it.
std::string ResponseTo(const std::string& request, int status, const std::string& extra = std::string())
{
    // Echoes the request's own Via, From, Call-ID and CSeq, which is what ties a response to its
    // transaction. The text in extra goes in verbatim just before Content-Length, so it must
    // consist of complete lines, each ending in CRLF.
    return "SIP/2.0 " + std::to_string(status) + " Reason\r\n" + Header(request, "Via") + ";received=127.0.0.1\r\n" +
           Header(request, "From") + "\r\n" + Header(request, "To") + ";tag=reg\r\n" + Header(request, "Call-ID") +
           "\r\n" + Header(request, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

class RegisterClientTest : public ::testing::Test {
protected:
    RegisterClientTest()
    {
        EXPECT_TRUE(m_request.Prepare(AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600), "127.0.0.1",
                                      5070));
        m_settings.t1 = Ms(500);
        m_settings.t2 = Ms(4000);
        m_settings.keepaliveInterval = Ms(0);
        m_settings.haveCredential = true;
        m_settings.user = "alice";
        EXPECT_TRUE(m_password.Assign("s3cret", 6));
        m_settings.password = &m_password;
    }
    bool Deliver(CRegisterClient& client, const std::string& text, CRegisterClient::TimePoint at)
    {
        CSipMessage message;
        EXPECT_TRUE(message.Parse(text.data(), text.size())) << text;
        return client.OnResponse(message, at);
    }
    // Runs Tick at every deadline up to until, and returns the times at which something was sent.
    std::vector<long long> RunUntil(CRegisterClient& client, CRegisterClient::TimePoint until)
    {
        std::vector<long long> at;
        for (int guard = 0; guard < 1000; ++guard) {
            CRegisterClient::TimePoint next = client.NextDeadline();
            if (next > until)
                break;
            size_t before = m_output.sent.size();
            client.Tick(next);
            if (m_output.sent.size() > before)
                at.push_back(std::chrono::duration_cast<Ms>(next - m_t0).count());
        }
        return at;
    }

    CRegisterRequest m_request;
    CSecret m_password;  // the settings point here
    CRegisterClient::CSettings m_settings;
    CFakeOutput m_output;
    // The real clock is read once, as an origin. Every later time is this value plus a fixed
    // offset, so results don't depend on how fast the test runs.
    CRegisterClient::TimePoint m_t0 = CRegisterClient::Clock::now();
};

TEST_F(RegisterClientTest, UdpRetransmitsByTheRfcTimersThenTimesOut)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    std::vector<long long> at = RunUntil(client, m_t0 + Ms(60000));
    // Timer E doubles from T1 up to T2; Timer F ends the transaction at 64*T1 = 32 s.
    std::vector<long long> expected = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    EXPECT_EQ(expected, at);
    EXPECT_EQ(kGeneratorFailed, client.State());
    EXPECT_EQ(kGeneratorErrorTimeout, client.ErrorCode());
    ASSERT_EQ(11u, m_output.sent.size());
    for (const std::string& s : m_output.sent)
        EXPECT_EQ(m_output.Sent(0), s);
    EXPECT_EQ(1u, m_output.Count(EventKind::RegistrationFailed));
}

TEST_F(RegisterClientTest, ProvisionalAnswerSlowsRetransmissionsToT2)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.Sent(0), 100), m_t0 + Ms(100)));
    std::vector<long long> at = RunUntil(client, m_t0 + Ms(13000));
    EXPECT_EQ((std::vector<long long>{4100, 8100, 12100}), at);
}

TEST_F(RegisterClientTest, StreamTransportSendsOnceAndTimesOut)
{
    m_settings.reliable = true;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    std::vector<long long> at = RunUntil(client, m_t0 + Ms(60000));
    // A reliable transport does the resending itself, so no deadline up to 60 s may send anything.
    // The 32 s limit for an answer still applies, as the timeout below shows.
    EXPECT_TRUE(at.empty());
    EXPECT_EQ(1u, m_output.sent.size());
    EXPECT_EQ(kGeneratorErrorTimeout, client.ErrorCode());
}

TEST_F(RegisterClientTest, AnswersAChallengeWithANewRequestAndRefreshesBeforeExpiry)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    ASSERT_EQ(1u, m_output.sent.size());
    std::string first = m_output.Sent(0);
    EXPECT_EQ("CSeq: 2 REGISTER", Header(first, "CSeq"));
    EXPECT_TRUE(Header(first, "Authorization").empty());

    EXPECT_TRUE(Deliver(client, ResponseTo(first, 401, "WWW-Authenticate: Digest realm=\"vell.test\", nonce=\"abc\", qop=\"auth\"\r\n"),
                        m_t0 + Ms(10)));
    ASSERT_EQ(2u, m_output.sent.size());
    std::string second = m_output.Sent(1);
    EXPECT_EQ("CSeq: 3 REGISTER", Header(second, "CSeq"));
    EXPECT_NE(Header(first, "Via"), Header(second, "Via"));  // a fresh branch
    EXPECT_EQ(Header(first, "Call-ID"), Header(second, "Call-ID"));
    std::string authorization = Header(second, "Authorization");
    size_t cnonceAt = authorization.find("cnonce=\"") + 8;
    std::string cnonce = authorization.substr(cnonceAt, authorization.find('"', cnonceAt) - cnonceAt);
    std::string expected = DigestResponse("alice", "vell.test", m_password, "REGISTER", "sip:127.0.0.1", "abc", "auth",
                                          "00000001", cnonce, false);
    EXPECT_NE(std::string::npos, authorization.find("response=\"" + expected + "\"")) << authorization;
    EXPECT_NE(std::string::npos, authorization.find("uri=\"sip:127.0.0.1\""));
    EXPECT_EQ(std::string::npos, second.find("s3cret"));

    // A response to the first, finished transaction is a stray now.
    EXPECT_FALSE(Deliver(client, ResponseTo(first, 200), m_t0 + Ms(20)));
    EXPECT_TRUE(Deliver(client, ResponseTo(second, 200, "Expires: 40\r\n"), m_t0 + Ms(30)));
    EXPECT_EQ(kGeneratorRegistered, client.State());
    EXPECT_EQ(40u, client.GrantedSeconds());
    // Granted 40 s: refreshed 20 s before it runs out.
    EXPECT_EQ(m_t0 + Ms(20030), client.NextDeadline());
    client.Tick(client.NextDeadline());
    ASSERT_EQ(3u, m_output.sent.size());
    std::string refresh = m_output.Sent(2);
    EXPECT_EQ("CSeq: 4 REGISTER", Header(refresh, "CSeq"));
    EXPECT_NE(std::string::npos, Header(refresh, "Authorization").find("nc=00000002"));
}

// RFC 3261 10.2.4: a refresh goes shortly before the granted expiry (a tenth of it, at least 32 s, at most half), and
// no sooner, whatever the host's own retransmit interval.
TEST_F(RegisterClientTest, RefreshesShortlyBeforeTheGrantedExpiry)
{
    struct {
        const char* extra;
        ULONG granted;
        long long refreshAt;
    } cases[] = {
        {"", 3600, 3240000},
        {"Expires: 600\r\n", 600, 540000},
        {"Expires: 120\r\n", 120, 88000},
        {"Expires: 40\r\n", 40, 20000},
        {"Expires: 1\r\n", 1, 500},  // never sooner than T1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        EXPECT_TRUE(Deliver(client, ResponseTo(output.Sent(0), 200, c.extra), m_t0));
        EXPECT_EQ(c.granted, client.GrantedSeconds());
        EXPECT_EQ(m_t0 + Ms(c.refreshAt), client.NextDeadline());
        EXPECT_EQ(m_t0 + Ms(c.granted * 1000), client.BoundUntil());
    }
}

// One refusal and the error code expected from it. Like the argument of ResponseTo, extra must be
// complete header lines with their CRLF.
struct CFailureCase {
    const char* name;
    int status;
    std::string extra;
    ULONG error;
};

TEST_F(RegisterClientTest, RefusalsFailTheGeneratorForGoodWithTheirStatus)
{
    const CFailureCase cases[] = {
        {"Forbidden", 403, "", 403},
        {"NotFound", 404, "", 404},
        {"Decline", 603, "", 603},
        {"ChallengeWithoutDigest", 401, "WWW-Authenticate: Basic realm=\"x\"\r\n", 401},
        {"ChallengeWithoutHeader", 407, "", 407},
        {"IntervalTooBriefWithoutMinimum", 423, "", 423},
        {"IntervalTooBriefNoHigherThanAsked", 423, "Min-Expires: 3600\r\n", 423},
        {"IntervalTooBriefBeyondADay", 423, "Min-Expires: 90000\r\n", 423},
    };
    for (const CFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        CSipMessage message;
        std::string text = ResponseTo(output.Sent(0), c.status, c.extra);
        ASSERT_TRUE(message.Parse(text.data(), text.size()));
        EXPECT_TRUE(client.OnResponse(message, m_t0));
        EXPECT_EQ(kGeneratorFailed, client.State());
        EXPECT_EQ(c.error, client.ErrorCode());
        EXPECT_EQ(CRegisterClient::TimePoint::max(), client.NextDeadline());
        EXPECT_TRUE(output.retries.empty());
        EXPECT_EQ(1u, output.Count(EventKind::RegistrationFailed));
        // Refused outright: a stop has no binding to remove.
        client.Unregister(m_t0 + Ms(1));
        EXPECT_TRUE(client.Done());
        EXPECT_EQ(1u, output.sent.size());
    }
}

TEST_F(RegisterClientTest, SameNonceRefusedAgainMeansWrongCredentials)
{
    const std::string challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n";
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 401, challenge), m_t0);
    ASSERT_EQ(2u, m_output.sent.size());
    Deliver(client, ResponseTo(m_output.Sent(1), 401, challenge), m_t0);
    EXPECT_EQ(kGeneratorFailed, client.State());
    EXPECT_EQ(401u, client.ErrorCode());
    EXPECT_EQ(2u, m_output.sent.size());

    // A stale nonce is answered again.
    CFakeOutput output;
    CRegisterClient stale(m_request, m_settings, output);
    stale.Start(m_t0);
    Deliver(stale, ResponseTo(output.Sent(0), 401, challenge), m_t0);
    Deliver(stale, ResponseTo(output.Sent(1), 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", stale=true\r\n"),
            m_t0);
    EXPECT_EQ(kGeneratorRegistering, stale.State());
    EXPECT_EQ(3u, output.sent.size());
}

TEST_F(RegisterClientTest, WithoutCredentialAChallengeFails)
{
    m_settings.haveCredential = false;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"), m_t0);
    EXPECT_EQ(401u, client.ErrorCode());
}

TEST_F(RegisterClientTest, SendsKeepalivesEveryIntervalUntilFailure)
{
    m_settings.keepaliveInterval = Ms(10000);
    m_settings.reliable = true;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 200), m_t0);
    RunUntil(client, m_t0 + Ms(25000));
    unsigned keepalives = 0;
    for (const std::string& s : m_output.sent)
        keepalives += s == "\r\n\r\n";
    EXPECT_EQ(2u, keepalives);
    EXPECT_EQ(2u, m_output.Count(EventKind::KeepaliveSent));
}

TEST_F(RegisterClientTest, TransportFailureIsReportedAsSuch)
{
    // Set before Start, so the very first send fails. The client must be in the failed state when
    // Start returns, without waiting for a tick.
    m_output.fail = true;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    EXPECT_EQ(kGeneratorFailed, client.State());
    EXPECT_EQ(kGeneratorErrorTransport, client.ErrorCode());
}

TEST_F(RegisterClientTest, LostConnectionResendsTheRequestInFlight)
{
    m_settings.reliable = true;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    client.OnConnectionLost(m_t0 + Ms(5));
    ASSERT_EQ(2u, m_output.Requests().size());
    EXPECT_EQ("CSeq: 3 REGISTER", Header(m_output.Request(1), "CSeq"));
    client.OnConnectionLost(m_t0 + Ms(6));
    client.OnConnectionLost(m_t0 + Ms(7));
    EXPECT_EQ(kGeneratorErrorTransport, client.ErrorCode());
}

// Returns the value of a ;name=value parameter in a header line, or an empty string when it is
// missing. The leading semicolon keeps a name from matching inside a longer one.
std::string Param(const std::string& line, const std::string& name)
{
    size_t at = line.find(";" + name + "=");
    if (at == std::string::npos)
        return std::string();
    // Skips the semicolon, the name and the equals sign: for tag that is 3 + 2 characters. The
    // value then ends at the next semicolon or closing bracket, or at the end of the line.
    at += name.size() + 2;
    return line.substr(at, line.find_first_of(";>", at) - at);
}

TEST_F(RegisterClientTest, EachStartIsARegistrationOfItsOwn)
{
    CFakeOutput second;
    CRegisterClient a(m_request, m_settings, m_output);
    CRegisterClient b(m_request, m_settings, second);
    a.Start(m_t0);
    b.Start(m_t0);
    std::string first = m_output.Sent(0), other = second.Sent(0);
    // A binding left by an earlier run carries the text's Call-ID with its CSeq; a new run must not collide.
    EXPECT_NE(Header(first, "Call-ID"), Header(other, "Call-ID"));
    EXPECT_NE("Call-ID: " + m_request.CallId(), Header(first, "Call-ID"));
    EXPECT_EQ("Call-ID: " + a.CallId(), Header(first, "Call-ID"));
    EXPECT_EQ(32u, a.CallId().size());
    EXPECT_NE(Param(Header(first, "From"), "tag"), Param(Header(other, "From"), "tag"));
    EXPECT_EQ(a.FromTag(), Param(Header(first, "From"), "tag"));
    EXPECT_NE("3730af78", a.FromTag());
    EXPECT_EQ("From: <sip:alice@127.0.0.1>;tag=" + a.FromTag(), Header(first, "From"));
    EXPECT_EQ("CSeq: 2 REGISTER", Header(first, "CSeq"));
    EXPECT_EQ("Expires: 3600", Header(first, "Expires"));
    // Everything else is the plug-in's text as completed.
    std::string expected = m_request.Render(Param(Header(first, "Via"), "branch"), 2, std::string());
    expected.replace(expected.find(Header(expected, "Call-ID")), Header(expected, "Call-ID").size(),
                     Header(first, "Call-ID"));
    expected.replace(expected.find("tag=3730af78"), 12, "tag=" + a.FromTag());
    EXPECT_EQ(expected, first);

    // Within the registration, the Call-ID stays and the CSeq grows.
    EXPECT_TRUE(Deliver(a, ResponseTo(first, 200, "Expires: 60\r\n"), m_t0 + Ms(5)));
    EXPECT_EQ(m_t0 + Ms(5), a.RegisteredAt());
    auto refreshAt = a.NextDeadline();
    a.Tick(refreshAt);
    ASSERT_EQ(2u, m_output.sent.size());
    EXPECT_EQ(Header(first, "Call-ID"), Header(m_output.Sent(1), "Call-ID"));
    EXPECT_EQ(Header(first, "From"), Header(m_output.Sent(1), "From"));
    EXPECT_EQ("CSeq: 3 REGISTER", Header(m_output.Sent(1), "CSeq"));
    // A refresh keeps the time of the first binding: a connection the registrar opened since stays its own.
    EXPECT_TRUE(Deliver(a, ResponseTo(m_output.Sent(1), 200, "Expires: 60\r\n"), refreshAt + Ms(5)));
    EXPECT_EQ(m_t0 + Ms(5), a.RegisteredAt());
    a.Tick(a.NextDeadline());
    ASSERT_EQ(3u, m_output.sent.size());
    // A response carrying the plug-in's Call-ID is not ours.
    std::string foreign = ResponseTo(m_output.Sent(2), 200);
    foreign.replace(foreign.find(a.CallId()), a.CallId().size(), m_request.CallId());
    EXPECT_FALSE(Deliver(a, foreign, m_t0 + Ms(10)));
}

// One way for an attempt to fail. The test calls fail after the start and again after most retries
// and after a later refresh, so it must work on whichever request is current, not just the first.
struct CRetryCase {
    const char* name;
    bool reliable;
    // Makes the first attempt fail at m_t0 + 100 ms at the latest.
    std::function<void(CRegisterClient&, CFakeOutput&, CRegisterClient::TimePoint)> fail;
    // Zero marks a failure that must not be retried. Otherwise this is the code expected both from
    // ErrorCode() and with each scheduled retry.
    ULONG error;
};

// Nothing but failures: the waits follow RFC 5626's doubling with the jitter the source gives, the host hears of
// the first failure only, and the registration carries on (same Call-ID, next CSeq) until it succeeds.
TEST_F(RegisterClientTest, RetriesAfterFailuresWithGrowingJitteredWaits)
{
    auto respond = [this](int status, std::string extra) {
        return [this, status, extra](CRegisterClient& c, CFakeOutput& o, CRegisterClient::TimePoint at) {
            EXPECT_TRUE(Deliver(c, ResponseTo(o.LastRequest(), status, extra), at));
        };
    };
    const CRetryCase cases[] = {
        {"ServerError", false, respond(500, ""), 500},
        {"Unavailable", false, respond(503, ""), 503},
        {"RequestTimeout", false, respond(408, ""), 408},
        {"BusyEverywhereIsNotRetried", false, respond(600, ""), 0},
        {"NoAnswer", false,
         [](CRegisterClient& c, CFakeOutput&, CRegisterClient::TimePoint at) {
             while (c.State() != kGeneratorFailed && c.NextDeadline() != CRegisterClient::TimePoint::max())
                 c.Tick(c.NextDeadline());
             (void)at;
         },
         kGeneratorErrorTimeout},
        {"TransportError", true,
         [](CRegisterClient& c, CFakeOutput& o, CRegisterClient::TimePoint at) {
             o.fail = true;
             c.OnConnectionLost(at);
             o.fail = false;
         },
         kGeneratorErrorTransport},
        {"ConnectionClosedUnderEachResend", true,
         [](CRegisterClient& c, CFakeOutput&, CRegisterClient::TimePoint at) {
             for (int i = 0; i < 3; ++i)
                 c.OnConnectionLost(at);
         },
         kGeneratorErrorTransport},
    };
    for (const CRetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        double jitter = 0.25;
        CRegisterClient::CSettings settings = m_settings;
        settings.reliable = c.reliable;
        settings.backoffBase = Ms(1000);
        settings.backoffCap = Ms(10000);
        settings.random = [&jitter] { return jitter; };
        CFakeOutput output;
        CRegisterClient client(m_request, settings, output);
        client.Start(m_t0);
        c.fail(client, output, m_t0 + Ms(100));
        if (c.error == 0) {
            EXPECT_TRUE(output.retries.empty());
            EXPECT_EQ(CRegisterClient::TimePoint::max(), client.NextDeadline());
            continue;
        }
        EXPECT_EQ(kGeneratorFailed, client.State());
        EXPECT_EQ(c.error, client.ErrorCode());
        const std::string callId = Header(output.Request(0), "Call-ID");
        // W doubles from 2 s to the 10 s cap; a quarter of the jitter range waits 62.5 % of W.
        const long long expected[] = {1250, 2500, 5000, 6250, 6250};
        for (size_t round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(round + 1, output.retries.size());
            EXPECT_EQ(c.error, output.retries.back().first);
            EXPECT_EQ(expected[round], output.retries.back().second.count());
            auto at = client.NextDeadline();
            size_t before = output.Requests().size();
            client.Tick(at);
            ASSERT_EQ(before + 1, output.Requests().size());
            const std::string retry = output.LastRequest();
            EXPECT_EQ(callId, Header(retry, "Call-ID"));
            EXPECT_EQ(kGeneratorRegistering, client.State());
            if (round < 4)
                c.fail(client, output, at + Ms(100));
        }
        EXPECT_EQ(1u, output.Count(EventKind::RegistrationFailed));
        EXPECT_TRUE(Deliver(client, ResponseTo(output.LastRequest(), 200), client.NextDeadline() - Ms(1)));
        EXPECT_EQ(kGeneratorRegistered, client.State());
        EXPECT_EQ(0u, client.ErrorCode());
        // A later outage starts the doubling again, and is reported again once the binding it costs runs out.
        jitter = 1.0;
        auto now = client.NextDeadline();
        client.Tick(now);
        c.fail(client, output, now + Ms(100));
        EXPECT_GE(output.retries.back().second.count(), 1999);
        EXPECT_LE(output.retries.back().second.count(), 2000);
        if (client.BoundUntil() != CRegisterClient::TimePoint::min()) {
            EXPECT_EQ(1u, output.Count(EventKind::RegistrationFailed));
            client.Tick(client.BoundUntil());
        }
        EXPECT_EQ(2u, output.Count(EventKind::RegistrationFailed));
    }
}

TEST_F(RegisterClientTest, DefaultBackoffStartsAtHalfAMinuteToAMinuteAndStopsAtTheCap)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    std::vector<long long> waits;
    for (int round = 0; round < 12; ++round) {
        Deliver(client, ResponseTo(m_output.LastRequest(), 500), client.NextDeadline() - Ms(1));
        ASSERT_FALSE(m_output.retries.empty());
        waits.push_back(m_output.retries.back().second.count());
        client.Tick(client.NextDeadline());
    }
    EXPECT_GE(waits[0], 30000);
    EXPECT_LE(waits[0], 60000);
    EXPECT_GE(waits[1], 60000);
    EXPECT_LE(waits[1], 120000);
    for (long long w : waits) {
        EXPECT_GE(w, 30000);
        EXPECT_LE(w, 1800000);
    }
    EXPECT_GE(waits.back(), 900000);
    EXPECT_EQ(1u, m_output.Count(EventKind::RegistrationFailed));
}

TEST_F(RegisterClientTest, RetryAfterSetsTheWaitUpToTheCap)
{
    struct {
        const char* name;
        int status;
        const char* header;
        long long wait;
    } cases[] = {
        {"Unavailable", 503, "Retry-After: 120\r\n", 120000},
        {"WithCommentAndDuration", 503, "Retry-After: 18 (maintenance);duration=60\r\n", 18000},
        {"ServerError", 500, "Retry-After: 5\r\n", 5000},
        {"BeyondTheCap", 503, "Retry-After: 100000\r\n", 1800000},
        {"ZeroWaitsT1", 503, "Retry-After: 0\r\n", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        Deliver(client, ResponseTo(output.Sent(0), c.status, c.header), m_t0 + Ms(10));
        ASSERT_EQ(1u, output.retries.size());
        EXPECT_EQ(c.wait, output.retries[0].second.count());
        EXPECT_EQ(m_t0 + Ms(10) + Ms(c.wait), client.NextDeadline());
    }
    // Scaled like every other interval given in seconds.
    m_settings.expiryScale = 0.01;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 503, "Retry-After: 120\r\n"), m_t0);
    EXPECT_EQ(m_t0 + Ms(1200), client.NextDeadline());
    client.Tick(m_t0 + Ms(1200));
    ASSERT_EQ(2u, m_output.sent.size());
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.Sent(1), 200), m_t0 + Ms(1210)));
    EXPECT_EQ(kGeneratorRegistered, client.State());
}

TEST_F(RegisterClientTest, IntervalTooBriefIsAnsweredWithTheMinimum)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.Sent(0), 423, "Min-Expires: 7200\r\n"), m_t0 + Ms(5)));
    ASSERT_EQ(2u, m_output.sent.size());
    const std::string& again = m_output.Sent(1);
    EXPECT_EQ("Expires: 7200", Header(again, "Expires"));
    EXPECT_EQ("CSeq: 3 REGISTER", Header(again, "CSeq"));
    EXPECT_EQ(Header(m_output.Sent(0), "Call-ID"), Header(again, "Call-ID"));
    EXPECT_EQ(Header(m_output.Sent(0), "Contact"), Header(again, "Contact"));
    EXPECT_EQ(0u, m_output.Count(EventKind::RegistrationFailed));
    EXPECT_TRUE(Deliver(client, ResponseTo(again, 200), m_t0 + Ms(10)));
    EXPECT_EQ(kGeneratorRegistered, client.State());
    EXPECT_EQ(7200u, client.GrantedSeconds());  // what was asked, without an answer of the registrar's
    // Refreshes keep the raised expiry.
    client.Tick(client.NextDeadline());
    EXPECT_EQ("Expires: 7200", Header(m_output.LastSent(), "Expires"));

    // A registrar that raises its minimum again and again is refusing us.
    CFakeOutput output;
    CRegisterClient other(m_request, m_settings, output);
    other.Start(m_t0);
    for (int i = 0; i < 3; ++i)
        Deliver(other, ResponseTo(output.LastSent(), 423, "Min-Expires: " + std::to_string(4000 + 1000 * i) + "\r\n"),
                m_t0);
    EXPECT_EQ(3u, output.sent.size());
    EXPECT_EQ(kGeneratorFailed, other.State());
    EXPECT_EQ(423u, other.ErrorCode());
}

TEST_F(RegisterClientTest, ContactExpiryIsRewrittenWithTheHeader)
{
    std::string text = AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600);
    text.replace(text.find(";>\r\n"), 4, ";>;expires=3600\r\n");
    text.replace(text.find("Expires: 3600\r\n"), 15, "");
    CRegisterRequest request;
    ASSERT_TRUE(request.Prepare(text, "127.0.0.1", 5070));
    CRegisterClient client(request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 423, "Min-Expires: 4000\r\n"), m_t0);
    ASSERT_EQ(2u, m_output.sent.size());
    EXPECT_EQ("Contact: <sip:alice@127.0.0.1:5070;transport=UDP;>;expires=4000", Header(m_output.Sent(1), "Contact"));
    EXPECT_EQ("Expires: 4000", Header(m_output.Sent(1), "Expires"));
    Deliver(client, ResponseTo(m_output.Sent(1), 200), m_t0);
    client.Unregister(m_t0 + Ms(1));
    EXPECT_EQ("Contact: <sip:alice@127.0.0.1:5070;transport=UDP;>;expires=0", Header(m_output.Sent(2), "Contact"));
    EXPECT_EQ("Expires: 0", Header(m_output.Sent(2), "Expires"));
}

TEST_F(RegisterClientTest, ChallengedRefreshIsAnswered)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n"), m_t0);
    Deliver(client, ResponseTo(m_output.Sent(1), 200), m_t0);
    client.Tick(client.NextDeadline());
    ASSERT_EQ(3u, m_output.sent.size());
    EXPECT_NE(std::string::npos, Header(m_output.Sent(2), "Authorization").find("nonce=\"n1\""));
    // The registrar moved to a new nonce without calling the old one stale.
    Deliver(client, ResponseTo(m_output.Sent(2), 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\"\r\n"), m_t0);
    ASSERT_EQ(4u, m_output.sent.size());
    EXPECT_NE(std::string::npos, Header(m_output.Sent(3), "Authorization").find("nonce=\"n2\""));
    EXPECT_EQ("CSeq: 5 REGISTER", Header(m_output.Sent(3), "CSeq"));
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.Sent(3), 200), m_t0));
    EXPECT_EQ(kGeneratorRegistered, client.State());
    EXPECT_EQ(0u, m_output.Count(EventKind::RegistrationFailed));
}

TEST_F(RegisterClientTest, UnregisterRemovesOurBindingAnsweringAChallenge)
{
    m_settings.keepaliveInterval = Ms(10000);
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 200), m_t0);
    client.Unregister(m_t0 + Ms(100));
    ASSERT_EQ(2u, m_output.sent.size());
    const std::string removal = m_output.Sent(1);
    EXPECT_EQ(0u, removal.find("REGISTER sip:127.0.0.1 SIP/2.0\r\n"));
    EXPECT_EQ("Expires: 0", Header(removal, "Expires"));
    EXPECT_EQ(Header(m_output.Sent(0), "Contact"), Header(removal, "Contact"));
    EXPECT_EQ(Header(m_output.Sent(0), "Call-ID"), Header(removal, "Call-ID"));
    EXPECT_EQ("CSeq: 3 REGISTER", Header(removal, "CSeq"));
    EXPECT_FALSE(client.Done());

    Deliver(client, ResponseTo(removal, 407, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"u1\"\r\n"),
            m_t0 + Ms(110));
    ASSERT_EQ(3u, m_output.sent.size());
    EXPECT_EQ("Expires: 0", Header(m_output.Sent(2), "Expires"));
    EXPECT_FALSE(Header(m_output.Sent(2), "Proxy-Authorization").empty());
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.Sent(2), 200), m_t0 + Ms(120)));
    EXPECT_TRUE(client.Done());
    EXPECT_EQ((std::vector<bool>{true}), m_output.unregistered);
    // No refresh, keep-alive or retry follows.
    EXPECT_EQ(CRegisterClient::TimePoint::max(), client.NextDeadline());
    client.Tick(m_t0 + Ms(3600000));
    EXPECT_EQ(3u, m_output.sent.size());
    EXPECT_EQ(0u, m_output.Count(EventKind::RegistrationFailed));
}

TEST_F(RegisterClientTest, UnregisterGivesUpWithinItsLimit)
{
    struct {
        const char* name;
        bool reliable;
        bool failSend;
        int status;  // 0: no answer
        long long endsBy;
    } cases[] = {
        {"SilentOverUdp", false, false, 0, 2000},
        {"SilentOverTcp", true, false, 0, 2000},
        {"TransportFails", true, true, 0, 0},
        {"Refused", false, false, 403, 0},
        {"ServerError", false, false, 503, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_settings.reliable = c.reliable;
        m_settings.unregisterLimit = Ms(2000);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        Deliver(client, ResponseTo(output.Sent(0), 200), m_t0);
        output.fail = c.failSend;
        client.Unregister(m_t0);
        if (c.status)
            Deliver(client, ResponseTo(output.LastSent(), c.status), m_t0 + Ms(5));
        std::vector<long long> at;
        for (int guard = 0; guard < 100 && !client.Done(); ++guard) {
            auto next = client.NextDeadline();
            ASSERT_NE(CRegisterClient::TimePoint::max(), next);
            client.Tick(next);
            at.push_back(std::chrono::duration_cast<Ms>(next - m_t0).count());
        }
        EXPECT_TRUE(client.Done());
        EXPECT_LE(at.empty() ? 0 : at.back(), c.endsBy);
        EXPECT_EQ((std::vector<bool>{false}), output.unregistered);
        EXPECT_EQ(0u, output.Count(EventKind::RegistrationFailed));
        EXPECT_TRUE(output.retries.empty());
    }
}

TEST_F(RegisterClientTest, UnregisterSendsNothingWithoutABindingAndRemovesOneInAnOutage)
{
    // Never accepted: a stop with a silent or refusing registrar does not wait on it.
    struct {
        const char* name;
        int status;  // the registrar's one answer; 0 for none
    } cases[] = {{"NoAnswer", 0}, {"OnlyAChallenge", 401}, {"OnlyAnOutage", 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        if (c.status)
            Deliver(client, ResponseTo(output.LastSent(), c.status,
                                       c.status == 401 ? "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n" : ""),
                    m_t0 + Ms(1));
        size_t sent = output.sent.size();
        client.Unregister(m_t0 + Ms(2));
        EXPECT_TRUE(client.Done());
        EXPECT_EQ(sent, output.sent.size());
        EXPECT_EQ((std::vector<bool>{false}), output.unregistered);
        EXPECT_EQ(CRegisterClient::TimePoint::max(), client.NextDeadline());
    }
    CFakeOutput idle;
    CRegisterClient never(m_request, m_settings, idle);
    never.Unregister(m_t0);
    EXPECT_TRUE(never.Done());
    EXPECT_TRUE(idle.sent.empty());

    // Registered, then the registrar went quiet mid-refresh: the binding may still be there, so it is removed.
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.Sent(0), 200), m_t0);
    auto refreshAt = client.NextDeadline();
    client.Tick(refreshAt);  // the refresh, unanswered
    ASSERT_EQ(2u, m_output.sent.size());
    client.Unregister(refreshAt + Ms(100));
    ASSERT_EQ(3u, m_output.sent.size());
    EXPECT_EQ("Expires: 0", Header(m_output.Sent(2), "Expires"));
    // The refresh's late answer is a stray now.
    EXPECT_FALSE(Deliver(client, ResponseTo(m_output.Sent(1), 200), refreshAt + Ms(200)));
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.Sent(2), 200), refreshAt + Ms(300)));
    EXPECT_TRUE(client.Done());
    EXPECT_EQ((std::vector<bool>{true}), m_output.unregistered);
}

}  // namespace

namespace {

// A 2xx whose top Via ends in viaTail instead of our bare ";rport": what the registrar says it saw.
std::string AnswerSaying(const std::string& request, const std::string& viaTail, int status = 200,
                         const std::string& extra = std::string())
{
    std::string via = Header(request, "Via");
    via = via.substr(0, via.rfind(";rport")) + viaTail;
    return "SIP/2.0 " + std::to_string(status) + " OK\r\n" + via + "\r\n" + Header(request, "From") + "\r\n" +
           Header(request, "To") + ";tag=reg\r\n" + Header(request, "Call-ID") + "\r\n" + Header(request, "CSeq") +
           "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::vector<std::string> Headers(const std::string& message, const std::string& name)
{
    std::vector<std::string> out;
    for (size_t at = message.find("\r\n" + name + ":"); at != std::string::npos;
         at = message.find("\r\n" + name + ":", at + 2))
        out.push_back(message.substr(at + 2, message.find("\r\n", at + 2) - at - 2));
    return out;
}

std::string WithoutBranch(const std::string& via)
{
    size_t at = via.find(";branch=");
    return via.substr(0, at) + via.substr(via.find(';', at + 1));
}

// Registers at Expires 3600 against a registrar that challenges the first REGISTER and accepts everything else,
// with keep-alives every 15 s, over ten virtual hours: the first hour holds the challenged REGISTER, its answer and
// one refresh, every later hour a single refresh, and the keep-alives keep going every 15 s.
TEST_F(RegisterClientTest, RegistersAHandfulOfTimesAnHour)
{
    m_settings.keepaliveInterval = Ms(15000);
    CRegisterClient client(m_request, m_settings, m_output);
    constexpr int kHours = 10;
    std::vector<unsigned> registers(kHours), keepalives(kHours);
    size_t seen = 0;
    auto registrar = [&](CRegisterClient::TimePoint at) {
        size_t hour = static_cast<size_t>(std::chrono::duration_cast<std::chrono::hours>(at - m_t0).count());
        while (seen < m_output.sent.size()) {
            std::string sent = m_output.sent[seen++];
            if (sent == "\r\n\r\n") {
                ++keepalives[hour];
                continue;
            }
            ++registers[hour];
            bool first = seen == 1;
            EXPECT_TRUE(Deliver(client,
                                ResponseTo(sent, first ? 401 : 200,
                                           first ? "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                                                 : "Expires: 3600\r\n"),
                                at));
        }
    };
    client.Start(m_t0);
    registrar(m_t0);
    const auto end = m_t0 + std::chrono::hours(kHours);
    for (int guard = 0; guard < 100000 && client.NextDeadline() < end; ++guard) {
        auto next = client.NextDeadline();
        client.Tick(next);
        registrar(next);
    }
    // Every 54 minutes: the challenge and its answer, then one refresh an hour (two in the hour where they drift).
    EXPECT_EQ((std::vector<unsigned>{3, 1, 1, 1, 1, 1, 1, 1, 1, 2}), registers);
    EXPECT_EQ(239u, keepalives[0]);  // the first at 15 s
    for (int hour = 1; hour < kHours; ++hour)
        EXPECT_EQ(240u, keepalives[hour]) << hour;
    EXPECT_EQ(kGeneratorRegistered, client.State());
    EXPECT_EQ(0u, m_output.Count(EventKind::RegistrationFailed));
}

// A registrar that is down when a refresh falls due (a restart, an overload): while the binding it granted holds,
// the tries start within seconds and come before it runs out, however far the backoff has grown, and over UDP the keep-alives go on holding
// the NAT mapping, so that its calls still reach us; one try getting through ends the outage without a word to
// the host. Over TCP nothing is sent on a connection that is not there.
TEST_F(RegisterClientTest, AnOutageWhileBoundIsRetriedBeforeTheBindingRunsOut)
{
    for (bool reliable : {false, true}) {
        SCOPED_TRACE(reliable ? "TCP" : "UDP");
        m_settings.reliable = reliable;
        m_settings.keepaliveInterval = Ms(15000);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        ASSERT_TRUE(Deliver(client, ResponseTo(output.Sent(0), 200), m_t0));
        const auto bound = client.BoundUntil();
        // Every REGISTER from the refresh on gets 503, until the sixth try.
        std::vector<CRegisterClient::TimePoint> tries;
        size_t keepalivesAfterRefresh = 0;
        size_t seen = output.sent.size();
        for (int guard = 0; guard < 10000 && tries.size() < 6; ++guard) {
            auto at = client.NextDeadline();
            ASSERT_LT(at, bound);
            client.Tick(at);
            for (; seen < output.sent.size(); ++seen) {
                if (output.sent[seen] == "\r\n\r\n") {
                    keepalivesAfterRefresh += !tries.empty() && at > tries.front() ? 1 : 0;
                    continue;
                }
                tries.push_back(at);
                ASSERT_TRUE(Deliver(client, ResponseTo(output.sent[seen], tries.size() < 6 ? 503 : 200), at));
            }
        }
        ASSERT_EQ(6u, tries.size());
        // A registrar restarts in seconds: the first try after the failed refresh comes in 2 to 4 s.
        EXPECT_GE(tries[1] - tries[0], Ms(2000));
        EXPECT_LE(tries[1] - tries[0], Ms(4000));
        for (size_t i = 1; i < tries.size(); ++i)
            EXPECT_LT(tries[i] - tries[i - 1], bound - tries[i - 1]) << "try " << i;
        EXPECT_EQ(0u, output.Count(EventKind::RegistrationFailed));
        EXPECT_EQ(kGeneratorRegistered, client.State());
        EXPECT_GT(client.BoundUntil(), bound);
        if (reliable) {
            EXPECT_EQ(0u, keepalivesAfterRefresh);
        } else {
            // At least one every 15 s from the refresh to the last try.
            EXPECT_GE(keepalivesAfterRefresh, static_cast<size_t>((tries.back() - tries.front()) / Ms(15000)));
        }
    }
}

// Which failures wake the host: a final refusal or a failure with no binding to fall back on at once; a failure
// the registration may recover from only once the binding the last 2xx granted has run out; and nothing at all
// when a retry succeeds in time. registrar answers each REGISTER sent after the binding (n from 0); empty: silence.
TEST_F(RegisterClientTest, FailuresWakeOnlyWhenTheRegistrationIsLost)
{
    enum When { kAtOnce, kAtExpiry, kNever };
    const std::string challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n";
    struct {
        const char* name;
        bool registered;
        bool reliable;
        bool sendFails;
        std::function<std::string(const std::string&, size_t)> registrar;
        When when;
        ULONG error;
    } cases[] = {
        {"UnavailableWhileBound", true, false, false,
         [](const std::string& r, size_t) { return ResponseTo(r, 503); }, kAtExpiry, 503},
        {"ServerErrorWithRetryAfterWhileBound", true, false, false,
         [](const std::string& r, size_t) { return ResponseTo(r, 500, "Retry-After: 10\r\n"); }, kAtExpiry, 500},
        {"TimeoutWhileBound", true, false, false, [](const std::string&, size_t) { return std::string(); }, kAtExpiry,
         kGeneratorErrorTimeout},
        {"TimeoutOverTcpWhileBound", true, true, false, [](const std::string&, size_t) { return std::string(); },
         kAtExpiry, kGeneratorErrorTimeout},
        {"TransportFailsWhileBound", true, true, true, [](const std::string&, size_t) { return std::string(); },
         kAtExpiry, kGeneratorErrorTransport},
        {"RetrySucceedsBeforeExpiry", true, false, false,
         [](const std::string& r, size_t n) { return ResponseTo(r, n == 0 ? 503 : 200); }, kNever, 0},
        {"ForbiddenOnRefresh", true, false, false, [](const std::string& r, size_t) { return ResponseTo(r, 403); },
         kAtOnce, 403},
        {"AnsweredChallengeRefused", true, false, false,
         [challenge](const std::string& r, size_t) { return ResponseTo(r, 401, challenge); }, kAtOnce, 401},
        {"NeverRegisteredTimeout", false, false, false, [](const std::string&, size_t) { return std::string(); },
         kAtOnce, kGeneratorErrorTimeout},
        {"NeverRegisteredUnavailable", false, false, false,
         [](const std::string& r, size_t) { return ResponseTo(r, 503); }, kAtOnce, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRegisterClient::CSettings settings = m_settings;
        settings.reliable = c.reliable;
        settings.t1 = Ms(100);  // a transaction times out in 6.4 s, well before the binding runs out
        settings.backoffBase = Ms(5000);
        settings.backoffCap = Ms(20000);
        CFakeOutput output;
        CRegisterClient client(m_request, settings, output);
        const auto expiry = m_t0 + Ms(3600000);
        auto failedAt = CRegisterClient::TimePoint::max(), firstFailureAt = CRegisterClient::TimePoint::max();
        size_t answered = 0, base = c.registered ? 1 : 0;
        auto registrar = [&](CRegisterClient::TimePoint now) {
            for (; answered < output.sent.size(); ++answered) {
                std::string response = c.registrar(output.sent[answered], answered - base);
                if (!response.empty())
                    Deliver(client, response, now);
            }
            if (!output.retries.empty() && firstFailureAt == CRegisterClient::TimePoint::max())
                firstFailureAt = now;
            if (output.Count(EventKind::RegistrationFailed) > 0 && failedAt == CRegisterClient::TimePoint::max())
                failedAt = now;
        };
        client.Start(m_t0);
        if (c.registered) {
            ASSERT_TRUE(Deliver(client, ResponseTo(output.Sent(0), 200), m_t0));
            answered = 1;
            output.fail = c.sendFails;
        }
        registrar(m_t0);
        for (int guard = 0; guard < 10000 && client.NextDeadline() <= m_t0 + Ms(7200000); ++guard) {
            auto now = client.NextDeadline();
            client.Tick(now);
            registrar(now);
        }
        EXPECT_LE(output.Count(EventKind::RegistrationFailed), 1u);
        switch (c.when) {
        case kAtOnce:
            ASSERT_NE(CRegisterClient::TimePoint::max(), failedAt);
            EXPECT_LT(failedAt, c.registered ? expiry : m_t0 + Ms(32001));
            EXPECT_TRUE(output.retries.empty() || firstFailureAt == failedAt);
            break;
        case kAtExpiry:
            EXPECT_FALSE(output.retries.empty());
            EXPECT_LT(firstFailureAt, expiry);
            EXPECT_EQ(expiry, failedAt);
            break;
        case kNever:
            EXPECT_EQ(CRegisterClient::TimePoint::max(), failedAt);
            EXPECT_EQ(kGeneratorRegistered, client.State());
            break;
        }
        if (c.when != kNever) {
            ASSERT_FALSE(output.events.empty());
            for (const auto& e : output.events) {
                if (e.first == EventKind::RegistrationFailed) {
                    EXPECT_EQ(c.error, e.second);
                }
            }
        }
    }
}

class NatLearningTest : public RegisterClientTest {
protected:
    NatLearningTest()
    {
        // The host behind a NAT: its own address in the Via and the Contact.
        EXPECT_TRUE(m_request.Prepare(AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "line=1", 3600),
                                      "10.0.0.5", 5070));
        m_settings.learnPublicAddress = true;
    }
    const std::string kPrivate = "Contact: <sip:alice@10.0.0.5:5070;transport=UDP;line=1>";
};

// Over TCP every connection leaves from a port of its own: the port the registrar saw names no listener, and only
// behind a NAT (another address) is the connection it came over the way back to us.
TEST_F(NatLearningTest, OverTcpLearnsOnlyBehindANat)
{
    ASSERT_TRUE(m_request.Prepare(AgentTest::RegisterText("127.0.0.1", "TCP", "", "alice", "line=1", 3600),
                                  "10.0.0.5", 5070));
    m_settings.reliable = true;
    struct {
        const char* name;
        const char* via;
        const char* publicHostPort;  // null: nothing learnt
    } cases[] = {
        {"PortOnly", ";rport=40000", nullptr},
        {"OurOwnAddress", ";received=10.0.0.5;rport=40000", nullptr},
        {"BehindANat", ";received=203.0.113.7;rport=40000", "203.0.113.7:40000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        ASSERT_TRUE(Deliver(client, AnswerSaying(output.Sent(0), c.via), m_t0));
        if (!c.publicHostPort) {
            EXPECT_EQ(1u, output.sent.size());
            EXPECT_TRUE(output.moves.empty());
            EXPECT_EQ(5070, client.Contact().port);
            continue;
        }
        ASSERT_EQ(2u, output.sent.size());
        EXPECT_EQ("Contact: <sip:alice@" + std::string(c.publicHostPort) + ";transport=TCP;line=1>",
                  AgentTest::ItemAt(Headers(output.Sent(1), "Contact"), 0));
        ASSERT_EQ(1u, output.moves.size());
    }
}

// What the registrar's 2xx says of our address: registered again at once as the address it saw, the old
// Contact's binding removed in the same request, the engine told; or nothing for our own address and for values
// no one could be reached at.
TEST_F(NatLearningTest, RegistersThePublicAddressTheRegistrarSaw)
{
    struct {
        const char* name;
        const char* via;
        const char* publicHostPort;  // null: nothing learnt
    } cases[] = {
        {"AddressAndPort", ";received=203.0.113.7;rport=40000", "203.0.113.7:40000"},
        {"PortOnly", ";received=10.0.0.5;rport=40000", "10.0.0.5:40000"},
        {"PortWithoutReceived", ";rport=40000", "10.0.0.5:40000"},
        {"AddressWithoutRport", ";received=203.0.113.7;rport", "203.0.113.7:5070"},
        {"OurOwnAddress", ";received=10.0.0.5;rport=5070", nullptr},
        {"NothingSaid", ";rport", nullptr},
        {"ReceivedAName", ";received=evil.example;rport=40000", nullptr},
        {"ReceivedBadOctet", ";received=203.0.113.700;rport=40000", nullptr},
        {"ReceivedLeadingZero", ";received=203.0.113.07;rport=40000", nullptr},
        {"ReceivedIpv6", ";received=2001:db8::1;rport=40000", nullptr},
        {"ReceivedMulticast", ";received=224.0.0.1;rport=40000", nullptr},
        {"ReceivedUnspecified", ";received=0.0.0.0;rport=40000", nullptr},
        {"RportZero", ";received=203.0.113.7;rport=0", nullptr},
        {"RportTooLarge", ";received=203.0.113.7;rport=65536", nullptr},
        {"RportNotANumber", ";received=203.0.113.7;rport=4x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        const std::string first = output.Sent(0);
        ASSERT_TRUE(Deliver(client, AnswerSaying(first, c.via), m_t0));
        EXPECT_EQ(kGeneratorRegistered, client.State());
        if (!c.publicHostPort) {
            EXPECT_EQ(1u, output.sent.size());
            EXPECT_TRUE(output.moves.empty());
            EXPECT_EQ("10.0.0.5", client.Contact().host);
            continue;
        }
        const std::string hostPort = c.publicHostPort;
        const std::string publicContact = "Contact: <sip:alice@" + hostPort + ";transport=UDP;line=1>";
        ASSERT_EQ(2u, output.sent.size());
        const std::string again = output.Sent(1);
        EXPECT_EQ((std::vector<std::string>{publicContact, kPrivate.substr(0, kPrivate.size()) + ";expires=0"}),
                  Headers(again, "Contact"));
        // Responses still come to our own address; the dialog and the rest of the text are unchanged.
        EXPECT_EQ(WithoutBranch(Header(first, "Via")), WithoutBranch(Header(again, "Via")));
        EXPECT_EQ(Header(first, "Call-ID"), Header(again, "Call-ID"));
        EXPECT_EQ(Header(first, "From"), Header(again, "From"));
        EXPECT_EQ("CSeq: 3 REGISTER", Header(again, "CSeq"));
        EXPECT_EQ("Expires: 3600", Header(again, "Expires"));
        ASSERT_EQ(1u, output.moves.size());
        EXPECT_EQ("10.0.0.5", output.moves[0].first.host);
        EXPECT_EQ(5070, output.moves[0].first.port);
        EXPECT_EQ(hostPort, output.moves[0].second.host + ":" + std::to_string(output.moves[0].second.port));
        EXPECT_EQ("alice", output.moves[0].second.user);
        EXPECT_EQ(output.moves[0].first.params, output.moves[0].second.params);
        EXPECT_EQ(output.moves[0].second.host, client.Contact().host);

        // Its 2xx lists the public binding alone, with the expiry granted for it; nothing more is learnt.
        ASSERT_TRUE(Deliver(client, AnswerSaying(again, c.via, 200, publicContact + ";expires=1800\r\n"),
                            m_t0 + Ms(10)));
        EXPECT_EQ(1800u, client.GrantedSeconds());
        EXPECT_EQ(2u, output.sent.size());
        EXPECT_EQ(1u, output.moves.size());
        client.Tick(client.NextDeadline());
        ASSERT_EQ(3u, output.sent.size());
        EXPECT_EQ((std::vector<std::string>{publicContact}), Headers(output.Sent(2), "Contact"));
        ASSERT_TRUE(Deliver(client, AnswerSaying(output.Sent(2), c.via), client.NextDeadline()));

        // The stop removes the binding the registrar holds: the public one.
        client.Unregister(m_t0 + Ms(2000000));
        ASSERT_EQ(4u, output.sent.size());
        EXPECT_EQ("Expires: 0", Header(output.Sent(3), "Expires"));
        EXPECT_EQ((std::vector<std::string>{publicContact}), Headers(output.Sent(3), "Contact"));
    }
}

TEST_F(NatLearningTest, KeepsTheContactWhenTheEngineRefusesOrLearningIsOff)
{
    const std::string via = ";received=203.0.113.7;rport=40000";
    // Another agent of the engine holds the public contact: ours stays, and no later answer moves it.
    m_output.allowMove = false;
    CRegisterClient refused(m_request, m_settings, m_output);
    refused.Start(m_t0);
    ASSERT_TRUE(Deliver(refused, AnswerSaying(m_output.Sent(0), via), m_t0));
    EXPECT_EQ(1u, m_output.moves.size());
    EXPECT_EQ(1u, m_output.sent.size());
    EXPECT_EQ("10.0.0.5", refused.Contact().host);
    refused.Tick(refused.NextDeadline());
    ASSERT_EQ(2u, m_output.sent.size());
    EXPECT_EQ((std::vector<std::string>{kPrivate}), Headers(m_output.Sent(1), "Contact"));
    ASSERT_TRUE(Deliver(refused, AnswerSaying(m_output.Sent(1), ";received=198.51.100.1;rport=40001"), m_t0));
    EXPECT_EQ(2u, m_output.sent.size());
    EXPECT_EQ(1u, m_output.moves.size());
    refused.Unregister(m_t0 + Ms(1));
    EXPECT_EQ((std::vector<std::string>{kPrivate}), Headers(m_output.LastSent(), "Contact"));

    m_settings.learnPublicAddress = false;
    CFakeOutput output;
    CRegisterClient off(m_request, m_settings, output);
    off.Start(m_t0);
    ASSERT_TRUE(Deliver(off, AnswerSaying(output.Sent(0), via), m_t0));
    EXPECT_EQ(1u, output.sent.size());
    EXPECT_TRUE(output.moves.empty());
}

// A registrar (or NAT) whose view of us keeps changing is followed a couple of times in a row at most, and never
// back to an address left behind; one that settles between changes is followed each time. says: the address each
// successive 2xx names; when an answer teaches nothing, the next 2xx answers the next refresh.
TEST_F(NatLearningTest, FollowsNoFlappingView)
{
    const std::string a = ";received=10.0.0.5;rport=5070", b = ";received=203.0.113.7;rport=40000",
                      c = ";received=203.0.113.8;rport=40001", d = ";received=203.0.113.9;rport=40002",
                      e = ";received=203.0.113.10;rport=40003";
    struct {
        const char* name;
        std::vector<std::string> says;
        size_t moves;
    } cases[] = {
        {"KeepsMoving", {b, c, d, e}, 2},
        {"BackAndForth", {b, a, b, a, b}, 1},
        {"SettlesThenMovesAgain", {b, b, c, c, d, d}, 3},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        auto now = m_t0;
        for (const std::string& says : test.says) {
            size_t before = output.sent.size();
            ASSERT_TRUE(Deliver(client, AnswerSaying(output.LastSent(), says), now));
            if (output.sent.size() == before) {
                now = client.NextDeadline();
                client.Tick(now);
                ASSERT_EQ(before + 1, output.sent.size());
            }
        }
        EXPECT_EQ(test.moves, output.moves.size());
        // Every move went from the Contact in use to a new one.
        for (size_t i = 1; i < output.moves.size(); ++i)
            EXPECT_EQ(output.moves[i - 1].second.host, output.moves[i].first.host);
    }
}

// The run's glue, with an engine of the test's own that records what is sent and routed, on a virtual timeline.
struct CFakeHost : IRunHost {
    std::vector<std::string> sent;
    std::vector<std::pair<CSipUri, CSipUri>> routes;
    bool allowRoute = true;
    CRegisterClient::TimePoint next = CRegisterClient::TimePoint::max();
    bool SendToServer(CRun&, const std::string& bytes) override
    {
        sent.push_back(bytes);
        return true;
    }
    const std::string& Sent(size_t index) const { return AgentTest::ItemAt(sent, index); }
    void Reschedule(CRun&, CRegisterClient::TimePoint at) override { next = at; }
    void RouteCallId(CRun&, const std::string&) override {}
    bool RouteContact(CRun&, const CSipUri& before, const CSipUri& after) override
    {
        routes.emplace_back(before, after);
        return allowRoute;
    }
};

class RunTest : public ::testing::Test {
protected:
    std::unique_ptr<CRun> MakeRun(ULONG keepaliveSeconds)
    {
        CRunConfig config;
        config.agent = 7;
        config.hasGenerator = true;
        config.serverAddress = "127.0.0.1";
        config.serverPort = 5060;
        config.registerText = AgentTest::RegisterText("127.0.0.1", "UDP", "", "alice", "line=1", 3600);
        config.retransmitSeconds = 30;
        config.keepaliveSeconds = keepaliveSeconds;
        auto run = std::make_unique<CRun>(1, std::move(config), m_options, m_status, m_events,
                                          std::make_shared<CCounterSet>(), m_host);
        EXPECT_EQ(S_OK, run->Prepare("10.0.0.5", 5070));
        return run;
    }
    void Answer(CRun& run, const std::string& text, CRegisterClient::TimePoint at)
    {
        CSipMessage message;
        ASSERT_TRUE(message.Parse(text.data(), text.size()));
        EXPECT_TRUE(run.OnResponse(message, at));
    }

    SoftAgent::COptions m_options;
    CFakeHost m_host;
    std::shared_ptr<CRunStatus> m_status = std::make_shared<CRunStatus>();
    std::vector<CEvent> m_posted;
    std::shared_ptr<CEventSink> m_events =
        std::make_shared<CEventSink>([this](const CEvent& e) { m_posted.push_back(e); }, 0);
    CRegisterClient::TimePoint m_t0 = CRegisterClient::Clock::now();
};

// The keep-alive interval is the shorter of the host's (scaled, for tests) and the engine's when both are set, else
// whichever is; the host's retransmit interval (30 s here) never brings the refresh forward.
TEST_F(RunTest, KeepsAliveAtTheShorterIntervalAndRefreshesOnlyBeforeExpiry)
{
    struct {
        ULONG hostSeconds;
        unsigned engineMs;
        double scale;
        long long firstAt;  // 0: no keep-alives
    } cases[] = {
        {30, 0, 1.0, 30000}, {30, 15000, 1.0, 15000}, {10, 15000, 1.0, 10000},
        {0, 15000, 1.0, 15000}, {0, 0, 1.0, 0}, {30, 15000, 0.1, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hostSeconds) + " s, " + std::to_string(c.engineMs) + " ms, scale " +
                     std::to_string(c.scale));
        m_options.keepaliveMs = c.engineMs;
        m_options.intervalScale = c.scale;
        m_host = CFakeHost();
        auto run = MakeRun(c.hostSeconds);
        run->Start(m_t0);
        ASSERT_EQ(1u, m_host.sent.size());
        Answer(*run, ResponseTo(m_host.Sent(0), 200), m_t0);
        long long refreshAt = static_cast<long long>((3600000 - 360000) * c.scale);
        if (c.firstAt == 0) {
            EXPECT_EQ(m_t0 + Ms(refreshAt), m_host.next);
            continue;
        }
        EXPECT_EQ(m_t0 + Ms(c.firstAt), m_host.next);
        run->Tick(m_host.next);
        EXPECT_EQ("\r\n\r\n", AgentTest::LastItem(m_host.sent));
        EXPECT_EQ(m_t0 + Ms(2 * c.firstAt), m_host.next);
        EXPECT_EQ(CRegisterClient::Ms(c.firstAt), KeepaliveInterval(c.hostSeconds, c.engineMs, c.scale));
    }
}

// A learnt public address is routed by the engine before it is registered, and is the run's contact from then on;
// one the engine refuses leaves the run on its old contact. Only an engine that asks for it learns at all.
TEST_F(RunTest, RoutesTheLearntContactThroughTheEngine)
{
    const std::string via = ";received=203.0.113.7;rport=40000";
    for (int refused = 0; refused < 2; ++refused) {
        SCOPED_TRACE(refused ? "refused" : "routed");
        m_options.learnPublicAddress = true;
        m_host = CFakeHost();
        m_host.allowRoute = !refused;
        auto run = MakeRun(30);
        EXPECT_EQ("10.0.0.5", run->RoutedContact().host);
        run->Start(m_t0);
        Answer(*run, AnswerSaying(m_host.Sent(0), via), m_t0);
        ASSERT_EQ(1u, m_host.routes.size());
        EXPECT_EQ("10.0.0.5", m_host.routes[0].first.host);
        EXPECT_EQ("203.0.113.7", m_host.routes[0].second.host);
        EXPECT_EQ(40000, m_host.routes[0].second.port);
        EXPECT_EQ(refused ? "10.0.0.5" : "203.0.113.7", run->RoutedContact().host);
        EXPECT_EQ(refused ? 5070 : 40000, run->RoutedContact().port);
        EXPECT_EQ(refused ? 1u : 2u, m_host.sent.size());
        EXPECT_EQ("10.0.0.5", run->Request().Contact().host);  // the host's text as it came
    }
    m_options.learnPublicAddress = false;
    m_host = CFakeHost();
    auto run = MakeRun(30);
    run->Start(m_t0);
    Answer(*run, AnswerSaying(m_host.Sent(0), via), m_t0);
    EXPECT_TRUE(m_host.routes.empty());
    EXPECT_EQ(1u, m_host.sent.size());
}

// The host is woken with reason 2 once the registration is lost, not for the outage that may only delay a refresh.
TEST_F(RunTest, WakesTheHostOnlyWhenTheBindingRunsOut)
{
    auto run = MakeRun(0);
    run->Start(m_t0);
    Answer(*run, ResponseTo(m_host.Sent(0), 200), m_t0);
    auto refreshAt = m_host.next;
    run->Tick(refreshAt);
    ASSERT_EQ(2u, m_host.sent.size());
    Answer(*run, ResponseTo(m_host.Sent(1), 503), refreshAt);
    EXPECT_EQ(kReasonNone, m_status->reason.load());
    for (int guard = 0; guard < 100 && m_status->reason.load() == kReasonNone; ++guard) {
        auto at = m_host.next;
        ASSERT_LE(at, m_t0 + Ms(3600000));
        run->Tick(at);
        for (size_t i = 2; i < m_host.sent.size(); ++i)
            if (m_host.sent[i] != "\r\n\r\n")
                Answer(*run, ResponseTo(m_host.sent[i], 503), at);
        m_host.sent.resize(2);
        if (m_status->reason.load() != kReasonNone) {
            EXPECT_EQ(m_t0 + Ms(3600000), at);
        }
    }
    EXPECT_EQ(kReasonGeneratorError, m_status->reason.load());
    size_t wakes = 0;
    for (const CEvent& e : m_posted)
        wakes += e.kind == EventKind::WakeRequested && e.value == kReasonGeneratorError;
    EXPECT_EQ(1u, wakes);
}

}  // namespace
