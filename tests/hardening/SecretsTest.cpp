// The password never reaches a trace, and every copy of it is wiped before its memory goes back.
//
// This program runs the allocation and agent-fault sweeps again, Register's refusals and failures below, and
// vellhost's register --dry-run in-process, each test under a trace session at the most detailed level and with an
// observer on every block the program frees: the seam heap, every operator delete (FreeWatch.cpp replaces them for
// this program) and, on Linux, every BSTR. After each test every event (its text and its raw bytes) and every
// debugger line is searched for the password in UTF-16, UTF-8 and the code page's 8-bit form, and every freed block
// was searched as it went. What is found is reported at the end.
#include "tests/hardening/Hardening.h"

#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "platform/Utf.h"
#include "tests/hardening/FreeWatch.h"
#include "tests/hardening/SecretWatch.h"
#include "tests/support/VirtualClock.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostOs.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Hardening;

namespace {

// A second password that is not plain ASCII, so that its 8-bit form depends on the code page.
const char16_t kWidePassword[] = u"S\u00e9cr\u00e8t-\u20ac-7Qx";

std::vector<BYTE> Utf16Bytes(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

std::vector<BYTE> AnsiBytes(const std::u16string& text)
{
    const OLECHAR* wide = reinterpret_cast<const OLECHAR*>(text.c_str());
    int size = ::WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::vector<BYTE> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0)
        ::WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(text.size()), reinterpret_cast<char*>(bytes.data()),
                              size, nullptr, nullptr);
    return bytes;
}

bool Contains(const BYTE* data, size_t size, const std::vector<BYTE>& needle)
{
    if (needle.empty() || size < needle.size())
        return false;
    return std::search(data, data + size, needle.begin(), needle.end()) != data + size;
}

// The forms in which a password could show: UTF-16 (traces, BSTRs), UTF-8, the system code page's 8-bit form.
struct CWatchedSecret {
    std::string name;
    std::vector<std::vector<BYTE>> forms;
};

// A text that the current test adds to what is searched for; it lives in static storage, so that adding it frees
// nothing.
struct CWatchedText {
    const char* name;
    const char* text;
    size_t length;
};

class CSecretWatch : public ::testing::EmptyTestEventListener {
public:
    // Made before any test runs; the temporaries are wiped, so that no stale copy is left in the heap for a later
    // block to be mistaken by.
    CSecretWatch()
    {
        std::u16string ascii = Platform::Utf8ToUtf16(kPassword);
        std::u16string wide = kWidePassword;
        std::string utf8 = Platform::Utf16ToUtf8(wide);
        m_secrets.push_back({"the password", {Utf16Bytes(ascii), AnsiBytes(ascii)}});
        m_secrets.push_back({"the non-ASCII password",
                             {Utf16Bytes(wide), AnsiBytes(wide), std::vector<BYTE>(utf8.begin(), utf8.end())}});
        Platform::SecureZero(&ascii[0], ascii.size() * sizeof(char16_t));
        Platform::SecureZero(&wide[0], wide.size() * sizeof(char16_t));
        Platform::SecureZero(&utf8[0], utf8.size());
        std::string user = kUser;
        m_userName.assign(user.begin(), user.end());
        m_extra.reserve(8);
    }

    static CSecretWatch* s_instance;

    void Also(const char* name, const char* text, size_t length)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_extra.size() < m_extra.capacity())
            m_extra.push_back({name, text, length});
        else
            FoundLocked("too many watched texts for one test");
    }

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        Begin(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { End(); }
    // The first class-object lookup is swept in a global set-up; it is watched all the same.
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override { Begin("global set-up"); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { End(); }

private:
    void Begin(const std::string& test)
    {
        m_test = test;
        Platform::TakeDebugLines();
        m_session = new Platform::CTraceSession(GUID_TraceControl, TRACE_LEVEL_VERBOSE);
        Platform::SetHeapFreeObserver(&CSecretWatch::OnFree, this);
        FreeWatch::SetObserver(&CSecretWatch::OnFree, this);
    }

    void End()
    {
        FreeWatch::SetObserver(nullptr, nullptr);
        Platform::SetHeapFreeObserver(nullptr, nullptr);
        for (const Platform::CTraceEvent& e : m_session->TakeEvents()) {
            ++m_events;
            std::u16string text = e.Text();
            std::vector<BYTE> textBytes = Utf16Bytes(text);
            std::string utf8 = Platform::Utf16ToUtf8(text);
            if (utf8.find(kUser) != std::string::npos)
                ++m_eventsWithUser;
            for (const CWatchedSecret& s : m_secrets)
                for (const std::vector<BYTE>& form : s.forms)
                    if (Contains(e.data.data(), e.data.size(), form) ||
                        Contains(textBytes.data(), textBytes.size(), form))
                        Found(s.name + " in a trace event: \"" + utf8 + "\"");
        }
        for (const std::u16string& line : Platform::TakeDebugLines()) {
            std::vector<BYTE> bytes = Utf16Bytes(line);
            for (const CWatchedSecret& s : m_secrets)
                for (const std::vector<BYTE>& form : s.forms)
                    if (Contains(bytes.data(), bytes.size(), form))
                        Found(s.name + " in a debugger line");
        }
        delete m_session;
        m_session = nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        m_extra.clear();
    }

public:
    // Reported once every test has run, so that a finding fails the program whichever test made it.
    void Report()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::printf("[ secrets  ] %u trace events and %u freed heap blocks searched\n", m_events, m_freed);
        EXPECT_TRUE(m_findings.empty()) << m_findings.size() << " findings, the first:\n" << Joined();
        // The checks must see what they search: traces of the account and freed copies of its texts.
        EXPECT_GT(m_eventsWithUser, 0u) << "no event showed the user name: the trace session saw nothing";
        EXPECT_GT(m_freedWithUser, 0u) << "no freed block held the user name: the observer saw nothing";
    }

private:
    static void OnFree(const void* block, size_t size, void* context)
    {
        // What the search itself frees (a finding's text) is not searched, and cannot take the lock twice.
        static thread_local bool t_inside = false;
        if (t_inside)
            return;
        t_inside = true;
        Search(static_cast<CSecretWatch*>(context), block, size);
        t_inside = false;
    }
    static void Search(CSecretWatch* self, const void* block, size_t size)
    {
        const BYTE* bytes = static_cast<const BYTE*>(block);
        std::lock_guard<std::mutex> lock(self->m_lock);
        ++self->m_freed;
        if (Contains(bytes, size, self->m_userName))
            ++self->m_freedWithUser;
        for (const CWatchedSecret& s : self->m_secrets)
            for (const std::vector<BYTE>& form : s.forms)
                if (Contains(bytes, size, form))
                    self->FoundLocked(s.name + " in a heap block freed without wiping (" + std::to_string(size) +
                                      " bytes)");
        for (const CWatchedText& t : self->m_extra)
            if (t.length && size >= t.length &&
                std::search(bytes, bytes + size, t.text, t.text + t.length) != bytes + size)
                self->FoundLocked(std::string(t.name) + " in a heap block freed without wiping (" +
                                  std::to_string(size) + " bytes)");
    }
    void Found(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        FoundLocked(what);
    }
    void FoundLocked(const std::string& what)
    {
        if (m_findings.size() < 20)
            m_findings.push_back(m_test + ": " + what);
        else
            m_findings.resize(21, "...");
    }
    std::string Joined() const
    {
        std::string text;
        for (const std::string& f : m_findings)
            text += "  " + f + "\n";
        return text;
    }

    std::vector<CWatchedSecret> m_secrets;
    std::vector<CWatchedText> m_extra;  // room reserved up front: adding one allocates nothing
    std::vector<BYTE> m_userName;
    Platform::CTraceSession* m_session = nullptr;
    std::string m_test;
    std::mutex m_lock;
    std::vector<std::string> m_findings;
    unsigned m_events = 0, m_eventsWithUser = 0, m_freed = 0, m_freedWithUser = 0;
};

class CReport : public ::testing::Environment {
public:
    explicit CReport(CSecretWatch* watch) : m_watch(watch) {}
    void TearDown() override { m_watch->Report(); }

private:
    CSecretWatch* m_watch;
};

CSecretWatch* CSecretWatch::s_instance = nullptr;

// Installed before main runs; gtest owns both from then on.
const bool g_watchInstalled = [] {
    CSecretWatch* watch = new CSecretWatch;
    CSecretWatch::s_instance = watch;
    ::testing::UnitTest::GetInstance()->listeners().Append(watch);
    ::testing::AddGlobalTestEnvironment(new CReport(watch));
    return true;
}();

}  // namespace

void Hardening::WatchAlso(const char* name, const char* text, size_t length)
{
    CSecretWatch::s_instance->Also(name, text, length);
}

namespace {

// Straight from the literal, so that no other copy of the password is made.
BSTR Wide(const char16_t* text)
{
    UINT length = 0;
    while (text[length])
        ++length;
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text), length);
}

// One way for Register to refuse or fail, with the password handed over all the same.
struct CRegisterCase {
    const char* name;
    HRESULT expected;
    const char* server;  // null: a null BSTR
    const char* user;
    std::string uriParam;
    ZUN_TRANSPORT_TYPE transport;
    void (*arrange)(CBoundObject&);
};

void Nothing(CBoundObject&) {}

const CRegisterCase kRegisterCases[] = {
    {"null server", E_INVALID_PARAMETERS, nullptr, kUser, kUriParam, ZUN_UDP, Nothing},
    {"null user name", E_INVALID_PARAMETERS, kServer, nullptr, kUriParam, ZUN_UDP, Nothing},
    {"control character in the user name", E_INVALID_PARAMETERS, kServer, "ali\r\nce", kUriParam, ZUN_UDP, Nothing},
    {"control character in the URI parameter", E_INVALID_PARAMETERS, kServer, kUser, "a\r\nX-Evil: 1", ZUN_UDP,
     Nothing},
    {"server that does not resolve", E_ADDRESS_RESOLUTION, "no-such-host.invalid", kUser, kUriParam, ZUN_UDP, Nothing},
    {"unknown transport", E_INVALID_PARAMETERS, kServer, kUser, kUriParam, static_cast<ZUN_TRANSPORT_TYPE>(2),
     Nothing},
    {"REGISTER text too long", E_INVALID_PARAMETERS, kServer, kUser, std::string(1200, 'u'), ZUN_TCP, Nothing},
    {"context lookup fails", E_FAIL, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.context->Answer(CFakeContext::kFails, E_FAIL); }},
    {"agent name not a string", E_UNEXPECTED, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.context->Answer(CFakeContext::kNotAString); }},
    {"AddNetAgent fails", E_FAIL, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kAddNetAgent, 1, E_FAIL); }},
    {"AddSipDocument fails", E_FAIL, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kAddSipDocument, 1, E_FAIL); }},
    {"generator fails", E_FAIL, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kSipAgentAddRegisterGenerator, 1, E_FAIL); }},
    {"generator says bad handle twice", AGENT_E_BAD_HANDLE, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailFrom(CFakeNetAgent::kSipAgentAddRegisterGenerator, 1, AGENT_E_BAD_HANDLE); }},
    {"credential fails", E_FAIL, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kSipAgentAddCredential, 1, E_FAIL); }},
    {"credential says bad handle", AGENT_E_BAD_HANDLE, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kSipAgentAddCredential, 1, AGENT_E_BAD_HANDLE); }},
    {"filter fails", E_FAIL, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kSipAgentAddFilter, 1, E_FAIL); }},
    {"start fails", E_FAIL, kServer, kUser, kUriParam, ZUN_TCP,
     [](CBoundObject& o) { o.agent->FailCall(CFakeNetAgent::kStartAgent, 1, E_FAIL); }},
    {"already registered", E_ALREADY_REGISTERED, kServer, kUser, kUriParam, ZUN_UDP,
     [](CBoundObject& o) { ASSERT_EQ(S_OK, CAccount().Register(o.vell)); }},
};

class Secrets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, LockCount());
        ASSERT_EQ(S_OK, DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&m_factory)));
    }
    void TearDown() override
    {
        if (m_factory)
            m_factory->Release();
        EXPECT_EQ(0, LockCount());
    }
    HRESULT Register(IVell* vell, const CRegisterCase& c, BSTR password)
    {
        CBstr server(c.server ? MakeBstr(c.server) : nullptr);
        CBstr user(c.user ? MakeBstr(c.user) : nullptr);
        CBstr uri(MakeBstr(c.uriParam));
        return vell->Register(server.Get(), kPort, c.transport, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(), password,
                              nullptr);
    }

    CVirtualClock m_clock;
    IClassFactory* m_factory = nullptr;
};

TEST_F(Secrets, RegisterRefusalsAndFailuresKeepThePasswordOut)
{
    for (bool asciiPassword : {true, false}) {
        CSecretBstr password(asciiPassword ? MakeBstr(kPassword) : Wide(kWidePassword));
        for (const CRegisterCase& c : kRegisterCases) {
            SCOPED_TRACE(std::string(c.name) + (asciiPassword ? "" : ", non-ASCII password"));
            CBoundObject object(m_factory);
            ASSERT_TRUE(object.vell);
            c.arrange(object);
            EXPECT_EQ(c.expected, Register(object.vell, c, password.Get()));
        }
    }
}

TEST_F(Secrets, AWholeRegistrationKeepsThePasswordOut)
{
    for (bool asciiPassword : {true, false}) {
        SCOPED_TRACE(asciiPassword ? "ASCII password" : "non-ASCII password");
        CSecretBstr password(asciiPassword ? MakeBstr(kPassword) : Wide(kWidePassword));
        CBstr server(MakeBstr(kServer));
        CBstr user(MakeBstr(kUser));
        CBstr uri(MakeBstr(kUriParam));
        CBoundObject object(m_factory);
        ASSERT_TRUE(object.vell);
        for (ZUN_TRANSPORT_TYPE transport : {ZUN_UDP, ZUN_TCP}) {
            ASSERT_EQ(S_OK, object.vell->Register(server.Get(), kPort, transport, ZUN_USERNAME_PASSWORD, uri.Get(),
                                                  user.Get(), password.Get(), nullptr));
            // The agent must have the password, in the credential and nowhere else.
            std::vector<CFakeNetAgent::CCall> calls = object.agent->Calls();
            auto credential = std::find_if(calls.begin(), calls.end(), [](const CFakeNetAgent::CCall& call) {
                return call.op == CFakeNetAgent::kSipAgentAddCredential;
            });
            ASSERT_NE(calls.end(), credential);
            EXPECT_NE(std::string::npos, credential->text.find(kUser));
            EXPECT_EQ(S_OK, object.vell->ReRegister());
            ZUN_AGENT_VELL_REQUEST reason;
            ULONG error;
            BSTR data = nullptr;
            EXPECT_EQ(S_OK, object.vell->QueryVellStatus(&reason, &error, &data));
            EXPECT_EQ(S_OK, object.vell->UnRegister());
        }
        // Released while registered: FinalRelease tears down.
        ASSERT_EQ(S_OK, object.vell->Register(server.Get(), kPort, ZUN_UDP, ZUN_USERNAME_PASSWORD, uri.Get(),
                                              user.Get(), password.Get(), nullptr));
        object.ReleaseObject();
        EXPECT_TRUE(object.agent->Held().Empty());
    }
}

// Made before the tests, never freed.
const std::string kWideUtf8 = Platform::Utf16ToUtf8(kWidePassword);

// vellhost register --dry-run, run in-process as the command line would run it: the password read from the
// environment, the product loaded from the build tree, the recording agent shown what the plug-in gives it, the
// log printed with the password masked, and the trace at level 5 printed after it.
TEST(SecretsVellhost, RegisterDryRunKeepsThePasswordOut)
{
    const CCommandInfo* command = nullptr;
    for (const CCommandInfo& c : CCommand::All())
        if (std::string(c.name) == "register")
            command = &c;
    ASSERT_NE(nullptr, command);
    static const char kVariable[] = "VELL_SECRETS_TEST_PASSWORD";
    for (bool asciiPassword : {true, false}) {
        SCOPED_TRACE(asciiPassword ? "ASCII password" : "non-ASCII password");
        ASSERT_TRUE(HostOs::SetEnvironment(kVariable, asciiPassword ? kPassword : kWideUtf8.c_str()));
        const std::vector<std::string> args = {"--dry-run",  "--server", kServer,   "--user", kUser,
                                               "--password-env", kVariable, "--trace", "5"};
        ::testing::internal::CaptureStdout();
        int code = command->run(args);
        std::string out = ::testing::internal::GetCapturedStdout();
        HostOs::SetEnvironment(kVariable, nullptr);
        EXPECT_EQ(0, code) << out;
        EXPECT_NE(std::string::npos, out.find("user name \"alice\" (5 bytes), password ********")) << out;
        EXPECT_NE(std::string::npos, out.find("trace at level 5")) << out;
        EXPECT_EQ(std::string::npos, out.find(kPassword)) << out;
        EXPECT_EQ(std::string::npos, out.find(kWideUtf8)) << out;
    }
}

}  // namespace
