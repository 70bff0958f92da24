// The software agent against a SIP implementation we did not write: sipp on 127.0.0.1 as a registrar that
// challenges with Digest, as a registrar that refuses, and as a caller whose INVITEs must each be turned down.
#include "tests/agent/AgentRecords.h"
#include "tests/agent/SippProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

using namespace AgentTest;
using SoftAgent::CEvent;
using SoftAgent::EventKind;

namespace {

constexpr int kSippTimeoutMs = 30000;

SoftAgent::COptions FastOptions(double scale)
{
    SoftAgent::COptions options;
    options.bindAddress = "127.0.0.1";
    options.intervalScale = scale;
    return options;
}

std::vector<std::string> RegistrarArgs(const std::string& scenario, USHORT port, const char* transport,
                                       const std::string& qop, int expires)
{
    return {"-sf", ScenarioPath(scenario), "-i", "127.0.0.1", "-p", std::to_string(port), "-t", transport,
            "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error", "-key", "qop_param", qop, "-key",
            "expires", std::to_string(expires)};
}

std::vector<std::string> CallerArgs(USHORT agentPort, USHORT callerPort, const char* transport, unsigned calls,
                                    unsigned rate)
{
    return {"-sf", ScenarioPath("caller-486.xml"), "127.0.0.1:" + std::to_string(agentPort), "-i", "127.0.0.1",
            "-p", std::to_string(callerPort), "-t", transport, "-m", std::to_string(calls), "-r",
            std::to_string(rate), "-nostdin", "-timeout", "20s", "-timeout_error"};
}

// Expects sipp to end on its own with every call successful.
void ExpectSippSucceeds(CSippProcess& sipp)
{
    int code = -100;
    bool exited = sipp.Wait(kSippTimeoutMs, code);
    EXPECT_TRUE(exited) << sipp.Log();
    EXPECT_EQ(0, code) << sipp.Log();
}

struct CRegistrarCase {
    const char* name;
    ULONG transport;
    const char* qop;  // the challenge's qop parameter as it follows the others
};

class SippRegistrar : public ::testing::TestWithParam<CRegistrarCase> {
protected:
    void SetUp() override { ASSERT_TRUE(SippAvailable()) << "sipp (Debian package sip-tester) is needed"; }
};

const CRegistrarCase kRegistrarCases[] = {
    {"UdpQopAuth", 0, ", qop=\"auth\""},
    {"UdpNoQop", 0, ""},
    {"TcpQopAuth", 1, ", qop=\"auth\""},
};

// UDP: challenged, registered, refreshed through the same nonce, then a caller's INVITEs each get a 486.
// TCP: the same registration over one connection, and the registrar's own INVITE over it is answered too.
TEST_P(SippRegistrar, RegistersThroughDigestAndTurnsDownEveryInvite)
{
    const CRegistrarCase& c = GetParam();
    USHORT registrarPort = FreeLoopbackPort();
    ASSERT_NE(0, registrarPort);
    bool tcp = c.transport == 1;

    CSippProcess registrar;
    const int kExpires = 60;
    ASSERT_TRUE(registrar.Start(RegistrarArgs(tcp ? "registrar-calls-back.xml" : "registrar-digest.xml",
                                              registrarPort, tcp ? "t1" : "u1", c.qop, kExpires)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its port

    // Refreshes every 30 s * scale; keep-alives later than the scenario lasts.
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(FastOptions(tcp ? 0.1 : 0.02));
    ASSERT_NE(nullptr, agent.Get());
    CAccount account;
    account.port = registrarPort;
    account.transport = c.transport;
    account.natKeepaliveInterval = 120;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));

    CEvent event;
    ASSERT_TRUE(agent->WaitFor(EventKind::Challenged, event, 5000)) << registrar.Log();
    EXPECT_EQ(401u, event.value);
    EXPECT_EQ("vell.test", event.detail);
    ASSERT_TRUE(agent->WaitFor(EventKind::Registered, event, 5000)) << registrar.Log();
    EXPECT_EQ(static_cast<ULONG>(kExpires), event.value);
    GeneratorStatus generator{};
    ASSERT_EQ(S_OK, agent->NetAgentGetGeneratorStatus(h.agent, h.generator, &generator));
    EXPECT_EQ(SoftAgent::kGeneratorRegistered, generator.Word0);
    EXPECT_EQ(0u, generator.ErrorCode);

    if (!tcp) {
        // The refresh reuses the nonce with the next nonce count; sipp checks it and grants again.
        ASSERT_TRUE(agent->WaitFor(EventKind::Registered, event, 5000)) << registrar.Log();
        ExpectSippSucceeds(registrar);
    } else {
        ExpectSippSucceeds(registrar);
        SoftAgent::CCounters counters = agent->Counters();
        EXPECT_EQ(1u, counters.invitesAnswered) << "received " << counters.received << ", malformed "
                                                << counters.droppedMalformed << ", unmatched "
                                                << counters.droppedUnmatched << ", stray " << counters.droppedStray;
    }

    std::string address;
    USHORT agentPort = 0;
    ASSERT_TRUE(agent->LocalEndpoint(h.agent, address, agentPort));
    const unsigned kCalls = 20;
    CSippProcess caller;
    ASSERT_TRUE(caller.Start(CallerArgs(agentPort, FreeLoopbackPort(), tcp ? "t1" : "u1", kCalls, 50)));
    ExpectSippSucceeds(caller);

    SoftAgent::CCounters counters = agent->Counters();
    EXPECT_EQ(kCalls + (tcp ? 1 : 0), counters.invitesAnswered);
    EXPECT_EQ(kCalls + (tcp ? 1 : 0), counters.acksAbsorbed);
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, status.Reason);
    EXPECT_EQ(0u, status.State);
    ASSERT_TRUE(agent->WaitFor(EventKind::WakeRequested, event, 1000));
    EXPECT_EQ(4u, event.value);

    Unregister(agent.Get(), h);
}

INSTANTIATE_TEST_SUITE_P(Transports, SippRegistrar, ::testing::ValuesIn(kRegistrarCases),
                         [](const ::testing::TestParamInfo<CRegistrarCase>& info) { return info.param.name; });

struct CRefusalCase {
    const char* name;
    const char* scenario;
    const char* password;
    ULONG errorCode;
};

const CRefusalCase kRefusalCases[] = {
    {"Forbidden", "registrar-forbidden.xml", "s3cret", 403},
    // The registrar answers a wrong Digest response with 403.
    {"WrongPassword", "registrar-digest.xml", "wrong", 403},
};

class SippRefusal : public ::testing::TestWithParam<CRefusalCase> {};

TEST_P(SippRefusal, FinalErrorAsksToWakeTheHostWithTheStatusCode)
{
    ASSERT_TRUE(SippAvailable());
    const CRefusalCase& c = GetParam();
    USHORT port = FreeLoopbackPort();
    CSippProcess registrar;
    ASSERT_TRUE(registrar.Start(RegistrarArgs(c.scenario, port, "u1", "", 60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(FastOptions(0.02));
    CAccount account;
    account.port = port;
    account.password = c.password;
    account.natKeepaliveInterval = 120;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));

    CEvent event;
    ASSERT_TRUE(agent->WaitFor(EventKind::RegistrationFailed, event, 5000)) << registrar.Log();
    EXPECT_EQ(c.errorCode, event.value);
    ASSERT_TRUE(agent->WaitFor(EventKind::WakeRequested, event, 1000));
    EXPECT_EQ(SoftAgent::kReasonGeneratorError, event.value);
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kReasonGeneratorError, status.Reason);
    GeneratorStatus generator{};
    ASSERT_EQ(S_OK, agent->NetAgentGetGeneratorStatus(h.agent, h.generator, &generator));
    EXPECT_EQ(c.errorCode, generator.ErrorCode);
    EXPECT_EQ(SoftAgent::kGeneratorFailed, generator.Word0);
    int code = -100;
    EXPECT_TRUE(registrar.Wait(kSippTimeoutMs, code)) << registrar.Log();

    Unregister(agent.Get(), h);
}

INSTANTIATE_TEST_SUITE_P(Registrars, SippRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<CRefusalCase>& info) { return info.param.name; });

// A registrar that takes the datagrams and never answers: the retransmissions follow RFC 3261's doubling up to
// T2, the transaction times out after 64*T1, and the host is asked to wake with the timeout's code.
TEST(SilentRegistrar, RetransmitsThenReportsTheTimeout)
{
    int server = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length));

    SoftAgent::COptions options = FastOptions(1.0);
    options.t1Ms = 20;
    options.t2Ms = 160;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(options);
    CAccount account;
    account.port = ntohs(address.sin_port);
    account.natKeepaliveInterval = 0;  // nothing but the REGISTER and its retransmissions
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));

    CEvent event;
    ASSERT_TRUE(agent->WaitFor(EventKind::RegistrationFailed, event, 5000));
    EXPECT_EQ(SoftAgent::kGeneratorErrorTimeout, event.value);
    GeneratorStatus generator{};
    ASSERT_EQ(S_OK, agent->NetAgentGetGeneratorStatus(h.agent, h.generator, &generator));
    EXPECT_EQ(SoftAgent::kGeneratorErrorTimeout, generator.ErrorCode);
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kReasonGeneratorError, status.Reason);

    // Sends at 0, 20, 60, 140, 300, then every 160 ms until 1280: 11 in all, each the same request.
    std::vector<std::string> seen;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(server, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        seen.emplace_back(buffer, static_cast<size_t>(n));
    ::close(server);
    EXPECT_GE(seen.size(), 9u);
    EXPECT_LE(seen.size(), 12u);
    for (const std::string& datagram : seen)
        EXPECT_EQ(seen.front(), datagram);
    SoftAgent::CCounters counters = agent->Counters();
    EXPECT_EQ(1u, counters.requestsSent);
    EXPECT_EQ(seen.size() - 1, counters.requestRetransmissions);

    Unregister(agent.Get(), h);
}

// A registrar whose port is closed on TCP: the connection is refused, which is the transport's error.
TEST(SilentRegistrar, RefusedConnectionReportsTheTransportError)
{
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(FastOptions(1.0));
    CAccount account;
    account.port = FreeLoopbackPort();
    account.transport = 1;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    CEvent event;
    ASSERT_TRUE(agent->WaitFor(EventKind::RegistrationFailed, event, 5000));
    EXPECT_EQ(SoftAgent::kGeneratorErrorTransport, event.value);
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kReasonGeneratorError, status.Reason);
    Unregister(agent.Get(), h);
}

// Hostile datagrams between a caller's INVITEs: every one is dropped and counted, and every INVITE is answered.
TEST(SippCaller, FloodOfMalformedDatagramsNeverStopsTheAnswers)
{
    ASSERT_TRUE(SippAvailable());
    USHORT registrarPort = FreeLoopbackPort();  // nobody answers there: the flood is the point here
    SoftAgent::COptions options = FastOptions(1.0);
    options.answeringThreads = 2;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(options);
    CAccount account;
    account.port = registrarPort;
    account.natKeepaliveInterval = 0;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    std::string address;
    USHORT agentPort = 0;
    ASSERT_TRUE(agent->LocalEndpoint(h.agent, address, agentPort));

    const unsigned kCalls = 40;
    CSippProcess caller;
    ASSERT_TRUE(caller.Start(CallerArgs(agentPort, FreeLoopbackPort(), "u1", kCalls, 20)));

    // Garbage of many shapes, from several source ports, for as long as the calls last (bounded).
    const std::string invite =
        "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=1\r\n"
        "To: <sip:c@d>\r\nCall-ID: flood\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    std::vector<std::string> shapes = {
        "", "\x01\x02\x03", "INVITE", "INVITE sip:a SIP/2.0\r\n\r\n", "SIP/2.0 200 OK\r\n\r\n",
        invite.substr(0, invite.size() / 2), std::string(20000, 'A'),
        "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@b>\r\nTo: <sip:c@d>\r\nCall-ID: x\r\nCSeq: 1 BYE\r\n\r\n",
        std::string("INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\0\r\n\r\n", 39),
        "INVITE sip:a@b SIP/2.0\r\nVia: \r\nFrom: \r\nTo: \r\nCall-ID: \r\nCSeq: \r\n\r\n",
        "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nCSeq: 99999999999 INVITE\r\n\r\n",
    };
    std::mt19937 random(12345);
    for (int i = 0; i < 64; ++i) {
        std::string noise(1 + random() % 1400, '\0');
        for (char& ch : noise)
            ch = static_cast<char>(random());
        shapes.push_back(noise);
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(agentPort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int senders[4];
    for (int& s : senders)
        s = ::socket(AF_INET, SOCK_DGRAM, 0);
    unsigned sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (sent < 20000 && std::chrono::steady_clock::now() < deadline) {
        const std::string& shape = shapes[sent % shapes.size()];
        ::sendto(senders[sent % 4], shape.data(), shape.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof(target));
        ++sent;
        if (sent % 200 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int s : senders)
        ::close(s);
    ExpectSippSucceeds(caller);

    SoftAgent::CCounters counters = agent->Counters();
    EXPECT_EQ(kCalls, counters.invitesAnswered);
    // Every garbage datagram that arrived was dropped; loopback may lose a few under the burst, no more.
    EXPECT_LE(counters.dropped, sent);
    EXPECT_GE(counters.dropped, sent - sent / 20);
    EXPECT_GT(counters.droppedOversized, 0u);
    EXPECT_GT(counters.droppedMalformed, 0u);
    Unregister(agent.Get(), h);
}

}  // namespace
