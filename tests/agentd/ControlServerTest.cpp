// The control port as a hostile or broken client meets it: refused HELLOs, CALLs before HELLO, another host's
// handles, frames that break the rules, silence; and through all of it a good client that goes on being served.
#include "tests/agentd/ControlClient.h"
#include "tests/agentd/DaemonFixture.h"

#include <atomic>
#include <cstring>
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
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(client.Connect(Port()));
        HRESULT result = E_FAIL;
        ASSERT_TRUE(client.Hello(host.name, host.token, result));
        ASSERT_EQ(S_OK, result);
    }
    DaemonHandle AddAgent(CControlClient& client)
    {
        CAddNetAgentCall call;
        const char16_t name[] = u"pc";
        // Four bytes are the two UTF-16 units of the name, without the terminator.
        call.name = CBytes(name, 4);
        HRESULT hr = E_FAIL;
        CHandleOutput out;
        // The ASSERT macros need a function that returns nothing. This one returns a handle, so it
        // uses EXPECT and goes on after a failure.
        EXPECT_TRUE(client.Invoke(call, hr, out));
        EXPECT_EQ(S_OK, hr);
        return out.handle;
    }
    DaemonHandle AddDocument(CControlClient& client)
    {
        static const char kText[] = "SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n";
        CAddSipDocumentCall call;
        call.text = CBytes(kText, sizeof(kText) - 1);
        // "SIP/2.0 486 Busy Here" is 21 characters without its line break. The headers are counted
        // from that line break on: the text has 44 bytes, so 23 are left for them.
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
    // The next frame is an ERROR with this code, and the daemon closes.
    void ExpectErrorAndClose(CControlClient& client, uint32_t code)
    {
        // The ERROR has to be read before WaitClosed, which would throw the frame away while
        // waiting for the end.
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
    // Counted after the start, so that agents the daemon may make while starting are not blamed on
    // the refused HELLOs.
    size_t backends = m_backend.Count();
    std::string altered = m_alice.token;
    // The new last character differs from the old one in either case, and the length stays the
    // same, so only the content of the token can give it away.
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
        // Starts as success, so a result that was never filled in cannot pass for a refusal.
        HRESULT result = S_OK;
        ASSERT_TRUE(client.Hello(c.host, c.token, result));
        EXPECT_EQ(E_ACCESSDENIED, result);
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_EQ(backends, m_backend.Count()) << "a refused HELLO must not give anyone an agent";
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
    // Invoke returns true because a RESULT came back. A foreign handle is an ordinary failed call
    // and not a broken frame, so bob's connection stays open for the calls that follow.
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
    filter.actionDocument = aliceDocument;
    filter.actionWord1 = 4;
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
    // The same filter is sent again with only the agent changed to alice's. That it now succeeds
    // shows that bob was refused over the document's owner and not over some other field.
    filter.hAgent = aliceAgent;
    ASSERT_TRUE(alice.Invoke(filter, hr, handle));
    EXPECT_EQ(S_OK, hr);
    // Index 0 relies on alice's host agent being the first one the backend made.
    CFakeNetAgent* aliceBackend = m_backend.Agent(0);
    ASSERT_NE(nullptr, aliceBackend);
    // Exactly one agent and one filter: bob's attempt to remove the agent had no effect, and his
    // refused filter left nothing behind.
    EXPECT_EQ(1u, aliceBackend->Held().agents.size());
    EXPECT_EQ(1u, aliceBackend->Held().filters.size());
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

}  // namespace
