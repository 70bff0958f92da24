// The control port as a hostile or broken client meets it: refused HELLOs, CALLs before HELLO, another host's
// handles, frames that break the rules, silence, handshakes and HELLOs that trickle in, strangers that try to fill
// the port or guess tokens; and through all of it a paired host that goes on being served.
#include "agent/remote/MissedCalls.h"
#include "tests/agentd/ControlClient.h"
#include "tests/agentd/DaemonFixture.h"

#include <openssl/ssl.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace Remote;
using Agentd::DaemonHandle;

// Numbers go out low byte first, so version 1 becomes the bytes 01 00.
void PutU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A frame laid out by hand, so that its fields can lie.
std::vector<uint8_t> RawFrame(uint32_t length, uint16_t version, uint16_t type, uint32_t id,
                              const std::vector<uint8_t>& payload)
{
    // The length is written exactly as given and never checked against the payload, which lets a
    // caller claim more or less than it sends. The header takes 12 bytes: length 4, version 2,
    // type 2 and id 4.
    std::vector<uint8_t> out;
    PutU32(out, length);
    PutU16(out, version);
    PutU16(out, type);
    PutU32(out, id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
// Builds a frame whose length is true, so that only its version, type or payload can be at fault.
// The 8 counts version, type and id but not the length field itself: a payload of 4 bytes gives a
// length of 12.
std::vector<uint8_t> Frame(uint16_t type, const std::vector<uint8_t>& payload, uint16_t version = 1)
{
    return RawFrame(static_cast<uint32_t>(8 + payload.size()), version, type, 7, payload);
}

std::string Text(const CBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

class ControlServer : public DaemonFixture {
protected:
    // A client of alice's, said HELLO.
    void Open(CControlClient& client, const CPairedHost& host)
    {
        ASSERT_TRUE(client.Connect(Port()));
        HRESULT result = E_FAIL;
        ASSERT_TRUE(client.Hello(host.name, host.token, result));
        ASSERT_EQ(S_OK, result);
    }
    DaemonHandle AddAgent(CControlClient& client)
    {
        CAddNetAgentCall call;
        const char16_t name[] = u"pc";
        call.name = CBytes(name, 4);
        HRESULT hr = E_FAIL;
        CHandleOutput out;
        EXPECT_TRUE(client.Invoke(call, hr, out));
        EXPECT_EQ(S_OK, hr);
        return out.handle;
    }
    DaemonHandle AddDocument(CControlClient& client)
    {
        static const char kText[] = "SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n";
        CAddSipDocumentCall call;
        call.text = CBytes(kText, sizeof(kText) - 1);
        call.startLineLength = 21;
        call.headerLength = sizeof(kText) - 1 - 21;
        HRESULT hr = E_FAIL;
        CHandleOutput out;
        EXPECT_TRUE(client.Invoke(call, hr, out));
        EXPECT_EQ(S_OK, hr);
        return out.handle;
    }
    // The good client still gets its answers.
    void ExpectServed(CControlClient& client, DaemonHandle agent)
    {
        CAgentGetStatusCall call;
        call.hAgent = agent;
        HRESULT hr = E_FAIL;
        CAgentStatusOutput out;
        ASSERT_TRUE(client.Invoke(call, hr, out));
        EXPECT_EQ(S_OK, hr);
    }
    // The daemon's count of control connections refused for this reason.
    uint64_t Refused(const std::string& reason)
    {
        Agentd::CMetricFigures figures;
        m_daemon->Figures(figures);
        for (const auto& refused : figures.controlRefused)
            if (refused.first == reason)
                return refused.second;
        ADD_FAILURE() << "no reason " << reason;
        return 0;
    }
    // The next frame is an ERROR with this code, and the daemon closes.
    void ExpectErrorAndClose(CControlClient& client, uint32_t code)
    {
        CFrame frame;
        ASSERT_TRUE(client.Read(frame)) << "no ERROR frame";
        CErrorMessage error;
        ASSERT_TRUE(DecodeError(frame, error));
        EXPECT_EQ(code, error.code) << Text(error.message);
        EXPECT_FALSE(Text(error.message).empty());
        EXPECT_TRUE(client.WaitClosed());
    }
};

TEST_F(ControlServer, PresentsTheCertificateThatInitMade)
{
    StartDaemon();
    CControlClient client;
    ASSERT_TRUE(client.Connect(Port()));
    // The two values come by separate ways: the fixture's from creating the identity, the client's
    // from hashing the certificate it was shown in the handshake.
    EXPECT_EQ(m_fingerprint, client.PeerFingerprint());
}

TEST_F(ControlServer, RefusesUnknownHostsAndWrongTokensThenCloses)
{
    StartDaemon();
    size_t backends = m_backend.Count();
    std::string altered = m_alice.token;
    altered.back() = altered.back() == 'A' ? 'B' : 'A';
    struct CCase {
        const char* name;
        std::string host;
        std::string token;
    } cases[] = {
        {"unknown host", "carol-pc", m_alice.token},
        {"another host's token", m_alice.name, m_bob.token},
        {"empty token", m_alice.name, ""},
        {"one character off", m_alice.name, altered},
        {"token prefix", m_alice.name, m_alice.token.substr(0, 20)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CControlClient client;
        ASSERT_TRUE(client.Connect(Port()));
        HRESULT result = S_OK;
        ASSERT_TRUE(client.Hello(c.host, c.token, result));
        EXPECT_EQ(E_ACCESSDENIED, result);
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_EQ(backends, m_backend.Count()) << "a refused HELLO must not give anyone an agent";
    // The fifth from one address comes after the free refusals: refused unchecked, unless its wait ran out.
    EXPECT_EQ(std::size(cases), Refused("credentials") + Refused("backoff"));
    EXPECT_GE(Refused("credentials"), 4u);
    Agentd::CMetricFigures figures;
    m_daemon->Figures(figures);
    EXPECT_EQ(std::size(cases), figures.controlAccepted);
}

TEST_F(ControlServer, RefusesACallBeforeHello)
{
    StartDaemon();
    CControlClient client;
    ASSERT_TRUE(client.Connect(Port()));
    CFrameWriter writer;
    CAgentGetStatusCall call;
    // The call is well formed, so what is wrong with it is that no HELLO came first.
    ASSERT_EQ(S_OK, EncodeCall(writer, 1, call));
    ASSERT_TRUE(client.Send(writer));
    ExpectErrorAndClose(client, kErrorNotAuthenticated);
}

TEST_F(ControlServer, AnotherHostsHandlesAreBadHandles)
{
    StartDaemon();
    CControlClient alice, bob;
    Open(alice, m_alice);
    Open(bob, m_bob);
    DaemonHandle aliceAgent = AddAgent(alice);
    DaemonHandle aliceDocument = AddDocument(alice);
    DaemonHandle bobAgent = AddAgent(bob);
    HRESULT hr = S_OK;
    CNoOutput none;
    CHandleOutput handle;

    CStartAgentCall start;
    start.hAgent = aliceAgent;
    ASSERT_TRUE(bob.Invoke(start, hr, none));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, hr);
    CRemoveNetAgentCall remove;
    remove.hAgent = aliceAgent;
    ASSERT_TRUE(bob.Invoke(remove, hr, none));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, hr);
    CRemoveSipDocumentCall removeDocument;
    removeDocument.hDocument = aliceDocument;
    ASSERT_TRUE(bob.Invoke(removeDocument, hr, none));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, hr);
    // Bob's own agent, alice's document: the filter must not reach across.
    CSipAgentAddFilterCall filter;
    filter.hAgent = bobAgent;
    filter.document = aliceDocument;
    filter.action = 4;
    filter.method = CBytes("INVITE", 6);
    ASSERT_TRUE(bob.Invoke(filter, hr, handle));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, hr);
    CAgentGetStatusCall status;
    status.hAgent = aliceAgent;
    CAgentStatusOutput statusOut;
    ASSERT_TRUE(bob.Invoke(status, hr, statusOut));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, hr);

    // Everything of alice's is where it was, and reaches her own agent.
    ExpectServed(alice, aliceAgent);
    filter.hAgent = aliceAgent;
    ASSERT_TRUE(alice.Invoke(filter, hr, handle));
    EXPECT_EQ(S_OK, hr);
    CFakeNetAgent* aliceBackend = m_backend.Agent(0);
    ASSERT_NE(nullptr, aliceBackend);
    EXPECT_EQ(1u, aliceBackend->Held().agents.size());
    EXPECT_EQ(1u, aliceBackend->Held().filters.size());
}

// The missed calls' fetch: a stranger's is refused like a CALL, each host sees and deletes its own callers only,
// and a request that does not read closes the connection.
TEST_F(ControlServer, AHostFetchesItsOwnMissedCallsOnlyAndOnlyAfterHello)
{
    Agentd::CHostRecord alice, bob;
    ASSERT_TRUE(m_store->FindHost(m_alice.name, alice));
    ASSERT_TRUE(m_store->FindHost(m_bob.name, bob));
    Agentd::CMissedCallRecord call;
    call.uri = "sip:carol@example.com";
    call.displayName = "Carol";
    call.first = Agentd::UnixNow() - 60;
    call.last = Agentd::UnixNow();
    call.attempts = 2;
    ASSERT_TRUE(m_store->SaveMissedCalls(alice.id, {call}, {}));
    call.uri = "sip:dave@example.com";
    ASSERT_TRUE(m_store->SaveMissedCalls(bob.id, {call}, {}));
    StartDaemon();

    CFrameWriter writer;
    CControlClient stranger;
    ASSERT_TRUE(stranger.Connect(Port()));
    ASSERT_EQ(S_OK, EncodeMissedCallsRequest(writer, 1, 0));
    ASSERT_TRUE(stranger.Send(writer));
    ExpectErrorAndClose(stranger, kErrorNotAuthenticated);

    CControlClient client;
    Open(client, m_alice);
    auto fetch = [&](uint64_t taken, CMissedCallsPage& page, std::string& uri) {
        uint32_t id = client.NextId();
        ASSERT_EQ(S_OK, EncodeMissedCallsRequest(writer, id, taken));
        ASSERT_TRUE(client.Send(writer));
        CFrame frame;
        ASSERT_TRUE(client.Read(frame));
        EXPECT_EQ(id, frame.id);
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(DecodeMissedCallsResult(frame, hr, page));
        EXPECT_EQ(S_OK, hr);
        uri = page.calls.empty() ? std::string() : Text(page.calls[0].uri);
    };
    CMissedCallsPage page;
    std::string uri;
    fetch(0, page, uri);
    ASSERT_EQ(1u, page.calls.size());
    EXPECT_EQ("sip:carol@example.com", uri);
    EXPECT_EQ(2u, page.calls[0].attempts);
    // Confirming up to bob's record (past alice's) deletes alice's and nothing of his.
    std::vector<Agentd::CMissedCallRecord> bobs;
    ASSERT_TRUE(m_store->LoadMissedCalls(bob.id, bobs));
    ASSERT_EQ(1u, bobs.size());
    ASSERT_GT(static_cast<uint64_t>(bobs[0].id), page.mark);
    fetch(static_cast<uint64_t>(bobs[0].id), page, uri);
    EXPECT_TRUE(page.calls.empty());
    std::vector<Agentd::CMissedCallRecord> left;
    ASSERT_TRUE(m_store->LoadMissedCalls(alice.id, left));
    EXPECT_TRUE(left.empty());
    ASSERT_TRUE(m_store->LoadMissedCalls(bob.id, left));
    EXPECT_EQ(1u, left.size()) << "bob's caller waits for bob";

    std::vector<uint8_t> shortRequest = Frame(kTypeMissedCalls, {1, 0, 0, 0});
    ASSERT_TRUE(client.SendRaw(shortRequest.data(), shortRequest.size()));
    ExpectErrorAndClose(client, kErrorMalformed);
}

TEST_F(ControlServer, UnknownSlotsAnswerNotImplementedAndTheConnectionGoesOn)
{
    StartDaemon();
    CControlClient client;
    Open(client, m_alice);
    // All the slots are tried on one connection, so each answer also shows that the slot before it
    // did not end the connection.
    for (uint32_t slot : {3u, 11u, 24u, 26u, 1000u}) {
        SCOPED_TRACE(slot);
        std::vector<uint8_t> payload;
        // The payload is the slot number alone. An unknown slot is answered with a RESULT, whereas
        // a CALL too short to hold a slot counts as malformed and ends the connection.
        PutU32(payload, slot);
        std::vector<uint8_t> frame = Frame(kTypeCall, payload);
        ASSERT_TRUE(client.SendRaw(frame.data(), frame.size()));
        CFrame answer;
        ASSERT_TRUE(client.Read(answer));
        HRESULT hr = S_OK;
        CNoOutput none;
        ASSERT_TRUE(DecodeResult(answer, hr, none));
        EXPECT_EQ(E_NOTIMPL, hr);
    }
    ExpectServed(client, AddAgent(client));
}

// One broken input: whether a HELLO goes before it, the exact bytes to send, and the error code
// the daemon must answer with before it closes.
struct CBrokenCase {
    const char* name;
    bool afterHello;
    std::vector<uint8_t> bytes;
    uint32_t error;
};

std::vector<uint8_t> TruncatedString()
{
    // AddSipDocument whose text claims 100 bytes and carries 3.
    std::vector<uint8_t> payload;
    // The frame's own length is true, 8 + 4 + 4 + 3 = 19, so the frame arrives whole and the lie
    // sits only in the inner length of the text.
    PutU32(payload, 5);
    PutU32(payload, 100);
    payload.insert(payload.end(), {'S', 'I', 'P'});
    return Frame(kTypeCall, payload);
}

std::vector<uint8_t> TrailingBytes()
{
    // Frame counts the extra field in its length, 8 + 12 = 20, so the fault can be seen only once
    // the call's fields are decoded and 4 bytes remain.
    std::vector<uint8_t> payload;
    PutU32(payload, 9);  // StopAgent
    PutU32(payload, 0x10001);
    PutU32(payload, 0);  // one field too many
    return Frame(kTypeCall, payload);
}

std::vector<uint8_t> OversizedText()
{
    // A SIP text one byte over the bound, in a frame within its own.
    std::vector<uint8_t> payload;
    PutU32(payload, 5);
    // The claimed and the carried length agree, so unlike in TruncatedString nothing is missing,
    // and the bound on the text is what must refuse it.
    PutU32(payload, kMaxTextBytes + 1);
    payload.insert(payload.end(), kMaxTextBytes + 1, 'x');
    for (int i = 0; i < 3; ++i)
        PutU32(payload, 0);
    return Frame(kTypeCall, payload);
}

std::vector<uint8_t> HelloWithShortToken()
{
    // The name is complete with its 8 bytes, but the token's length of 40 is followed by nothing.
    // The frame's length is true, so the daemon has no reason to wait for more bytes.
    std::vector<uint8_t> payload;
    PutU32(payload, 8);
    payload.insert(payload.end(), {'a', 'l', 'i', 'c', 'e', '-', 'p', 'c'});
    PutU32(payload, 40);  // the token is cut off
    return Frame(kTypeHello, payload);
}

std::vector<uint8_t> Garbage()
{
    // The first four characters, "GET ", are read as a length with the low byte first: 47 45 54 20
    // becomes 0x20544547, over 542 million. That is why this case expects the oversized error and
    // not a malformed one.
    const char text[] = "GET / HTTP/1.1\r\nHost: agentd\r\n\r\n";
    return std::vector<uint8_t>(text, text + sizeof(text) - 1);
}

TEST_F(ControlServer, BrokenFramesGetAnErrorAndACloseWhileOthersAreServed)
{
    StartDaemon();
    CControlClient good;
    // The good client is bob and the broken ones are alice's or nobody's, so the check after each
    // case covers another host.
    Open(good, m_bob);
    DaemonHandle goodAgent = AddAgent(good);
    // The oversized rows carry no payload, so the daemon must refuse them from the length alone
    // instead of waiting for the rest. Version 0x100 is sent as 00 01, which would pass for
    // version 1 if the bytes were read in the wrong order. {5, 0, 0, 0} is slot 5 written by hand,
    // and {1, 2} is half a slot.
    const CBrokenCase cases[] = {
        {"oversized length", true, RawFrame(kMaxFrameLength + 1, 1, kTypeCall, 1, {}), kErrorOversized},
        {"huge length before HELLO", false, RawFrame(0xFFFFFFFFu, 1, kTypeHello, 1, {}), kErrorOversized},
        {"length under the header", true, RawFrame(4, 1, kTypeCall, 1, {}), kErrorMalformed},
        {"wrong version", true, Frame(kTypeCall, {5, 0, 0, 0}, 2), kErrorBadVersion},
        {"wrong version before HELLO", false, Frame(kTypeHello, {}, 0x100), kErrorBadVersion},
        {"truncated string", true, TruncatedString(), kErrorMalformed},
        {"trailing bytes", true, TrailingBytes(), kErrorMalformed},
        {"text over its bound", true, OversizedText(), kErrorMalformed},
        {"CALL without a slot", true, Frame(kTypeCall, {1, 2}), kErrorMalformed},
        {"HELLO cut short", false, HelloWithShortToken(), kErrorMalformed},
        {"HELLO twice", true, Frame(kTypeHello, {0, 0, 0, 0, 0, 0, 0, 0}), kErrorMalformed},
        {"unknown type", true, Frame(99, {}), kErrorUnknownType},
        {"a RESULT from the client", true, Frame(kTypeResult, {0, 0, 0, 0}), kErrorUnknownType},
        {"garbage", false, Garbage(), kErrorOversized},
    };
    for (const CBrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        CControlClient client;
        if (c.afterHello)
            Open(client, m_alice);
        else
            ASSERT_TRUE(client.Connect(Port()));
        ASSERT_TRUE(client.SendRaw(c.bytes.data(), c.bytes.size()));
        ExpectErrorAndClose(client, c.error);
        ExpectServed(good, goodAgent);
    }
}

TEST_F(ControlServer, ClosesASilentConnectionAndKeepsServingTheOthers)
{
    StartDaemon();
    CControlClient good;
    Open(good, m_bob);
    DaemonHandle goodAgent = AddAgent(good);

    CControlClient silent, halfFrame, noTls;
    Open(silent, m_alice);
    CControlClient beforeHello;
    ASSERT_TRUE(beforeHello.Connect(Port()));
    Open(halfFrame, m_alice);
    std::vector<uint8_t> header = RawFrame(40, 1, kTypeCall, 1, {});
    // Six of the header's 12 bytes go out, the length and the version, so the daemon is left
    // waiting inside the header.
    ASSERT_TRUE(halfFrame.SendRaw(header.data(), 6));
    ASSERT_TRUE(noTls.ConnectPlain(Port()));

    // While they say nothing, the good client is answered, again and again.
    std::atomic<bool> done{false};
    std::atomic<unsigned> served{0};
    // This thread alone uses the good client until join, since CControlClient has no lock. One
    // call every 50 ms stays far below the fixture's idle time of 600 ms.
    std::thread busy([&] {
        while (!done) {
            CAgentGetStatusCall call;
            call.hAgent = goodAgent;
            HRESULT hr = E_FAIL;
            CAgentStatusOutput out;
            if (good.Invoke(call, hr, out) && hr == S_OK)
                ++served;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    {
        SCOPED_TRACE("silent after HELLO");
        ExpectErrorAndClose(silent, kErrorIdleTimeout);
    }
    {
        SCOPED_TRACE("silent before HELLO");
        ExpectErrorAndClose(beforeHello, kErrorIdleTimeout);
    }
    {
        SCOPED_TRACE("half a frame, then silence");
        ExpectErrorAndClose(halfFrame, kErrorIdleTimeout);
    }
    {
        SCOPED_TRACE("no TLS handshake");
        // Without TLS there is no way to read an ERROR frame, so only the close is checked. The
        // fixture allows 1500 ms for the handshake, well within this wait.
        EXPECT_TRUE(noTls.WaitClosed(5000));
    }
    // The flag must be set before join or the thread would never end. A failed ASSERT in the
    // helpers above returns only from the helper, so this point is still reached and the thread is
    // not destroyed while running.
    done = true;
    busy.join();
    // Six answers take about 300 ms at this pace, half of the idle time the silent clients have to
    // sit through, which leaves room for a slow machine.
    EXPECT_GT(served.load(), 5u);
    // The good client was busy all along, so it is still open.
    ExpectServed(good, goodAgent);
}

TEST_F(ControlServer, ADroppedConnectionKeepsTheHostsAgents)
{
    StartDaemon();
    size_t backends = m_backend.Count();
    // Kept outside the block because the handle has to outlive the connection that made it.
    DaemonHandle agent = 0;
    {
        CControlClient first;
        Open(first, m_alice);
        agent = AddAgent(first);
        CStartAgentCall start;
        start.hAgent = agent;
        HRESULT hr = E_FAIL;
        CNoOutput none;
        ASSERT_TRUE(first.Invoke(start, hr, none));
        ASSERT_EQ(S_OK, hr);
    }  // the host goes to sleep: its connection just drops
    CControlClient second;
    Open(second, m_alice);
    ExpectServed(second, agent);
    CFakeNetAgent* backend = m_backend.Agent(0);
    ASSERT_NE(nullptr, backend);
    EXPECT_EQ(1u, backend->Held().agents.size());
    // The agent is not only kept but still started: losing the connection must not count as
    // stopping it.
    EXPECT_EQ(1u, backend->Held().started.size());
    EXPECT_EQ(backends, m_backend.Count()) << "a reconnecting host must find the same agents";
}

// The first flight a TLS client sends, to be fed to the daemon as slowly as a test likes.
std::vector<uint8_t> ClientHello()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::vector<uint8_t> hello(data, data + (size > 0 ? size : 0));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

std::vector<uint8_t> HelloFrame(const std::string& host, const std::string& token)
{
    CFrameWriter writer;
    CHello hello;
    hello.hostName = CBytes(host.data(), static_cast<uint32_t>(host.size()));
    hello.token = CBytes(token.data(), static_cast<uint32_t>(token.size()));
    EXPECT_EQ(S_OK, EncodeHello(writer, 1, hello));
    return std::vector<uint8_t>(writer.Data(), writer.Data() + writer.Size());
}

unsigned ThreadCount()
{
    unsigned count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

std::string ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return line.substr(6);
    return "?";
}

size_t LinesWith(const std::vector<std::string>& lines, const std::string& text)
{
    size_t count = 0;
    for (const std::string& line : lines)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

class ControlBudget : public ControlServer {
protected:
    // A host of ours connects from 127.0.0.1, says HELLO and is answered.
    bool PairedHostServed()
    {
        CControlClient client;
        HRESULT result = E_FAIL;
        if (!client.Connect(Port()) || !client.Hello(m_alice.name, m_alice.token, result) || result != S_OK)
            return false;
        CAgentGetStatusCall call;
        HRESULT hr = S_OK;
        CAgentStatusOutput out;
        return client.Invoke(call, hr, out) && hr == AGENT_E_BAD_HANDLE;
    }
};

TEST_F(ControlBudget, TricklingHandshakesAndHellosEndAtTheirDeadlineWhileAPairedHostGetsIn)
{
    // Every byte resets the idle limit (600 ms), but not the 1.5 s that handshake and HELLO have together.
    StartDaemon();
    const std::vector<uint8_t> clientHello = ClientHello();
    const std::vector<uint8_t> helloFrame = HelloFrame(m_alice.name, m_alice.token);
    ASSERT_GT(clientHello.size(), 100u);
    struct CSlow {
        std::unique_ptr<CControlClient> client;
        bool tls;
        size_t sent = 0;
        bool closed = false;
        std::chrono::steady_clock::time_point closedAt;
    };
    std::vector<CSlow> slow;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        CSlow s;
        s.client.reset(new CControlClient);
        s.client->From("127.0.0.2");
        s.tls = i % 2 == 1;
        ASSERT_TRUE(s.tls ? s.client->Connect(Port()) : s.client->ConnectPlain(Port()));
        slow.push_back(std::move(s));
    }
    // That address's budget is full: a ninth is closed on arrival, whatever its deadline.
    CControlClient ninth;
    ninth.From("127.0.0.2");
    ASSERT_TRUE(ninth.ConnectPlain(Port()));
    EXPECT_TRUE(ninth.WaitClosed(1000));

    unsigned served = 0, tries = 0;
    auto bound = start + std::chrono::seconds(6);
    size_t open = slow.size();
    while (open > 0 && std::chrono::steady_clock::now() < bound) {
        for (CSlow& s : slow) {
            if (s.closed)
                continue;
            const std::vector<uint8_t>& bytes = s.tls ? helloFrame : clientHello;
            if (s.sent < bytes.size() && s.client->SendRaw(&bytes[s.sent], 1))
                ++s.sent;
            if (s.client->WaitClosed(0)) {
                s.closed = true;
                s.closedAt = std::chrono::steady_clock::now();
                --open;
            }
        }
        ++tries;
        served += PairedHostServed() ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const CSlow& s : slow) {
        SCOPED_TRACE(s.tls ? "HELLO a byte at a time" : "ClientHello a byte at a time");
        ASSERT_TRUE(s.closed) << "still open after 6 s";
        EXPECT_LT(s.sent, (s.tls ? helloFrame : clientHello).size()) << "it had sent everything before its close";
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(s.closedAt - start).count();
        EXPECT_GE(after, 1000) << "closed long before its deadline";
        EXPECT_LE(after, 4000);
    }
    EXPECT_GT(tries, 5u);
    EXPECT_EQ(tries, served) << "the paired host must get in every time";
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(1u, LinesWith(lines, "turned away: 8 connections from 127.0.0.2 waiting for a HELLO"));
    EXPECT_GE(LinesWith(lines, "TLS handshake not done in time") + LinesWith(lines, "no HELLO in time"), 1u);
}

TEST_F(ControlBudget, StrangersOverTheBudgetOrTheirAddressCapAreTurnedAwayAtOnce)
{
    // Long deadlines: a connection closed here was turned away, not timed out.
    m_settings.handshakeMs = 20000;
    m_settings.idleMs = 20000;
    m_settings.maxConnections = 10;
    m_settings.controlLimits.pending = 12;
    m_settings.controlLimits.pendingPerAddress = 8;
    StartDaemon();
    auto waitForLine = [&](const std::string& text, size_t count) {
        for (int i = 0; i < 200 && LinesWith(LogLines(), text) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return LinesWith(LogLines(), text) >= count;
    };
    // Paired hosts' connections are not strangers': with ten of them the whole budget is still free, but no
    // eleventh connection of any kind gets in.
    std::vector<std::unique_ptr<CControlClient>> hosts;
    for (int i = 0; i < 10; ++i) {
        hosts.emplace_back(new CControlClient);
        Open(*hosts.back(), m_alice);
    }
    auto held = [&](const char* from) {
        std::unique_ptr<CControlClient> client(new CControlClient);
        client->From(from);
        EXPECT_TRUE(client->ConnectPlain(Port()));
        return client;
    };
    {
        SCOPED_TRACE("over --max-connections");
        std::unique_ptr<CControlClient> eleventh = held("127.0.0.1");
        EXPECT_TRUE(eleventh->WaitClosed(5000));
        EXPECT_EQ(1u, LinesWith(LogLines(), "refused: 10 connections open"));
        EXPECT_EQ(1u, Refused("max_connections"));
    }
    hosts.pop_back();
    ASSERT_TRUE(waitForLine("its agents stay", 1));

    struct CCase {
        const char* name;
        const char* fill;
        int count;
        const char* from;
        const char* line;
    } cases[] = {
        {"over its address's cap", "127.0.0.3", 8, "127.0.0.3",
         "turned away: 8 connections from 127.0.0.3 waiting for a HELLO"},
        {"over the whole budget", "127.0.0.4", 4, "127.0.0.5", "turned away: 12 connections waiting for a HELLO"},
    };
    std::vector<std::unique_ptr<CControlClient>> strangers;
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.count; ++i)
            strangers.push_back(held(c.fill));
        std::unique_ptr<CControlClient> client = held(c.from);
        EXPECT_TRUE(client->WaitClosed(5000));
        EXPECT_EQ(1u, LinesWith(LogLines(), c.line));
    }
    for (auto& stranger : strangers)
        EXPECT_FALSE(stranger->WaitClosed(0)) << "a stranger within the budget was closed";
    EXPECT_EQ(2u, Refused("pending"));
    EXPECT_EQ(0u, Refused("credentials"));
    // A slot given back is free again, and a good HELLO in it makes it a paired host's.
    strangers[0]->Close();
    ASSERT_TRUE(waitForLine("closed by the peer", 1));
    CControlClient again;
    again.From("127.0.0.5");
    ASSERT_TRUE(again.Connect(Port()));
    HRESULT result = E_FAIL;
    ASSERT_TRUE(again.Hello(m_alice.name, m_alice.token, result));
    EXPECT_EQ(S_OK, result);
    ExpectServed(*hosts.front(), AddAgent(again));
}

TEST_F(ControlBudget, TenThousandWrongTokensWaitAndLogLittleWhileTheRightTokenGetsIn)
{
    StartDaemon();
    const unsigned kGuesses = 10000;
    std::atomic<unsigned> next{0}, refused{0}, other{0};
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<std::thread> guessers;
    for (int t = 0; t < 6; ++t)
        guessers.emplace_back([&, t] {
            CControlClient client;
            client.From("127.0.0.2");
            while (std::chrono::steady_clock::now() < bound) {
                unsigned n = next++;
                if (n >= kGuesses)
                    return;
                std::string guess = "guess-" + std::to_string(t) + "-" + std::to_string(n);
                HRESULT result = S_OK;
                if (client.Connect(Port()) && client.Hello(m_alice.name, guess, result) && result == E_ACCESSDENIED)
                    ++refused;
                else
                    ++other;
                client.Close();
            }
        });
    unsigned tries = 0, served = 0;
    while (next < kGuesses && std::chrono::steady_clock::now() < bound) {
        ++tries;
        served += PairedHostServed() ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& guesser : guessers)
        guesser.join();
    EXPECT_EQ(kGuesses, refused.load() + other.load()) << "the run was cut off at its bound";
    EXPECT_GT(refused.load(), kGuesses * 9 / 10);
    EXPECT_GT(tries, 0u);
    EXPECT_EQ(tries, served) << "the right token from another address must be served every time";

    // Even the right token from the guessing address now waits.
    CControlClient late;
    late.From("127.0.0.2");
    ASSERT_TRUE(late.Connect(Port()));
    HRESULT result = S_OK;
    ASSERT_TRUE(late.Hello(m_alice.name, m_alice.token, result));
    EXPECT_EQ(E_ACCESSDENIED, result);

    std::vector<std::string> lines = LogLines();
    size_t refusalLines = LinesWith(lines, "refused host");
    EXPECT_LT(refusalLines, 100u);
    EXPECT_GE(LinesWith(lines, "more refusals from 127.0.0.2 since the last line"), 1u);
    EXPECT_GE(LinesWith(lines, "\" unchecked: "), 1u);
    EXPECT_LT(lines.size(), 200u + 3 * tries) << "every connection must not cost a line";
    EXPECT_EQ(0u, LinesWith(lines, "guess-"));
    EXPECT_EQ(0u, LinesWith(lines, m_alice.token));
    std::printf("[ figures  ] %u guesses refused, %zu refusal lines, %zu lines in all\n", refused.load(), refusalLines,
                lines.size());
}

TEST_F(ControlBudget, AnAddresssWaitGrowsWithItsRefusalsUpToACapAndFadesWhenItIsQuiet)
{
    auto hello = [&](const std::string& token) {
        CControlClient client;
        client.From("127.0.0.2");
        HRESULT result = E_FAIL;
        EXPECT_TRUE(client.Connect(Port()) && client.Hello(m_alice.name, token, result));
        return result;
    };
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    const std::string wrong = "not-the-token";
    m_settings.controlLimits.freeRefusals = 2;
    m_settings.controlLimits.backoffFirstMs = 500;
    m_settings.controlLimits.backoffMaxMs = 1000;
    m_settings.controlLimits.backoffDecayMs = 100000;
    StartDaemon();
    {
        SCOPED_TRACE("the free refusals");
        EXPECT_EQ(E_ACCESSDENIED, hello(wrong));
        EXPECT_EQ(E_ACCESSDENIED, hello(wrong));
        EXPECT_EQ(S_OK, hello(m_alice.token));
    }
    {
        SCOPED_TRACE("the first wait, 500 ms");
        EXPECT_EQ(E_ACCESSDENIED, hello(wrong));
        EXPECT_EQ(E_ACCESSDENIED, hello(m_alice.token));
        pause(700);
        EXPECT_EQ(S_OK, hello(m_alice.token));
    }
    {
        SCOPED_TRACE("doubled, 1000 ms");
        EXPECT_EQ(E_ACCESSDENIED, hello(wrong));
        pause(600);
        EXPECT_EQ(E_ACCESSDENIED, hello(m_alice.token));
        pause(600);
        EXPECT_EQ(S_OK, hello(m_alice.token));
    }
    {
        SCOPED_TRACE("capped at 1000 ms");
        EXPECT_EQ(E_ACCESSDENIED, hello(wrong));
        pause(1200);
        EXPECT_EQ(S_OK, hello(m_alice.token));
    }
    StopDaemon();

    SCOPED_TRACE("faded: each quiet 300 ms halves the count");
    m_settings.controlLimits.freeRefusals = 1;
    m_settings.controlLimits.backoffFirstMs = 300;
    m_settings.controlLimits.backoffDecayMs = 300;
    StartDaemon();
    EXPECT_EQ(E_ACCESSDENIED, hello(wrong));
    EXPECT_EQ(E_ACCESSDENIED, hello(wrong));  // two refusals: a wait begins
    pause(1000);                               // two are halved away
    EXPECT_EQ(E_ACCESSDENIED, hello(wrong));  // one: still free
    EXPECT_EQ(S_OK, hello(m_alice.token));
}

TEST_F(ControlBudget, AThousandSlowConnectionsCostNoThreads)
{
    m_settings.handshakeMs = 30000;
    m_settings.idleMs = 30000;
    m_settings.controlLimits.pending = 2000;
    m_settings.controlLimits.pendingPerAddress = 2000;
    StartDaemon();
    ASSERT_TRUE(PairedHostServed());
    unsigned threadsBefore = ThreadCount();
    std::string residentBefore = ResidentKb();
    const std::vector<uint8_t> clientHello = ClientHello();
    std::vector<std::unique_ptr<CControlClient>> slow;
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < 1000; ++i) {
        slow.emplace_back(new CControlClient);
        slow.back()->From(sources[i % 4]);
        ASSERT_TRUE(slow.back()->ConnectPlain(Port())) << i;
        if (i % 2) {
            ASSERT_TRUE(slow.back()->SendRaw(clientHello.data(), 10));
        }
    }
    // The daemon takes them in order: a host served after them has found them all.
    ASSERT_TRUE(PairedHostServed());
    unsigned threadsAfter = ThreadCount();
    EXPECT_LE(threadsAfter, threadsBefore + 1);
    size_t open = 0;
    for (auto& client : slow)
        open += client->WaitClosed(0) ? 0 : 1;
    EXPECT_EQ(slow.size(), open);
    std::printf("[ figures  ] threads %u -> %u, resident%s -> %s with 1,000 slow connections (both ends)\n",
                threadsBefore, threadsAfter, residentBefore.c_str(), ResidentKb().c_str());
}

}  // namespace
