// The daemon between its store and its backend: what a host set up comes back under the same handles after a
// restart, the started agents start again, a store that cannot write makes the call fail and leaves the backend
// as it was, and an agent's wake request becomes a burst of magic packets, once per interval.
#include "agentd/Dispatch.h"
#include "tests/agent/AgentRecords.h"
#include "tests/agent/LoopbackPeers.h"
#include "tests/agentd/DaemonFixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace Agentd;
using Op = CRecordingAgent::Op;

// Adds what the tests below share: logins, a wake clock moved by hand, events played into the
// daemon and a registration set up through its handles. Two kinds of handle are in use. A
// DaemonHandle is stored and stays the same over a restart; an AgentHandle is the backend's own
// and is what an event carries. BackendOf leads from the first to the second.
class Daemon : public DaemonFixture {
protected:
    // Needs a started daemon. A login also counts as the host connecting, so after a wake it marks
    // the host as back; a test that wants the host's object without that effect takes it from
    // m_daemon->Host. A second login of the same host gives the same object.
    std::shared_ptr<CHostAgents> Login(const CPairedHost& host)
    {
        return m_daemon->Authenticate(host.name, host.token.data(), host.token.size());
    }

    // The waker's interval on a clock the test moves; a wake's packets all go at once, so nothing waits on it.
    void UseTestWakeClock()
    {
        m_settings.wakeClock = [this] { return m_now.load(); };
        m_settings.wake.spacingMs = 0;
        // Counted from the last burst, with the end included: after a wake at t, a call at t +
        // 1000 sends nothing and one at t + 5000 sends a new burst. A test that wants another
        // interval sets it after this call, or it is overwritten here.
        m_settings.wake.minIntervalMs = 5000;
    }
    // The agent is the backend's handle, and the meaning of value depends on the kind: a reason
    // for a wake, a status code such as 486 for an answered INVITE. The daemon handles the event
    // on its own thread, so a test calls Settle before it looks at the result.
    void Emit(CHostAgents& host, AgentHandle agent, SoftAgent::EventKind kind, ULONG value)
    {
        SoftAgent::CEvent event;
        event.kind = kind;
        event.agent = agent;
        event.value = value;
        m_backend.Emit(host.Backend(), event);
    }
    // Returns once the daemon's thread has handled every event emitted before: events are handled in order.
    void Settle(CHostAgents& host, AgentHandle agent)
    {
        SoftAgent::CEvent marker;
        marker.kind = SoftAgent::EventKind::Started;
        marker.agent = agent;
        // The number makes this marker's log line new, so finding the line shows that the daemon
        // has come past the events queued before it. The wait ends after 500 rounds of 4 ms, two
        // seconds. Packets are waited for apart, with PacketsOnceThere.
        marker.detail = "settled " + std::to_string(++m_nSettled);
        m_backend.Emit(host.Backend(), marker);
        std::string line = ": started, " + marker.detail;
        for (int i = 0; i < 500 && Lines(line, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        ASSERT_EQ(1u, Lines(line, 0)) << "the daemon did not handle the events in time";
    }
    // The packets sent so far, once count of them have gone or two seconds have passed.
    size_t PacketsOnceThere(size_t count)
    {
        for (int i = 0; i < 500 && m_packets.Packets().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        return m_packets.Packets().size();
    }
    // Log lines from the from-th on that hold part.
    size_t Lines(const std::string& part, size_t from)
    {
        std::vector<std::string> lines = LogLines();
        size_t count = 0;
        for (size_t i = from; i < lines.size(); ++i)
            count += lines[i].find(part) != std::string::npos ? 1 : 0;
        return count;
    }
    Agentd::CMetricFigures Figures(CDaemon& daemon)
    {
        Agentd::CMetricFigures figures;
        daemon.Figures(figures);
        return figures;
    }
    // Must be asked while the agent still exists; a test that needs the backend's handle after a
    // removal fetches it before. An unknown handle fails the test and gives 0.
    AgentHandle BackendOf(CHostAgents& host, DaemonHandle agent)
    {
        AgentHandle backend = 0;
        EXPECT_TRUE(host.BackendAgent(agent, backend));
        return backend;
    }

    // In milliseconds. Atomic because the test moves it while the daemon's side reads it through
    // wakeClock.
    std::atomic<uint64_t> m_now{1000000};
    unsigned m_nSettled = 0;
    // SetUpRegistration's document, and where and what its generator registers.
    std::string m_documentText = "SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n";
    // The length of "SIP/2.0 486 Busy Here" without its line end. It must change together with
    // m_documentText, as UseRegistrar does.
    uint32_t m_nStartLineLength = 21;
    uint32_t m_nRegistrarPort = 5060;
    std::string m_registerText = "REGISTER sip:vell.test SIP/2.0\r\n\r\n";

    // What the plug-in sets up for one registration, through daemon handles.
    struct CSetup {
        DaemonHandle document = 0, agent = 0, generator = 0, credential = 0, filter = 0;
    };
    // The order matters: a generator, credential or filter needs its agent's handle, and the
    // filter needs the document's too, so these two come first. Each Add call writes the new
    // daemon handle into the record it is given. The start comes last, when the agent has
    // everything it needs to register and to answer.
    CSetup SetUpRegistration(CHostAgents& host, bool start)
    {
        CSetup s;
        CDocumentRecord document;
        document.text = m_documentText;
        document.startLineLength = m_nStartLineLength;
        // The remainder after the start line, with the line end that closes it: the default
        // document has 44 characters, so this gives 44 - 21 = 23.
        document.headerLength = static_cast<uint32_t>(document.text.size() - m_nStartLineLength);
        EXPECT_EQ(S_OK, host.AddSipDocument(document));
        s.document = document.handle;
        CAgentRecord agent;
        // The length is given because the name has null bytes inside; without it the string would
        // end after the "p".
        agent.name = std::string("p\0c\0", 4);
        EXPECT_EQ(S_OK, host.AddNetAgent(agent));
        s.agent = agent.handle;
        CGeneratorRecord generator;
        generator.address = "127.0.0.1";
        generator.port = m_nRegistrarPort;
        generator.text = m_registerText;
        generator.retransmitInterval = 3600;
        generator.mode = 1;
        generator.flag1 = 1;
        generator.flag2 = 1;
        generator.natKeepaliveInterval = 30;
        EXPECT_EQ(S_OK, host.AddGenerator(s.agent, generator));
        s.generator = generator.handle;
        CCredentialRecord credential;
        credential.credentialType = 1;
        credential.partCount = 2;
        credential.userNameLength = 5;
        credential.passwordLength = 6;
        // User name and password stand back to back in the text with nothing between them, so the
        // lengths alone tell where to split: 5 for "alice", 6 for "s3cret", 11 together.
        credential.totalLength = 11;
        EXPECT_TRUE(credential.text.Assign("alices3cret", 11));
        EXPECT_EQ(S_OK, host.AddCredential(s.agent, credential));
        s.credential = credential.handle;
        CFilterRecord filter;
        filter.document = s.document;
        filter.action = 4;
        filter.method = "INVITE";
        EXPECT_EQ(S_OK, host.AddFilter(s.agent, filter));
        s.filter = filter.handle;
        if (start) {
            EXPECT_EQ(S_OK, host.StartAgent(s.agent, 1));
        }
        return s;
    }
};

// Two registrations, one of them started, are carried over to a second daemon on the same store.
// The new recording agent has seen nothing but the replay, so its ledger shows exactly what came
// out of the store. The handles given out before the restart must then still work for status calls
// and for the teardown.
TEST_F(Daemon, ARestartRestoresEveryItemUnderItsHandleAndStartsWhatWasStarted)
{
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup running = SetUpRegistration(*alice, true);
    CSetup idle = SetUpRegistration(*alice, false);
    alice.reset();
    StopDaemon();  // as good as a kill: every call was stored when it returned

    StartDaemon();
    std::shared_ptr<CHostAgents> again = m_daemon->Host(m_alice.name);
    ASSERT_TRUE(again) << "a stored host is restored without waiting for it to connect";
    CFakeNetAgent* fresh = static_cast<CFakeNetAgent*>(again->Backend());
    // Agents 0 and 1 belong to the first daemon, one for each paired host. Both are still alive
    // through the backend's references, so a different pointer really means a different agent.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_NE(m_backend.Agent(i), fresh) << "the restart gives the stored host a fresh backend agent";
    CRecordingAgent::CLedger held = fresh->Held();
    EXPECT_EQ(2u, held.documents.size());
    EXPECT_EQ(2u, held.agents.size());
    EXPECT_EQ(2u, held.generators.size());
    EXPECT_EQ(2u, held.credentials.size());
    EXPECT_EQ(2u, held.filters.size());
    EXPECT_EQ(1u, held.started.size()) << "only the agent that was started runs again";
    // The replayed items are the same: the credential's text and the filter's document, as the backend knows it.
    std::vector<AgentHandle> documents;
    for (const CRecordingAgent::CCall& call : fresh->Calls()) {
        if (call.op == CRecordingAgent::kAddSipDocument) {
            EXPECT_EQ("SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n", call.text);
        }
        if (call.op == CRecordingAgent::kSipAgentAddCredential) {
            EXPECT_EQ("alices3cret", CredentialText(call));
        }
        // The store knows the filter's document by the daemon's handle, the backend by its own.
        // The replay has to translate one into the other, and a handle passed on as stored would
        // not be found among the documents this agent holds.
        if (call.op == CRecordingAgent::kSipAgentAddFilter) {
            EXPECT_TRUE(held.documents.count(call.action.Document)) << "the filter points at a restored document";
        }
        if (call.op == CRecordingAgent::kSipAgentAddRegisterGenerator) {
            EXPECT_EQ(5060, call.target.Port);
        }
    }

    AgentStatus status{};
    EXPECT_EQ(S_OK, again->GetStatus(running.agent, status));
    GeneratorStatus generator{};
    EXPECT_EQ(S_OK, again->GetGeneratorStatus(running.agent, running.generator, generator));
    // The plug-in's teardown, with the handles it was given before the restart.
    EXPECT_EQ(S_OK, again->StopAgent(running.agent));
    EXPECT_EQ(S_OK, again->RemoveFilter(running.agent, running.filter));
    EXPECT_EQ(S_OK, again->RemoveCredential(running.agent, running.credential));
    EXPECT_EQ(S_OK, again->RemoveGenerator(running.agent, running.generator));
    EXPECT_EQ(S_OK, again->RemoveNetAgent(running.agent));
    EXPECT_EQ(S_OK, again->RemoveSipDocument(running.document));
    // A removed handle is refused like one that was never given out, so a repeated teardown does
    // no harm.
    EXPECT_EQ(AGENT_E_BAD_HANDLE, again->RemoveNetAgent(running.agent));

    std::vector<CHostState> hosts;
    ASSERT_TRUE(m_store->Load(hosts));
    ASSERT_EQ(2u, hosts.size());
    // Load is not relied on for the order of the hosts, so alice is picked by name. What is left
    // of hers must be the idle registration: the teardown above took the started one out of the
    // store, not just out of the backend.
    const CHostState& h = hosts[0].host.name == m_alice.name ? hosts[0] : hosts[1];
    ASSERT_EQ(1u, h.agents.size());
    EXPECT_EQ(idle.agent, h.agents[0].handle);
    EXPECT_EQ(1u, h.documents.size());
}

// A store that can be told to fail its writes, as a full disk would.
class CFailingStore : public IAgentStore {
public:
    explicit CFailingStore(IAgentStore& inner) : m_inner(inner) {}
    bool failWrites = false;
    // The calls about hosts and the loading go through even while writes fail; the switch covers
    // the items a host sets up, their start and removal, and the missed calls.
    bool AddHost(CHostRecord& h, std::string& e) override { return m_inner.AddHost(h, e); }
    bool RemoveHost(const std::string& n, std::string& e) override { return m_inner.RemoveHost(n, e); }
    bool FindHost(const std::string& n, CHostRecord& h) override { return m_inner.FindHost(n, h); }
    bool Load(std::vector<CHostState>& h) override { return m_inner.Load(h); }
    // With failWrites set, the && ends before the inner store is called: nothing is written, and
    // the record gets no handle from it.
    bool AddDocument(int64_t h, CDocumentRecord& d) override { return !failWrites && m_inner.AddDocument(h, d); }
    bool AddAgent(int64_t h, CAgentRecord& a) override { return !failWrites && m_inner.AddAgent(h, a); }
    bool AddGenerator(DaemonHandle a, CGeneratorRecord& g) override
    {
        return !failWrites && m_inner.AddGenerator(a, g);
    }
    bool AddCredential(DaemonHandle a, CCredentialRecord& c) override
    {
        return !failWrites && m_inner.AddCredential(a, c);
    }
    bool AddFilter(DaemonHandle a, CFilterRecord& f) override { return !failWrites && m_inner.AddFilter(a, f); }
    bool SetStarted(DaemonHandle a, bool s, uint32_t m) override { return !failWrites && m_inner.SetStarted(a, s, m); }
    bool Remove(DaemonHandle h) override { return !failWrites && m_inner.Remove(h); }
    bool SaveActivity(const std::vector<CAgentActivity>& a, const std::vector<std::pair<int64_t, int64_t>>& w) override
    {
        return m_inner.SaveActivity(a, w);
    }
    bool LoadMissedCalls(int64_t h, std::vector<CMissedCallRecord>& c) override
    {
        return m_inner.LoadMissedCalls(h, c);
    }
    bool SaveMissedCalls(int64_t h, const std::vector<CMissedCallRecord>& c, const std::vector<int64_t>& r) override
    {
        return !failWrites && m_inner.SaveMissedCalls(h, c, r);
    }
    std::string LastError() const override { return "disk full"; }

private:
    // Borrowed: the inner store must outlive this one.
    IAgentStore& m_inner;
};

// One agent and one document are stored, then the writes fail and each kind of setup call must
// return E_FAIL. The backend's ledger must still show just those two items, because something the
// backend holds but the store does not would be gone after the next restart.
TEST_F(Daemon, ACallThatCannotBeStoredFailsAndLeavesTheBackendAsItWas)
{
    CFailingStore store(*m_store);
    // A daemon of the test's own, since StartDaemon would give it the plain store. TearDown knows
    // nothing of it, so the test stops it at the end; being declared after the failing store, it
    // is also destroyed before it.
    CDaemon daemon(m_settings, store, m_backend, m_packets, m_log);
    std::string error;
    ASSERT_TRUE(daemon.Start(error)) << error;
    std::shared_ptr<CHostAgents> alice = daemon.Authenticate(m_alice.name, m_alice.token.data(), m_alice.token.size());
    ASSERT_TRUE(alice);
    CAgentRecord agent;
    ASSERT_EQ(S_OK, alice->AddNetAgent(agent));
    CDocumentRecord document;
    document.text = "SIP/2.0 486 Busy Here\r\n\r\n";
    document.startLineLength = 21;
    document.headerLength = 4;
    // The calls get copies, so that document itself stays without a handle and can be stored for
    // the first time at the end.
    CDocumentRecord answer = document;
    ASSERT_EQ(S_OK, alice->AddSipDocument(answer));
    store.failWrites = true;
    CDocumentRecord lost = document;
    EXPECT_EQ(E_FAIL, alice->AddSipDocument(lost));
    CAgentRecord lostAgent;
    EXPECT_EQ(E_FAIL, alice->AddNetAgent(lostAgent));
    // Well formed, with 1 + 1 = 2 characters, so that E_FAIL can be put down to the store and not
    // to a record that was refused for its contents.
    CCredentialRecord credential;
    credential.credentialType = 1;
    credential.partCount = 2;
    credential.userNameLength = 1;
    credential.passwordLength = 1;
    credential.totalLength = 2;
    ASSERT_TRUE(credential.text.Assign("ab", 2));
    EXPECT_EQ(E_FAIL, alice->AddCredential(agent.handle, credential));
    CGeneratorRecord generator;
    generator.address = "127.0.0.1";
    generator.port = 5060;
    generator.text = "REGISTER sip:vell.test SIP/2.0\r\n\r\n";
    EXPECT_EQ(E_FAIL, alice->AddGenerator(agent.handle, generator));
    CFilterRecord filter;
    filter.document = answer.handle;
    filter.action = 4;
    filter.method = "INVITE";
    EXPECT_EQ(E_FAIL, alice->AddFilter(agent.handle, filter));
    EXPECT_EQ(E_FAIL, alice->StartAgent(agent.handle, 1)) << "a start that would not survive a restart";
    // Alice was paired first, and hers is the first agent the backend made.
    CFakeNetAgent* backend = m_backend.Agent(0);
    CRecordingAgent::CLedger held = backend->Held();
    EXPECT_EQ(1u, held.agents.size());
    EXPECT_EQ(1u, held.documents.size()) << "only the document stored before the disk filled";
    EXPECT_TRUE(held.credentials.empty());
    EXPECT_TRUE(held.generators.empty());
    EXPECT_TRUE(held.filters.empty());
    EXPECT_TRUE(held.started.empty());
    Agentd::CMetricFigures figures = Figures(daemon);
    EXPECT_EQ(0u, figures.agentsStarted) << "a start that was not stored is not counted";
    EXPECT_EQ(1u, figures.agentsStopped);
    // The failed calls must leave the host usable: as soon as the store writes again, the same
    // document goes in.
    store.failWrites = false;
    EXPECT_EQ(S_OK, alice->AddSipDocument(document));
    alice.reset();
    daemon.Stop();
}

// Fifty requests in a row must end in one burst of three packets, all for alice's MAC although bob
// has a started agent as well. This test runs on the real clock, so the interval of a minute keeps
// a slow run from getting a second burst.
TEST_F(Daemon, AWakeRequestSendsABurstToTheHostOnceInTheInterval)
{
    m_settings.wake.spacingMs = 20;
    m_settings.wake.minIntervalMs = 60000;
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    std::shared_ptr<CHostAgents> bob = Login(m_bob);
    ASSERT_TRUE(alice && bob);
    CSetup a = SetUpRegistration(*alice, true);
    SetUpRegistration(*bob, true);
    AgentHandle backendAgent = 0;
    ASSERT_TRUE(alice->BackendAgent(a.agent, backendAgent));
    SoftAgent::CEvent wake;
    wake.kind = SoftAgent::EventKind::WakeRequested;
    wake.agent = backendAgent;
    wake.value = 4;
    for (int i = 0; i < 50; ++i)
        m_backend.Emit(alice->Backend(), wake);  // alice's agent, flooded with INVITEs
    for (int i = 0; i < 200 && m_packets.Packets().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above stops at the third packet. These 200 ms, ten times the spacing, give a fourth
    // one time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<CKeptPackets::CPacket> packets = m_packets.Packets();
    ASSERT_EQ(3u, packets.size());
    CMac mac{};
    ASSERT_TRUE(ParseMac(m_alice.mac, mac));
    for (const CKeptPackets::CPacket& p : packets) {
        EXPECT_EQ(MagicPacket(mac), p.data);
        EXPECT_EQ(9, ntohs(p.to.sin_port));
    }
    // Its last wake reaches the store, for `hosts`.
    bool stored = false;
    // The wake time is written with the activity some time after the packets, so the store is
    // polled, for up to 100 rounds of 20 ms. Both the host's own time and that of the agent which
    // asked must be set.
    for (int i = 0; i < 100 && !stored; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<CHostState> hosts;
        ASSERT_TRUE(m_store->Load(hosts));
        for (const CHostState& h : hosts)
            if (h.host.name == m_alice.name)
                stored = h.host.lastWake > 0 && h.agents.size() == 1 && h.agents[0].activity.lastWake > 0;
    }
    EXPECT_TRUE(stored);
}

// Reason 2 must lead to the same burst as reason 4 in the test before, here for bob, so that the
// packet is seen to follow the host whose agent asked.
TEST_F(Daemon, ARegistrationThatFailedForGoodWakesItsHostToo)
{
    m_settings.wake.spacingMs = 10;
    StartDaemon();
    std::shared_ptr<CHostAgents> bob = Login(m_bob);
    ASSERT_TRUE(bob);
    CSetup b = SetUpRegistration(*bob, true);
    AgentHandle backendAgent = 0;
    ASSERT_TRUE(bob->BackendAgent(b.agent, backendAgent));
    SoftAgent::CEvent wake;
    wake.kind = SoftAgent::EventKind::WakeRequested;
    wake.agent = backendAgent;
    wake.value = 2;
    m_backend.Emit(bob->Backend(), wake);
    for (int i = 0; i < 200 && m_packets.Packets().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<CKeptPackets::CPacket> packets = m_packets.Packets();
    ASSERT_EQ(3u, packets.size());
    CMac mac{};
    ASSERT_TRUE(ParseMac(m_bob.mac, mac));
    EXPECT_EQ(MagicPacket(mac), packets[0].data);
    // Read once without waiting: by the time the third packet has gone, the request must already
    // be in the log, under the daemon's handle and not the backend's.
    bool logged = false;
    for (const std::string& line : LogLines())
        logged = logged || line.find("host bob-pc agent " + HandleText(b.agent) + ": asks to wake the host, reason 2") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

// Each call an agent turns down is kept for its host, per caller, once it is stored with the activity; a
// retransmission is no call.
TEST_F(Daemon, KeepsWhoCalledEachHostWhileItSlept)
{
    // A clock that stands still, so that the stored time can be compared with an exact number.
    m_settings.missedCallClock = [] { return int64_t(1700000000); };
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup a = SetUpRegistration(*alice, true);
    AgentHandle backendAgent = 0;
    ASSERT_TRUE(alice->BackendAgent(a.agent, backendAgent));
    SoftAgent::CEvent answered;
    answered.kind = SoftAgent::EventKind::InviteAnswered;
    answered.agent = backendAgent;
    answered.value = 486;
    answered.from = "\"Bob\" <sip:bob@example.com>;tag=1";
    m_backend.Emit(alice->Backend(), answered);
    // Same caller and same tag as the call before, but reported as answered again: it must not
    // raise the count. The next event has a new tag and is a second call of the same caller, so
    // one record with two attempts is expected, not two records.
    SoftAgent::CEvent again = answered;
    again.kind = SoftAgent::EventKind::InviteReanswered;
    m_backend.Emit(alice->Backend(), again);
    answered.from = "\"Bob\" <sip:bob@example.com>;tag=2";
    m_backend.Emit(alice->Backend(), answered);
    std::vector<CMissedCallRecord> calls;
    // Ends as soon as the second attempt is stored, or after 500 rounds of 10 ms.
    for (int i = 0; i < 500 && (calls.empty() || calls[0].attempts < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(m_store->LoadMissedCalls(alice->Host().id, calls));
    }
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("sip:bob@example.com", calls[0].uri);
    EXPECT_EQ("Bob", calls[0].displayName);
    EXPECT_EQ(2u, calls[0].attempts);
    EXPECT_EQ(1700000000, calls[0].last);
    CHostRecord bob;
    ASSERT_TRUE(m_store->FindHost(m_bob.name, bob));
    // The vector still holds alice's record here, so the check for empty also shows that loading
    // replaces what was in it.
    ASSERT_TRUE(m_store->LoadMissedCalls(bob.id, calls));
    EXPECT_TRUE(calls.empty());
}

TEST_F(Daemon, AFloodOfAnsweredInvitesNeitherLosesTheWakeNorFloodsTheLog)
{
    // Far below the 20000 events sent, so the queue overflows and the daemon has to choose what to
    // drop. Answered INVITEs may go; the wake request and the repeated call may not, as each is
    // sent once.
    m_settings.eventQueueLimit = 16;
    m_settings.wake.spacingMs = 10;
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup a = SetUpRegistration(*alice, true);
    AgentHandle backendAgent = 0;
    ASSERT_TRUE(alice->BackendAgent(a.agent, backendAgent));
    SoftAgent::CEvent answered;
    answered.kind = SoftAgent::EventKind::InviteAnswered;
    answered.agent = backendAgent;
    answered.value = 486;
    SoftAgent::CEvent wake = answered;
    wake.kind = SoftAgent::EventKind::WakeRequested;
    wake.value = 4;
    SoftAgent::CEvent repeated = wake;
    // Copied from the wake request, so it carries the same agent and the reason 4 that the log
    // line at the end names.
    repeated.kind = SoftAgent::EventKind::WakeRepeated;
    // The agent asks for its wake once, in the middle of the flood, when the queue is long full; a later call
    // would wake it again, and is not lost either.
    for (int i = 0; i < 20000; ++i) {
        m_backend.Emit(alice->Backend(), answered);
        if (i == 10000)
            m_backend.Emit(alice->Backend(), wake);
        if (i == 15000)
            m_backend.Emit(alice->Backend(), repeated);
    }
    for (int i = 0; i < 300 && m_packets.Packets().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(3u, m_packets.Packets().size()) << "the one wake request must not be lost in the flood";
    // Shows that the flood did fill the queue. Without dropped events the test would say nothing
    // about which ones are kept.
    EXPECT_GT(m_daemon->EventsDropped(), 0u);
    size_t inviteLines = 0;
    for (const std::string& line : LogLines())
        inviteLines += line.find("INVITE answered 486") != std::string::npos ? 1 : 0;
    EXPECT_GE(inviteLines, 1u);
    // The flood is expected to take a few seconds at most, and at one line a second the bound
    // leaves room for that, while a line per event would give thousands.
    EXPECT_LE(inviteLines, 5u) << "one line a second per agent, with the count between";
    bool repeatSeen = false;
    for (int i = 0; i < 300 && !repeatSeen; ++i) {
        for (const std::string& line : LogLines())
            repeatSeen = repeatSeen || line.find("another call, reason 4, the host not back yet") != std::string::npos;
        if (!repeatSeen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(repeatSeen);
}

// The packets of a wake may be lost, or the host may sleep through them: while it has not come back, each later
// call of any of its agents wakes it again, once in the wake interval; once it connects or calls, no more, until
// an agent asks anew at its next start. Whichever reason the first wake was for.
TEST_F(Daemon, WakesAHostAgainWhileItIsNotBackAndNoMoreOnceItIs)
{
    UseTestWakeClock();
    // Both reasons for the first wake, each with both ways of coming back. The reason of the first
    // wake shows in its own log line alone; the later calls carry reason 4 in all four cases.
    struct CCase {
        const char* name;
        ULONG firstReason;
        bool backByCall;  // else by a new connection
        const char* backLine;
    } cases[] = {
        {"a call wakes, the host connects", 4, false, "host alice-pc: back since its wake (connected)"},
        {"a call wakes, the host calls", 4, true, "host alice-pc: back since its wake (a call of its plug-in)"},
        {"a failed registration wakes, the host connects", 2, false, "host alice-pc: back since its wake (connected)"},
        {"a failed registration wakes, the host calls", 2, true,
         "host alice-pc: back since its wake (a call of its plug-in)"},
    };
    const std::string inInterval = "another call, reason 4, the host not back yet: woken moments ago, no packet";
    const std::string again = "another call, reason 4, and the host is not back since its wake: magic packet for "
                              "02:00:00:00:00:0A to 127.0.0.1:9 again";
    using SoftAgent::EventKind;
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartDaemon();
        m_now += 3600000;  // the last case's wakes are long past
        std::shared_ptr<CHostAgents> alice = Login(m_alice);
        ASSERT_TRUE(alice);
        // Two agents, because the wake belongs to the host and not to the agent that asked: a
        // later call of the second must wake the host again after the first one's request.
        CSetup first = SetUpRegistration(*alice, true);
        CSetup second = SetUpRegistration(*alice, true);
        AgentHandle a = BackendOf(*alice, first.agent), b = BackendOf(*alice, second.agent);
        // Packets and log lines are kept over the daemons of all cases, so each case counts from
        // where the last one ended.
        size_t sent = m_packets.Packets().size();
        size_t from = LogLines().size();

        Emit(*alice, a, EventKind::WakeRequested, c.firstReason);
        Settle(*alice, a);
        EXPECT_EQ(sent + 3, PacketsOnceThere(sent + 3));
        EXPECT_EQ(1u, Lines("asks to wake the host, reason " + std::to_string(c.firstReason) + ": magic packet", from));

        // One second after the burst: the call is noted in the log, but no packet may follow. The
        // next step brings the clock to 5000 ms after the burst, where the interval is over and
        // the same kind of call sends three more.
        m_now += 1000;
        Emit(*alice, a, EventKind::WakeRepeated, 4);
        Settle(*alice, a);
        EXPECT_EQ(sent + 3, m_packets.Packets().size()) << "within the interval";
        EXPECT_EQ(1u, Lines("agent " + HandleText(first.agent) + ": " + inInterval, from));

        m_now += 4000;
        Emit(*alice, b, EventKind::WakeRepeated, 4);  // another of its agents
        Settle(*alice, a);
        EXPECT_EQ(sent + 6, PacketsOnceThere(sent + 6)) << "the interval is over and the host is not back";
        EXPECT_EQ(1u, Lines("agent " + HandleText(second.agent) + ": " + again, from));

        if (c.backByCall) {
            // Goes through the frame coding and DispatchCall, not straight to a method of the
            // host, so that it arrives as a call of the plug-in does. A status request is enough;
            // it changes nothing about the agents.
            Remote::CFrameWriter writer;
            Remote::CAgentGetStatusCall call;
            call.hAgent = first.agent;
            ASSERT_EQ(S_OK, Remote::EncodeCall(writer, 1, call));
            Remote::CFrameReader reader;
            Remote::CFrame frame;
            ASSERT_TRUE(reader.Feed(writer.Data(), writer.Size()));
            ASSERT_EQ(Remote::CFrameReader::kFrame, reader.Next(frame));
            Remote::CFrameWriter answer;
            EXPECT_TRUE(DispatchCall(*alice, frame, answer));
        } else {
            // The host's object stays the same over a new connection, so the handles and agents in
            // use here remain valid.
            EXPECT_EQ(alice, Login(m_alice));
        }
        EXPECT_EQ(1u, Lines(c.backLine, from));

        // The calls come from b, a and b, 6000 ms apart. Each is past the interval, so the host's
        // return is the one thing left to hold the packets back. The counts below also show that
        // these calls add neither of the two log lines.
        for (int i = 0; i < 3; ++i) {
            m_now += 6000;
            Emit(*alice, i % 2 ? a : b, EventKind::WakeRepeated, 4);
        }
        Settle(*alice, a);
        EXPECT_EQ(sent + 6, m_packets.Packets().size()) << "the host is back";
        EXPECT_EQ(1u, Lines(again, from));
        EXPECT_EQ(1u, Lines(inInterval, from));

        // A new start of an agent asks anew, and its later calls wake the host again while it is not back.
        Emit(*alice, a, EventKind::WakeRequested, 4);
        Settle(*alice, a);
        EXPECT_EQ(sent + 9, PacketsOnceThere(sent + 9));
        // Exactly one interval after the new request, so this call sends again. The case adds up
        // to twelve packets: three for the first request, three for the call of b, none while the
        // host was back, then three for the new request and three for this call.
        m_now += 5000;
        Emit(*alice, a, EventKind::WakeRepeated, 4);
        Settle(*alice, a);
        EXPECT_EQ(sent + 12, PacketsOnceThere(sent + 12));
        EXPECT_EQ(2u, Lines(again, from));
        // Stopped inside the loop, so that the next case starts a new daemon without a wake still
        // open. The agents stay in the store and are restored with it, which is why the case sets
        // up new ones and counts by their handles.
        alice.reset();
        StopDaemon();
    }
}

// A host that came back and went to sleep again within the interval: its agent's new wake request is turned down
// by the interval, but the calls after it must still wake the host.
TEST_F(Daemon, AWakeTheIntervalTurnedDownStillLeavesTheHostToBeWoken)
{
    UseTestWakeClock();
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup s = SetUpRegistration(*alice, true);
    AgentHandle a = BackendOf(*alice, s.agent);
    using SoftAgent::EventKind;
    Emit(*alice, a, EventKind::WakeRequested, 4);
    Settle(*alice, a);
    ASSERT_EQ(3u, PacketsOnceThere(3));
    // The login ends the first wake, so what follows depends on the second request alone. The
    // interval still runs from the burst, whether or not the host has come back.
    m_now += 1000;
    ASSERT_EQ(alice, Login(m_alice));
    m_now += 1000;
    Emit(*alice, a, EventKind::WakeRequested, 4);
    Settle(*alice, a);
    EXPECT_EQ(3u, m_packets.Packets().size());
    EXPECT_EQ(1u, Lines("asks to wake the host, reason 4: woken moments ago, no packet", 0));
    // Now 5000 ms after the burst but 3000 ms after the request that was turned down. A burst here
    // shows two things: the refused request did not start the interval anew, and it still marked
    // the host as one to be woken.
    m_now += 3000;
    Emit(*alice, a, EventKind::WakeRepeated, 4);
    Settle(*alice, a);
    EXPECT_EQ(6u, PacketsOnceThere(6));
}

// Calls that keep coming within the interval are logged at most once in inviteLogMs, with the count between.
TEST_F(Daemon, CallsWithinTheIntervalDoNotFloodTheLog)
{
    UseTestWakeClock();
    // After UseTestWakeClock, which sets 5000. The clock moves by one second in this test, so all
    // repeated calls fall within the interval.
    m_settings.wake.minIntervalMs = 60000;
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup s = SetUpRegistration(*alice, true);
    AgentHandle a = BackendOf(*alice, s.agent);
    using SoftAgent::EventKind;
    Emit(*alice, a, EventKind::WakeRequested, 4);
    // All at one reading of the clock: the first call gets a line and the other 99 are counted.
    // The call one second later gets the second line, which carries that count.
    for (int i = 0; i < 100; ++i)
        Emit(*alice, a, EventKind::WakeRepeated, 4);
    Settle(*alice, a);
    m_now += 1000;
    Emit(*alice, a, EventKind::WakeRepeated, 4);
    Settle(*alice, a);
    EXPECT_EQ(3u, PacketsOnceThere(3));
    EXPECT_EQ(2u, Lines("the host not back yet: woken moments ago, no packet", 0));
    EXPECT_EQ(1u, Lines("woken moments ago, no packet (and 99 more since the last line)", 0));
}

// A packet that cannot be sent is logged with the reason the system gave and the interface it was to leave by.
TEST_F(Daemon, AMagicPacketThatCannotBeSentIsLoggedWithItsErrno)
{
    UseTestWakeClock();
    struct CCase {
        // The second case has no interface name, and the line must then leave out the "via" part
        // altogether.
        CSendFailure failure;
        const char* line;
    } cases[] = {
        {{"eth7", ENETUNREACH}, "to 127.0.0.1:9 via eth7 could not be sent: Network is unreachable"},
        {{"", EACCES}, "to 127.0.0.1:9 could not be sent: Permission denied"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Set before the daemon starts, so that the first packet fails already. A failed packet
        // does not end the burst: the remaining ones are still tried, and each gets a line with
        // its own number.
        m_packets.Fail(c.failure);
        StartDaemon();
        m_now += 3600000;
        std::shared_ptr<CHostAgents> alice = Login(m_alice);
        ASSERT_TRUE(alice);
        CSetup s = SetUpRegistration(*alice, true);
        size_t from = LogLines().size();
        Emit(*alice, BackendOf(*alice, s.agent), SoftAgent::EventKind::WakeRequested, 4);
        for (int i = 0; i < 500 && Lines(c.line, from) < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        for (unsigned n = 1; n <= 3; ++n)
            EXPECT_EQ(1u, Lines("host alice-pc: magic packet " + std::to_string(n) + " of 3 " + c.line, from));
        Agentd::CMetricFigures figures = Figures(*m_daemon);
        // A burst counts as one wake even if none of its packets went out, while failures are
        // counted per packet. Each case has a new daemon, so the figures start from zero.
        EXPECT_EQ(1u, figures.wakes);
        EXPECT_EQ(3u, figures.wakeSendFailures);
        alice.reset();
        StopDaemon();
    }
}

// Agents are counted by whether they are started, events as they are handled. The test takes one
// agent through stop, start of the other and removal, and reads the figures after each step. The
// restart at the end tells the two apart: the agent counts come back from the store, the event
// counters do not.
TEST_F(Daemon, FiguresFollowTheAgentsStartsAndTheirEvents)
{
    UseTestWakeClock();
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup running = SetUpRegistration(*alice, true);
    CSetup idle = SetUpRegistration(*alice, false);
    Agentd::CMetricFigures figures = Figures(*m_daemon);
    EXPECT_EQ(2u, figures.hosts) << "both paired hosts are restored at the start";
    EXPECT_EQ(1u, figures.agentsStarted);
    EXPECT_EQ(1u, figures.agentsStopped);
    AgentHandle backend = BackendOf(*alice, running.agent);
    Emit(*alice, backend, SoftAgent::EventKind::RegistrationFailed, 3);
    // Five requests at one reading of the clock: the first sends the burst and the rest fall
    // within the interval, so a wake counts when packets are sent and not when it is asked for.
    for (int i = 0; i < 5; ++i)
        Emit(*alice, backend, SoftAgent::EventKind::WakeRequested, 4);
    Settle(*alice, backend);
    figures = Figures(*m_daemon);
    EXPECT_EQ(1u, figures.registrationFailures);
    EXPECT_EQ(1u, figures.wakes) << "the interval turned down the other four";
    EXPECT_EQ(0u, figures.registrations) << "the recording backend counts nothing";

    EXPECT_EQ(S_OK, alice->StopAgent(running.agent));
    figures = Figures(*m_daemon);
    EXPECT_EQ(0u, figures.agentsStarted);
    EXPECT_EQ(2u, figures.agentsStopped);
    EXPECT_EQ(S_OK, alice->StartAgent(idle.agent, 1));
    // The agent was stopped before, so its removal takes it out of the stopped count: with the
    // other one now started, one started and none stopped are left.
    EXPECT_EQ(S_OK, alice->RemoveNetAgent(running.agent));
    figures = Figures(*m_daemon);
    EXPECT_EQ(1u, figures.agentsStarted);
    EXPECT_EQ(0u, figures.agentsStopped);
    // After a restart, what the store has started.
    alice.reset();
    StopDaemon();
    StartDaemon();
    figures = Figures(*m_daemon);
    EXPECT_EQ(1u, figures.agentsStarted);
    EXPECT_EQ(0u, figures.agentsStopped);
    EXPECT_EQ(0u, figures.wakes) << "the counters are this run's";
}

TEST_F(Daemon, EventsOfARemovedAgentAreIgnored)
{
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    CSetup a = SetUpRegistration(*alice, true);
    AgentHandle backendAgent = 0;
    // Fetched while the agent exists, because the event below needs the backend's handle after the
    // daemon has forgotten the agent.
    ASSERT_TRUE(alice->BackendAgent(a.agent, backendAgent));
    EXPECT_EQ(S_OK, alice->StopAgent(a.agent));
    EXPECT_EQ(S_OK, alice->RemoveFilter(a.agent, a.filter));
    EXPECT_EQ(S_OK, alice->RemoveCredential(a.agent, a.credential));
    EXPECT_EQ(S_OK, alice->RemoveGenerator(a.agent, a.generator));
    EXPECT_EQ(S_OK, alice->RemoveNetAgent(a.agent));
    SoftAgent::CEvent wake;
    wake.kind = SoftAgent::EventKind::WakeRequested;
    wake.agent = backendAgent;
    wake.value = 4;
    // Stands for an event that was already on its way when the agent was removed.
    m_backend.Emit(alice->Backend(), wake);
    // That nothing happens cannot be waited for, so the test gives a packet 300 ms to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_packets.Packets().empty());
}

// One host's calls naming another host's items, each through the caller's own agent (or the other's agent
// handle): none may reach them, and what the other host stored is all there after a restart.
TEST_F(Daemon, AHostsCallsCannotReachAnotherHostsItems)
{
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    std::shared_ptr<CHostAgents> bob = Login(m_bob);
    ASSERT_TRUE(alice && bob);
    CSetup a = SetUpRegistration(*alice, true);
    CSetup b = SetUpRegistration(*bob, true);
    // The calls are kept as functions and run in the loop below, after both hosts are set up. The
    // first group pairs the caller's own agent with a foreign item, the second uses the foreign
    // agent too, so a check of just one of the two handles would not pass.
    struct CCase {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"RemoveCredential", [&] { return alice->RemoveCredential(a.agent, b.credential); }},
        {"RemoveGenerator", [&] { return alice->RemoveGenerator(a.agent, b.generator); }},
        {"RemoveFilter", [&] { return alice->RemoveFilter(a.agent, b.filter); }},
        {"RemoveSipDocument", [&] { return alice->RemoveSipDocument(b.document); }},
        {"GetGeneratorStatus", [&] {
             GeneratorStatus status{};
             return alice->GetGeneratorStatus(a.agent, b.generator, status);
         }},
        {"GetStatus of the other's agent", [&] {
             AgentStatus status{};
             return alice->GetStatus(b.agent, status);
         }},
        {"RemoveCredential through the other's agent", [&] { return alice->RemoveCredential(b.agent, b.credential); }},
        {"RemoveGenerator through the other's agent", [&] { return alice->RemoveGenerator(b.agent, b.generator); }},
        {"RemoveFilter through the other's agent", [&] { return alice->RemoveFilter(b.agent, b.filter); }},
        {"GetGeneratorStatus through the other's agent", [&] {
             GeneratorStatus status{};
             return alice->GetGeneratorStatus(b.agent, b.generator, status);
         }},
        {"StopAgent of the other's agent", [&] { return alice->StopAgent(b.agent); }},
        {"RemoveNetAgent of the other's agent", [&] { return alice->RemoveNetAgent(b.agent); }},
        // The caller's own items under the wrong kind's call: each kind is looked up apart.
        {"its own credential as a generator", [&] { return alice->RemoveGenerator(a.agent, a.credential); }},
        {"its own filter as a credential", [&] { return alice->RemoveCredential(a.agent, a.filter); }},
        {"its own document as a filter", [&] { return alice->RemoveFilter(a.agent, a.document); }},
        {"its own agent as a document", [&] { return alice->RemoveSipDocument(a.agent); }},
    };
    // The answer is the same as for a handle that does not exist, so a caller cannot tell from it
    // that another host has such an item.
    for (const CCase& c : cases)
        EXPECT_EQ(AGENT_E_BAD_HANDLE, c.call()) << c.name;
    // An item of another host could also be reached by a reference inside a record. The document
    // handle in a new filter must therefore be looked up among the caller's own documents as well.
    CFilterRecord borrowed;
    borrowed.document = b.document;
    borrowed.action = 4;
    borrowed.method = "INVITE";
    EXPECT_EQ(AGENT_E_BAD_HANDLE, alice->AddFilter(a.agent, borrowed)) << "a filter answering with bob's document";
    alice.reset();
    bob.reset();
    StopDaemon();

    // Read from the store after the daemon has stopped, so this shows what was written and not
    // what the daemon still had in memory. Alice's items are checked too, since some of the calls
    // named her own handles under the wrong kind.
    std::vector<CHostState> hosts;
    ASSERT_TRUE(m_store->Load(hosts));
    for (const CHostState& h : hosts) {
        SCOPED_TRACE(h.host.name);
        const CSetup& mine = h.host.name == m_bob.name ? b : a;
        ASSERT_EQ(1u, h.documents.size());
        EXPECT_EQ(mine.document, h.documents[0].handle);
        ASSERT_EQ(1u, h.agents.size());
        const CAgentRecord& agent = h.agents[0];
        EXPECT_EQ(mine.agent, agent.handle);
        EXPECT_TRUE(agent.started);
        ASSERT_EQ(1u, agent.generators.size());
        EXPECT_EQ(mine.generator, agent.generators[0].handle);
        ASSERT_EQ(1u, agent.credentials.size());
        EXPECT_EQ(mine.credential, agent.credentials[0].handle);
        ASSERT_EQ(1u, agent.filters.size());
        EXPECT_EQ(mine.filter, agent.filters[0].handle);
    }
    StartDaemon();
    // The second half of the proof: what is stored for bob can also be replayed into a new backend
    // agent, with his agent started again.
    std::shared_ptr<CHostAgents> restored = m_daemon->Host(m_bob.name);
    ASSERT_TRUE(restored);
    CRecordingAgent::CLedger held = static_cast<CFakeNetAgent*>(restored->Backend())->Held();
    EXPECT_EQ(1u, held.documents.size());
    EXPECT_EQ(1u, held.generators.size());
    EXPECT_EQ(1u, held.credentials.size());
    EXPECT_EQ(1u, held.filters.size());
    EXPECT_EQ(1u, held.started.size());
}

// A registrar on loopback for a daemon over a real engine: every REGISTER is granted what it asks for, and the
// requests are kept in order. A binding is kept per Call-ID (each agent's client has its own), so that one left
// behind by an agent that should have removed it shows.
class CAcceptingRegistrar {
public:
    struct CRequest {
        std::string callId;
        unsigned long expires;
    };
    CAcceptingRegistrar() : m_thread([this] { Serve(); }) {}
    ~CAcceptingRegistrar()
    {
        // Serve looks at the flag each time round its loop, so the join waits for the current
        // round to end. The thread uses the other members and must be gone before they are.
        m_bStop.store(true);
        m_thread.join();
    }
    USHORT Port() const { return m_peer.Port(); }
    std::vector<CRequest> Requests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    // The Call-IDs whose last REGISTER left a binding.
    std::vector<std::string> Bindings()
    {
        // Later requests overwrite earlier ones of the same Call-ID. A registration with 600
        // followed by a removal with 0 ends as 0 and is not reported as bound.
        std::map<std::string, unsigned long> last;
        for (const CRequest& r : Requests())
            last[r.callId] = r.expires;
        std::vector<std::string> bound;
        for (const auto& entry : last)
            if (entry.second > 0)
                bound.push_back(entry.first);
        return bound;
    }

private:
    // Gives the whole line, name included and line end left out, so that Serve can copy it into
    // the reply. The line end in front of the name keeps the search from matching inside another
    // header. Empty if the header is missing.
    static std::string Header(const std::string& message, const std::string& name)
    {
        size_t at = message.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return std::string();
        size_t end = message.find("\r\n", at + 2);
        return message.substr(at + 2, end - at - 2);
    }
    // The part after the colon without leading spaces. An empty line works as well: find gives
    // npos, adding 1 wraps round to 0, and the search in the empty string finds nothing.
    static std::string Value(const std::string& line)
    {
        size_t colon = line.find(':');
        size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    void Serve()
    {
        while (!m_bStop.load()) {
            USHORT from = 0;
            std::string request = m_peer.Receive(20, &from);
            // A receive that timed out gives no REGISTER either and ends up here, which brings the
            // loop back to m_bStop.
            if (request.compare(0, 9, "REGISTER ") != 0)
                continue;  // keep-alives
            // The leading "0" makes a missing Expires header read as 0, where stoul would throw on
            // an empty string. It does not change a number, as "0600" is read in base ten as 600.
            CRequest r{Value(Header(request, "Call-ID")), std::stoul("0" + Value(Header(request, "Expires")))};
            std::string reply = "SIP/2.0 200 OK\r\n";
            // A SIP response repeats these headers of its request, by which the client matches it
            // to what it sent; To gets the tag of the answering side.
            for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
                reply += Header(request, name) + (std::string(name) == "To" ? ";tag=granted\r\n" : "\r\n");
            if (r.expires > 0)
                reply += Header(request, "Contact") + "\r\n";
            reply += "Content-Length: 0\r\n\r\n";
            {
                // Kept before the reply goes out, so that once the client counts as registered,
                // the test finds the request in the list.
                std::lock_guard<std::mutex> guard(m_lock);
                m_requests.push_back(r);
            }
            m_peer.SendTo(from, reply);
        }
    }

    AgentTest::CUdpPeer m_peer;
    std::mutex m_lock;
    std::vector<CRequest> m_requests;
    std::atomic<bool> m_bStop{false};
    // Declared last: members are initialised in this order, so the peer, the lock and the flag
    // exist before the thread begins to use them.
    std::thread m_thread;
};

// The daemon over a real engine on loopback, as vell-agentd runs it: every host a tenant of the one engine.
class DaemonOnEngine : public Daemon {
protected:
    void SetUp() override
    {
        Daemon::SetUp();
        // An ASSERT in the base SetUp returns from that function alone, so the failure has to be
        // looked for here before going on.
        if (HasFatalFailure())
            return;
        SoftAgent::COptions options = AgentTest::LoopbackOptions();
        options.unregisterLimitMs = 2000;  // this registrar answers the removals
        HRESULT hr = CreateEngineBackend(options, m_engine);
        ASSERT_TRUE(SUCCEEDED(hr) && m_engine) << std::hex << hr;
        // Takes the place of the recording backend. StartDaemon reads this pointer, so it must be
        // set before the first start.
        m_pBackend = m_engine.get();
    }
    // The daemon has to go before the engine it uses. Left to the destructors it would be the
    // other way round, since m_engine belongs to this class and is destroyed before the members of
    // the base.
    void TearDown() override
    {
        StopDaemon();
        m_engine.reset();
    }
    // The plug-in's REGISTER for alice, to this registrar, for the registrations set up from now on.
    void UseRegistrar(CAcceptingRegistrar& registrar)
    {
        m_nRegistrarPort = registrar.Port();
        m_registerText = AgentTest::RegisterText("127.0.0.1", "UDP", "127.0.0.1", "alice", "line=1", 600);
        m_documentText = BusyDocument::kText;
        m_nStartLineLength = BusyDocument::kStartLineLength;
    }
    // Asks the engine through the daemon, for up to 500 rounds of 10 ms, because the exchange with
    // the registrar runs beside the test.
    bool Registered(CHostAgents& host, const CSetup& s)
    {
        for (int i = 0; i < 500; ++i) {
            GeneratorStatus status{};
            if (host.GetGeneratorStatus(s.agent, s.generator, status) == S_OK &&
                status.Word0 == SoftAgent::kGeneratorRegistered)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The pointer leads into the vector it was given and is good until that vector is loaded
    // again; null if the host is not there.
    static const CHostState* StateOf(const std::vector<CHostState>& hosts, const std::string& name)
    {
        for (const CHostState& h : hosts)
            if (h.host.name == name)
                return &h;
        return nullptr;
    }

    std::unique_ptr<IAgentBackend> m_engine;
};

// A host that crashed or lost its connection before its UnRegister registers the same account again: its new
// agent takes over from the one its earlier session left (restored from the store if the daemon restarted in
// between), whose binding goes first. Another host is refused that contact all the same, and changes nothing.
TEST_F(DaemonOnEngine, ARegistrationReplacesTheHostsOwnStaleAgentButNoOtherHosts)
{
    // The same host against another one, each with and without a restart in between. The restart
    // matters because the stale agent is then one the daemon read from the store and not one it
    // saw being set up.
    struct CCase {
        const char* name;
        bool restart;
        bool sameHost;
    } cases[] = {
        {"the host registers again", false, true},
        {"the host registers again after a daemon restart", true, true},
        {"another host registers the same contact", false, false},
        {"another host registers the same contact after a daemon restart", true, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so its list of requests starts empty. It lives until the end of the
        // loop body and still answers when StopDaemon has the engine remove its bindings.
        CAcceptingRegistrar registrar;
        UseRegistrar(registrar);
        StartDaemon();
        std::shared_ptr<CHostAgents> alice = Login(m_alice);
        ASSERT_TRUE(alice);
        CSetup stale = SetUpRegistration(*alice, true);
        ASSERT_TRUE(Registered(*alice, stale));
        if (c.restart) {
            alice.reset();
            StopDaemon();
            StartDaemon();
            alice = m_daemon->Host(m_alice.name);
            ASSERT_TRUE(alice);
            ASSERT_TRUE(Registered(*alice, stale)) << "the stale agent is restored and registers again";
        }
        // Taken before the replacement: afterwards the daemon no longer knows the stale agent, but
        // the test still wants to ask the engine for it.
        AgentHandle staleBackend = BackendOf(*alice, stale.agent);
        std::vector<std::string> staleBinding = registrar.Bindings();
        ASSERT_EQ(1u, staleBinding.size());
        // The length of the list now is the index of the first request that the new start will
        // cause.
        size_t requests = registrar.Requests().size();
        size_t from = LogLines().size();

        std::shared_ptr<CHostAgents> host = c.sameHost ? alice : Login(m_bob);
        ASSERT_TRUE(host);
        // Set up without a start, so that the result of StartAgent itself can be checked. The
        // conflict shows at the start; adding the items succeeds for either host.
        CSetup fresh = SetUpRegistration(*host, false);
        HRESULT hr = host->StartAgent(fresh.agent, 1);
        std::string replaced = "host alice-pc agent " + HandleText(fresh.agent) + ": replaces agent " +
                               HandleText(stale.agent) + ", left by an earlier session of the host";
        std::vector<CHostState> hosts;
        if (c.sameHost) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(1u, Lines(replaced, from));
            EXPECT_TRUE(Registered(*host, fresh));
            std::vector<CAcceptingRegistrar::CRequest> since = registrar.Requests();
            // At least two new requests are needed: the removal of the stale binding with Expires
            // 0, then the new registration with 600 under its own Call-ID. The other way round,
            // the removal could take away the contact that was just registered.
            ASSERT_LT(requests + 1, since.size());
            EXPECT_EQ(staleBinding[0], since[requests].callId) << "the stale binding is removed first";
            EXPECT_EQ(0u, since[requests].expires);
            EXPECT_NE(staleBinding[0], since[requests + 1].callId);
            EXPECT_EQ(600u, since[requests + 1].expires);
            std::vector<std::string> bound = registrar.Bindings();
            ASSERT_EQ(1u, bound.size());
            EXPECT_EQ(since[requests + 1].callId, bound[0]);
            AgentStatus status{};
            EXPECT_EQ(AGENT_E_BAD_HANDLE, host->GetStatus(stale.agent, status));
            // Asks the backend directly with its own handle, past the daemon's table, so an agent
            // the daemon had merely forgotten would be found here.
            EXPECT_EQ(AGENT_E_BAD_HANDLE, host->Backend()->AgentGetStatus(staleBackend, &status))
                << "the stale agent is gone from the engine too";
            ASSERT_TRUE(m_store->Load(hosts));
            const CHostState* state = StateOf(hosts, m_alice.name);
            ASSERT_TRUE(state);
            ASSERT_EQ(1u, state->agents.size());
            EXPECT_EQ(fresh.agent, state->agents[0].handle);
            EXPECT_TRUE(state->agents[0].started);
            ASSERT_EQ(1u, state->documents.size()) << "the stale agent's document went with it";
            EXPECT_EQ(fresh.document, state->documents[0].handle);
        } else {
            EXPECT_EQ(SoftAgent::AGENT_E_CONTACT_IN_USE, hr);
            EXPECT_EQ(0u, Lines("replaces agent", from));
            // Gives a request that should not come time to reach the registrar before the list is
            // compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(requests, registrar.Requests().size()) << "alice's registration is left alone";
            EXPECT_EQ(staleBinding, registrar.Bindings());
            AgentStatus status{};
            EXPECT_EQ(S_OK, alice->GetStatus(stale.agent, status));
            EXPECT_EQ(SoftAgent::kAgentActive, status.State);
            ASSERT_TRUE(m_store->Load(hosts));
            const CHostState* state = StateOf(hosts, m_alice.name);
            ASSERT_TRUE(state);
            ASSERT_EQ(1u, state->agents.size());
            EXPECT_TRUE(state->agents[0].started);
            EXPECT_EQ(1u, state->agents[0].credentials.size());
            const CHostState* other = StateOf(hosts, m_bob.name);
            ASSERT_TRUE(other);
            ASSERT_EQ(1u, other->agents.size());
            // The refused start is not stored as a start, so a restart would not try it again. The
            // agent itself stays, since adding it had succeeded.
            EXPECT_FALSE(other->agents[0].started);
        }
        host.reset();
        alice.reset();
        StopDaemon();
        std::string error;
        // Removing both hosts clears what this case stored for them. They are then paired anew,
        // with new tokens, so m_alice and m_bob must be replaced or the next login would use the
        // old ones.
        ASSERT_TRUE(m_store->RemoveHost(m_alice.name, error)) << error;
        ASSERT_TRUE(m_store->RemoveHost(m_bob.name, error)) << error;
        m_alice = Pair("alice-pc", "02:00:00:00:00:0A", "127.0.0.1:9");
        m_bob = Pair("bob-pc", "02:00:00:00:00:0B", "127.0.0.1:9");
    }
}

// After the replacement, a restart brings back the new agent alone.
TEST_F(DaemonOnEngine, ARestartAfterAReplacementRestoresTheNewAgentAlone)
{
    CAcceptingRegistrar registrar;
    UseRegistrar(registrar);
    StartDaemon();
    std::shared_ptr<CHostAgents> alice = Login(m_alice);
    ASSERT_TRUE(alice);
    CSetup stale = SetUpRegistration(*alice, true);
    ASSERT_TRUE(Registered(*alice, stale));
    // Starting this agent replaces the first one, as the test above shows; here it is the state
    // left in the store that counts.
    CSetup fresh = SetUpRegistration(*alice, true);
    ASSERT_TRUE(Registered(*alice, fresh));
    alice.reset();
    StopDaemon();
    size_t from = LogLines().size();
    StartDaemon();
    // Bob is one of the two hosts although he has no agent; the single agent is the new one of
    // alice.
    EXPECT_EQ(1u, Lines("restored 2 hosts, 1 agents, 1 of them started", from)) << "one agent, not two";
    alice = m_daemon->Host(m_alice.name);
    ASSERT_TRUE(alice);
    EXPECT_TRUE(Registered(*alice, fresh));
    AgentStatus status{};
    // The handle of the replaced agent stays invalid over the restart, and the check after it
    // makes sure the log reports no item that could not be restored, such as one that still
    // referred to the removed agent.
    EXPECT_EQ(AGENT_E_BAD_HANDLE, alice->GetStatus(stale.agent, status));
    EXPECT_EQ(0u, Lines("not restored", from));
}

}  // namespace
