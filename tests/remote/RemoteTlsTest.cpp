// The remote agent over the build's real TLS client (OpenSSL on Linux, SChannel under Wine) against the fake daemon
// of fake_agentd.py, which runs this program and tells it where it listens. Each host name is one behaviour of the
// daemon (see the script).
#include "agent/NetAgent.h"
#include "agent/remote/RemoteNetAgent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Remote;

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

class RemoteTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Env("VELL_FAKE_AGENTD_PORT").empty()) << "run through tests/remote/fake_agentd.py";
        m_nPort = PortOf("VELL_FAKE_AGENTD_PORT");
    }
    void TearDown() override
    {
        if (m_agent)
            m_agent->Release();
    }

    static uint16_t PortOf(const char* variable) { return static_cast<uint16_t>(std::atoi(Env(variable).c_str())); }
    static void ReadPin(const char* variable, uint8_t (&fingerprint)[kFingerprintSize])
    {
        ASSERT_TRUE(ParseFingerprint(Env(variable), fingerprint)) << variable << "=" << Env(variable);
    }

    // A remote agent for the given behaviour; pin names the fingerprint variable to pin.
    void Make(const char* host, const char* token = "tls-token",
              const char* pin = "VELL_FAKE_AGENTD_FINGERPRINT", DWORD callTimeoutMs = kDefaultTimeoutMs,
              const char* address = "127.0.0.1")
    {
        uint8_t fingerprint[kFingerprintSize];
        ReadPin(pin, fingerprint);
        MakePinned(host, fingerprint, token, callTimeoutMs, address);
    }
    void MakePinned(const char* host, const uint8_t (&fingerprint)[kFingerprintSize], const char* token = "tls-token",
                    DWORD callTimeoutMs = kDefaultTimeoutMs, const char* address = "127.0.0.1")
    {
        if (m_agent)
            m_agent->Release();
        m_agent = nullptr;
        CRemoteOptions options;
        options.hostName = host;
        options.callTimeoutMs = callTimeoutMs;
        options.connectTimeoutMs = callTimeoutMs;
        CSecret secret;
        // (An empty Assign to a fresh CSecret writes through a null pointer: leave an empty token unassigned.)
        if (*token) {
            ASSERT_TRUE(secret.Assign(token, std::strlen(token)));
        }
        ASSERT_EQ(S_OK, CRemoteNetAgent::Create(CreateTlsConnector(address, m_nPort, fingerprint), options,
                                                std::move(secret), &m_agent));
    }

    HRESULT Stop() { return m_agent->StopAgent(1); }

    uint16_t m_nPort = 0;
    CRemoteNetAgent* m_agent = nullptr;
};

TEST_F(RemoteTls, CallsGoThroughThePinnedConnection)
{
    Make("good");
    ASSERT_EQ(S_OK, m_agent->Connect());
    AgentStatus status = {};
    ASSERT_EQ(S_OK, m_agent->AgentGetStatus(1, &status));
    EXPECT_EQ(1u, status.State);
    EXPECT_EQ(4u, status.Reason);
    // A text as long as a frame field may be, over several TLS records' worth of calls.
    std::string text(kMaxTextBytes, 'd');
    SipDocument document = {text.c_str(), static_cast<ULONG>(text.size()), 0, 0};
    for (int i = 0; i < 20; ++i) {
        AgentHandle handle = 0;
        ASSERT_EQ(S_OK, m_agent->AddSipDocument(&document, &handle));
        EXPECT_EQ(kMaxTextBytes, handle);
    }
    AgentHandle agent = 0;
    EXPECT_EQ(S_OK, m_agent->AddNetAgent(0, 0, 3, nullptr, &agent));
    EXPECT_EQ(1007u, agent);
}

// A "never-" host that says HELLO fails the run in the fake daemon: each refusal comes before the token goes out.
TEST_F(RemoteTls, ACertificateOtherThanThePinnedOneIsRefused)
{
    Make("never-other-certificate", "tls-token", "VELL_FAKE_AGENTD_OTHER_FINGERPRINT");
    EXPECT_EQ(E_REMOTE_CERTIFICATE, m_agent->Connect());
    EXPECT_EQ(E_REMOTE_CERTIFICATE, Stop());
}

TEST_F(RemoteTls, APinOneBitOffTheServedCertificateIsRefused)
{
    // A compare that stops early, or looks at a prefix or at half the bytes, lets one of these through.
    for (size_t index : {size_t{0}, size_t{1}, kFingerprintSize / 2, kFingerprintSize - 2, kFingerprintSize - 1}) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            SCOPED_TRACE(testing::Message() << "byte " << index << " bit " << int(bit));
            uint8_t fingerprint[kFingerprintSize];
            ReadPin("VELL_FAKE_AGENTD_FINGERPRINT", fingerprint);
            fingerprint[index] ^= bit;
            MakePinned("never-near-pin", fingerprint);
            EXPECT_EQ(E_REMOTE_CERTIFICATE, m_agent->Connect());
            EXPECT_EQ(E_REMOTE_CERTIFICATE, Stop());
        }
    }
    // The same pin unchanged is accepted: the refusals above are the changed byte's.
    Make("good");
    EXPECT_EQ(S_OK, m_agent->Connect());
}

TEST_F(RemoteTls, AServerWithoutAnAeadSuiteWithForwardSecrecyIsRefused)
{
    const struct {
        const char* what;
        const char* port;
        const char* pin;
    } cases[] = {
        {"ECDHE with CBC only", "VELL_FAKE_AGENTD_CBC_PORT", "VELL_FAKE_AGENTD_FINGERPRINT"},
        {"AES-GCM with RSA key exchange only", "VELL_FAKE_AGENTD_RSA_KX_PORT", "VELL_FAKE_AGENTD_RSA_FINGERPRINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_nPort = PortOf(c.port);
        ASSERT_NE(0, m_nPort) << c.port;
        Make("never-weak-suite", "tls-token", c.pin);
        EXPECT_EQ(E_REMOTE_HANDSHAKE, m_agent->Connect());
        EXPECT_EQ(E_REMOTE_HANDSHAKE, Stop());
    }
}

TEST_F(RemoteTls, ABadOrMissingTokenIsRefused)
{
    for (const char* token : {"wrong-token", ""}) {
        SCOPED_TRACE(token);
        Make("good", token);
        EXPECT_EQ(E_ACCESSDENIED, Stop());
        EXPECT_EQ(E_ACCESSDENIED, m_agent->Connect());
    }
}

TEST_F(RemoteTls, HostileRepliesFailTheCall)
{
    const struct {
        const char* host;
        HRESULT expected;
    } cases[] = {
        {"garbage", E_REMOTE_PROTOCOL},
        {"oversized", E_REMOTE_PROTOCOL},
        {"truncated", E_REMOTE_LOST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Make(c.host);
        EXPECT_EQ(c.expected, Stop());
        // The next call connects again (and meets the same daemon).
        EXPECT_EQ(c.expected, Stop());
    }
}

TEST_F(RemoteTls, ASilentDaemonFailsTheCallWithinItsBound)
{
    for (const char* host : {"silent", "hello-silent"}) {
        SCOPED_TRACE(host);
        Make(host, "tls-token", "VELL_FAKE_AGENTD_FINGERPRINT", 400);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(E_REMOTE_TIMEOUT, Stop());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Not a speed check: the call must have waited for its bound and then given up, not hung.
        EXPECT_GE(ms.count(), 350);
        EXPECT_LT(ms.count(), 4000);
    }
}

TEST_F(RemoteTls, ADroppedConnectionIsMadeAgain)
{
    // Dropped during a call: that call fails, the next one reconnects.
    Make("flaky");
    EXPECT_EQ(E_REMOTE_LOST, Stop());
    EXPECT_EQ(S_OK, Stop());
    EXPECT_EQ(S_OK, Stop());
    // Dropped between calls (the daemon's idle timeout): no call is lost.
    Make("idle-close");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, Stop()) << i;
}

TEST_F(RemoteTls, NobodyListeningIsRefusedAtOnce)
{
    uint8_t fingerprint[kFingerprintSize] = {};
    CRemoteOptions options;
    options.hostName = "good";
    CSecret token;
    CRemoteNetAgent* agent = nullptr;
    // Port 1 on loopback: nothing of ours listens there, and connecting is refused without a wait.
    ASSERT_EQ(S_OK, CRemoteNetAgent::Create(CreateTlsConnector("127.0.0.1", 1, fingerprint), options,
                                            std::move(token), &agent));
    EXPECT_EQ(E_REMOTE_REFUSED, agent->StopAgent(1));
    agent->Release();
    ASSERT_EQ(S_OK, CRemoteNetAgent::Create(CreateTlsConnector("no-such-daemon.invalid", 1, fingerprint), options,
                                            CSecret(), &agent));
    EXPECT_EQ(E_REMOTE_NO_HOST, agent->StopAgent(1));
    agent->Release();
}

}  // namespace
