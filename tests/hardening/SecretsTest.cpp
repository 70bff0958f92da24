// The password never reaches a trace, and the plug-in's 8-bit copies of it are wiped before their memory goes back.
//
// This program runs the allocation and agent-fault sweeps again, and Register's refusals and failures below, each
// test under a trace session at the most detailed level and with an observer on every heap block that is freed.
// After each test every event (its text and its raw bytes) and every debugger line is searched for the password in
// UTF-16 and in 8-bit form, and every freed block was searched as it went. What is found is reported at the end.
#include "tests/hardening/Hardening.h"

#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "tests/support/VirtualClock.h"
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
struct CSecret {
    std::string name;
    std::vector<std::vector<BYTE>> forms;
};

class CSecretWatch : public ::testing::EmptyTestEventListener {
public:
    CSecretWatch()
    {
        std::u16string ascii = Platform::Utf8ToUtf16(kPassword);
        std::u16string wide = kWidePassword;
        m_secrets.push_back({"the password", {Utf16Bytes(ascii), AnsiBytes(ascii)}});
        m_secrets.push_back({"the non-ASCII password",
                             {Utf16Bytes(wide), AnsiBytes(wide),
                              [&] {
                                  std::string utf8 = Platform::Utf16ToUtf8(wide);
                                  return std::vector<BYTE>(utf8.begin(), utf8.end());
                              }()}});
        std::string user = kUser;
        m_userName.assign(user.begin(), user.end());
    }

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        m_test = std::string(info.test_suite_name()) + "." + info.name();
        Platform::TakeDebugLines();
        m_session = new Platform::CTraceSession(GUID_TraceControl, TRACE_LEVEL_VERBOSE);
        Platform::SetHeapFreeObserver(&CSecretWatch::OnFree, this);
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        Platform::SetHeapFreeObserver(nullptr, nullptr);
        for (const Platform::CTraceEvent& e : m_session->TakeEvents()) {
            ++m_events;
            std::u16string text = e.Text();
            std::vector<BYTE> textBytes = Utf16Bytes(text);
            std::string utf8 = Platform::Utf16ToUtf8(text);
            if (utf8.find(kUser) != std::string::npos)
                ++m_eventsWithUser;
            for (const CSecret& s : m_secrets)
                for (const std::vector<BYTE>& form : s.forms)
                    if (Contains(e.data.data(), e.data.size(), form) ||
                        Contains(textBytes.data(), textBytes.size(), form))
                        Found(s.name + " in a trace event: \"" + utf8 + "\"");
        }
        for (const std::u16string& line : Platform::TakeDebugLines()) {
            std::vector<BYTE> bytes = Utf16Bytes(line);
            for (const CSecret& s : m_secrets)
                for (const std::vector<BYTE>& form : s.forms)
                    if (Contains(bytes.data(), bytes.size(), form))
                        Found(s.name + " in a debugger line");
        }
        delete m_session;
        m_session = nullptr;
    }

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
        CSecretWatch* self = static_cast<CSecretWatch*>(context);
        const BYTE* bytes = static_cast<const BYTE*>(block);
        std::lock_guard<std::mutex> lock(self->m_lock);
        ++self->m_freed;
        if (Contains(bytes, size, self->m_userName))
            ++self->m_freedWithUser;
        for (const CSecret& s : self->m_secrets)
            for (const std::vector<BYTE>& form : s.forms)
                if (Contains(bytes, size, form))
                    self->FoundLocked(s.name + " in a heap block freed without wiping (" + std::to_string(size) +
                                      " bytes)");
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

    std::vector<CSecret> m_secrets;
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

// Installed before main runs; gtest owns both from then on.
const bool g_watchInstalled = [] {
    CSecretWatch* watch = new CSecretWatch;
    ::testing::UnitTest::GetInstance()->listeners().Append(watch);
    ::testing::AddGlobalTestEnvironment(new CReport(watch));
    return true;
}();

BSTR Wide(const std::u16string& text)
{
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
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
        CBstr password(asciiPassword ? MakeBstr(kPassword) : Wide(kWidePassword));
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
        CBstr password(asciiPassword ? MakeBstr(kPassword) : Wide(kWidePassword));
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
        object.Release();
        EXPECT_TRUE(object.agent->Held().Empty());
    }
}

}  // namespace
