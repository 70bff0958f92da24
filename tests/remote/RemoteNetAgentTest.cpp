// The remote agent against a daemon faked in memory behind its channel interface: what each INetAgent call puts
// on the wire and what it gives back, the refusals, hostile replies, silence and lost connections, reconnecting,
// and that the frames that carried the token and the password are wiped. No sockets: the TLS transports have their
// own test.
#include "agent/NetAgent.h"
#include "agent/remote/RemoteNetAgent.h"
#include "platform/Seams.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

using namespace Remote;

namespace {

// The fake daemon accepts a HELLO with exactly this token. The wipe test at the end also searches
// freed memory for it, so it must not turn up in unrelated data.
const char kToken[] = "token-7f3a9c";
const char kPassword[] = "s3cret-Pa55";

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Built by hand rather than with the agent's own writer, so both sides cannot share one mistake.
// The version parameter lets a test send a wrong one.
std::string Frame(uint16_t type, uint32_t id, const std::string& payload, uint16_t version = 1)
{
    // The length counts what follows it: 2 bytes of version, 2 of type, 4 of id, then the payload.
    // A RESULT with only its code says 12 and takes 16 bytes in all.
    std::string s = Le32(static_cast<uint32_t>(8 + payload.size()));
    s += static_cast<char>(version);
    s += static_cast<char>(version >> 8);
    s += static_cast<char>(type);
    s += static_cast<char>(type >> 8);
    return s + Le32(id) + payload;
}

// One CALL as the fake daemon received it: the slot, then every field flattened to text in wire order.
struct CReceivedCall {
    uint32_t id = 0;
    uint32_t slot = 0;
    std::vector<std::string> fields;
};

// Reads the fields of any payload generically, by the kinds the test expects; checks the codec's framing only.
std::vector<std::string> Flatten(const CFrame& frame, const std::string& kinds)
{
    CPayloadReader reader(frame);
    uint32_t slot = 0;
    // The slot comes before the fields and must be read off first, or each field would be taken
    // from the wrong place.
    reader.GetU32(slot);
    std::vector<std::string> fields;
    for (char k : kinds) {
        if (k == 'u') {
            uint32_t v = 0;
            reader.GetU32(v);
            fields.push_back(std::to_string(v));
        } else {
            CBytes b;
            reader.GetBytes(b, k == 'n' ? kMaxNameBytes : kMaxTextBytes);
            fields.push_back(std::string(reinterpret_cast<const char*>(b.data), b.size));
        }
    }
    // Bytes left over after the listed kinds fail the test here, so a field added to a call shows
    // up even if the earlier ones still match.
    EXPECT_TRUE(reader.End()) << "slot " << slot << " carries other fields than " << kinds;
    return fields;
}

// The daemon, in memory. Each connection reads the client's frames and answers through the script below.
struct CFakeDaemon {
    // How the daemon answers a CALL: bytes to send back (possibly hostile), and whether to close after them.
    // Empty reply and no close: it stays silent.
    struct CAnswer {
        std::string bytes;
        bool close = false;
    };
    std::function<CAnswer(const CFrame& call)> onCall;
    // How it answers an authenticated frame that is no CALL (a fetch of the missed calls); unset: not expected.
    std::function<CAnswer(const CFrame& frame)> onOther;
    std::string kinds = "";  // the field kinds of the calls the test makes, for Flatten
    bool refuseConnect = false;
    HRESULT helloResult = S_OK;
    unsigned connects = 0;
    unsigned hellos = 0;
    std::vector<CReceivedCall> calls;
    std::string lastHelloHost, lastHelloToken;
    // Sent to the idle client between calls on the current connection (an idle timeout, say).
    std::string pendingUnsolicited;
    bool closeWhenIdle = false;

    // S_OK with as many out values as the slot has.
    static CAnswer Success(uint32_t id, uint32_t slot)
    {
        switch (slot) {
        case kSlotAddSipDocument: case kSlotAddNetAgent: case kSlotSipAgentAddCredential:
        case kSlotSipAgentAddFilter: case kSlotSipAgentAddRegisterGenerator:
            return Result(id, S_OK, Le32(100 + slot));
        // Six 32-bit words, all zero; the generator status below has three.
        case kSlotAgentGetStatus: return Result(id, S_OK, std::string(24, '\0'));
        case kSlotNetAgentGetGeneratorStatus: return Result(id, S_OK, std::string(12, '\0'));
        default: return Result(id, S_OK);
        }
    }
    static CAnswer Result(uint32_t id, HRESULT hr, const std::string& outputs = "")
    {
        return {Frame(kTypeResult, id, Le32(static_cast<uint32_t>(hr)) + outputs), false};
    }
};

class CFakeChannel : public IChannel {
public:
    explicit CFakeChannel(CFakeDaemon& daemon) : m_daemon(daemon) {}

    // Deadlines are ignored; Receive() reports silence at once instead.
    void SetDeadline(DWORD) override {}

    HRESULT Send(const uint8_t* data, size_t size) override
    {
        if (m_bClosed)
            return E_REMOTE_LOST;
        EXPECT_TRUE(m_reader.Feed(data, size));
        CFrame frame;
        while (m_reader.Next(frame) == CFrameReader::kFrame) {
            if (frame.type == kTypeHello) {
                ++m_daemon.hellos;
                CHello hello;
                EXPECT_TRUE(DecodeHello(frame, hello));
                m_daemon.lastHelloHost.assign(reinterpret_cast<const char*>(hello.hostName.data), hello.hostName.size);
                m_daemon.lastHelloToken.assign(reinterpret_cast<const char*>(hello.token.data), hello.token.size);
                HRESULT result = m_daemon.lastHelloToken == kToken ? m_daemon.helloResult : E_ACCESSDENIED;
                m_out += Frame(kTypeHelloOk, frame.id, Le32(static_cast<uint32_t>(result)));
                m_bCloseAfterOut = FAILED(result);
                m_bAuthenticated = SUCCEEDED(result);
                continue;
            }
            if (frame.type != kTypeCall && m_daemon.onOther) {
                EXPECT_TRUE(m_bAuthenticated) << "a request before a good HELLO";
                CFakeDaemon::CAnswer answer = m_daemon.onOther(frame);
                m_out += answer.bytes;
                m_bCloseAfterOut = answer.close;
                continue;
            }
            EXPECT_EQ(kTypeCall, frame.type);
            EXPECT_TRUE(m_bAuthenticated) << "a CALL before a good HELLO";
            CReceivedCall call;
            call.id = frame.id;
            EXPECT_TRUE(PeekCallSlot(frame, call.slot));
            call.fields = Flatten(frame, m_daemon.kinds);
            m_daemon.calls.push_back(call);
            CFakeDaemon::CAnswer answer = m_daemon.onCall ? m_daemon.onCall(frame)
                                                         : CFakeDaemon::Success(frame.id, call.slot);
            m_out += answer.bytes;
            m_bCloseAfterOut = answer.close;
        }
        return S_OK;
    }

    // Queued bytes go out first, then a due close is reported, and only then a timeout. In this
    // order a client can read a final message from a daemon that is hanging up.
    HRESULT Receive(uint8_t* buffer, size_t size, size_t& received) override
    {
        received = 0;
        if (m_out.empty() && !m_bClosed) {
            // Between calls: what the daemon sends to an idle client.
            if (!m_daemon.pendingUnsolicited.empty()) {
                // m_out is empty here, so the swap also clears the pending bytes and they are
                // delivered once. The daemon hangs up after them.
                m_out.swap(m_daemon.pendingUnsolicited);
                m_bCloseAfterOut = true;
            } else if (m_daemon.closeWhenIdle) {
                m_daemon.closeWhenIdle = false;
                m_bClosed = true;
            }
        }
        if (!m_out.empty()) {
            // A small buffer gets a part and the rest stays queued for the next read.
            size_t n = std::min(size, m_out.size());
            std::memcpy(buffer, m_out.data(), n);
            m_out.erase(0, n);
            received = n;
            return S_OK;
        }
        if (m_bClosed || m_bCloseAfterOut) {
            // From here on Send() fails too, so the agent has to connect again to get anywhere.
            m_bClosed = true;
            return E_REMOTE_LOST;
        }
        return E_REMOTE_TIMEOUT;  // a silent daemon: the real channel waits out its deadline first
    }

private:
    CFakeDaemon& m_daemon;
    // Belongs to the connection, so half a frame left on a lost one cannot mix with the next.
    CFrameReader m_reader;
    std::string m_out;
    bool m_bCloseAfterOut = false;
    bool m_bClosed = false;
    bool m_bAuthenticated = false;
};

class CFakeConnector : public IConnector {
public:
    explicit CFakeConnector(CFakeDaemon& daemon) : m_daemon(daemon) {}
    HRESULT Connect(DWORD timeoutMs, std::unique_ptr<IChannel>& channel) override
    {
        // The timeout set in MakeAgent() must arrive here unchanged.
        EXPECT_EQ(1234u, timeoutMs);
        if (m_daemon.refuseConnect)
            return E_REMOTE_REFUSED;
        ++m_daemon.connects;
        // A new channel starts unauthenticated, so the agent must send HELLO again after each
        // reconnect.
        channel.reset(new CFakeChannel(m_daemon));
        return S_OK;
    }

private:
    CFakeDaemon& m_daemon;
};

class RemoteNetAgent : public ::testing::Test {
protected:
    void SetUp() override { m_agent = MakeAgent(kToken); }
    // Releases the agent while m_daemon still exists, because the connector and channels hold
    // references to it. The pointer is null when a test has released the agent itself.
    void TearDown() override
    {
        if (m_agent)
            m_agent->Release();
    }

    CRemoteNetAgent* MakeAgent(const char* token)
    {
        CRemoteOptions options;
        options.hostName = "pc-of-alice";
        options.connectTimeoutMs = 1234;
        CSecret secret;
        EXPECT_TRUE(secret.Assign(token, std::strlen(token)));
        CRemoteNetAgent* agent = nullptr;
        EXPECT_EQ(S_OK, CRemoteNetAgent::Create(std::unique_ptr<IConnector>(new CFakeConnector(m_daemon)), options,
                                                std::move(secret), &agent));
        return agent;
    }

    // The plainest call, one number in and no out values, for tests that care about the connection
    // and not the arguments. It needs kinds set to "u".
    HRESULT StopAgent(AgentHandle h = 5) { return m_agent->StopAgent(h); }

    CFakeDaemon m_daemon;
    CRemoteNetAgent* m_agent = nullptr;
};

TEST_F(RemoteNetAgent, EachCallCarriesWhatThePlugInPassedInWireOrder)
{
    std::string document = "SIP/2.0 486 Busy Here\r\nX: 1\r\n\r\nIGNORED-TAIL";
    std::string registerText = "REGISTER sip:example.org SIP/2.0\r\n\r\n";
    std::string credential = std::string("alice") + kPassword;
    BSTR name = MakeBstr("agent \xC3\xA9");

    struct CCase {
        const char* name;
        std::string kinds;
        uint32_t slot;
        std::function<HRESULT(INetAgent*)> call;
        std::vector<std::string> fields;
    };
    // The numbers 23, 7 and 2 add up to 32, and the case below expects the first 32 bytes of the
    // text. That ends with the "I" of IGNORED-TAIL; the rest must stay off the wire.
    SipDocument doc = {document.c_str(), 23, 7, 2};
    SipCredential cred = {};
    cred.Text = credential.c_str();
    cred.CredentialType = 1;
    cred.PartCount = 2;
    // User name and password stand in the text with no separator, so this length is what tells
    // them apart: 5 for "alice", then 11 for the password.
    cred.UserNameLength = 5;
    cred.PasswordLength = static_cast<ULONG>(std::strlen(kPassword));
    cred.TotalLength = 99;  // passed on as given: the daemon's agent judges it
    FilterAction action = {77, 4};
    RegisterTarget target = {"192.0.2.7-tail", 0, 1, 9, 5070, 0};
    RegisterMessage message = {registerText.c_str(), static_cast<ULONG>(registerText.size()), 30, 1, 1, 1, {0, 0}};
    AgentHandle out = 0;
    AgentStatus status = {};
    GeneratorStatus generator = {};
    // The name travels as UTF-16, low byte first: 7 characters make 14 bytes. The length is given
    // explicitly because the string would otherwise end at the first zero byte.
    const std::string u16name = std::string("a\0g\0e\0n\0t\0 \0\xE9\0", 14);
    // The slots are written as numbers and not as the shared constants, so renumbering a constant
    // fails here instead of silently changing the protocol. Several inputs run on past their
    // stated length to show that the length is obeyed.
    const CCase cases[] = {
        {"AddSipDocument", "tuuu", 5, [&](INetAgent* a) { return a->AddSipDocument(&doc, &out); },
         {document.substr(0, 32), "23", "7", "2"}},
        {"RemoveSipDocument", "u", 6, [&](INetAgent* a) { return a->RemoveSipDocument(41); }, {"41"}},
        {"AddNetAgent", "uuun", 7, [&](INetAgent* a) { return a->AddNetAgent(0, 0, 3, name, &out); },
         {"0", "0", "3", u16name}},
        {"StartAgent", "uu", 8, [&](INetAgent* a) { return a->StartAgent(9, 1); }, {"9", "1"}},
        {"StopAgent", "u", 9, [&](INetAgent* a) { return a->StopAgent(9); }, {"9"}},
        {"RemoveNetAgent", "u", 10, [&](INetAgent* a) { return a->RemoveNetAgent(9); }, {"9"}},
        {"NetAgentRemoveGenerator", "uu", 12, [&](INetAgent* a) { return a->NetAgentRemoveGenerator(9, 12); },
         {"9", "12"}},
        {"SipAgentRemoveFilter", "uu", 13, [&](INetAgent* a) { return a->SipAgentRemoveFilter(9, 13); },
         {"9", "13"}},
        {"AgentGetStatus", "u", 14, [&](INetAgent* a) { return a->AgentGetStatus(9, &status); }, {"9"}},
        {"NetAgentGetGeneratorStatus", "uu", 16,
         [&](INetAgent* a) { return a->NetAgentGetGeneratorStatus(9, 16, &generator); }, {"9", "16"}},
        {"SipAgentAddCredential", "uuuuuut", 19, [&](INetAgent* a) { return a->SipAgentAddCredential(9, &cred, &out); },
         {"9", "1", "2", "5", std::to_string(std::strlen(kPassword)), "99", credential}},
        {"SipAgentRemoveCredential", "uu", 20, [&](INetAgent* a) { return a->SipAgentRemoveCredential(9, 20); },
         {"9", "20"}},
        {"SipAgentAddFilter", "uuuuuut", 22,
         [&](INetAgent* a) { return a->SipAgentAddFilter(9, 0, 1, &action, 0, 6, "INVITE-tail", &out); },
         {"9", "0", "1", "77", "4", "0", "INVITE"}},
        {"SipAgentAddRegisterGenerator", "utuuutuuuuuuuu", 25,
         [&](INetAgent* a) { return a->SipAgentAddRegisterGenerator(9, &target, &message, 1, 0, 25, 1, &out); },
         {"9", "192.0.2.7", "0", "1", "5070", registerText, "30", "1", "1", "1", "1", "0", "25", "1"}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_daemon.kinds = c.kinds;
        // Leaves one entry per case, so calls[0] below is the call just made. The connection
        // counters are not reset.
        m_daemon.calls.clear();
        ASSERT_EQ(S_OK, c.call(m_agent));
        ASSERT_EQ(1u, m_daemon.calls.size());
        EXPECT_EQ(c.slot, m_daemon.calls[0].slot);
        EXPECT_EQ(c.fields, m_daemon.calls[0].fields);
    }
    // One connection and one HELLO served every call.
    EXPECT_EQ(1u, m_daemon.connects);
    EXPECT_EQ(1u, m_daemon.hellos);
    EXPECT_EQ("pc-of-alice", m_daemon.lastHelloHost);
    ::SysFreeString(name);
}

TEST_F(RemoteNetAgent, OutValuesLandWhereThePlugInReadsThem)
{
    // The values differ within each reply, so two fields swapped in decoding would show.
    m_daemon.onCall = [](const CFrame& call) {
        uint32_t slot = 0;
        PeekCallSlot(call, slot);
        switch (slot) {
        case kSlotAgentGetStatus:
            return CFakeDaemon::Result(call.id, S_OK, Le32(1) + Le32(2) + Le32(4) + Le32(5) + Le32(6) + Le32(7));
        case kSlotNetAgentGetGeneratorStatus:
            return CFakeDaemon::Result(call.id, S_OK, Le32(3) + Le32(408) + Le32(9));
        case kSlotAddNetAgent: return CFakeDaemon::Result(call.id, S_OK, Le32(0xABCD0001u));
        // Reached by AddSipDocument at the end of the test, the call that has to fail.
        default: return CFakeDaemon::Result(call.id, AGENT_E_BAD_HANDLE);
        }
    };
    m_daemon.kinds = "u";
    AgentStatus status = {};
    ASSERT_EQ(S_OK, m_agent->AgentGetStatus(3, &status));
    EXPECT_EQ(1u, status.State);
    EXPECT_EQ(2u, status.Word1);
    EXPECT_EQ(4u, status.Reason);
    // The six words arrive as 1, 2, 4, 5, 6, 7. The first three fill State, Word1 and Reason, so
    // Words[2] is the sixth, 7.
    EXPECT_EQ(7u, status.Words[2]);
    m_daemon.kinds = "uu";
    GeneratorStatus generator = {};
    ASSERT_EQ(S_OK, m_agent->NetAgentGetGeneratorStatus(3, 4, &generator));
    EXPECT_EQ(3u, generator.Word0);
    EXPECT_EQ(408u, generator.ErrorCode);
    EXPECT_EQ(9u, generator.Word2);
    m_daemon.kinds = "uuun";
    AgentHandle handle = 0;
    // A null name is allowed and still takes its place on the wire as a name field. The handle has
    // its top bit set, to show that all 32 bits come back.
    ASSERT_EQ(S_OK, m_agent->AddNetAgent(0, 0, 3, nullptr, &handle));
    EXPECT_EQ(0xABCD0001u, handle);

    // A failure is passed on unchanged and leaves the out values alone.
    m_daemon.kinds = "tuuu";
    SipDocument doc = {"SIP/2.0 486 Busy Here\r\n", 23, 0, 0};
    // A marker value: a zero or a stray handle written on failure would replace it.
    handle = 0x55;
    EXPECT_EQ(AGENT_E_BAD_HANDLE, m_agent->AddSipDocument(&doc, &handle));
    EXPECT_EQ(0x55u, handle);
    // A failure reported by the daemon is an ordinary answer and does not cost the connection.
    EXPECT_EQ(1u, m_daemon.connects);
}

TEST_F(RemoteNetAgent, ReservedSlotsAndUncarryableCallsFailWithoutAConnection)
{
    INetAgent* a = m_agent;
    // These nine and the fourteen in the call table together cover slots 3 to 25.
    for (HRESULT hr : {a->Reserved3(), a->Reserved4(), a->Reserved11(), a->Reserved15(), a->Reserved17(),
                       a->Reserved18(), a->Reserved21(), a->Reserved23(), a->Reserved24()})
        EXPECT_EQ(E_NOTIMPL, hr);

    // One byte over the limit, the smallest size that must be refused; the name below is one
    // character over its own.
    std::string longText(kMaxTextBytes + 1, 'x');
    SipDocument doc = {longText.c_str(), static_cast<ULONG>(longText.size()), 0, 0};
    AgentHandle h = 0;
    EXPECT_EQ(E_INVALIDARG, a->AddSipDocument(&doc, &h));
    BSTR longName = MakeBstr(std::string(kMaxNameUnits + 1, 'n'));
    EXPECT_EQ(E_INVALIDARG, a->AddNetAgent(0, 0, 3, longName, &h));
    ::SysFreeString(longName);
    EXPECT_EQ(E_POINTER, a->AddSipDocument(nullptr, &h));
    EXPECT_EQ(E_POINTER, a->AgentGetStatus(1, nullptr));
    EXPECT_EQ(E_POINTER, a->SipAgentAddFilter(1, 0, 1, nullptr, 0, 6, "INVITE", &h));
    // Shows that the refusals above were decided locally, before the agent tried to reach the
    // daemon.
    EXPECT_EQ(0u, m_daemon.connects);
}

TEST_F(RemoteNetAgent, ARefusedTokenIsAccessDeniedAndTheNextCallTriesAgain)
{
    // SetUp() already made an agent with the good token; it is released first, as overwriting the
    // pointer would leak it.
    m_agent->Release();
    m_agent = MakeAgent("not-the-token");
    m_daemon.kinds = "u";
    EXPECT_EQ(E_ACCESSDENIED, StopAgent());
    EXPECT_EQ(E_ACCESSDENIED, StopAgent());
    // One connection per attempt: the agent neither retries within a call nor remembers the
    // refusal for the next one.
    EXPECT_EQ(2u, m_daemon.connects);
    EXPECT_TRUE(m_daemon.calls.empty());
    EXPECT_EQ("not-the-token", m_daemon.lastHelloToken);

    // The daemon may refuse with a code of its own; it is passed on.
    m_agent->Release();
    m_agent = MakeAgent(kToken);
    m_daemon.helloResult = E_FAIL;
    EXPECT_EQ(E_FAIL, StopAgent());
    m_daemon.helloResult = S_OK;
    EXPECT_EQ(S_OK, StopAgent());
}

TEST_F(RemoteNetAgent, HostileRepliesFailTheCallAndTheNextCallReconnects)
{
    struct CCase {
        const char* name;
        std::function<std::string(uint32_t id)> reply;
        bool close;
        HRESULT expected;
    };
    // "HTTP" read as a length is 0x50545448, far more than follows. TruncatedThenClosed sends 9 of
    // 16 bytes, so the loss comes in mid-frame. The last two are proper error frames, whose code
    // decides the result: 2 becomes a protocol error, 4 access denied.
    const CCase cases[] = {
        {"Garbage", [](uint32_t) { return std::string("HTTP/1.1 400 Bad Request\r\n\r\n"); }, false,
         E_REMOTE_PROTOCOL},
        {"Oversized", [](uint32_t) { return Le32(kMaxFrameLength + 1) + std::string(64, 'x'); }, false,
         E_REMOTE_PROTOCOL},
        {"WrongVersion", [](uint32_t id) { return Frame(kTypeResult, id, Le32(0), 2); }, false, E_REMOTE_PROTOCOL},
        {"OtherId", [](uint32_t id) { return Frame(kTypeResult, id + 1, Le32(0)); }, false, E_REMOTE_PROTOCOL},
        {"NotAResult", [](uint32_t id) { return Frame(kTypeHelloOk, id, Le32(0)); }, false, E_REMOTE_PROTOCOL},
        {"TrailingBytes", [](uint32_t id) { return Frame(kTypeResult, id, Le32(0) + "x"); }, false,
         E_REMOTE_PROTOCOL},
        {"EmptyResult", [](uint32_t id) { return Frame(kTypeResult, id, ""); }, false, E_REMOTE_PROTOCOL},
        {"TruncatedThenClosed", [](uint32_t id) { return Frame(kTypeResult, id, Le32(0)).substr(0, 9); }, true,
         E_REMOTE_LOST},
        {"ClosedWithoutAnswer", [](uint32_t) { return std::string(); }, true, E_REMOTE_LOST},
        {"Silent", [](uint32_t) { return std::string(); }, false, E_REMOTE_TIMEOUT},
        {"ErrorMalformed", [](uint32_t id) { return Frame(kTypeError, id, Le32(2) + Le32(3) + "bad"); }, true,
         E_REMOTE_PROTOCOL},
        {"ErrorNotAuthenticated", [](uint32_t id) { return Frame(kTypeError, id, Le32(4) + Le32(0)); }, true,
         E_ACCESSDENIED},
    };
    m_daemon.kinds = "u";
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Also makes sure the count taken next already includes the current connection.
        ASSERT_EQ(S_OK, StopAgent());  // connected before the hostile reply comes
        unsigned connects = m_daemon.connects;
        m_daemon.onCall = [&c](const CFrame& call) { return CFakeDaemon::CAnswer{c.reply(call.id), c.close}; };
        EXPECT_EQ(c.expected, StopAgent());
        // Put back before the next call, and before c, which the lambda holds by reference, goes
        // out of scope.
        m_daemon.onCall = nullptr;
        EXPECT_EQ(S_OK, StopAgent());
        // Exactly one more: the agent dropped the bad connection even where the daemon left it
        // open, and did not repeat the failed call on a new one.
        EXPECT_EQ(connects + 1, m_daemon.connects);
    }
}

TEST_F(RemoteNetAgent, AnUnreachableDaemonFailsAtOnceAndIsTriedAgainLater)
{
    m_daemon.refuseConnect = true;
    m_daemon.kinds = "u";
    EXPECT_EQ(E_REMOTE_REFUSED, StopAgent());
    // Connecting explicitly reports the same code as a call that connects on demand.
    EXPECT_EQ(E_REMOTE_REFUSED, m_agent->Connect());
    m_daemon.refuseConnect = false;
    EXPECT_EQ(S_OK, StopAgent());
    EXPECT_EQ(1u, m_daemon.connects);
    EXPECT_EQ(1u, m_daemon.calls.size());
}

TEST_F(RemoteNetAgent, AConnectionTheDaemonDroppedWhileIdleIsReplacedBeforeTheCall)
{
    m_daemon.kinds = "u";
    ASSERT_EQ(S_OK, StopAgent());
    // The host slept: the daemon timed the connection out, or simply closed it.
    CErrorMessage idle;
    idle.code = kErrorIdleTimeout;
    CFrameWriter writer;
    // Id 0, since the message answers no particular call.
    ASSERT_EQ(S_OK, EncodeError(writer, 0, idle));
    m_daemon.pendingUnsolicited.assign(reinterpret_cast<const char*>(writer.Data()), writer.Size());
    EXPECT_EQ(S_OK, StopAgent());
    m_daemon.closeWhenIdle = true;
    EXPECT_EQ(S_OK, StopAgent());
    EXPECT_EQ(3u, m_daemon.connects);
    // Three calls on three connections: the agent noticed each dropped connection before sending,
    // or the daemon would have recorded a call twice.
    EXPECT_EQ(3u, m_daemon.calls.size());

    // The idle timeout crossed the call on the wire: the daemon never read it, so it goes again on a new
    // connection. Once only: a fresh connection timed out at once is a daemon to report.
    std::string idleError = m_daemon.pendingUnsolicited;
    // Empty because the idle client was given the bytes, which shows that the first part really
    // delivered them.
    ASSERT_TRUE(idleError.empty());
    idleError.assign(reinterpret_cast<const char*>(writer.Data()), writer.Size());
    unsigned answered = 0;
    m_daemon.onCall = [&](const CFrame& call) {
        if (answered++ == 0)
            return CFakeDaemon::CAnswer{idleError, true};
        return CFakeDaemon::Result(call.id, S_OK);
    };
    EXPECT_EQ(S_OK, StopAgent());
    EXPECT_EQ(4u, m_daemon.connects);
    // Two more than before, the lost sending and the repeat; the repeat keeps its id.
    EXPECT_EQ(5u, m_daemon.calls.size());
    EXPECT_EQ(m_daemon.calls[3].id, m_daemon.calls[4].id);
    m_daemon.onCall = [&](const CFrame&) { return CFakeDaemon::CAnswer{idleError, true}; };
    // Sent on the open connection, timed out, sent again on the fifth and timed out again: one new
    // connection, two more calls, then the agent gives up.
    EXPECT_EQ(E_REMOTE_LOST, StopAgent());
    EXPECT_EQ(5u, m_daemon.connects);
    EXPECT_EQ(7u, m_daemon.calls.size());
    EXPECT_EQ(E_REMOTE_LOST, StopAgent());  // fresh connection: not sent twice
    EXPECT_EQ(6u, m_daemon.connects);
    EXPECT_EQ(8u, m_daemon.calls.size());
}

TEST_F(RemoteNetAgent, CallsFromManyThreadsShareOneConnectionOneAtATime)
{
    // The fake daemon is not thread-safe at all: the agent's lock is all that keeps the calls apart.
    m_daemon.kinds = "u";
    constexpr int kThreads = 8, kCalls = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kCalls; ++i) {
                // Each handle is unique because i stays below 1000: thread 3, call 7 uses 3007.
                if (m_agent->StopAgent(static_cast<AgentHandle>(t * 1000 + i)) != S_OK)
                    ++failures;
            }
        });
    }
    // The daemon's records have no lock of their own, so they are read only after the threads have
    // ended.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(1u, m_daemon.connects);
    ASSERT_EQ(static_cast<size_t>(kThreads * kCalls), m_daemon.calls.size());
    std::set<uint32_t> ids, handles;
    for (const CReceivedCall& call : m_daemon.calls) {
        ids.insert(call.id);
        handles.insert(static_cast<uint32_t>(std::stoul(call.fields[0])));
    }
    // 400 calls must give 400 different ids and 400 different handles; a request overwritten by
    // another thread's would leave a duplicate.
    EXPECT_EQ(m_daemon.calls.size(), ids.size());
    EXPECT_EQ(m_daemon.calls.size(), handles.size());
}

// ---- The missed calls

// A daemon's store of missed callers as the fetch protocol has it: a request deletes what it confirms, and is
// answered with the next page.
struct CMissedCallDaemon {
    std::vector<std::pair<uint64_t, std::string>> held;  // id, caller URI
    std::vector<uint64_t> requests;                        // the marks the host confirmed, in order

    CFakeDaemon::CAnswer Answer(const CFrame& frame)
    {
        uint64_t taken = 0;
        EXPECT_TRUE(DecodeMissedCallsRequest(frame, taken));
        requests.push_back(taken);
        while (!held.empty() && held.front().first <= taken)
            held.erase(held.begin());
        CMissedCallsPage page;
        for (size_t i = 0; i < held.size() && page.calls.size() < kMaxMissedCallsPerPage; ++i) {
            const std::string& uri = held[i].second;
            page.calls.push_back(CMissedCallEntry{CBytes(uri.data(), static_cast<uint32_t>(uri.size())),
                                                  CBytes("Bob", 3), 100, 200 + held[i].first, 2});
            page.mark = held[i].first;
        }
        CFrameWriter writer;
        EXPECT_EQ(S_OK, EncodeMissedCallsResult(writer, frame.id, S_OK, page));
        return {std::string(reinterpret_cast<const char*>(writer.Data()), writer.Size()), false};
    }
};

TEST_F(RemoteNetAgent, FetchesMissedCallsPageByPageConfirmingEach)
{
    CMissedCallDaemon store;
    for (uint64_t id = 1; id <= 40; ++id)
        store.held.emplace_back(id * 3, "sip:caller" + std::to_string(id) + "@example.com");
    m_daemon.onOther = [&store](const CFrame& frame) { return store.Answer(frame); };
    std::vector<CMissedCall> calls;
    ASSERT_EQ(S_OK, m_agent->FetchMissedCalls(calls));
    ASSERT_EQ(40u, calls.size());
    EXPECT_EQ("sip:caller1@example.com", calls[0].uri);
    EXPECT_EQ("sip:caller40@example.com", calls[39].uri);
    EXPECT_EQ("Bob", calls[39].displayName);
    EXPECT_EQ(100, calls[39].first);
    EXPECT_EQ(320, calls[39].last);
    EXPECT_EQ(2u, calls[39].attempts);
    EXPECT_EQ((std::vector<uint64_t>{0, 32 * 3, 40 * 3}), store.requests) << "each page confirmed by the next";
    EXPECT_TRUE(store.held.empty());

    store.requests.clear();
    ASSERT_EQ(S_OK, m_agent->FetchMissedCalls(calls));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(std::vector<uint64_t>{0}, store.requests);
    EXPECT_EQ(1u, m_daemon.connects) << "one connection for all of it";
}

TEST_F(RemoteNetAgent, AFetchStopsAtItsBoundAndLeavesTheRestUnconfirmed)
{
    CMissedCallDaemon store;
    const uint64_t total = uint64_t(kMaxMissedCallPages) * kMaxMissedCallsPerPage + 5;
    for (uint64_t id = 1; id <= total; ++id)
        store.held.emplace_back(id, "sip:flood@example.com");
    m_daemon.onOther = [&store](const CFrame& frame) { return store.Answer(frame); };
    std::vector<CMissedCall> calls;
    EXPECT_EQ(S_FALSE, m_agent->FetchMissedCalls(calls));
    EXPECT_EQ(size_t(kMaxMissedCallPages) * kMaxMissedCallsPerPage, calls.size());
    EXPECT_EQ(size_t(kMaxMissedCallPages) + 1, store.requests.size());
    EXPECT_EQ(5u, store.held.size()) << "what the host did not take stays";
}

TEST_F(RemoteNetAgent, AFetchRefusesWhatNoDaemonOfOursWouldAnswer)
{
    auto page = [](uint32_t id, uint64_t mark) {
        CMissedCallsPage p;
        p.mark = mark;
        p.calls.push_back(CMissedCallEntry{CBytes("sip:x@y", 7), CBytes(), 1, 1, 1});
        CFrameWriter writer;
        EXPECT_EQ(S_OK, EncodeMissedCallsResult(writer, id, S_OK, p));
        return std::string(reinterpret_cast<const char*>(writer.Data()), writer.Size());
    };
    struct CCase {
        const char* name;
        std::function<std::string(uint32_t id, unsigned request)> reply;
        bool close;
        HRESULT expected;
        size_t kept;  // calls taken before the failure
    };
    const CCase cases[] = {
        {"an older daemon", [](uint32_t id, unsigned) { return Frame(kTypeError, id, Le32(6) + Le32(0)); }, true,
         E_NOTIMPL, 0},
        {"a malformed page", [](uint32_t id, unsigned) { return Frame(kTypeMissedCallsResult, id, Le32(0)); }, false,
         E_REMOTE_PROTOCOL, 0},
        {"a CALL's result", [](uint32_t id, unsigned) { return Frame(kTypeResult, id, Le32(0)); }, false,
         E_REMOTE_PROTOCOL, 0},
        {"the same page again", [&page](uint32_t id, unsigned) { return page(id, 7); }, false, E_REMOTE_PROTOCOL,
         1},
        {"a mark going back", [&page](uint32_t id, unsigned n) { return page(id, 10 - n); }, false,
         E_REMOTE_PROTOCOL, 1},
        {"the store failing",
         [](uint32_t id, unsigned) {
             return Frame(kTypeMissedCallsResult, id, Le32(static_cast<uint32_t>(E_FAIL)));
         },
         false, E_FAIL, 0},
        {"the connection lost", [](uint32_t, unsigned) { return std::string(); }, true, E_REMOTE_LOST, 0},
    };
    m_daemon.kinds = "u";
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned requests = 0;
        m_daemon.onOther = [&](const CFrame& frame) {
            return CFakeDaemon::CAnswer{c.reply(frame.id, requests++), c.close};
        };
        std::vector<CMissedCall> calls;
        EXPECT_EQ(c.expected, m_agent->FetchMissedCalls(calls));
        EXPECT_EQ(c.kept, calls.size());
        unsigned connects = m_daemon.connects;
        EXPECT_EQ(S_OK, StopAgent()) << "the agent goes on working";
        if (c.close || c.expected == E_REMOTE_PROTOCOL) {
            EXPECT_EQ(connects + 1, m_daemon.connects) << "on a fresh connection";
        }
    }
}

TEST(RemoteFingerprint, TakesSha256AndSixtyFourHexDigitsOnly)
{
    // The first half has lower-case letters and the second upper-case, and both must parse: byte
    // 10 checks the "aa", byte 31 the final "FF".
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    uint8_t parsed[kFingerprintSize] = {};
    ASSERT_TRUE(ParseFingerprint("sha256:" + hex, parsed));
    EXPECT_EQ(0x00, parsed[0]);
    EXPECT_EQ(0x11, parsed[1]);
    EXPECT_EQ(0xAA, parsed[10]);
    EXPECT_EQ(0xFF, parsed[31]);
    // Several of these have exactly 64 characters after the prefix, so a check of the length alone
    // would let them through.
    const std::string refused[] = {
        hex,                              // no algorithm
        "sha1:" + hex,                    // another one
        "SHA256:" + hex,                  // the prefix is written as the daemon prints it
        "sha256:" + hex.substr(1),        // a digit short
        "sha256:" + hex + "0",            // a digit more
        "sha256:" + hex.substr(2) + "g0",  // not hex
        "sha256: " + hex.substr(1),       // a space
        "sha256:" + hex.substr(0, 62) + ":f",
    };
    for (const std::string& text : refused) {
        // Starts with 7 to catch a parser that writes as it goes. The "g0" text has 31 good bytes
        // before the bad one, and its first would have put 0x11 here.
        uint8_t untouched[kFingerprintSize] = {7};
        EXPECT_FALSE(ParseFingerprint(text, untouched)) << text;
        EXPECT_EQ(7, untouched[0]) << text;
    }
}

// Every block freed on the seam heap while the calls ran, searched for the token and the password.
struct CFreedBlocks {
    unsigned freed = 0;
    std::vector<std::string> found;
    static void Observe(const void* block, size_t size, void* context)
    {
        CFreedBlocks* self = static_cast<CFreedBlocks*>(context);
        ++self->freed;
        // Built with the block's size, so the search goes past zero bytes, which binary frames are
        // full of.
        std::string bytes(static_cast<const char*>(block), size);
        for (const char* secret : {kToken, kPassword}) {
            if (bytes.find(secret) != std::string::npos)
                self->found.push_back(secret);
        }
    }
};

TEST_F(RemoteNetAgent, TheFramesThatHeldTheTokenAndPasswordAreWiped)
{
    CFreedBlocks blocks;
    // Set after the agent is made but before it connects, so the HELLO frame with the token falls
    // inside the watch.
    Platform::SetHeapFreeObserver(&CFreedBlocks::Observe, &blocks);
    std::string credential = std::string("alice") + kPassword;
    SipCredential cred = {};
    cred.Text = credential.c_str();
    cred.CredentialType = 1;
    cred.PartCount = 2;
    cred.UserNameLength = 5;
    cred.PasswordLength = static_cast<ULONG>(std::strlen(kPassword));
    cred.TotalLength = static_cast<ULONG>(credential.size());
    m_daemon.kinds = "uuuuuut";
    AgentHandle h = 0;
    EXPECT_EQ(S_OK, m_agent->SipAgentAddCredential(1, &cred, &h));
    // A refused call and a failed connection wipe theirs too.
    m_daemon.onCall = [](const CFrame& call) { return CFakeDaemon::Result(call.id, E_INVALIDARG); };
    EXPECT_EQ(E_INVALIDARG, m_agent->SipAgentAddCredential(1, &cred, &h));
    m_daemon.onCall = [](const CFrame&) { return CFakeDaemon::CAnswer{"", true}; };
    EXPECT_EQ(E_REMOTE_LOST, m_agent->SipAgentAddCredential(1, &cred, &h));
    // Released while the observer is still set, so what the agent frees at its end is searched
    // too. The null pointer keeps TearDown() from releasing it twice.
    m_agent->Release();
    m_agent = nullptr;
    // Must come before blocks goes out of scope, because the observer holds its address.
    Platform::SetHeapFreeObserver(nullptr, nullptr);
    // Without this the test would also pass if the observer had seen nothing at all.
    EXPECT_GT(blocks.freed, 3u);
    // The message is put together only when the check fails, so found[0] exists by then.
    EXPECT_TRUE(blocks.found.empty()) << blocks.found.size() << " freed blocks held a secret, the first: "
                                      << blocks.found[0];
    // The daemon did receive the password, so the empty search result is not due to its never
    // being sent. The lost call was not repeated, or there would be four.
    ASSERT_EQ(3u, m_daemon.calls.size());
    EXPECT_EQ(credential, m_daemon.calls[0].fields.back());
}

}  // namespace
