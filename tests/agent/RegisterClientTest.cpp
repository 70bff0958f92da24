// The register generator's transaction logic on a virtual timeline: RFC 3261 retransmission timers, Digest
// challenges, refreshes and keep-alives, without sockets.
#include "agent/soft/RegisterClient.h"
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
};

std::string Header(const std::string& message, const std::string& name)
{
    size_t at = message.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return std::string();
    size_t end = message.find("\r\n", at + 2);
    return message.substr(at + 2, end - at - 2);
}

// A response to a request that the client sent, as a registrar would write it.
std::string ResponseTo(const std::string& request, int status, const std::string& extra = std::string())
{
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
        m_settings.refreshInterval = Ms(30000);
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
        EXPECT_EQ(m_output.sent[0], s);
    EXPECT_EQ(1u, m_output.Count(EventKind::RegistrationFailed));
}

TEST_F(RegisterClientTest, ProvisionalAnswerSlowsRetransmissionsToT2)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.sent[0], 100), m_t0 + Ms(100)));
    std::vector<long long> at = RunUntil(client, m_t0 + Ms(13000));
    EXPECT_EQ((std::vector<long long>{4100, 8100, 12100}), at);
}

TEST_F(RegisterClientTest, StreamTransportSendsOnceAndTimesOut)
{
    m_settings.reliable = true;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    std::vector<long long> at = RunUntil(client, m_t0 + Ms(60000));
    EXPECT_TRUE(at.empty());
    EXPECT_EQ(1u, m_output.sent.size());
    EXPECT_EQ(kGeneratorErrorTimeout, client.ErrorCode());
}

TEST_F(RegisterClientTest, AnswersAChallengeWithANewRequestAndRefreshesBeforeExpiry)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    ASSERT_EQ(1u, m_output.sent.size());
    std::string first = m_output.sent[0];
    EXPECT_EQ("CSeq: 2 REGISTER", Header(first, "CSeq"));
    EXPECT_TRUE(Header(first, "Authorization").empty());

    EXPECT_TRUE(Deliver(client, ResponseTo(first, 401, "WWW-Authenticate: Digest realm=\"vell.test\", nonce=\"abc\", qop=\"auth\"\r\n"),
                        m_t0 + Ms(10)));
    ASSERT_EQ(2u, m_output.sent.size());
    std::string second = m_output.sent[1];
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
    // Granted 40 s: refreshed 20 s before it runs out, sooner than the 30 s refresh interval.
    EXPECT_EQ(m_t0 + Ms(20030), client.NextDeadline());
    client.Tick(client.NextDeadline());
    ASSERT_EQ(3u, m_output.sent.size());
    std::string refresh = m_output.sent[2];
    EXPECT_EQ("CSeq: 4 REGISTER", Header(refresh, "CSeq"));
    EXPECT_NE(std::string::npos, Header(refresh, "Authorization").find("nc=00000002"));
}

TEST_F(RegisterClientTest, RefreshesAtLeastEveryRefreshInterval)
{
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    EXPECT_TRUE(Deliver(client, ResponseTo(m_output.sent[0], 200), m_t0));
    EXPECT_EQ(3600u, client.GrantedSeconds());
    EXPECT_EQ(m_t0 + Ms(30000), client.NextDeadline());
}

struct CFailureCase {
    const char* name;
    int status;
    std::string extra;
    ULONG error;
};

TEST_F(RegisterClientTest, FinalErrorsFailTheGeneratorWithTheirStatus)
{
    const CFailureCase cases[] = {
        {"Forbidden", 403, "", 403},
        {"NotFound", 404, "", 404},
        {"ServerError", 500, "", 500},
        {"ChallengeWithoutDigest", 401, "WWW-Authenticate: Basic realm=\"x\"\r\n", 401},
        {"ChallengeWithoutHeader", 407, "", 407},
    };
    for (const CFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeOutput output;
        CRegisterClient client(m_request, m_settings, output);
        client.Start(m_t0);
        CSipMessage message;
        std::string text = ResponseTo(output.sent[0], c.status, c.extra);
        ASSERT_TRUE(message.Parse(text.data(), text.size()));
        EXPECT_TRUE(client.OnResponse(message, m_t0));
        EXPECT_EQ(kGeneratorFailed, client.State());
        EXPECT_EQ(c.error, client.ErrorCode());
        EXPECT_EQ(CRegisterClient::TimePoint::max(), client.NextDeadline());
    }
}

TEST_F(RegisterClientTest, SameNonceRefusedAgainMeansWrongCredentials)
{
    const std::string challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n";
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.sent[0], 401, challenge), m_t0);
    ASSERT_EQ(2u, m_output.sent.size());
    Deliver(client, ResponseTo(m_output.sent[1], 401, challenge), m_t0);
    EXPECT_EQ(kGeneratorFailed, client.State());
    EXPECT_EQ(401u, client.ErrorCode());
    EXPECT_EQ(2u, m_output.sent.size());

    // A stale nonce is answered again.
    CFakeOutput output;
    CRegisterClient stale(m_request, m_settings, output);
    stale.Start(m_t0);
    Deliver(stale, ResponseTo(output.sent[0], 401, challenge), m_t0);
    Deliver(stale, ResponseTo(output.sent[1], 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", stale=true\r\n"),
            m_t0);
    EXPECT_EQ(kGeneratorRegistering, stale.State());
    EXPECT_EQ(3u, output.sent.size());
}

TEST_F(RegisterClientTest, WithoutCredentialAChallengeFails)
{
    m_settings.haveCredential = false;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.sent[0], 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"), m_t0);
    EXPECT_EQ(401u, client.ErrorCode());
}

TEST_F(RegisterClientTest, SendsKeepalivesEveryIntervalUntilFailure)
{
    m_settings.keepaliveInterval = Ms(10000);
    m_settings.reliable = true;
    CRegisterClient client(m_request, m_settings, m_output);
    client.Start(m_t0);
    Deliver(client, ResponseTo(m_output.sent[0], 200), m_t0);
    RunUntil(client, m_t0 + Ms(25000));
    unsigned keepalives = 0;
    for (const std::string& s : m_output.sent)
        keepalives += s == "\r\n\r\n";
    EXPECT_EQ(2u, keepalives);
    EXPECT_EQ(2u, m_output.Count(EventKind::KeepaliveSent));
}

TEST_F(RegisterClientTest, TransportFailureIsReportedAsSuch)
{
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
    EXPECT_EQ("CSeq: 3 REGISTER", Header(m_output.Requests()[1], "CSeq"));
    client.OnConnectionLost(m_t0 + Ms(6));
    client.OnConnectionLost(m_t0 + Ms(7));
    EXPECT_EQ(kGeneratorErrorTransport, client.ErrorCode());
}

}  // namespace
