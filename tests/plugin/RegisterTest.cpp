// Register end to end against the recording agent: the call sequence, every record field, the texts, the traces,
// each refusal and failure with its rollback, the agent's re-add and reuse, and the password's confinement.
#include "platform/Bstr.h"
#include "com/ComObject.h"
#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "plugin/Addresses.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/ExpectedRegisterCalls.h"
#include "tests/support/ExpectedSip.h"
#include "tests/support/AllocationSweep.h"
#include "tests/support/TestRegistry.h"
#include "tests/support/BoundPlugin.h"
#include "tests/support/FakeContext.h"
#include "tests/support/FakeNetAgent.h"
#include "tests/support/TestText.h"
#include "tests/support/VirtualClock.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The lock count lives in this module. The fixture reads it before and after each test, so an
// object that a test fails to release shows as a count that does not come back.
Platform::CComModule g_testModule;

using Op = CFakeNetAgent::Op;
using Lines = std::vector<std::pair<int, std::string>>;

// Expected as the level 5 line that opens each traced Register call. It is compared character by
// character, so a change to Register's parameter types or to its class must be repeated here.
const char kSignature[] =
    "long __stdcall CVellPluginImpl::Register(wchar_t *,unsigned short,enum ZUN_TRANSPORT_TYPE,enum "
    "ZUN_CREDENTIAL_TYPE,wchar_t *,wchar_t *,wchar_t *,wchar_t *)";
// Must stay the same text as CAccount::password. The trace and freed-block searches look for this
// constant while the call hands over the other, so if the two drifted apart the searches would
// find nothing and pass.
const char kPassword[] = "Hunter2-zq9!";
const HRESULT kAgentFailure = static_cast<HRESULT>(0x8004ABCDu);
// The one failure code in two spellings, because the expected trace line for AddNetAgent prints
// its result in lower-case hex and the lines for the other operations print it in upper case.
const char kAgentFailureUpper[] = "8004ABCD";
const char kAgentFailureLower[] = "8004abcd";

// One account as a client passes it; the text fields are UTF-8 here and become BSTRs for the call.
struct CAccount {
    // A numeric address translates to itself, so the default account gives the same address in
    // both trace lines and the test needs no name lookup.
    std::u16string server = u"192.0.2.7";
    unsigned short port = 5060;
    ZUN_TRANSPORT_TYPE transport = ZUN_UDP;
    ZUN_CREDENTIAL_TYPE credType = ZUN_USERNAME_PASSWORD;
    std::u16string uri = u"rinstance=7f3a";
    std::u16string user = u"alice";
    std::u16string password = u"Hunter2-zq9!";
    std::u16string clientData = u"";
    // Separate flags, because a null BSTR and an empty one are different arguments to Register. A
    // set flag wins over the text, so client data goes in as null until a test clears
    // nullClientData.
    bool nullServer = false, nullUri = false, nullUser = false, nullPassword = false, nullClientData = true;
};

// Only the flag gives null: an empty text still yields a non-null BSTR of length 0. The length is
// passed explicitly, and the cast relies on OLECHAR being 16 bits wide. The caller owns the
// result.
BSTR Alloc(const std::u16string& text, bool null)
{
    if (null)
        return nullptr;
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
}

// The CBstr owners free the argument strings as this returns, so whatever the plug-in needs after
// the call it must have copied. Tests that need the argument pointers themselves, such as the
// null-argument one, call Register directly instead.
HRESULT CallRegister(IVell* vell, const CAccount& a)
{
    CBstr server(Alloc(a.server, a.nullServer));
    CBstr uri(Alloc(a.uri, a.nullUri));
    CBstr user(Alloc(a.user, a.nullUser));
    CBstr password(Alloc(a.password, a.nullPassword));
    CBstr clientData(Alloc(a.clientData, a.nullClientData));
    return vell->Register(server.Get(), a.port, a.transport, a.credType, uri.Get(), user.Get(), password.Get(),
                          clientData.Get());
}

// Asks the plug-in's own lookup, because the address differs from machine to machine and the
// expected SIP texts must contain the same one.
std::string LocalAddress()
{
    return GetLocalAddress().text;
}

// Counts matches from 1: the short-circuit lowers nth only when the operation matches, so nth = 2
// becomes 1 at the first match and 0 at the second, which is returned. Too few matches give null.
// The pointer goes into the caller's vector, so callers keep the call list in a local that
// outlives it.
const CFakeNetAgent::CCall* Find(const std::vector<CFakeNetAgent::CCall>& calls, Op op, unsigned nth = 1)
{
    for (const CFakeNetAgent::CCall& c : calls)
        if (c.op == op && --nth == 0)
            return &c;
    return nullptr;
}

// The settings step as traced when the fixture's registry holds no settings key: the open fails
// and the three defaults follow. A test that writes the key cannot expect these lines.
Lines TimerLines()
{
    return {{4, "RegKey.Open() returns 0x2"},
            {4, "Expire Timer set to 3600"},
            {4, "NAT Timer set to 30"},
            {4, "Retransmit Timer set to 30"}};
}

// Takes its first list by value and appends to that copy, so the caller's list is unchanged and
// the same list may be passed for both arguments. The order matters, since the results are
// compared with whole traces.
Lines Join(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lines of a call that got through the address lookup and the settings, with the default account.
Lines LinesUpToTransport(const std::string& port = "5060", const std::string& transport = "0")
{
    // The transport is the number as traced, "0" for UDP, so a value that Register later refuses
    // can be expected here too. The remaining texts are fixed and fit only the default server,
    // user name and URI parameter.
    return Join({{5, kSignature},
                 {4, "SipServerAddress: 192.0.2.7:" + port + " Protocol: " + transport},
                 {4, "Translated SipServerAddress: 192.0.2.7:" + port + " Protocol: " + transport},
                 {4, "UriParam rinstance=7f3a"},
                 {4, "SipServerUserName: alice"}},
                TimerLines());
}

// The registry and the clock are members, so they outlive the plug-in objects, which the tests
// hold as locals. Those locals are gone by the time TearDown runs, which is what lets it compare
// the lock count.
class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override { m_startCount = g_testModule.GetLockCount(); }
    void TearDown() override
    {
        // Cleared before anything else, so that an allocation failure left armed by one test
        // cannot strike in the next.
        Platform::ResetAllocationFailures();
        EXPECT_EQ(m_startCount, g_testModule.GetLockCount()) << "every object must give back its lock count";
    }

    CTestRegistry m_registry;  // no settings key unless a test writes one
    CVirtualClock m_clock;     // a registered object's release waits for its agent to stop
    LONG m_startCount = 0;
};

// What a registered object must have left in the agent: one of each, all under the one started agent.
void ExpectRegisteredLedger(const CFakeNetAgent& agent)
{
    CFakeNetAgent::CLedger held = agent.Held();
    EXPECT_EQ(1u, held.agents.size());
    EXPECT_EQ(1u, held.documents.size());
    EXPECT_EQ(1u, held.generators.size());
    EXPECT_EQ(1u, held.credentials.size());
    EXPECT_EQ(1u, held.filters.size());
    // Compares the handles and not just their number: the agent that was started must be the one
    // that was added. Since exactly one agent is expected, this check does not fit a fake that
    // still lists a lost agent beside its replacement.
    EXPECT_EQ(held.agents, held.started);
}

// Each transport gets a fresh plug-in object, because a registered one refuses a second Register.
// What is not set on the expected record keeps CExpectedRegister's defaults, which therefore have
// to fit the default CAccount.
TEST_F(RegisterTest, ProgramsTheAgentInOrderWithEveryRecordField)
{
    for (ZUN_TRANSPORT_TYPE transport : {ZUN_UDP, ZUN_TCP}) {
        const std::string transportText = transport == ZUN_TCP ? "TCP" : "UDP";
        SCOPED_TRACE(transportText);
        CBoundPlugin object;
        CAccount account;
        account.transport = transport;
        ASSERT_EQ(S_OK, CallRegister(object.vell, account));
        EXPECT_TRUE(object.impl->IsRegistered());
        EXPECT_TRUE(object.impl->IsAgentAdded());
        ExpectRegisteredLedger(*object.agent);
        CExpectedRegister expected;
        expected.transport = static_cast<ULONG>(transport);
        expected.localAddress = LocalAddress();
        expected.password = kPassword;
        ExpectRegisterCalls(*object.agent, expected);
    }
}

TEST_F(RegisterTest, TimerSettingsReachTheTextAndTheGenerator)
{
    std::string error;
    // Written before the call, as Register reads the settings while it runs. The three values
    // differ from each other and from the defaults of 3600, 30 and 30, so a swapped or ignored
    // setting would show.
    ASSERT_TRUE(m_registry.WriteKey({DwordValue("Expire_Header_Value", 900), DwordValue("NAT_Keepalive_Interval", 45),
                                     DwordValue("Register_Retransmit_Interval", 300)},
                                    error))
        << error;
    CBoundPlugin object;
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    const std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    const CFakeNetAgent::CCall* gen = Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(45u, gen->args[3]) << "the NAT keep-alive interval, unchanged";
    EXPECT_EQ(300u, gen->message.RetransmitInterval);
    // The line breaks on both sides make this a whole header line, so a value such as 9000 would
    // not pass for 900.
    EXPECT_NE(std::string::npos, gen->text.find("\r\nExpires: 900\r\n"));
}

TEST_F(RegisterTest, SuccessTracesExactlyItsLines)
{
    CBoundPlugin object;
    // Opened after the object is made, so that lines from its creation stay out. The whole list is
    // compared: an extra, missing or reordered line fails the test.
    Platform::CTraceSession session(GUID_TraceControl, 5);
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    EXPECT_EQ(Join(LinesUpToTransport(), {{4, "Agent Added"}}), session.Lines());
}

TEST_F(RegisterTest, PortAndNameGoOnlyWhereTheyBelong)
{
    CBoundPlugin object;
    CAccount account;
    // A name that differs from its resolved address lets the checks below tell which of the two
    // ended up in each place.
    account.server = u"localhost";
    // The highest port there is. Treated as a signed 16-bit number anywhere on the way, it would
    // come out as -1.
    account.port = 65535;
    account.transport = ZUN_TCP;
    Platform::CTraceSession session(GUID_TraceControl, 5);
    ASSERT_EQ(S_OK, CallRegister(object.vell, account));
    Lines lines = session.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ((std::pair<int, std::string>{4, "SipServerAddress: localhost:65535 Protocol: 1"}), lines[1]);
    EXPECT_EQ((std::pair<int, std::string>{4, "Translated SipServerAddress: 127.0.0.1:65535 Protocol: 1"}), lines[2]);
    const std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    const CFakeNetAgent::CCall* gen = Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ("127.0.0.1", gen->address);
    EXPECT_EQ(65535u, gen->target.Port);
    EXPECT_EQ(ExpectedRegisterText("127.0.0.1", "TCP", LocalAddress(), "alice", "rinstance=7f3a", "3600"), gen->text);
    EXPECT_EQ(std::string::npos, gen->text.find("localhost")) << "the text carries the resolved address only";
    EXPECT_EQ(std::string::npos, gen->text.find("65535")) << "the server port is not part of the text";
}

TEST_F(RegisterTest, NullUriParamIsAcceptedAsEmptyText)
{
    CBoundPlugin object;
    CAccount account;
    account.nullUri = true;
    ASSERT_EQ(S_OK, CallRegister(object.vell, account));
    const std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    const CFakeNetAgent::CCall* gen = Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(ExpectedRegisterText("192.0.2.7", "UDP", LocalAddress(), "alice", "", "3600"), gen->text);
    // With an empty parameter the text keeps the semicolon after the transport and closes the
    // bracket directly behind it.
    EXPECT_NE(std::string::npos, gen->text.find(";transport=UDP;>\r\n"));
}

TEST_F(RegisterTest, UnregisteredObjectRegistersAfresh)
{
    CBoundPlugin object;
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    ASSERT_EQ(S_OK, object.vell->UnRegister());
    EXPECT_TRUE(object.agent->Held().Empty());
    // Forgets the calls of the first registration and its teardown, so that the list below holds
    // the second registration alone.
    object.agent->ClearCalls();
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    // The list has to begin with AddNetAgent. Had UnRegister left the agent marked as added,
    // Register would have skipped that call, as it does in AgentLeftAddedIsReusedWithoutAMark.
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,"
              "SipAgentAddFilter,StartAgent",
              object.agent->OpsText())
        << "the torn-down agent is not reused";
    ExpectRegisteredLedger(*object.agent);
}

TEST_F(RegisterTest, CredentialTypeAndClientDataChangeNothing)
{
    // Turns each agent call into one comparable string of operation, text, address and arguments.
    // The arguments include handles, so comparing two runs needs each fresh fake to hand out the
    // same ones in the same order.
    auto record = [](const CAccount& account) {
        CBoundPlugin object;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // has to return one.
        EXPECT_EQ(S_OK, CallRegister(object.vell, account));
        std::vector<std::string> seen;
        for (const CFakeNetAgent::CCall& c : object.agent->Calls()) {
            std::string entry = std::string(CFakeNetAgent::OpName(c.op)) + "|" + c.text + "|" + c.address;
            for (ULONG a : c.args)
                entry += "|" + std::to_string(a);
            seen.push_back(entry);
        }
        return seen;
    };
    CAccount baseline;
    std::vector<std::string> expected = record(baseline);
    CAccount other = baseline;
    other.credType = ZUN_REALM_USERNAME_MD5HASH;
    other.nullClientData = false;
    // The line break is deliberate: the same characters in the server, user name or URI parameter
    // would be refused. Here the call must succeed and leave the recorded agent calls identical to
    // the baseline.
    other.clientData = u"client specific \r\n data";
    EXPECT_EQ(expected, record(other));
}

// The refusals that come before anything reaches the agent or the host context.
struct RefusalCase {
    const char* what;
    CAccount account;
    HRESULT expected;
    Lines lines;  // after the signature line
};

// Starts from the default account, so that a table row spells out only what differs from a
// registration that works. The lambdas capture nothing and therefore convert to the plain function
// pointer.
CAccount With(void (*change)(CAccount&))
{
    CAccount a;
    change(a);
    return a;
}

// Builds the line that follows a null-argument refusal: server, user name and password pointers in
// that order, in hex without leading zeros, a null one as 0. With a null server it reads "0" and
// then two addresses. Three values of up to 8 digits, two spaces and the terminator take 27 of the
// 64 bytes.
std::string PointerLine(const CBstr& server, const CBstr& user, const CBstr& password)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%x %x %x", PtrArg(server.Get()), PtrArg(user.Get()), PtrArg(password.Get()));
    return text;
}

TEST_F(RegisterTest, NullArgumentsAreRefusedWithTheirPointers)
{
    const struct {
        const char* name;
        void (*change)(CAccount&);
    } cases[] = {
        {"null server", [](CAccount& a) { a.nullServer = true; }},
        {"null user name", [](CAccount& a) { a.nullUser = true; }},
        {"null password", [](CAccount& a) { a.nullPassword = true; }},
        {"all three null", [](CAccount& a) { a.nullServer = a.nullUser = a.nullPassword = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAccount a = With(c.change);
        CBoundPlugin object;
        object.agent->ExpectNoCalls(true);
        // Made here and not through CallRegister, because the expected trace contains their
        // addresses. They have to stay alive until PointerLine has read them. The URI parameter is
        // passed as null in each case and is not what gets refused.
        CBstr server(Alloc(a.server, a.nullServer));
        CBstr user(Alloc(a.user, a.nullUser));
        CBstr password(Alloc(a.password, a.nullPassword));
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(E_INVALID_PARAMETERS, object.vell->Register(server.Get(), a.port, a.transport, a.credType, nullptr,
                                                              user.Get(), password.Get(), nullptr));
        Lines expected = {{5, kSignature},
                          {2, "Invalid parameters.  NULL"},
                          {2, PointerLine(server, user, password)}};
        EXPECT_EQ(expected, session.Lines());
        // No lookup means the refusal came before Register asked the host context for the agent's
        // name.
        EXPECT_EQ(0u, object.context->Lookups());
        EXPECT_FALSE(object.impl->IsRegistered());
    }
}

TEST_F(RegisterTest, ControlCharactersInSipTextsAreRefusedBeforeAnythingIsAdded)
{
    // Between them the rows try each of the three SIP texts and both ends of the refused range,
    // 0x01 and 0x1F, along with tab, LF, CR and DEL. The literal holding 0x01 is split in two
    // because a hex escape swallows the hex digits behind it, and the address begins with some.
    const RefusalCase cases[] = {
        {"CR LF in the server address", With([](CAccount& a) { a.server = u"192.0.2.7\r\nVia: evil"; }),
         E_INVALID_PARAMETERS, {{2, "Invalid parameters.  Control character in SIPSvrAddress"}}},
        {"LF in the user name", With([](CAccount& a) { a.user = u"alice\nContact: <sip:evil>"; }),
         E_INVALID_PARAMETERS, {{2, "Invalid parameters.  Control character in SIPUserName"}}},
        {"CR in the URI parameter", With([](CAccount& a) { a.uri = u"x=1>\rRoute: <sip:evil"; }),
         E_INVALID_PARAMETERS, {{2, "Invalid parameters.  Control character in URIParam"}}},
        {"tab in the user name", With([](CAccount& a) { a.user = u"al\tice"; }), E_INVALID_PARAMETERS,
         {{2, "Invalid parameters.  Control character in SIPUserName"}}},
        {"DEL in the URI parameter", With([](CAccount& a) { a.uri = u"x\x7F"; }), E_INVALID_PARAMETERS,
         {{2, "Invalid parameters.  Control character in URIParam"}}},
        {"0x01 in the server address", With([](CAccount& a) { a.server = u"\x01" u"192.0.2.7"; }),
         E_INVALID_PARAMETERS, {{2, "Invalid parameters.  Control character in SIPSvrAddress"}}},
        {"0x1F in the user name", With([](CAccount& a) { a.user = u"a\x1F"; }), E_INVALID_PARAMETERS,
         {{2, "Invalid parameters.  Control character in SIPUserName"}}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        CBoundPlugin object;
        object.agent->ExpectNoCalls(true);
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(c.expected, CallRegister(object.vell, c.account));
        // The refusal follows the signature line directly. No address line stands between them, so
        // the texts are checked before the server address is traced or resolved.
        EXPECT_EQ(Join({{5, kSignature}}, c.lines), session.Lines());
        EXPECT_EQ(0u, object.context->Lookups());
        EXPECT_FALSE(object.impl->IsRegistered());
        EXPECT_FALSE(object.impl->IsAgentAdded());
    }
}

TEST_F(RegisterTest, ControlCharactersInThePasswordAreItsOwnBusiness)
{
    // The password goes into the credential only, never into a SIP text, so any character is allowed in it.
    CBoundPlugin object;
    CAccount account;
    account.password = u"pa\r\nss\x01";
    ASSERT_EQ(S_OK, CallRegister(object.vell, account));
    const std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    const CFakeNetAgent::CCall* cred = Find(calls, CFakeNetAgent::kSipAgentAddCredential);
    ASSERT_NE(nullptr, cred);
    // The credential holds the user name and the password back to back with no separator: 5
    // characters of name, then the 7 of this password, control characters included.
    EXPECT_EQ(std::string("alicepa\r\nss\x01"), CredentialText(*cred));
}

TEST_F(RegisterTest, RegisteredObjectRefusesWhateverTheArguments)
{
    CBoundPlugin object;
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    object.agent->ClearCalls();
    object.agent->ExpectNoCalls(true);
    // Read after the first registration, which made a lookup of its own. What counts is that the
    // refused calls add none.
    unsigned lookups = object.context->Lookups();
    Platform::CTraceSession session(GUID_TraceControl, 5);
    // Null texts, port 0 and an unknown transport would each be wrong on a fresh object. Getting
    // E_ALREADY_REGISTERED all the same shows that the registered state is checked before any
    // argument.
    EXPECT_EQ(E_ALREADY_REGISTERED, object.vell->Register(nullptr, 0, static_cast<ZUN_TRANSPORT_TYPE>(7),
                                                          ZUN_USERNAME_PASSWORD, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(E_ALREADY_REGISTERED, CallRegister(object.vell, CAccount()));
    Lines refusal = {{5, kSignature}, {2, "Can not Register twice on the interface"}};
    EXPECT_EQ(Join(refusal, refusal), session.Lines());
    EXPECT_EQ(lookups, object.context->Lookups());
    EXPECT_TRUE(object.impl->IsRegistered());
    // Lifted before the object goes out of scope, because releasing a registered object stops and
    // removes its agent, and those calls are legitimate.
    object.agent->ExpectNoCalls(false);
    ExpectRegisteredLedger(*object.agent);
}

TEST_F(RegisterTest, ObjectWithoutAnAgentRefusesBeforeLookingAtArguments)
{
    // Passing false leaves the plug-in without its host context and agent. The null server below
    // would otherwise give E_INVALID_PARAMETERS, so the result shows that the missing agent is
    // noticed first.
    CBoundPlugin object(false);
    Platform::CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(E_NO_REALM_INTERFACE, object.vell->Register(nullptr, 0, ZUN_UDP, ZUN_USERNAME_PASSWORD, nullptr,
                                                          nullptr, nullptr, nullptr));
    Lines expected = {{5, kSignature}, {2, "NULL Realm Pointer - Can not initialize"}};
    EXPECT_EQ(expected, session.Lines());
}

TEST_F(RegisterTest, UnresolvedServerStopsAfterTheFirstAddressLine)
{
    CBoundPlugin object;
    object.agent->ExpectNoCalls(true);
    CAccount account;
    // A DNS label holds at most 63 bytes, so 64 is one too many and the lookup fails the same way
    // with or without a network.
    account.server = std::u16string(64, u'a') + u".invalid";  // a label too long to be asked for
    Platform::CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(E_ADDRESS_RESOLUTION, CallRegister(object.vell, account));
    Lines expected = {{5, kSignature},
                      {4, "SipServerAddress: " + std::string(64, 'a') + ".invalid:5060 Protocol: 0"}};
    EXPECT_EQ(expected, session.Lines());
    EXPECT_EQ(0u, object.context->Lookups());
}

TEST_F(RegisterTest, UnknownTransportIsRefusedAfterTheSettings)
{
    CBoundPlugin object;
    object.agent->ExpectNoCalls(true);
    CAccount account;
    account.transport = static_cast<ZUN_TRANSPORT_TYPE>(2);
    Platform::CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(E_INVALID_PARAMETERS, CallRegister(object.vell, account));
    // The unknown value is traced as "2" in both address lines, and the timer settings are read
    // before it is refused. The refusal still comes ahead of the agent name lookup and of any call
    // to the agent.
    EXPECT_EQ(Join(LinesUpToTransport("5060", "2"), {{2, "Invalid Transport Type"}}), session.Lines());
    EXPECT_EQ(0u, object.context->Lookups());
}

TEST_F(RegisterTest, AgentNameProblemsAddNothing)
{
    struct NameCase {
        const char* what;
        bool withContext;
        CFakeContext::Mode mode;
        HRESULT expected;
    };
    const NameCase cases[] = {
        {"no host context", false, CFakeContext::kName, E_UNEXPECTED},
        {"property 1 not a string", true, CFakeContext::kNotAString, E_UNEXPECTED},
        {"lookup fails", true, CFakeContext::kFails, static_cast<HRESULT>(0x80041234u)},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Bound by hand so that the context can be left out. In the first case Initialize is never
        // called, and the fake context exists without the plug-in knowing of it.
        CBoundPlugin object(false);
        if (c.withContext) {
            ASSERT_EQ(S_OK, object.plugin->Initialize(object.context));
        }
        // The result code matters for the failing lookup, which must come back from Register
        // unchanged. A property of the wrong type gives E_UNEXPECTED instead.
        object.context->Answer(c.mode, static_cast<HRESULT>(0x80041234u));
        PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(object.agent)};
        ASSERT_EQ(S_OK, object.plugin->SetRealms(1, &realm));
        object.agent->ExpectNoCalls(true);
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(c.expected, CallRegister(object.vell, CAccount()));
        EXPECT_EQ(LinesUpToTransport(), session.Lines()) << "no line of its own";
        EXPECT_FALSE(object.impl->IsAgentAdded());
    }
}

// Each agent operation failing in turn: its line, the rollback of exactly what was added, in the fixed order.
struct FailureCase {
    // The operation scripted to fail. It is not itself undone; the rollback covers the ones that
    // succeeded before it.
    Op op;
    std::string line;
    std::string rollback;  // the operations after the failed one
};

TEST_F(RegisterTest, FailedAgentOperationRollsBackWhatThisCallAdded)
{
    // The rollback order is fixed but is not the exact reverse of the adds: filter, credential,
    // generator, agent, and the document last, although the document was added after the agent.
    // Each row is the tail of that sequence for what had been added by then.
    const FailureCase cases[] = {
        {CFakeNetAgent::kAddNetAgent, std::string("AddNetAgent returns ") + kAgentFailureLower, ""},
        {CFakeNetAgent::kAddSipDocument, std::string("AddSipDocument 486 Doc returns ") + kAgentFailureUpper,
         "RemoveNetAgent"},
        {CFakeNetAgent::kSipAgentAddRegisterGenerator,
         std::string("SipAgentAddRegisterGenerator returns ") + kAgentFailureUpper, "RemoveNetAgent,RemoveSipDocument"},
        {CFakeNetAgent::kSipAgentAddCredential, std::string("SipAgentAddCredential returns ") + kAgentFailureUpper,
         "NetAgentRemoveGenerator,RemoveNetAgent,RemoveSipDocument"},
        {CFakeNetAgent::kSipAgentAddFilter, std::string("SipAgentAddFilter returns ") + kAgentFailureUpper,
         "SipAgentRemoveCredential,NetAgentRemoveGenerator,RemoveNetAgent,RemoveSipDocument"},
        {CFakeNetAgent::kStartAgent, std::string("StartAgent returns ") + kAgentFailureUpper,
         "SipAgentRemoveFilter,SipAgentRemoveCredential,NetAgentRemoveGenerator,RemoveNetAgent,RemoveSipDocument"},
    };
    const std::string order = "AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,"
                              "SipAgentAddFilter,StartAgent";
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(CFakeNetAgent::OpName(c.op));
        CBoundPlugin object;
        object.agent->FailCall(c.op, 1, kAgentFailure);
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(kAgentFailure, CallRegister(object.vell, CAccount()));

        std::string name = CFakeNetAgent::OpName(c.op);
        // Cuts the normal sequence just behind the failing operation. For AddSipDocument the name
        // is found at index 12 and is 14 long, so the first 26 characters remain,
        // "AddNetAgent,AddSipDocument", and the row's rollback is appended to them.
        std::string added = order.substr(0, order.find(name) + name.size());
        EXPECT_EQ(c.rollback.empty() ? added : added + "," + c.rollback, object.agent->OpsText());
        EXPECT_TRUE(object.agent->Held().Empty()) << "everything this call added is gone";
        EXPECT_FALSE(object.impl->IsRegistered());
        EXPECT_FALSE(object.impl->IsAgentAdded());

        // The rollback passes the handles the adds handed out, and traces nothing.
        std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
        for (const CFakeNetAgent::CCall& call : calls) {
            if (call.op == CFakeNetAgent::kRemoveNetAgent || call.op == CFakeNetAgent::kRemoveSipDocument ||
                call.op == CFakeNetAgent::kNetAgentRemoveGenerator ||
                call.op == CFakeNetAgent::kSipAgentRemoveCredential || call.op == CFakeNetAgent::kSipAgentRemoveFilter) {
                EXPECT_EQ(S_OK, call.result) << CFakeNetAgent::OpName(call.op);
            }
        }
        Lines lines = session.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((std::pair<int, std::string>{2, c.line}), lines.back());
        // Counts the lines at level 2 or below. Exactly one is allowed, the failure's own, which
        // must also be the last line, so the rollback may not trace after it.
        unsigned errors = 0;
        for (const auto& line : lines)
            errors += line.first <= 2;
        EXPECT_EQ(1u, errors);
    }
}

// Memory running out inside the agent is the agent's E_OUTOFMEMORY: no exception may reach Register and skip its
// rollback.
TEST_F(RegisterTest, AgentOutOfMemoryIsAFailureThatRollsBack)
{
    const Op ops[] = {CFakeNetAgent::kAddNetAgent,           CFakeNetAgent::kAddSipDocument,
                      CFakeNetAgent::kSipAgentAddRegisterGenerator, CFakeNetAgent::kSipAgentAddCredential,
                      CFakeNetAgent::kSipAgentAddFilter,     CFakeNetAgent::kStartAgent};
    for (Op op : ops) {
        SCOPED_TRACE(CFakeNetAgent::OpName(op));
        CBoundPlugin object;
        object.agent->RunOutOfMemoryAt(op);
        EXPECT_EQ(E_OUTOFMEMORY, CallRegister(object.vell, CAccount()));
        EXPECT_TRUE(object.agent->Held().Empty()) << "everything this call added is gone";
        EXPECT_FALSE(object.impl->IsRegistered());
        // Tried on the same object and the same fake, so the rollback must have returned the
        // plug-in to its unregistered state, with no stale flag or handle to trip the second
        // attempt.
        EXPECT_EQ(S_OK, CallRegister(object.vell, CAccount())) << "a clean retry registers";
        ExpectRegisteredLedger(*object.agent);
    }
}

TEST_F(RegisterTest, StartSuccessCodeIsPassedOn)
{
    CBoundPlugin object;
    // S_FALSE is a success code, so this scripts a start that worked. Register has to treat it as
    // success: a comparison with S_OK would roll back a running agent.
    object.agent->FailCall(CFakeNetAgent::kStartAgent, 1, S_FALSE);
    EXPECT_EQ(S_FALSE, CallRegister(object.vell, CAccount()));
    EXPECT_TRUE(object.impl->IsRegistered());
    EXPECT_TRUE(object.impl->IsAgentAdded());
}

TEST_F(RegisterTest, LostAgentIsAddedAgainOnceAndUsedFromThen)
{
    CBoundPlugin object;
    object.agent->FailCall(CFakeNetAgent::kSipAgentAddRegisterGenerator, 1, AGENT_E_BAD_HANDLE);
    Platform::CTraceSession session(GUID_TraceControl, 5);
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,AddNetAgent,SipAgentAddRegisterGenerator,"
              "SipAgentAddCredential,SipAgentAddFilter,StartAgent",
              object.agent->OpsText());
    std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    // The last argument recorded for an add is the handle it gave out, and the first argument of
    // the later operations is the agent they work on. The checks below use this to show that
    // everything after the loss goes to the second agent.
    const AgentHandle first = Find(calls, CFakeNetAgent::kAddNetAgent, 1)->args.back();
    const AgentHandle second = Find(calls, CFakeNetAgent::kAddNetAgent, 2)->args.back();
    EXPECT_NE(first, second);
    EXPECT_EQ(first, Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator, 1)->args[0]);
    const CFakeNetAgent::CCall* retried = Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator, 2);
    EXPECT_EQ(second, retried->args[0]);
    EXPECT_EQ(ExpectedRegisterText("192.0.2.7", "UDP", LocalAddress(), "alice", "rinstance=7f3a", "3600"),
              retried->text);
    EXPECT_EQ("192.0.2.7", retried->address);
    EXPECT_EQ(second, Find(calls, CFakeNetAgent::kSipAgentAddCredential)->args[0]);
    EXPECT_EQ(second, Find(calls, CFakeNetAgent::kSipAgentAddFilter)->args[0]);
    EXPECT_EQ(second, Find(calls, CFakeNetAgent::kStartAgent)->args[0]);
    // The agent's name is looked up again for the second add and not kept from the first. The
    // document, by contrast, is added once and serves both attempts.
    EXPECT_EQ(2u, object.context->Lookups());
    Lines expected = Join(LinesUpToTransport(), {{4, "Agent Added"},
                                                 {2, "SipAgentAddRegisterGenerator returns 80042009"},
                                                 {4, "Agent Added"}});
    EXPECT_EQ(expected, session.Lines());
}

TEST_F(RegisterTest, AgentLostTwiceRollsBackTheReAddedAgent)
{
    CBoundPlugin object;
    // Three answers scripted, so that a second re-add would show as calls rather than as a hang.
    for (unsigned nth = 1; nth <= 3; ++nth)
        object.agent->FailCall(CFakeNetAgent::kSipAgentAddRegisterGenerator, nth, AGENT_E_BAD_HANDLE);
    Platform::CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(AGENT_E_BAD_HANDLE, CallRegister(object.vell, CAccount()));
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,AddNetAgent,SipAgentAddRegisterGenerator,"
              "RemoveNetAgent,RemoveSipDocument",
              object.agent->OpsText());
    std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    // The rollback must name the second agent, the one held now, and the single document from
    // before the retry.
    EXPECT_EQ(Find(calls, CFakeNetAgent::kAddNetAgent, 2)->args.back(),
              Find(calls, CFakeNetAgent::kRemoveNetAgent)->args[0]);
    EXPECT_EQ(Find(calls, CFakeNetAgent::kAddSipDocument)->args.back(),
              Find(calls, CFakeNetAgent::kRemoveSipDocument)->args[0]);
    EXPECT_FALSE(object.impl->IsAgentAdded());
    unsigned generatorLines = 0;
    for (const auto& line : session.Lines())
        generatorLines += line == std::pair<int, std::string>{2, "SipAgentAddRegisterGenerator returns 80042009"};
    // One line for the first attempt and one for the single retry. The third scripted answer stays
    // unused; a third line would mean the agent was added yet again.
    EXPECT_EQ(2u, generatorLines);
    // The agent first added is the one the adapter lost; only the fake still lists it.
    CFakeNetAgent::CLedger held = object.agent->Held();
    EXPECT_EQ(1u, held.agents.size());
    EXPECT_TRUE(held.documents.empty() && held.generators.empty());
}

TEST_F(RegisterTest, FailedReAddIsRolledBackWithItsResult)
{
    CBoundPlugin object;
    object.agent->FailCall(CFakeNetAgent::kSipAgentAddRegisterGenerator, 1, AGENT_E_BAD_HANDLE);
    object.agent->FailCall(CFakeNetAgent::kAddNetAgent, 2, kAgentFailure);
    Platform::CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(kAgentFailure, CallRegister(object.vell, CAccount()));
    // RemoveNetAgent follows although the second add failed: the plug-in still holds the first
    // handle, marked as added by this call, and takes that agent away. The fake still knows it, so
    // the ledger ends up empty, unlike when the re-add succeeds and replaces the handle.
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,AddNetAgent,RemoveNetAgent,RemoveSipDocument",
              object.agent->OpsText());
    EXPECT_TRUE(object.agent->Held().Empty());
    EXPECT_FALSE(object.impl->IsAgentAdded());
    Lines lines = session.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ((std::pair<int, std::string>{2, std::string("AddNetAgent returns ") + kAgentFailureLower}), lines.back());
}

// An object whose agent an earlier call left added: the state a host sees when the agent survived a failed
// registration. The test reaches it by setting the fields, since the plug-in's own paths clear the flag.
class CAgentLeftAdded : public CVellPluginImpl {
public:
    void LeaveAgentAdded(AgentHandle agent)
    {
        // Flag and handle go together: the flag makes Register skip AddNetAgent, and the handle is
        // what it then passes to the later operations. Neither says that the current call added
        // the agent, so a rollback leaves it in place.
        m_bAgentAdded = true;
        m_hAgent = agent;
    }
    AgentHandle HeldAgent() const { return m_hAgent; }
};

// Binds a plug-in of the derived class to a fake agent and a fake context. This struct holds one
// reference to each fake from its creation and one to each of the two plug-in interfaces; impl is
// a borrowed pointer, valid while those interfaces are held.
struct CBoundAgentLeftAdded {
    CFakeNetAgent* agent = new CFakeNetAgent;
    CFakeContext* context = new CFakeContext;
    IPlugin* plugin = nullptr;
    IVell* vell = nullptr;
    CAgentLeftAdded* impl = nullptr;

    CBoundAgentLeftAdded()
    {
        EXPECT_EQ(S_OK, Platform::CComObject<CAgentLeftAdded>::CreateInstance(nullptr, IID_IPlugin,
                                                                              reinterpret_cast<void**>(&plugin)));
        // The cast down from the interface is valid because CreateInstance has just made an object
        // of exactly this class. It takes no reference.
        impl = static_cast<CAgentLeftAdded*>(plugin);
        plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell));
        EXPECT_EQ(S_OK, plugin->Initialize(context));
        PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
        EXPECT_EQ(S_OK, plugin->SetRealms(1, &realm));
    }
    // An agent the fake knows, as an earlier Register would have left it.
    AgentHandle AddEarlierAgent()
    {
        AgentHandle handle = 0;
        CBstr name(MakeBstr("earlier"));
        EXPECT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, name.Get(), &handle));
        // Drops the call made here on the test's behalf, so that the operations a test reads back
        // are those of Register.
        agent->ClearCalls();
        impl->LeaveAgentAdded(handle);
        return handle;
    }
    // The interfaces go first. A registered plug-in tears down as its last reference goes, and it
    // needs the agent for that. Afterwards the only reference left on each fake must be this
    // struct's own; a higher count means the plug-in kept one.
    ~CBoundAgentLeftAdded()
    {
        vell->Release();
        plugin->Release();
        EXPECT_EQ(1, agent->RefCount());
        EXPECT_EQ(1, context->RefCount());
        agent->Release();
        context->Release();
    }
};

TEST_F(RegisterTest, AgentLeftAddedIsReusedWithoutAMark)
{
    CBoundAgentLeftAdded object;
    const AgentHandle earlier = object.AddEarlierAgent();
    Platform::CTraceSession session(GUID_TraceControl, 5);
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    EXPECT_EQ("AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,SipAgentAddFilter,StartAgent",
              object.agent->OpsText());
    std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
    EXPECT_EQ(earlier, Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator)->args[0]);
    EXPECT_EQ(earlier, Find(calls, CFakeNetAgent::kStartAgent)->args[0]);
    // The name is needed only for adding an agent, so reusing one asks the host context for
    // nothing.
    EXPECT_EQ(0u, object.context->Lookups());
    EXPECT_EQ(LinesUpToTransport(), session.Lines()) << "no \"Agent Added\" line";
    EXPECT_TRUE(object.impl->IsRegistered());
}

TEST_F(RegisterTest, FailureKeepsTheAgentLeftAdded)
{
    CBoundAgentLeftAdded object;
    const AgentHandle earlier = object.AddEarlierAgent();
    object.agent->FailCall(CFakeNetAgent::kStartAgent, 1, kAgentFailure);
    EXPECT_EQ(kAgentFailure, CallRegister(object.vell, CAccount()));
    // The same rollback as for a failed start on a fresh object, except that RemoveNetAgent is
    // missing: this call did not add the agent, so it does not remove it.
    EXPECT_EQ("AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,SipAgentAddFilter,StartAgent,"
              "SipAgentRemoveFilter,SipAgentRemoveCredential,NetAgentRemoveGenerator,RemoveSipDocument",
              object.agent->OpsText());
    EXPECT_TRUE(object.impl->IsAgentAdded());
    EXPECT_EQ(earlier, object.impl->HeldAgent());
    CFakeNetAgent::CLedger held = object.agent->Held();
    EXPECT_EQ(std::set<AgentHandle>{earlier}, held.agents);
    // The one item left is the earlier agent; the document, generator, credential and filter of
    // the failed call are gone.
    EXPECT_EQ(1u, held.Items());
}

TEST_F(RegisterTest, AgentLeftAddedButLostIsReplaced)
{
    CBoundAgentLeftAdded object;
    const AgentHandle earlier = object.AddEarlierAgent();
    // The fake no longer knows the handle while the plug-in still holds it. The generator call is
    // therefore the first to notice, after the document has been added, and no scripted failure is
    // needed.
    object.agent->ForgetAgent(earlier);
    ASSERT_EQ(S_OK, CallRegister(object.vell, CAccount()));
    EXPECT_EQ("AddSipDocument,SipAgentAddRegisterGenerator,AddNetAgent,SipAgentAddRegisterGenerator,"
              "SipAgentAddCredential,SipAgentAddFilter,StartAgent",
              object.agent->OpsText());
    EXPECT_NE(earlier, object.impl->HeldAgent());
    ExpectRegisteredLedger(*object.agent);
}

TEST_F(RegisterTest, LostAgentWithoutAName)
{
    CBoundAgentLeftAdded object;
    object.agent->ForgetAgent(object.AddEarlierAgent());
    object.context->Answer(CFakeContext::kFails, kAgentFailure);
    // The caller gets the generator's bad handle, not the failure of the name lookup that stopped
    // the re-add. The second AddNetAgent is never reached, so the rollback has just the document
    // to remove.
    EXPECT_EQ(AGENT_E_BAD_HANDLE, CallRegister(object.vell, CAccount()));
    EXPECT_EQ("AddSipDocument,SipAgentAddRegisterGenerator,RemoveSipDocument", object.agent->OpsText());
    EXPECT_TRUE(object.agent->Held().Empty());
    EXPECT_TRUE(object.impl->IsAgentAdded()) << "the earlier call's agent carries no mark of this call";
}

TEST_F(RegisterTest, TextThatWouldNotFitIsNeverHandedOver)
{
    // The room left for the URI parameter, which appears once in the text, with this machine's local address.
    const size_t base =
        ExpectedRegisterText("192.0.2.7", "UDP", LocalAddress(), "alice", "", "3600").size();
    // Guards the subtraction below: both values are unsigned, so a base text above the limit would
    // wrap round to an enormous room.
    ASSERT_LT(base, 1023u);
    // The parameter's length that brings the whole text to exactly 1023 characters. If the text
    // without it took 300, the room would be 723.
    const size_t room = 1023 - base;
    {
        CBoundPlugin object;
        CAccount account;
        account.uri = std::u16string(room, u'p');
        ASSERT_EQ(S_OK, CallRegister(object.vell, account));
        const std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
        const CFakeNetAgent::CCall* gen = Find(calls, CFakeNetAgent::kSipAgentAddRegisterGenerator);
        ASSERT_NE(nullptr, gen);
        EXPECT_EQ(1023u, gen->message.Length);
    }
    // One character over the limit, and far over it. The trace must name the full length, 1024 and
    // 4023, so the text may not be cut short before it is measured.
    for (size_t extra : {size_t(1), size_t(3000)}) {
        SCOPED_TRACE(extra);
        CBoundPlugin object;
        CAccount account;
        account.uri = std::u16string(room + extra, u'p');
        Platform::CTraceSession session(GUID_TraceControl, 5);
        EXPECT_EQ(E_INVALID_PARAMETERS, CallRegister(object.vell, account));
        // The length is refused after the agent and the document have been added, so this path
        // needs the rollback as much as a failing agent call does.
        EXPECT_EQ("AddNetAgent,AddSipDocument,RemoveNetAgent,RemoveSipDocument", object.agent->OpsText());
        EXPECT_TRUE(object.agent->Held().Empty());
        EXPECT_FALSE(object.impl->IsAgentAdded());
        Lines lines = session.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ((std::pair<int, std::string>{2, "Invalid parameters.  REGISTER text too long: " +
                                                      std::to_string(1023 + extra) + " characters, at most 1023"}),
                  lines.back());
    }
}

// Memory running out at any allocation of the call: either the call still succeeds (the allocation was one it can
// do without, such as a trace record) or it fails with E_OUTOFMEMORY and nothing it added stays.
TEST_F(RegisterTest, RunningOutOfMemoryAnywhereLeavesNothingBehind)
{
    unsigned outOfMemory = 0;
    // Fails the first allocation of the call, then the second, and so on, with a new object each
    // time. The loop has no bound of its own: it ends when a call succeeds without any failure
    // having struck, which means nth is past the last allocation.
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        // Stops a sweep that would never end, for instance if each call kept making more
        // allocations or never succeeded.
        ASSERT_LT(nth, 200u);
        CBoundPlugin object;
        HRESULT hr;
        unsigned failed;
        {
            // Armed for the call alone, so that neither making the object nor the checks
            // afterwards can be hit. The failure count is read before the scope closes, as it
            // belongs to the armed object.
            CArmedAllocations armed(Platform::kAllocHeap | Platform::kAllocBstr, nth);
            hr = CallRegister(object.vell, CAccount());
            failed = armed.Failed();
        }
        // Success with a failure counted means the call did without that allocation. The
        // registration must then be complete, and the sweep goes on.
        if (hr == S_OK) {
            EXPECT_TRUE(object.impl->IsRegistered());
            ExpectRegisteredLedger(*object.agent);
            if (!failed)
                break;
            continue;
        }
        ++outOfMemory;
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_TRUE(object.agent->Held().Empty()) << object.agent->OpsText();
        EXPECT_FALSE(object.impl->IsRegistered());
        EXPECT_FALSE(object.impl->IsAgentAdded());
    }
    // A lower bound on the allocations that must matter. Without it the sweep would also pass if
    // no failure ever reached the plug-in.
    EXPECT_GE(outOfMemory, 6u) << "address, document, REGISTER text, target address, user name, password, join";
}

// Every 8-bit copy of the password must be wiped before its memory goes back; the seam sees each block as freed.
struct CFreedBlocks {
    std::string secret;
    // Atomic, because the observer is called by whichever thread frees a block.
    std::atomic<unsigned> holding{0};
    static void Observe(const void* block, size_t size, void* context)
    {
        CFreedBlocks* self = static_cast<CFreedBlocks*>(context);
        // Built from the pointer and the size, so that zero bytes inside a block do not end the
        // search early.
        std::string bytes(static_cast<const char*>(block), size);
        if (bytes.find(self->secret) != std::string::npos)
            self->holding.fetch_add(1);
    }
};

TEST_F(RegisterTest, PasswordIsNeverTracedAndItsCopiesAreWiped)
{
    CFreedBlocks freed;
    freed.secret = kPassword;
    // The observer keeps a pointer to a local, so it is taken off again before this function ends.
    // No ASSERT may stand between here and there: it would return early and leave the observer
    // pointing at a dead object.
    Platform::SetHeapFreeObserver(&CFreedBlocks::Observe, &freed);
    std::vector<std::pair<int, std::string>> all;
    struct Run {
        Op failing;
        unsigned nth;
    };
    // One run without a failure, marked by nth 0, and four that fail at or around the credential,
    // so that the password's copies are also followed through the rollback paths.
    const Run runs[] = {{CFakeNetAgent::kOpCount, 0},
                        {CFakeNetAgent::kSipAgentAddCredential, 1},
                        {CFakeNetAgent::kSipAgentAddFilter, 1},
                        {CFakeNetAgent::kStartAgent, 1},
                        {CFakeNetAgent::kSipAgentAddRegisterGenerator, 1}};
    for (const Run& run : runs) {
        CBoundPlugin object;
        if (run.nth)
            object.agent->FailCall(run.failing, run.nth, kAgentFailure);
        Platform::CTraceSession session(GUID_TraceControl, 5);
        CallRegister(object.vell, CAccount());
        CAccount refused;
        refused.user = u"a\nb";
        // After the first run's successful call, this one and the next are answered as already
        // registered. In the failing runs the object is unregistered, so they reach the
        // control-character and null-argument refusals with a password in hand.
        CallRegister(object.vell, refused);
        CAccount nullUser;
        nullUser.nullUser = true;
        CallRegister(object.vell, nullUser);
        Lines lines = session.Lines();
        all.insert(all.end(), lines.begin(), lines.end());
        object.ReleaseObject();
    }
    Platform::SetHeapFreeObserver(nullptr, nullptr);
    // Guards against searching an empty trace. By the lines expected elsewhere, the successful run
    // gives 10 + 2 + 2 and each failing one 11 + 2 + 3, so 78 in all, well above this.
    ASSERT_GT(all.size(), 20u);
    for (const auto& line : all)
        EXPECT_EQ(std::string::npos, line.second.find(kPassword)) << line.second;
    EXPECT_EQ(0u, freed.holding.load()) << "a heap block went back still holding the password";
}

TEST_F(RegisterTest, ConcurrentCallsOnOneObjectRegisterOnce)
{
    // Repeated because two threads do not meet at the critical point on each attempt.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        CBoundPlugin object;
        std::atomic<int> go{0};
        HRESULT results[2] = {E_FAIL, E_FAIL};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                go.fetch_add(1);
                // Each thread spins until both have arrived, so that the two calls start as close
                // together as possible.
                while (go.load() < 2) {
                }
                // Each thread writes its own element, and the results are read after both joins,
                // so the array needs no lock.
                results[t] = CallRegister(object.vell, CAccount());
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // The comparisons add up as 0 or 1: one call must win and the other must be told the
        // object is already registered, whichever thread that is.
        EXPECT_EQ(1, (results[0] == S_OK) + (results[1] == S_OK));
        EXPECT_EQ(1, (results[0] == E_ALREADY_REGISTERED) + (results[1] == E_ALREADY_REGISTERED));
        // The losing call must not have reached the agent, not even to add something and roll it
        // back.
        EXPECT_EQ(1u, object.agent->CountOf(CFakeNetAgent::kAddNetAgent));
        ExpectRegisteredLedger(*object.agent);
    }
}

}  // namespace
