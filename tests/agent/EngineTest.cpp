// Several tenants on one engine, over its one port: each INVITE reaches only the agent whose contact it names and
// wakes only that agent's host, a request for nobody wakes nobody, REGISTER answers reach the agent that asked,
// and one agent stopping or failing, or a tenant going away, leaves the others registered and answering. The
// registrars are small ones of the test's own on loopback, which answer every REGISTER as they are told.
#include "agent/soft/Engine.h"
#include "tests/agent/AgentRecords.h"
#include "tests/agent/LoopbackPeers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace AgentTest;
using SoftAgent::CEvent;
using SoftAgent::EventKind;

namespace {

// The value of a header line of a SIP text, or empty.
std::string HeaderLine(const std::string& text, const std::string& name)
{
    size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return std::string();
    size_t end = text.find("\r\n", at + 2);
    return text.substr(at + 2, end - at - 2);
}

// A registrar on its own thread: answers each REGISTER with status (200 grants the Contact for 60 s) to where it
// came from, bounded by the life of the object.
class CFakeRegistrar {
public:
    CFakeRegistrar() : m_thread([this] { Serve(); }) {}
    ~CFakeRegistrar()
    {
        m_bStop = true;
        m_thread.join();
    }
    USHORT Port() const { return m_peer.Port(); }
    void AnswerWith(int status) { m_nStatus = status; }
    unsigned Registers() const { return m_nRegisters; }
    std::vector<std::string> Contacts()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_contacts;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            USHORT port = 0;
            std::string request = m_peer.Receive(50, &port);
            if (request.compare(0, 9, "REGISTER ") != 0)
                continue;
            ++m_nRegisters;
            std::string contact = HeaderLine(request, "Contact");
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_contacts.push_back(contact);
                m_requests.push_back(request);
            }
            int status = m_nStatus;
            // Answered where it came from, as the request's rport asks.
            std::string via = HeaderLine(request, "Via");
            std::string reply = "SIP/2.0 " + std::to_string(status) + (status == 200 ? " OK" : " Forbidden") +
                                "\r\n" + via + "\r\n" + HeaderLine(request, "From") + "\r\n" +
                                HeaderLine(request, "To") + ";tag=fake\r\n" + HeaderLine(request, "Call-ID") +
                                "\r\n" + HeaderLine(request, "CSeq") + "\r\n" +
                                (status == 200 ? contact + ";expires=60\r\n" : std::string()) +
                                "Content-Length: 0\r\n\r\n";
            m_peer.SendTo(port, reply);
        }
    }

    CUdpPeer m_peer;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nStatus{200};
    std::atomic<unsigned> m_nRegisters{0};
    std::mutex m_lock;
    std::vector<std::string> m_contacts;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};


// One host's tenant of the engine, with its events queued.
class CTenant {
public:
    explicit CTenant(const std::shared_ptr<SoftAgent::CEngine>& engine)
    {
        EXPECT_EQ(S_OK, SoftAgent::CSoftNetAgent::Create(engine, SoftAgent::CTenantOptions(), m_agent));
    }
    ~CTenant() { Release(); }
    CTenant(const CTenant&) = delete;
    CTenant& operator=(const CTenant&) = delete;
    SoftAgent::CSoftNetAgent* operator->() const { return m_agent.Get(); }
    SoftAgent::CSoftNetAgent* Get() const { return m_agent.Get(); }
    void Release() { m_agent.Release(); }
    ULONG Reason()
    {
        AgentStatus status{};
        EXPECT_EQ(S_OK, m_agent->AgentGetStatus(h.agent, &status));
        return status.Reason;
    }
    ULONG GeneratorState()
    {
        GeneratorStatus status{};
        EXPECT_EQ(S_OK, m_agent->NetAgentGetGeneratorStatus(h.agent, h.generator, &status));
        return status.Word0;
    }
    // Forgets the events queued so far.
    void Drain()
    {
        CEvent event;
        while (m_agent->WaitEvent(event, 0)) {
        }
    }
    // Whether an event of this kind is queued now or arrives within timeoutMs.
    bool Saw(EventKind kind, unsigned timeoutMs)
    {
        CEvent event;
        return m_agent->WaitFor(kind, event, timeoutMs);
    }
    CHandles h;

private:
    CComPtr<SoftAgent::CSoftNetAgent> m_agent;
};

class EngineTest : public ::testing::Test {
protected:
    static constexpr int kTenants = 3;

    void SetUp() override
    {
        SoftAgent::COptions options = LoopbackOptions();
        options.answeringThreads = 2;
        options.intervalScale = 0.02;  // refresh every 0.6 s
        ASSERT_EQ(S_OK, SoftAgent::CEngine::Create(options, m_engine));
        ASSERT_NE(nullptr, m_engine);
        m_port = m_engine->LocalPort();
        ASSERT_NE(0, m_port);
        EXPECT_EQ("127.0.0.1", m_engine->LocalAddress());
        for (int i = 0; i < kTenants; ++i) {
            m_registrars.emplace_back(new CFakeRegistrar());
            m_tenants.emplace_back(new CTenant(m_engine));
            ASSERT_NE(nullptr, m_tenants.back()->Get());
        }
    }
    void TearDown() override
    {
        m_tenants.clear();
        if (m_engine)
            m_engine->Shutdown();
    }

    // Registers tenant i as user at its own registrar (or at registrar, when given) and waits until it is.
    void RegisterTenant(int i, const std::string& user, const std::string& line = "line=1", int registrar = -1)
    {
        CAccount account;
        account.user = user;
        account.uriParam = line;
        account.port = m_registrars[registrar < 0 ? i : registrar]->Port();
        account.natKeepaliveInterval = 0;
        ASSERT_EQ(S_OK, Register(m_tenants[i]->Get(), account, m_tenants[i]->h));
        ASSERT_TRUE(m_tenants[i]->Saw(EventKind::Registered, 5000)) << user;
        ASSERT_EQ(SoftAgent::kGeneratorRegistered, m_tenants[i]->GeneratorState());
    }
    std::string Contact(const std::string& user, const std::string& line = "line=1")
    {
        return "sip:" + user + "@127.0.0.1:" + std::to_string(m_port) + ";transport=UDP;" + line;
    }
    // The status code the engine answers this INVITE with, 0 for none.
    int Call(const std::string& uri, const std::string& callId)
    {
        m_caller.SendTo(m_port, InviteTo(uri, m_caller.Port(), "z9hG4bK" + callId, callId));
        std::string answer = m_caller.Receive(1000);
        if (answer.compare(0, 8, "SIP/2.0 ") != 0)
            return 0;
        EXPECT_NE(std::string::npos, answer.find("\r\nCall-ID: " + callId + "\r\n"));
        return std::stoi(answer.substr(8, 3));
    }

    std::shared_ptr<SoftAgent::CEngine> m_engine;
    USHORT m_port = 0;
    std::vector<std::unique_ptr<CFakeRegistrar>> m_registrars;
    std::vector<std::unique_ptr<CTenant>> m_tenants;
    CUdpPeer m_caller;
};

const char* const kUsers[] = {"alice", "bob", "carol"};

TEST_F(EngineTest, EachInviteReachesOnlyItsOwnAgentAndWakesOnlyItsHost)
{
    for (int i = 0; i < kTenants; ++i)
        RegisterTenant(i, kUsers[i]);
    // Every agent advertises the engine's one port.
    for (int i = 0; i < kTenants; ++i) {
        std::vector<std::string> contacts = m_registrars[i]->Contacts();
        ASSERT_FALSE(contacts.empty());
        EXPECT_EQ("Contact: <" + Contact(kUsers[i]) + ">", contacts.front());
    }
    for (int i = 0; i < kTenants; ++i) {
        SCOPED_TRACE(kUsers[i]);
        EXPECT_EQ(486, Call(Contact(kUsers[i]), std::string("call-") + kUsers[i]));
        for (int j = 0; j < kTenants; ++j)
            EXPECT_EQ(j <= i ? SoftAgent::kReasonFilterMatch : SoftAgent::kReasonNone, m_tenants[j]->Reason())
                << "tenant " << j;
        EXPECT_TRUE(m_tenants[i]->Saw(EventKind::WakeRequested, 1000));
        EXPECT_EQ(1u, (*m_tenants[i])->Counters().invitesAnswered);
    }
    for (int i = 0; i < kTenants; ++i)
        EXPECT_FALSE(m_tenants[i]->Saw(EventKind::InviteAnswered, 0)) << "a second answer for tenant " << i;
    SoftAgent::CCounters total = m_engine->Counters();
    EXPECT_EQ(3u, total.invitesAnswered);
    EXPECT_GE(total.registrations, 3u);
    for (int i = 0; i < kTenants; ++i)
        Unregister(m_tenants[i]->Get(), m_tenants[i]->h);
}

// Strangers on another host flood the engine with calls for nobody, far faster than it parses them, so that the
// answering threads' queues stay full and drop; the registrar's calls among them are read from a socket of their
// own, and every one is answered and asks to wake the host.
TEST_F(EngineTest, AStrangersFloodLeavesEveryCallFromTheRegistrarAnswered)
{
    RegisterTenant(0, "alice");
    m_tenants[0]->Drain();
    std::vector<std::unique_ptr<CUdpPeer>> strangers;
    for (int i = 0; i < 4; ++i)
        strangers.emplace_back(new CUdpPeer("127.0.0.3"));
    // Long calls for nobody, many header lines each: cheap to send, dear to parse.
    std::string flood =
        InviteTo("sip:nobody@127.0.0.1:" + std::to_string(m_port), strangers[0]->Port(), "z9hG4bKflood", "flood");
    std::string padding;
    for (int i = 0; i < 300; ++i)
        padding += "X-Padding-" + std::to_string(i) + ": a stranger's words\r\n";
    flood.insert(flood.find("\r\n") + 2, padding);
    constexpr int kCalls = 20;
    for (int call = 0; call < kCalls; ++call) {
        for (int i = 0; i < 1000; ++i)
            strangers[i % strangers.size()]->SendTo(m_port, flood);
        std::string id = "registrar-" + std::to_string(call);
        m_caller.SendTo(m_port, InviteTo(Contact("alice"), m_caller.Port(), "z9hG4bK" + id, id));
    }
    std::set<std::string> busy;
    for (int i = 0; i < 4 * kCalls && busy.size() < kCalls; ++i) {
        std::string answer = m_caller.Receive(1000);
        if (answer.compare(0, 12, "SIP/2.0 486 ") == 0)
            busy.insert(HeaderLine(answer, "Call-ID"));
    }
    EXPECT_EQ(static_cast<size_t>(kCalls), busy.size());
    EXPECT_TRUE(m_tenants[0]->Saw(EventKind::WakeRequested, 1000));
    for (int i = 1; i < kCalls; ++i)
        ASSERT_TRUE(m_tenants[0]->Saw(EventKind::WakeRepeated, 1000)) << "call " << i;
    SoftAgent::CCounters total = m_engine->Counters();
    EXPECT_EQ(static_cast<uint64_t>(kCalls), total.invitesAnswered);
    EXPECT_GT(total.droppedNoTarget, 0u);
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
}

// The engine's one TCP listener serves every tenant: calls for two agents over one connection each reach their
// own agent, and are answered on that connection in order.
TEST_F(EngineTest, OneTcpConnectionCarriesCallsForSeveralAgents)
{
    RegisterTenant(0, "alice");
    RegisterTenant(1, "bob");
    CTcpPeer peer(m_port);
    ASSERT_TRUE(peer.Connected());
    std::string calls;
    for (const char* user : {"alice", "bob", "nobody"}) {
        std::string invite =
            InviteTo(Contact(user), 5060, std::string("z9hG4bKtcp") + user, std::string("tcp-") + user);
        invite.replace(invite.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
        calls += invite;
    }
    peer.Send(calls);
    bool closed = false;
    std::string answers;
    for (int i = 0; i < 20 && answers.find("tcp-nobody") == std::string::npos && !closed; ++i)
        answers += peer.Read(100, closed);
    EXPECT_FALSE(closed);
    size_t alice = answers.find("Call-ID: tcp-alice"), bob = answers.find("Call-ID: tcp-bob"),
           nobody = answers.find("Call-ID: tcp-nobody");
    ASSERT_NE(std::string::npos, alice) << answers;
    ASSERT_NE(std::string::npos, bob) << answers;
    ASSERT_NE(std::string::npos, nobody) << answers;
    EXPECT_LT(alice, bob);
    EXPECT_LT(bob, nobody);
    EXPECT_NE(std::string::npos, answers.rfind("SIP/2.0 404 Not Found\r\n", nobody));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(SoftAgent::kReasonFilterMatch, m_tenants[i]->Reason()) << kUsers[i];
        EXPECT_EQ(1u, (*m_tenants[i])->Counters().invitesAnswered) << kUsers[i];
    }
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
    Unregister(m_tenants[1]->Get(), m_tenants[1]->h);
}

TEST_F(EngineTest, AnInviteForNobodyWakesNobody)
{
    for (int i = 0; i < kTenants; ++i)
        RegisterTenant(i, kUsers[i]);
    const std::string port = std::to_string(m_port);
    const std::string strangers[] = {
        "sip:dave@127.0.0.1:" + port,                       // a user that is not ours
        "sip:alice@127.0.0.1:" + port + ";line=2",          // ours, on a line that is not
        "sip:alice@192.0.2.7:" + port + ";line=2",          // ours, on a line that is not, at another host
        "sip:100@127.0.0.1",                                // a scanner's favourite
        "sip:100@192.0.2.7:5060",
    };
    int index = 0;
    for (const std::string& uri : strangers) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(404, Call(uri, "nobody-" + std::to_string(index++)));
    }
    for (int i = 0; i < kTenants; ++i) {
        EXPECT_EQ(SoftAgent::kReasonNone, m_tenants[i]->Reason());
        EXPECT_FALSE(m_tenants[i]->Saw(EventKind::WakeRequested, 0));
        EXPECT_EQ(0u, (*m_tenants[i])->Counters().invitesAnswered);
    }
    SoftAgent::CCounters total = m_engine->Counters();
    EXPECT_EQ(5u, total.answeredNoTarget);
    EXPECT_EQ(0u, total.invitesAnswered);
    for (int i = 0; i < kTenants; ++i)
        Unregister(m_tenants[i]->Get(), m_tenants[i]->h);
}

// A registrar or border controller that rewrote our Contact to the address it saw us at sends the call there: the
// user and the line still name the agent.
TEST_F(EngineTest, ACallWhoseHostWasRewrittenReachesItsAgent)
{
    for (int i = 0; i < kTenants; ++i)
        RegisterTenant(i, kUsers[i]);
    const std::string rewritten[] = {
        "sip:alice@192.0.2.7:40000;line=1",                                // the NAT's public address
        "sip:alice@127.0.0.1:" + std::to_string(m_port + 1) + ";line=1",  // our host, another port
        "sip:alice@192.0.2.7",                                             // no line: the only alice
    };
    int index = 0;
    for (const std::string& uri : rewritten) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(486, Call(uri, "rewritten-" + std::to_string(index++)));
    }
    EXPECT_EQ(3u, (*m_tenants[0])->Counters().invitesAnswered);
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, m_tenants[0]->Reason());
    for (int i = 1; i < kTenants; ++i) {
        EXPECT_EQ(SoftAgent::kReasonNone, m_tenants[i]->Reason());
        EXPECT_EQ(0u, (*m_tenants[i])->Counters().invitesAnswered);
    }
    // A second alice on another line: without the line, a rewritten host names neither.
    RegisterTenant(1, "alice", "line=2", 1);
    EXPECT_EQ(404, Call("sip:alice@192.0.2.7", "rewritten-tie"));
    EXPECT_EQ(486, Call("sip:alice@192.0.2.7;line=2", "rewritten-line-2"));
    EXPECT_EQ(1u, (*m_tenants[1])->Counters().invitesAnswered);
    for (int i = 0; i < kTenants; ++i)
        Unregister(m_tenants[i]->Get(), m_tenants[i]->h);
}

TEST_F(EngineTest, AFloodForNobodyIsAnsweredOnlyUpToTheBudget)
{
    RegisterTenant(0, "alice");
    // Far more than one second's budget, sent at once, then one call for the agent: it is still answered.
    const unsigned kFlood = 400;
    for (unsigned i = 0; i < kFlood; ++i)
        m_caller.SendTo(m_port, InviteTo("sip:scan" + std::to_string(i) + "@127.0.0.1", m_caller.Port(),
                                         "z9hG4bKscan" + std::to_string(i), "scan-" + std::to_string(i)));
    unsigned answers = 0;
    while (!m_caller.Receive(300).empty())
        ++answers;
    SoftAgent::CCounters total = m_engine->Counters();
    EXPECT_LE(answers, 2 * SoftAgent::COptions().noTargetAnswersPerSecond);
    EXPECT_EQ(answers, total.answeredNoTarget);
    EXPECT_EQ(kFlood, total.answeredNoTarget + total.droppedNoTarget);
    EXPECT_EQ(486, Call(Contact("alice"), "after-the-flood"));
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, m_tenants[0]->Reason());
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
}

// A flood of calls for one agent is that agent's alone: each gets its 486, the agent's memory of transactions
// is its own, and the other agent's calls are answered and remembered as before.
TEST_F(EngineTest, AFloodForOneAgentLeavesTheOthersAnswered)
{
    RegisterTenant(0, "alice");
    RegisterTenant(1, "bob");
    // bob's call before the flood, whose retransmission after it must still be known as one.
    const std::string bobCall = InviteTo(Contact("bob"), m_caller.Port(), "z9hG4bKbob1", "bob-1");
    m_caller.SendTo(m_port, bobCall);
    std::string first = m_caller.Receive(1000);
    ASSERT_EQ(0u, first.find("SIP/2.0 486 Busy Here\r\n")) << first;

    CUdpPeer flooder;
    const unsigned kFlood = 2000;
    for (unsigned i = 0; i < kFlood; ++i) {
        flooder.SendTo(m_port, InviteTo(Contact("alice"), flooder.Port(), "z9hG4bKf" + std::to_string(i),
                                        "flood-" + std::to_string(i)));
        if (i % 200 == 199)
            while (!flooder.Receive(0).empty()) {
            }
    }
    m_caller.SendTo(m_port, bobCall);
    EXPECT_EQ(first, m_caller.Receive(2000)) << "bob's retransmission gets the same answer";
    EXPECT_EQ(486, Call(Contact("bob"), "bob-2"));
    while (!flooder.Receive(200).empty()) {
    }
    SoftAgent::CCounters alice = (*m_tenants[0])->Counters(), bob = (*m_tenants[1])->Counters();
    EXPECT_EQ(kFlood, alice.invitesAnswered + alice.retransmissionsAnswered);
    EXPECT_EQ(2u, bob.invitesAnswered);
    EXPECT_EQ(1u, bob.retransmissionsAnswered);
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
    Unregister(m_tenants[1]->Get(), m_tenants[1]->h);
}

TEST_F(EngineTest, OneAgentStoppingOrFailingLeavesTheOthersRegistered)
{
    for (int i = 0; i < kTenants; ++i)
        RegisterTenant(i, kUsers[i]);

    // bob's host stops its agent: calls for bob are for nobody now.
    CTenant& bob = *m_tenants[1];
    ASSERT_EQ(S_OK, bob->StopAgent(bob.h.agent));
    ASSERT_TRUE(WaitStopped(bob.Get(), bob.h.agent));
    EXPECT_EQ(404, Call(Contact("bob"), "after-bob-stopped"));

    // carol's registrar turns her refresh down: her generator fails and her host is woken for it.
    m_registrars[2]->AnswerWith(403);
    CTenant& carol = *m_tenants[2];
    ASSERT_TRUE(carol.Saw(EventKind::RegistrationFailed, 5000));
    EXPECT_EQ(SoftAgent::kGeneratorFailed, carol.GeneratorState());
    EXPECT_EQ(SoftAgent::kReasonGeneratorError, carol.Reason());

    // alice keeps refreshing and answering, and her host was woken for nothing.
    CTenant& alice = *m_tenants[0];
    alice.Drain();
    unsigned before = m_registrars[0]->Registers();
    ASSERT_TRUE(alice.Saw(EventKind::Registered, 5000));
    EXPECT_GT(m_registrars[0]->Registers(), before);
    EXPECT_EQ(SoftAgent::kGeneratorRegistered, alice.GeneratorState());
    EXPECT_EQ(SoftAgent::kReasonNone, alice.Reason());
    EXPECT_EQ(486, Call(Contact("alice"), "alice-after"));

    // A whole tenant going away (its host removed) takes only its own agents along.
    Unregister(carol.Get(), carol.h);
    m_tenants[2]->Release();
    EXPECT_EQ(404, Call(Contact("carol"), "after-carol-left"));
    alice.Drain();
    before = m_registrars[0]->Registers();
    ASSERT_TRUE(alice.Saw(EventKind::Registered, 5000));
    EXPECT_GT(m_registrars[0]->Registers(), before);
    EXPECT_EQ(486, Call(Contact("alice"), "alice-last"));

    // bob starts again and is back.
    ASSERT_EQ(S_OK, bob->StartAgent(bob.h.agent, 1));
    ASSERT_TRUE(bob.Saw(EventKind::Registered, 5000));
    EXPECT_EQ(486, Call(Contact("bob"), "bob-back"));
    Unregister(alice.Get(), alice.h);
    Unregister(bob.Get(), bob.h);
}

TEST_F(EngineTest, RegisterAnswersReachTheAgentThatAsked)
{
    // The plug-in's text carries the same Call-ID for every host; three agents at one registrar still each get
    // their own answer, told apart by branch.
    for (int i = 0; i < kTenants; ++i)
        RegisterTenant(i, kUsers[i], "line=1", 0);
    EXPECT_GE(m_registrars[0]->Registers(), 3u);
    for (int i = 0; i < kTenants; ++i) {
        EXPECT_EQ(SoftAgent::kGeneratorRegistered, m_tenants[i]->GeneratorState());
        EXPECT_EQ(1u, (*m_tenants[i])->Counters().registrations) << "tenant " << i << " got another's answer";
    }
    EXPECT_EQ(0u, m_engine->Counters().droppedStray);
    for (int i = 0; i < kTenants; ++i)
        Unregister(m_tenants[i]->Get(), m_tenants[i]->h);
}

TEST_F(EngineTest, TwoAgentsMayNotHoldTheSameContact)
{
    RegisterTenant(0, "alice");
    // Another host with the same account and line: no request could tell the two apart.
    CAccount account;
    account.port = m_registrars[1]->Port();
    CHandles h;
    EXPECT_EQ(SoftAgent::AGENT_E_CONTACT_IN_USE, Register(m_tenants[1]->Get(), account, h));
    AgentStatus status{};
    ASSERT_EQ(S_OK, (*m_tenants[1])->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kAgentStopped, status.State);
    EXPECT_EQ(0u, m_registrars[1]->Registers());

    // Another line of the same account is another contact; a call names its line, and one without a line,
    // which both would fit, is for neither.
    account.uriParam = "line=2";
    ASSERT_EQ(S_OK, Register(m_tenants[2]->Get(), account, m_tenants[2]->h));
    ASSERT_TRUE(m_tenants[2]->Saw(EventKind::Registered, 5000));
    EXPECT_EQ(486, Call(Contact("alice", "line=2"), "line-2"));
    EXPECT_EQ(SoftAgent::kReasonNone, m_tenants[0]->Reason());
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, m_tenants[2]->Reason());
    EXPECT_EQ(404, Call("sip:alice@127.0.0.1:" + std::to_string(m_port), "no-line"));

    // Once the first has stopped, the contact is free.
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
    EXPECT_EQ(S_OK, (*m_tenants[1])->StartAgent(h.agent, 1));
    EXPECT_TRUE(m_tenants[1]->Saw(EventKind::Registered, 5000));
    EXPECT_EQ(S_OK, (*m_tenants[1])->StopAgent(h.agent));
    EXPECT_TRUE(WaitStopped(m_tenants[1]->Get(), h.agent));
    Unregister(m_tenants[2]->Get(), m_tenants[2]->h);
}

// A UDP socket of the test's own on another loopback address: a sender that is not the registrar.
class CStranger {
public:
    CStranger()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
        socklen_t length = sizeof(address);
        m_bBound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        m_port = ntohs(address.sin_port);
    }
    ~CStranger() { ::close(m_fd); }
    bool Bound() const { return m_bBound; }
    // Sends an INVITE from 127.0.0.2 and returns the status code of the answer, 0 for none.
    int Call(USHORT to, const std::string& uri, const std::string& callId)
    {
        std::string invite = InviteTo(uri, m_port, "z9hG4bK" + callId, callId);
        invite.replace(invite.find("Via: SIP/2.0/UDP 127.0.0.1:"), 27, "Via: SIP/2.0/UDP 127.0.0.2:");
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(to);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return 0;
        char buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        std::string answer = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
        return answer.compare(0, 8, "SIP/2.0 ") == 0 ? std::stoi(answer.substr(8, 3)) : 0;
    }

private:
    int m_fd = -1;
    bool m_bBound = false;
    USHORT m_port = 0;
};

// Only a call for the registered contact (its parameter included) that comes the registrar's way wakes the host;
// the others are turned down all the same, and counted.
TEST_F(EngineTest, OnlyCallsForTheContactFromTheRegistrarWake)
{
    RegisterTenant(0, "alice");
    CStranger stranger;
    ASSERT_TRUE(stranger.Bound());
    EXPECT_EQ(486, stranger.Call(m_port, Contact("alice"), "stranger"));
    EXPECT_EQ(486, Call("sip:alice@127.0.0.1:" + std::to_string(m_port), "without-the-line"));
    EXPECT_EQ(SoftAgent::kReasonNone, m_tenants[0]->Reason());
    SoftAgent::CCounters counters = (*m_tenants[0])->Counters();
    EXPECT_GE(counters.answeredWithoutWake, 2u);
    EXPECT_EQ(486, Call(Contact("alice"), "the-real-call"));
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, m_tenants[0]->Reason());
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
}

// A stop removes the binding at the registrar (Expires 0 for our contact) before the run is at rest.
TEST_F(EngineTest, StoppingRemovesTheBinding)
{
    RegisterTenant(0, "alice");
    CTenant& alice = *m_tenants[0];
    alice.Drain();
    ASSERT_EQ(S_OK, alice->StopAgent(alice.h.agent));
    ASSERT_TRUE(WaitStopped(alice.Get(), alice.h.agent));
    CEvent event;
    ASSERT_TRUE(alice->WaitFor(EventKind::Unregistered, event, 1000));
    EXPECT_EQ(1u, event.value) << "the registrar confirmed it";
    std::vector<std::string> requests = m_registrars[0]->Requests();
    ASSERT_GE(requests.size(), 2u);
    const std::string& last = requests.back();
    EXPECT_NE(std::string::npos, last.find("\r\nExpires: 0\r\n")) << last;
    EXPECT_NE(std::string::npos, last.find("Contact: <" + Contact("alice") + ">")) << last;
    EXPECT_EQ(HeaderLine(requests.front(), "Call-ID"), HeaderLine(last, "Call-ID"));
    EXPECT_EQ(404, Call(Contact("alice"), "after-the-stop"));
    Unregister(alice.Get(), alice.h);
}

// Without rport the answer goes to the port the Via names (RFC 3261 18.2.2), at the address it came from.
TEST_F(EngineTest, AnswersWithoutRportGoToTheViaPort)
{
    RegisterTenant(0, "alice");
    CUdpPeer listener;
    std::string invite = InviteTo(Contact("alice"), listener.Port(), "z9hG4bKvia", "via-port");
    invite.replace(invite.find(";rport"), 6, "");
    m_caller.SendTo(m_port, invite);
    std::string answer = listener.Receive(1000);
    EXPECT_EQ(0u, answer.find("SIP/2.0 486 Busy Here\r\n")) << answer;
    EXPECT_TRUE(m_caller.Receive(200).empty());
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
}

// On a shared engine an agent that registers no contact could only be handed other hosts' requests.
TEST_F(EngineTest, AnAgentWithoutAContactIsRefusedOnASharedEngine)
{
    RegisterTenant(0, "alice");
    SoftAgent::CSoftNetAgent* other = m_tenants[1]->Get();
    AgentHandle hAgent = 0, hDocument = 0, hFilter = 0;
    SipDocument document = BusyDocument::Record();
    ASSERT_EQ(S_OK, other->AddNetAgent(0, 0, 3, nullptr, &hAgent));
    ASSERT_EQ(S_OK, other->AddSipDocument(&document, &hDocument));
    FilterAction action{hDocument, 4};
    ASSERT_EQ(S_OK, other->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &hFilter));
    EXPECT_EQ(SoftAgent::AGENT_E_CONTACT_IN_USE, other->StartAgent(hAgent, 1));
    // A call for a user that is nobody's still gets the engine's 404, not that agent's 486.
    EXPECT_EQ(404, Call("sip:dave@127.0.0.1:" + std::to_string(m_port), "for-dave"));
    EXPECT_EQ(S_OK, other->RemoveNetAgent(hAgent));
    EXPECT_EQ(S_OK, other->RemoveSipDocument(hDocument));
    Unregister(m_tenants[0]->Get(), m_tenants[0]->h);
}

TEST_F(EngineTest, AfterShutdownStartsFailCleanly)
{
    RegisterTenant(0, "alice");
    m_engine->Shutdown();
    AgentStatus status{};
    ASSERT_TRUE(WaitStopped(m_tenants[0]->Get(), m_tenants[0]->h.agent));
    ASSERT_EQ(S_OK, (*m_tenants[0])->AgentGetStatus(m_tenants[0]->h.agent, &status));
    EXPECT_EQ(SoftAgent::kAgentStopped, status.State);
    EXPECT_EQ(SoftAgent::AGENT_E_NETWORK, (*m_tenants[0])->StartAgent(m_tenants[0]->h.agent, 1));
    EXPECT_EQ(0, Call(Contact("alice"), "after-shutdown"));
}

}  // namespace

namespace {

// A sleep proxy's engine registers its own address, not the one the host's plug-in wrote (the host's, which the
// registrar would send calls to while the host sleeps), keeping the user part and the parameter byte for byte.
TEST(EngineAdvertise, RegistersTheEnginesOwnAddressWhateverTheHostWrote)
{
    struct {
        const char* name;
        std::string advertiseHost;
        USHORT advertisePort;
        std::string local;  // what the plug-in wrote
        std::string expectedHost;  // empty: the engine's own port
    } cases[] = {
        {"the host's address", "", 0, "10.77.0.2", "127.0.0.1"},
        {"a name that resolves to loopback on the host", "", 0, "127.0.1.1", "127.0.0.1"},
        {"nothing", "", 0, "", "127.0.0.1"},
        {"behind a port forward", "192.0.2.80", 5999, "10.77.0.2", "192.0.2.80:5999"},
        {"another address of the proxy", "proxy.example.test", 0, "10.77.0.2", "proxy.example.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoftAgent::COptions options = LoopbackOptions();
        options.advertiseOwnAddress = true;
        options.advertiseHost = c.advertiseHost;
        options.advertisePort = c.advertisePort;
        std::shared_ptr<SoftAgent::CEngine> engine;
        ASSERT_EQ(S_OK, SoftAgent::CEngine::Create(options, engine));
        std::string hostPort = c.expectedHost;
        if (hostPort.find(':') == std::string::npos)
            hostPort += ":" + std::to_string(engine->LocalPort());
        CFakeRegistrar registrar;
        CTenant tenant(engine);
        CAccount account;
        account.port = registrar.Port();
        account.local = c.local;
        account.uriParam = "line=1;x=Y";
        account.natKeepaliveInterval = 0;
        ASSERT_EQ(S_OK, Register(tenant.Get(), account, tenant.h));
        ASSERT_TRUE(tenant.Saw(EventKind::Registered, 5000));
        std::vector<std::string> requests = registrar.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ("Contact: <sip:alice@" + hostPort + ";transport=UDP;line=1;x=Y>",
                  HeaderLine(requests.front(), "Contact"));
        std::string via = HeaderLine(requests.front(), "Via");
        EXPECT_EQ(0u, via.find("Via: SIP/2.0/UDP " + hostPort + ";branch=")) << via;
        // The call the registrar sends to the contact it was given reaches the agent.
        CUdpPeer caller;
        caller.SendTo(engine->LocalPort(), InviteTo("sip:alice@" + hostPort + ";line=1;x=Y", caller.Port(),
                                                    "z9hG4bKadv", "adv"));
        EXPECT_EQ(0u, caller.Receive(1000).find("SIP/2.0 486 "));
        Unregister(tenant.Get(), tenant.h);
        tenant.Release();
        engine->Shutdown();
    }
}

}  // namespace
