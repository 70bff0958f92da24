// The software agent in the deployments it must survive, against peers we did not write, started by each test on
// loopback: sipp as a registrar that answers 423 or 503 first, Kamailio as a registrar and proxy that restarts,
// qualifies its contacts with OPTIONS and forwards calls, strangers that call the contact directly, and vellhost
// run twice in a row on one port.
#include "tests/agent/AgentRecords.h"
#include "tests/agent/KamailioProcess.h"
#include "tests/agent/LoopbackPeers.h"
#include "tests/agent/SippProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace AgentTest;
using SoftAgent::CEvent;
using SoftAgent::EventKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSippTimeoutMs = 30000;

// Every event of an agent with the time it came, for tests that ask what happened in which order.
class CEventLog {
public:
    std::function<void(const CEvent&)> Sink()
    {
        return [this](const CEvent& event) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back({event, Clock::now()});
            m_changed.notify_all();
        };
    }
    // Waits until count events of kind have come; the time of the last of them in at.
    bool Wait(EventKind kind, size_t count, int timeoutMs, Clock::time_point* at = nullptr)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const auto& e : m_events) {
                if (e.first.kind == kind && ++seen == count) {
                    if (at)
                        *at = e.second;
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<CEvent> Of(EventKind kind)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<CEvent> out;
        for (const auto& e : m_events) {
            if (e.first.kind == kind)
                out.push_back(e.first);
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<CEvent, Clock::time_point>> m_events;
};

SoftAgent::COptions PeerOptions(CEventLog& log, double scale)
{
    SoftAgent::COptions options;
    options.bindAddress = "127.0.0.1";
    options.intervalScale = scale;
    options.onEvent = log.Sink();
    // The sipp registrars are gone by the time the agent stops: their silence need not hold each test up long.
    options.unregisterLimitMs = 1000;
    return options;
}

void ExpectSippSucceeds(CSippProcess& sipp)
{
    int code = -100;
    bool exited = sipp.Wait(kSippTimeoutMs, code);
    EXPECT_TRUE(exited) << sipp.Log();
    EXPECT_EQ(0, code) << sipp.Log();
}

std::vector<std::string> SippRegistrar(const std::string& scenario, USHORT port, const std::string& retryAfter)
{
    return {"-sf", ScenarioPath(scenario), "-i", "127.0.0.1", "-p", std::to_string(port), "-t", "u1", "-m", "1",
            "-nostdin", "-timeout", "20s", "-timeout_error", "-key", "retry_after", retryAfter, "-key", "expires",
            "600"};
}

// One call through the proxy to alice, which must end with the agent's 486.
void ExpectCallTurnedDown(USHORT proxyPort)
{
    CSippProcess caller;
    ASSERT_TRUE(caller.Start({"-sf", ScenarioPath("caller-486.xml"), "127.0.0.1:" + std::to_string(proxyPort), "-i",
                              "127.0.0.1", "-p", std::to_string(FreeLoopbackPort()), "-t", "u1", "-m", "1", "-nostdin",
                              "-timeout", "15s", "-timeout_error"}));
    ExpectSippSucceeds(caller);
}

std::string ContactOf(SoftAgent::CSoftNetAgent* agent, AgentHandle hAgent)
{
    std::string address;
    USHORT port = 0;
    EXPECT_TRUE(agent->LocalEndpoint(hAgent, address, port));
    return "sip:alice@" + address + ":" + std::to_string(port);
}

// Polls until the registrar holds count bindings of the contact, within timeoutMs.
bool WaitBindings(const CKamailio& kamailio, const std::string& contact, unsigned count, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (kamailio.Bindings(contact) == count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

class RealPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SippAvailable()) << "sipp (Debian package sip-tester) is needed";
        ASSERT_TRUE(KamailioAvailable()) << "kamailio and kamcmd are needed";
    }
};

// 423 Interval Too Brief: asked again for the registrar's minimum, within the same registration, and granted.
TEST_F(RealPeer, TooBriefIsAnsweredWithTheMinimumAndEndsRegistered)
{
    USHORT port = FreeLoopbackPort();
    CSippProcess registrar;
    ASSERT_TRUE(registrar.Start(SippRegistrar("registrar-too-brief.xml", port, "0")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CEventLog log;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(PeerOptions(log, 1.0));
    CAccount account;
    account.port = port;
    account.natKeepaliveInterval = 0;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    ASSERT_TRUE(log.Wait(EventKind::Registered, 1, 10000)) << registrar.Log();
    EXPECT_EQ(7200u, log.Of(EventKind::Registered)[0].value);
    EXPECT_TRUE(log.Of(EventKind::RegistrationFailed).empty());
    EXPECT_EQ(2u, log.Of(EventKind::RequestSent).size());
    ExpectSippSucceeds(registrar);
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kReasonNone, status.Reason);
    Unregister(agent.Get(), h);
}

// 503 with Retry-After: reported once, as the host may want to know, then registered again after the wait the
// registrar asked for, not after the far longer backoff.
TEST_F(RealPeer, UnavailableWithRetryAfterIsRetriedThenRegistered)
{
    USHORT port = FreeLoopbackPort();
    CSippProcess registrar;
    ASSERT_TRUE(registrar.Start(SippRegistrar("registrar-unavailable.xml", port, "2")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CEventLog log;
    SoftAgent::COptions options = PeerOptions(log, 1.0);
    options.backoffBaseMs = 20000;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(options);
    CAccount account;
    account.port = port;
    account.natKeepaliveInterval = 0;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    Clock::time_point failedAt, retriedAt;
    ASSERT_TRUE(log.Wait(EventKind::RegistrationFailed, 1, 5000, &failedAt)) << registrar.Log();
    EXPECT_EQ(503u, log.Of(EventKind::RegistrationFailed)[0].value);
    ASSERT_TRUE(log.Wait(EventKind::WakeRequested, 1, 1000));
    EXPECT_EQ(SoftAgent::kReasonGeneratorError, log.Of(EventKind::WakeRequested)[0].value);
    ASSERT_TRUE(log.Wait(EventKind::Registered, 1, 10000, &retriedAt)) << registrar.Log();
    EXPECT_GE(retriedAt - failedAt, std::chrono::milliseconds(1900));
    EXPECT_LT(retriedAt - failedAt, std::chrono::milliseconds(10000));
    EXPECT_EQ(600u, log.Of(EventKind::Registered)[0].value);
    EXPECT_EQ(1u, log.Of(EventKind::RegistrationFailed).size());
    GeneratorStatus generator{};
    ASSERT_EQ(S_OK, agent->NetAgentGetGeneratorStatus(h.agent, h.generator, &generator));
    EXPECT_EQ(SoftAgent::kGeneratorRegistered, generator.Word0);
    ExpectSippSucceeds(registrar);
    Unregister(agent.Get(), h);
}

struct CTransportCase {
    const char* name;
    ULONG transport;
};

class RegistrarRestart : public RealPeer, public ::testing::WithParamInterface<CTransportCase> {};

// The registrar goes down and comes back with its bindings lost: over UDP the refresh times out, over TCP the
// connection closes under us. The failure is reported once, when the binding it granted has run out; the binding
// is back within the backoff cap without the host, and a call through the proxy reaches the agent again.
TEST_P(RegistrarRestart, GetsTheBindingBackWithinTheBackoff)
{
    USHORT port = FreeLoopbackPort();
    CKamailio kamailio;
    ASSERT_TRUE(kamailio.Start(port, CKamailio::CSettings())) << kamailio.Log();
    CEventLog log;
    // Granted 6 s and refreshed every 3 s, the UDP transaction times out after 3.2 s, retries wait 0.5 s doubling
    // up to 3 s.
    SoftAgent::COptions options = PeerOptions(log, 0.1);
    options.t1Ms = 50;
    options.t2Ms = 400;
    options.backoffBaseMs = 500;
    options.backoffCapMs = 3000;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(options);
    CAccount account;
    account.port = port;
    account.transport = GetParam().transport;
    account.expires = 60;
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    ASSERT_TRUE(log.Wait(EventKind::Registered, 1, 5000)) << kamailio.Log();
    EXPECT_EQ(60u, log.Of(EventKind::Registered)[0].value);
    const std::string contact = ContactOf(agent.Get(), h.agent);
    ASSERT_TRUE(WaitBindings(kamailio, contact, 1, 2000)) << kamailio.Locations();
    ExpectCallTurnedDown(port);

    kamailio.Stop();
    ASSERT_TRUE(log.Wait(EventKind::RegistrationFailed, 1, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Started afresh, it holds no bindings (they live in memory only); the agent's next attempt makes ours again,
    // at most one cap's wait, a transaction and a little later.
    ASSERT_TRUE(kamailio.Start(port, CKamailio::CSettings())) << kamailio.Log();
    EXPECT_TRUE(WaitBindings(kamailio, contact, 1, 8000)) << kamailio.Locations();
    ExpectCallTurnedDown(port);
    EXPECT_EQ(1u, log.Of(EventKind::RegistrationFailed).size());
    GeneratorStatus generator{};
    ASSERT_EQ(S_OK, agent->NetAgentGetGeneratorStatus(h.agent, h.generator, &generator));
    EXPECT_EQ(SoftAgent::kGeneratorRegistered, generator.Word0);
    Unregister(agent.Get(), h);
}

const CTransportCase kTransports[] = {{"Udp", 0}, {"Tcp", 1}};
INSTANTIATE_TEST_SUITE_P(Transports, RegistrarRestart, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<CTransportCase>& info) { return info.param.name; });

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// vellhost run as a user runs it, with the software agent on a fixed port; its output.
std::string VellhostRun(USHORT registrarPort, USHORT localPort, int seconds, int& code)
{
    ::setenv("VELL_REAL_PEER_PASSWORD", "s3cret", 1);
    CSippProcess host;
    code = -100;
    if (!host.Start({"run", "--server", "127.0.0.1", "--port", std::to_string(registrarPort), "--user", "alice",
                     "--uri-param", "line=1", "--password-env", "VELL_REAL_PEER_PASSWORD", "--local-port",
                     std::to_string(localPort), "--for", std::to_string(seconds)},
                    VELLHOST_PATH))
        return std::string();
    if (!host.Wait((seconds + 30) * 1000, code))
        return host.Log(true) + "\n(vellhost did not end)";
    return host.Log(true);
}

// A PC whose agent keeps its port registers again on its next sleep, while the first binding still lives: a new
// registration of its own, not the old Call-ID with a CSeq the registrar has seen.
TEST_F(RealPeer, TwoRunsInARowOnOnePortBothRegister)
{
    USHORT port = FreeLoopbackPort();
    CKamailio kamailio;
    ASSERT_TRUE(kamailio.Start(port, CKamailio::CSettings())) << kamailio.Log();
    USHORT local = FreeLoopbackPort();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        int code = 0;
        std::string out = VellhostRun(port, local, 2, code);
        EXPECT_EQ(0, code) << out;
        EXPECT_TRUE(Contains(out, "agent: registered for 3600 s")) << out;
        EXPECT_FALSE(Contains(out, "registration failed")) << out;
        EXPECT_TRUE(Contains(out, "UnRegister: S_OK")) << out;
    }
}

// A registrar that pings its contacts every 2 s and removes those that leave its pings unanswered: a silent
// contact registered beside ours is dropped (after about 16 s here), ours stays through 36 s, and calls through
// the registrar are turned down all along.
TEST_F(RealPeer, RegistrarThatQualifiesContactsKeepsTheBinding)
{
    USHORT port = FreeLoopbackPort();
    CKamailio kamailio;
    CKamailio::CSettings settings;
    settings.pingInterval = 2;
    settings.keepaliveTimeout = 5;
    ASSERT_TRUE(kamailio.Start(port, settings)) << kamailio.Log();
    CUdpPeer silent("127.0.0.1");
    const std::string silentContact = "sip:bob@127.0.0.1:" + std::to_string(silent.Port());
    silent.SendTo(port, "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(silent.Port()) +
                            ";branch=z9hG4bK-silent;rport\r\nMax-Forwards: 70\r\nContact: <" + silentContact +
                            ">\r\nTo: <sip:bob@127.0.0.1>\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\nCall-ID: silent@test"
                            "\r\nCSeq: 1 REGISTER\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(0u, silent.Receive().find("SIP/2.0 200 OK"));

    USHORT local = FreeLoopbackPort();
    const std::string contact = "sip:alice@127.0.0.1:" + std::to_string(local);
    ::setenv("VELL_REAL_PEER_PASSWORD", "s3cret", 1);
    CSippProcess host;
    ASSERT_TRUE(host.Start({"run", "--server", "127.0.0.1", "--port", std::to_string(port), "--user", "alice",
                            "--uri-param", "line=1", "--password-env", "VELL_REAL_PEER_PASSWORD", "--local-port",
                            std::to_string(local), "--for", "40"},
                           VELLHOST_PATH));
    ASSERT_TRUE(WaitBindings(kamailio, contact, 1, 5000)) << host.Log(true);
    auto start = Clock::now();
    for (int second = 1; second <= 36; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        ASSERT_EQ(1u, kamailio.Bindings(contact)) << "dropped after " << second << " s\n" << kamailio.Locations();
        if (second % 12 == 0)
            ExpectCallTurnedDown(port);
    }
    // The registrar did qualify: the contact that never answered is gone.
    EXPECT_EQ(0u, kamailio.Bindings(silentContact)) << kamailio.Locations();
    int code = -100;
    ASSERT_TRUE(host.Wait(30000, code)) << host.Log(true);
    std::string out = host.Log(true);
    EXPECT_EQ(0, code) << out;
    EXPECT_FALSE(Contains(out, "registration failed")) << out;
}

// Each run removes its binding when it stops, also when the next run follows at once on the same port.
TEST_F(RealPeer, EachStopLeavesTheRegistrarNoBindingOfOurs)
{
    USHORT port = FreeLoopbackPort();
    CKamailio kamailio;
    ASSERT_TRUE(kamailio.Start(port, CKamailio::CSettings())) << kamailio.Log();
    USHORT local = FreeLoopbackPort();
    const std::string contact = "sip:alice@127.0.0.1:" + std::to_string(local);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        int code = 0;
        std::string out = VellhostRun(port, local, 2, code);
        EXPECT_EQ(0, code) << out;
        EXPECT_TRUE(Contains(out, "agent: registered for 3600 s")) << out;
        EXPECT_TRUE(WaitBindings(kamailio, contact, 0, 1000)) << kamailio.Locations();
    }
}

std::string RequestTo(const std::string& method, const std::string& uri, const std::string& sentBy,
                      const std::string& branch, const std::string& toTag = std::string(), bool rport = true)
{
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + sentBy + ";branch=" + branch +
           (rport ? ";rport" : "") + "\r\nFrom: <sip:stranger@192.0.2.99>;tag=s1\r\nTo: <sip:alice@127.0.0.1>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + branch + "@192.0.2.99\r\nCSeq: 1 " + method +
           "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

int StatusOf(const std::string& response)
{
    return response.compare(0, 8, "SIP/2.0 ") == 0 && response.size() > 11 ? std::atoi(response.substr(8, 3).c_str())
                                                                           : 0;
}

class RegisteredAgent : public RealPeer {
protected:
    void SetUp() override
    {
        RealPeer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_port = FreeLoopbackPort();
        ASSERT_TRUE(m_kamailio.Start(m_port, CKamailio::CSettings())) << m_kamailio.Log();
        m_agent = NewAgent(PeerOptions(m_log, 1.0));
        CAccount account;
        account.port = m_port;
        ASSERT_EQ(S_OK, Register(m_agent.Get(), account, m_handles));
        ASSERT_TRUE(m_log.Wait(EventKind::Registered, 1, 5000)) << m_kamailio.Log();
        std::string address;
        ASSERT_TRUE(m_agent->LocalEndpoint(m_handles.agent, address, m_agentPort));
        m_contact = "sip:alice@127.0.0.1:" + std::to_string(m_agentPort) + ";transport=UDP;line=1";
    }
    void TearDown() override
    {
        if (m_agent && m_handles.agent)
            Unregister(m_agent.Get(), m_handles);
        m_agent.Release();
    }
    ULONG Reason()
    {
        AgentStatus status{};
        EXPECT_EQ(S_OK, m_agent->AgentGetStatus(m_handles.agent, &status));
        return status.Reason;
    }

    USHORT m_port = 0;
    CKamailio m_kamailio;
    CEventLog m_log;
    CComPtr<SoftAgent::CSoftNetAgent> m_agent;
    CHandles m_handles;
    USHORT m_agentPort = 0;
    std::string m_contact;
};

// Strangers who call the contact directly: a user that is not ours, a re-INVITE for a dialog we never had, our
// own contact from an address that is not the registrar's. Each is answered; none wakes the host. A call through
// the registrar then does.
TEST_F(RegisteredAgent, StrangersCallsWakeNoOne)
{
    CUdpPeer stranger("127.0.0.2");
    const std::string sentBy = "127.0.0.2:" + std::to_string(stranger.Port());
    struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"NotOurUser", RequestTo("INVITE", "sip:100@127.0.0.1:" + std::to_string(m_agentPort), sentBy, "z9hG4bK-s1"),
         404},
        {"UnknownDialog", RequestTo("INVITE", m_contact, sentBy, "z9hG4bK-s2", "nodialog"), 481},
        {"OursFromElsewhere", RequestTo("INVITE", m_contact, sentBy, "z9hG4bK-s3"), 486},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stranger.SendTo(m_agentPort, c.request);
        std::string response = stranger.Receive();
        EXPECT_EQ(c.status, StatusOf(response)) << response;
        stranger.SendTo(m_agentPort, c.request);
        EXPECT_EQ(response, stranger.Receive());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(SoftAgent::kReasonNone, Reason());
    EXPECT_TRUE(m_log.Of(EventKind::WakeRequested).empty());

    ExpectCallTurnedDown(m_port);
    ASSERT_TRUE(m_log.Wait(EventKind::WakeRequested, 1, 2000));
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, Reason());
}

// What proxies and peers send a contact: each request gets its final answer, the same again for its
// retransmission, and none wakes the host.
TEST_F(RegisteredAgent, EachMethodGetsItsAnswerOncePerRetransmission)
{
    CUdpPeer peer("127.0.0.1");
    const std::string sentBy = "127.0.0.1:" + std::to_string(peer.Port());
    struct {
        const char* method;
        const char* toTag;
        int status;
    } cases[] = {
        {"OPTIONS", "", 200}, {"NOTIFY", "", 200},     {"NOTIFY", "sub1", 481}, {"MESSAGE", "", 480},
        {"INFO", "d1", 481},  {"SUBSCRIBE", "", 480}, {"PUBLISH", "", 405},   {"REFER", "", 480},
        {"BYE", "d2", 481},   {"CANCEL", "", 481},    {"FROBNICATE", "", 501},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.toTag);
        std::string request = RequestTo(c.method, m_contact, sentBy, "z9hG4bK-m" + std::to_string(++n), c.toTag);
        peer.SendTo(m_agentPort, request);
        std::string response = peer.Receive();
        EXPECT_EQ(c.status, StatusOf(response)) << response;
        EXPECT_NE(std::string::npos, response.find("\r\nContent-Length: 0\r\n\r\n")) << response;
        if (c.status == 200 && std::string(c.method) == "OPTIONS") {
            EXPECT_NE(std::string::npos, response.find("\r\nAllow: ")) << response;
            EXPECT_NE(std::string::npos, response.find("\r\nAccept: application/sdp\r\n")) << response;
        }
        peer.SendTo(m_agentPort, request);
        EXPECT_EQ(response, peer.Receive());
        EXPECT_TRUE(peer.Receive(100).empty());  // once per copy
    }
    // Without rport, the answer goes to the port the Via names.
    CUdpPeer other("127.0.0.1");
    peer.SendTo(m_agentPort, RequestTo("OPTIONS", m_contact, "127.0.0.1:" + std::to_string(other.Port()),
                                       "z9hG4bK-via", "", false));
    EXPECT_EQ(200, StatusOf(other.Receive()));
    EXPECT_TRUE(peer.Receive(200).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(SoftAgent::kReasonNone, Reason());
    EXPECT_TRUE(m_log.Of(EventKind::WakeRequested).empty());
}

}  // namespace
