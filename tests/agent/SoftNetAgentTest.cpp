// The software agent through INetAgent as the plug-in drives it: copies of the records, handles, the stop that
// completes later, statuses, and the answers a caller gets, with small sockets of the test's own on loopback.
#include "tests/agent/AgentRecords.h"
#include "tests/agent/LoopbackPeers.h"

using namespace AgentTest;
using SoftAgent::CEvent;
using SoftAgent::EventKind;

namespace {

TEST(SoftNetAgentCom, AnswersOnlyItsInterfacesAndCountsReferences)
{
    SoftAgent::CSoftNetAgent* agent = NewAgent().Detach();
    ASSERT_NE(nullptr, agent);
    const IID kOther = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    struct {
        const IID* iid;
        HRESULT expected;
    } cases[] = {{&IID_IUnknown, S_OK}, {&IID_INetAgent, S_OK}, {&IID_IClassFactory, E_NOINTERFACE}, {&kOther, E_NOINTERFACE}};
    for (const auto& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        HRESULT hr = agent->QueryInterface(*c.iid, &out);
        EXPECT_EQ(c.expected, hr);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(static_cast<INetAgent*>(agent), out);
            EXPECT_EQ(1u, agent->Release());
        } else {
            EXPECT_EQ(nullptr, out);
        }
    }
    EXPECT_EQ(E_POINTER, agent->QueryInterface(IID_IUnknown, nullptr));
    EXPECT_EQ(2u, agent->AddRef());
    EXPECT_EQ(1u, agent->Release());
    EXPECT_EQ(0u, agent->Release());
}

TEST(SoftNetAgentCom, ATenantIsRefusedWithoutAnEngine)
{
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(E_INVALIDARG, SoftAgent::CSoftNetAgent::Create(nullptr, SoftAgent::CTenantOptions(), agent));
    // What the pointer held is let go, not left behind for the caller to take for the tenant.
    EXPECT_FALSE(agent);
}

TEST(SoftNetAgentHandles, UnknownAndRemovedHandlesAreBad)
{
    CUdpPeer registrar;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(LoopbackOptions());
    CAccount account;
    CHandles h;
    account.port = registrar.Port();
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    Unregister(agent.Get(), h);

    AgentStatus status{};
    GeneratorStatus generator{};
    SipDocument document = BusyDocument::Record();
    SipCredential credential{"ab", 1, 2, 1, 1, {}, 2};
    FilterAction action{h.document, 4};
    AgentHandle out = 0;
    std::string text = RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600);
    RegisterTarget target{"127.0.0.1", 0, 0, 9, 5060, 0};
    RegisterMessage message{text.c_str(), static_cast<ULONG>(text.size()), 30, 1, 1, 1, {}};
    for (AgentHandle stale : {h.agent, AgentHandle(0), AgentHandle(0xDEAD)}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->StartAgent(stale, 1));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->StopAgent(stale));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->RemoveNetAgent(stale));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->AgentGetStatus(stale, &status));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->NetAgentGetGeneratorStatus(stale, h.generator, &generator));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->NetAgentRemoveGenerator(stale, h.generator));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentRemoveFilter(stale, h.filter));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentRemoveCredential(stale, h.credential));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentAddCredential(stale, &credential, &out));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentAddFilter(stale, 0, 1, &action, 0, 6, "INVITE", &out));
        EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentAddRegisterGenerator(stale, &target, &message, 1, 0, 30, 1, &out));
    }
    EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->RemoveSipDocument(h.document));

    // On a live agent, handles of items removed or never added are bad too, and so is another agent's item.
    AgentHandle hAgent = 0, hOther = 0, hDocument = 0, hGenerator = 0;
    ASSERT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, nullptr, &hAgent));
    ASSERT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, nullptr, &hOther));
    ASSERT_EQ(S_OK, agent->AddSipDocument(&document, &hDocument));
    ASSERT_EQ(S_OK, agent->SipAgentAddRegisterGenerator(hAgent, &target, &message, 1, 0, 30, 1, &hGenerator));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->NetAgentRemoveGenerator(hOther, hGenerator));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentRemoveFilter(hAgent, h.filter));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentRemoveCredential(hAgent, h.credential));
    action.Document = h.document;  // removed
    EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &out));
    EXPECT_EQ(S_OK, agent->NetAgentRemoveGenerator(hAgent, hGenerator));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, agent->NetAgentRemoveGenerator(hAgent, hGenerator));
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(hAgent));
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(hOther));
    EXPECT_EQ(S_OK, agent->RemoveSipDocument(hDocument));
}

TEST(SoftNetAgentRecords, RefusesRecordsThatDoNotHoldTogether)
{
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(LoopbackOptions());
    AgentHandle hAgent = 0, hDocument = 0, out = 0;
    ASSERT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, nullptr, &hAgent));
    SipDocument good = BusyDocument::Record();
    ASSERT_EQ(S_OK, agent->AddSipDocument(&good, &hDocument));

    SipDocument longer = good;
    ++longer.HeaderLength;
    SipDocument noText = good;
    noText.Text = nullptr;
    EXPECT_EQ(E_INVALIDARG, agent->AddSipDocument(&longer, &out));
    EXPECT_EQ(E_INVALIDARG, agent->AddSipDocument(&noText, &out));
    EXPECT_EQ(E_POINTER, agent->AddSipDocument(nullptr, &out));
    EXPECT_EQ(E_POINTER, agent->AddSipDocument(&good, nullptr));

    std::string text = RegisterText("127.0.0.1", "UDP", "", "alice", "", 3600);
    std::string invite = "INVITE sip:a@b SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    struct {
        const char* name;
        RegisterTarget target;
        RegisterMessage message;
    } generators[] = {
        {"NotDotted", {"example.test", 0, 0, 12, 5060, 0}, {text.c_str(), ULONG(text.size()), 30, 1, 1, 1, {}}},
        {"LengthPastAddress", {"127.0.0.1", 0, 0, 12, 5060, 0}, {text.c_str(), ULONG(text.size()), 30, 1, 1, 1, {}}},
        {"Transport2", {"127.0.0.1", 0, 2, 9, 5060, 0}, {text.c_str(), ULONG(text.size()), 30, 1, 1, 1, {}}},
        {"Port0", {"127.0.0.1", 0, 0, 9, 0, 0}, {text.c_str(), ULONG(text.size()), 30, 1, 1, 1, {}}},
        {"NotARegister", {"127.0.0.1", 0, 0, 9, 5060, 0}, {invite.c_str(), ULONG(invite.size()), 30, 1, 1, 1, {}}},
        {"TextShorter", {"127.0.0.1", 0, 0, 9, 5060, 0}, {text.c_str(), ULONG(text.size() + 5), 30, 1, 1, 1, {}}},
        {"NoInterval", {"127.0.0.1", 0, 0, 9, 5060, 0}, {text.c_str(), ULONG(text.size()), 0, 1, 1, 1, {}}},
    };
    for (auto& g : generators) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(E_INVALIDARG, agent->SipAgentAddRegisterGenerator(hAgent, &g.target, &g.message, 1, 0, 30, 1, &out));
    }

    struct {
        const char* name;
        SipCredential credential;
    } credentials[] = {
        {"TotalWrong", {"alicepw", 1, 2, 5, 2, {}, 8}},
        {"TypeNotPassword", {"alicepw", 0, 2, 5, 2, {}, 7}},
        {"NoUser", {"pw", 1, 2, 0, 2, {}, 2}},
        {"TextShorter", {"alice", 1, 2, 5, 2, {}, 7}},
    };
    for (auto& c : credentials) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(E_INVALIDARG, agent->SipAgentAddCredential(hAgent, &c.credential, &out));
    }
    SipCredential credential{"alicepw", 1, 2, 5, 2, {}, 7};
    ASSERT_EQ(S_OK, agent->SipAgentAddCredential(hAgent, &credential, &out));
    EXPECT_EQ(SoftAgent::AGENT_E_EXISTS, agent->SipAgentAddCredential(hAgent, &credential, &out));

    FilterAction action{hDocument, 4};
    FilterAction otherAction{hDocument, 3};
    EXPECT_EQ(E_INVALIDARG, agent->SipAgentAddFilter(hAgent, 0, 1, &otherAction, 0, 6, "INVITE", &out));
    EXPECT_EQ(E_INVALIDARG, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 0, "", &out));
    EXPECT_EQ(E_INVALIDARG, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 7, "INVITE", &out));
    EXPECT_EQ(E_INVALIDARG, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 8, "INV\r\nITE", &out));
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(hAgent));
    EXPECT_EQ(S_OK, agent->RemoveSipDocument(hDocument));
}

TEST(SoftNetAgentRun, ReportsStateAndRefusesToDropTheGeneratorUntilStopped)
{
    CUdpPeer registrar;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(LoopbackOptions());
    CAccount account;
    account.port = registrar.Port();
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(0u, status.State);
    EXPECT_EQ(0u, status.Reason);
    EXPECT_EQ(S_FALSE, agent->StartAgent(h.agent, 1));
    EXPECT_EQ(SoftAgent::AGENT_E_BUSY, agent->NetAgentRemoveGenerator(h.agent, h.generator));

    // The registrar sees the completed text: own address, own port, fresh branch, the template's CSeq.
    std::string request = registrar.Receive();
    std::string address;
    USHORT port = 0;
    ASSERT_TRUE(agent->LocalEndpoint(h.agent, address, port));
    EXPECT_EQ("127.0.0.1", address);
    EXPECT_NE(std::string::npos, request.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK"));
    EXPECT_EQ(std::string::npos, request.find("branch=z9hG4bK-d87543-024d48299b4f514a-1--d87543-"));
    EXPECT_NE(std::string::npos, request.find("Contact: <sip:alice@127.0.0.1:" + std::to_string(port) + ";transport=UDP;line=1>"));
    EXPECT_NE(std::string::npos, request.find("CSeq: 2 REGISTER"));

    ASSERT_EQ(S_OK, agent->StopAgent(h.agent));
    ASSERT_TRUE(WaitStopped(agent.Get(), h.agent));
    EXPECT_FALSE(agent->LocalEndpoint(h.agent, address, port));
    // Once stopped it may start again, and stop again.
    ASSERT_EQ(S_OK, agent->StartAgent(h.agent, 1));
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(0u, status.State);
    Unregister(agent.Get(), h);
}

TEST(SoftNetAgentRun, AnswersAnInviteAndItsRetransmissionAlikeAndAbsorbsTheAck)
{
    CUdpPeer registrar, caller;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(LoopbackOptions());
    CAccount account;
    account.port = registrar.Port();
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent.Get(), account, h));
    std::string address;
    USHORT port = 0;
    ASSERT_TRUE(agent->LocalEndpoint(h.agent, address, port));

    std::string invite = InviteTo(ContactUri(port), caller.Port(), "z9hG4bKcall1", "c1@test");
    caller.SendTo(port, invite);
    std::string first = caller.Receive();
    ASSERT_EQ(0u, first.find("SIP/2.0 486 Busy Here\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find(";rport=" + std::to_string(caller.Port()) + ";received=127.0.0.1\r\n"));
    EXPECT_NE(std::string::npos, first.find("\r\nCall-ID: c1@test\r\nCSeq: 1 INVITE\r\n"));
    EXPECT_NE(std::string::npos, first.find("\r\nContent-Length: 0\r\n\r\n"));
    CEvent event;
    ASSERT_TRUE(agent->WaitFor(EventKind::InviteAnswered, event, 2000));
    EXPECT_EQ(486u, event.value);
    EXPECT_EQ("c1@test", event.detail);
    ASSERT_TRUE(agent->WaitFor(EventKind::WakeRequested, event, 2000));
    EXPECT_EQ(4u, event.value);

    caller.SendTo(port, invite);
    EXPECT_EQ(first, caller.Receive());
    caller.SendTo(port, Ack(caller.Port(), "z9hG4bKcall1", "c1@test"));
    // Another method that no filter names gets the answer of an agent that is away, and wakes nobody again.
    std::string options = invite;
    options.replace(0, 6, "OPTIONS");
    options.replace(options.find("CSeq: 1 INVITE"), 14, "CSeq: 1 OPTIONS");
    caller.SendTo(port, options);
    EXPECT_EQ(0u, caller.Receive().find("SIP/2.0 200 OK\r\n"));
    EXPECT_FALSE(agent->WaitFor(EventKind::WakeRequested, event, 200));

    SoftAgent::CCounters counters = agent->Counters();
    EXPECT_EQ(1u, counters.invitesAnswered);
    EXPECT_EQ(1u, counters.retransmissionsAnswered);
    EXPECT_EQ(1u, counters.acksAbsorbed);
    EXPECT_EQ(1u, counters.requestsAnswered);
    AgentStatus status{};
    ASSERT_EQ(S_OK, agent->AgentGetStatus(h.agent, &status));
    EXPECT_EQ(SoftAgent::kReasonFilterMatch, status.Reason);
    Unregister(agent.Get(), h);
}

TEST(SoftNetAgentRun, WorksFromItsOwnCopiesOfTheRecords)
{
    CUdpPeer registrar, caller;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(LoopbackOptions());
    AgentHandle hAgent = 0, hDocument = 0, hFilter = 0, hGenerator = 0;
    {
        // Every buffer the records point into is overwritten once the calls have returned.
        std::string document = BusyDocument::kText;
        std::string method = "INVITE";
        std::string address = "127.0.0.1";
        std::string text = RegisterText(address, "UDP", "", "alice", "", 3600);
        SipDocument record = BusyDocument::Record();
        record.Text = document.c_str();
        ASSERT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, nullptr, &hAgent));
        ASSERT_EQ(S_OK, agent->AddSipDocument(&record, &hDocument));
        RegisterTarget target{address.c_str(), 0, 0, 9, registrar.Port(), 0};
        RegisterMessage message{text.c_str(), ULONG(text.size()), 30, 1, 1, 1, {}};
        ASSERT_EQ(S_OK, agent->SipAgentAddRegisterGenerator(hAgent, &target, &message, 1, 0, 30, 1, &hGenerator));
        FilterAction action{hDocument, 4};
        ASSERT_EQ(S_OK, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, method.c_str(), &hFilter));
        for (std::string* s : {&document, &method, &address, &text})
            std::fill(s->begin(), s->end(), 'X');
    }
    ASSERT_EQ(S_OK, agent->StartAgent(hAgent, 1));
    EXPECT_EQ(0u, registrar.Receive().find("REGISTER sip:127.0.0.1 SIP/2.0\r\n"));
    std::string address;
    USHORT port = 0;
    ASSERT_TRUE(agent->LocalEndpoint(hAgent, address, port));
    caller.SendTo(port, Invite(caller.Port(), "z9hG4bKcopy", "copy@test"));
    EXPECT_EQ(0u, caller.Receive().find("SIP/2.0 486 Busy Here\r\nVia: "));
    ASSERT_EQ(S_OK, agent->StopAgent(hAgent));
    ASSERT_TRUE(WaitStopped(agent.Get(), hAgent));
    EXPECT_EQ(S_OK, agent->SipAgentRemoveFilter(hAgent, hFilter));
    EXPECT_EQ(S_OK, agent->NetAgentRemoveGenerator(hAgent, hGenerator));
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(hAgent));
    EXPECT_EQ(S_OK, agent->RemoveSipDocument(hDocument));
}

TEST(SoftNetAgentRun, TcpCallerWithBrokenFramingIsCutOffAndTheNextIsAnswered)
{
    SoftAgent::COptions options = LoopbackOptions();
    options.transportWithoutGenerator = 1;
    options.maxMessageSize = 2048;
    CComPtr<SoftAgent::CSoftNetAgent> agent = NewAgent(options);
    AgentHandle hAgent = 0, hDocument = 0, hFilter = 0;
    SipDocument document = BusyDocument::Record();
    ASSERT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, nullptr, &hAgent));
    ASSERT_EQ(S_OK, agent->AddSipDocument(&document, &hDocument));
    FilterAction action{hDocument, 4};
    ASSERT_EQ(S_OK, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &hFilter));
    ASSERT_EQ(S_OK, agent->StartAgent(hAgent, 1));
    std::string address;
    USHORT port = 0;
    ASSERT_TRUE(agent->LocalEndpoint(hAgent, address, port));

    std::string invite = Invite(5060, "z9hG4bKtcp", "tcp@test");
    invite.replace(invite.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
    const std::string hostile[] = {
        "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n\r\n",  // no Content-Length
        "INVITE sip:a@b SIP/2.0\r\n" + std::string(4000, 'X'),    // headers without end
        "INVITE sip:a@b SIP/2.0\r\nContent-Length: 99999\r\n\r\n",
    };
    for (const std::string& bytes : hostile) {
        CTcpPeer peer(port);
        ASSERT_TRUE(peer.Connected());
        peer.Send("\r\n\r\n" + invite + bytes + invite);
        bool closed = false;
        std::string answer = peer.Read(2000, closed);
        EXPECT_TRUE(closed);
        // The INVITE before the bad bytes is answered once; nothing after them is read.
        EXPECT_EQ(0u, answer.find("SIP/2.0 486 Busy Here\r\n"));
        EXPECT_EQ(std::string::npos, answer.find("SIP/2.0 486", 10));
    }
    CTcpPeer good(port);
    good.Send(invite);
    bool closed = false;
    EXPECT_EQ(0u, good.Read(500, closed).find("SIP/2.0 486 Busy Here\r\n"));
    EXPECT_FALSE(closed);
    SoftAgent::CCounters counters = agent->Counters();
    EXPECT_EQ(3u, counters.connectionsClosed);
    EXPECT_EQ(4u, counters.connectionsAccepted);
    EXPECT_EQ(3u, counters.droppedMalformed);
    EXPECT_EQ(1u, counters.invitesAnswered);
    EXPECT_EQ(3u, counters.retransmissionsAnswered);
    EXPECT_EQ(S_OK, agent->StopAgent(hAgent));
    EXPECT_TRUE(WaitStopped(agent.Get(), hAgent));
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(hAgent));
    EXPECT_EQ(S_OK, agent->RemoveSipDocument(hDocument));
}

TEST(SoftNetAgentRun, ReleasingARunningAgentStopsItCleanly)
{
    CUdpPeer registrar;
    SoftAgent::CSoftNetAgent* agent = NewAgent(LoopbackOptions()).Detach();
    ASSERT_NE(nullptr, agent);
    CAccount account;
    account.port = registrar.Port();
    CHandles h;
    ASSERT_EQ(S_OK, Register(agent, account, h));
    EXPECT_FALSE(registrar.Receive().empty());
    EXPECT_EQ(0u, agent->Release());
}

}  // namespace
