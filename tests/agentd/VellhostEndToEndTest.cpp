// The main job with the PC really asleep: vellhost run --agentd (the plug-in as built, bound to the remote agent)
// registers through vell-agentd with a sipp registrar that challenges with Digest; then the host process is frozen
// (SIGSTOP: the PC sleeps), the registrar calls, the daemon answers 486 and sends the magic packet with the host's
// MAC to a listener on loopback; thawed (SIGCONT), the host reports wake reason 4 and unregisters, which leaves
// nothing in the daemon; the same after a kill -9 of the daemon, and after one of the host before it could
// unregister. Natively, and with vellhost.exe and vell.dll under Wine when the win32 build is there.
#include "agentd/Identity.h"
#include "agentd/Store.h"
#include "agentd/Wake.h"
#include "tests/agentd/AgentdProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace {

const char kMac[] = "02:00:5E:10:00:3B";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

struct CHostKind {
    const char* name;
    // The command before "run": vellhost, or the Wine runner and vellhost.exe.
    std::vector<std::string> command;
    std::string module;
};

CHostKind Native()
{
    return CHostKind{"Native", {VELLHOST_PATH}, VELL_PLUGIN_PATH};
}

CHostKind Wine()
{
    return CHostKind{"Wine", {VELL_WINE_RUN, VELL_WIN32_VELLHOST}, VELL_WIN32_PLUGIN};
}

class VellhostAgentd : public ::testing::TestWithParam<CHostKind (*)()> {
protected:
    void SetUp() override
    {
        m_kind = GetParam()();
        if (std::string(m_kind.name) == "Wine" && (!Exists(VELL_WIN32_VELLHOST) || !Exists(VELL_WIN32_PLUGIN)))
            GTEST_SKIP() << "the win32 build (" << VELL_WIN32_VELLHOST << ") is not there; build the win32 preset";
        ASSERT_TRUE(SippAvailable());
        ASSERT_NE(0, m_wake.Port());
        ASSERT_TRUE(m_daemon.Init()) << m_daemon.Failure();
        ASSERT_TRUE(m_daemon.Pair("alice-pc", kMac, "127.0.0.1:" + std::to_string(m_wake.Port())))
            << m_daemon.Failure();
        // A short idle limit: the frozen host's connection is gone by the time it wakes, as after a real sleep.
        ASSERT_TRUE(m_daemon.Start({"--idle-timeout", "1"})) << m_daemon.Log();
        m_sipPort = FreeLoopbackPort();
    }

    bool StartRegistrar(CSippProcess& registrar, const std::string& scenario, int pauseMs, int calls = 1)
    {
        bool started = registrar.Start({"-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(m_sipPort), "-m",
                                        std::to_string(calls), "-nostdin", "-timeout", "60s", "-timeout_error", "-d",
                                        std::to_string(pauseMs), "-key", "qop_param", ", qop=\"auth\"", "-key",
                                        "expires", "600"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return started;
    }

    // Waits for the count-th line of the daemon's log that holds text.
    bool WaitLogCount(const std::string& text, size_t count, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            std::string log = m_daemon.Log();
            size_t seen = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
                ++seen;
            if (seen >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // vellhost run --agentd, registered (the registrations' count-th line in the daemon's log); then frozen: the
    // PC sleeps.
    void RegisterAndSleep(CHostProcess& host, size_t registrations = 1)
    {
        StartHost(host, {"--for", "120", "--until-wake"});
        ASSERT_TRUE(host.WaitOutput("Register: S_OK", 60000)) << host.Output() << m_daemon.Log();
        ASSERT_TRUE(WaitLogCount("registered for 600 s", registrations, 10000)) << m_daemon.Log();
        host.SignalGroup(SIGSTOP);
    }

    void StartHost(CHostProcess& host, const std::vector<std::string>& runFor)
    {
        ::setenv("VELL_E2E_PASSWORD", "s3cret", 1);
        ::setenv("VELL_E2E_TOKEN", m_daemon.Token().c_str(), 1);
        std::vector<std::string> args = m_kind.command;
        args.insert(args.end(), {"run", m_kind.module, "--server", "127.0.0.1", "--port", std::to_string(m_sipPort),
                                 "--user", "alice", "--uri-param", "line=1", "--password-env", "VELL_E2E_PASSWORD",
                                 "--agentd", "127.0.0.1:" + std::to_string(m_daemon.ControlPort()),
                                 "--agentd-fingerprint", m_daemon.Fingerprint(), "--agentd-token-env",
                                 "VELL_E2E_TOKEN", "--agentd-host", "alice-pc"});
        args.insert(args.end(), runFor.begin(), runFor.end());
        ASSERT_TRUE(host.Start(args));
    }

    // The call while the host sleeps: 486 at the registrar, a magic packet with the host's MAC here.
    void ExpectCallTurnedDownAndWake(CSippProcess& registrar)
    {
        Agentd::CMac mac{};
        ASSERT_TRUE(Agentd::ParseMac(kMac, mac));
        std::vector<uint8_t> packet;
        ASSERT_TRUE(m_wake.Receive(packet, 30000)) << "no magic packet\n" << m_daemon.Log() << registrar.Log();
        EXPECT_EQ(Agentd::MagicPacket(mac), packet);
        int sippCode = -100;
        ASSERT_TRUE(registrar.Wait(20000, sippCode)) << registrar.Log();
        EXPECT_EQ(0, sippCode) << "the INVITE must be turned down with 486\n" << registrar.Log();
    }

    // Thawed, the host reads the wake and unregisters; nothing is left in the daemon.
    void ExpectWokenAndNothingLeft(CHostProcess& host)
    {
        host.SignalGroup(SIGCONT);
        int code = -100;
        ASSERT_TRUE(host.Wait(60000, code)) << host.Output();
        std::string out = host.Output();
        EXPECT_EQ(0, code) << out;
        for (const char* line : {"agentd connect: S_OK", "Register: S_OK",
                                 "wake reason: 4 (ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH)", "UnRegister: S_OK",
                                 "DllCanUnloadNow: S_OK"})
            EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
        EXPECT_FALSE(Contains(out, "s3cret"));
        std::string log = m_daemon.Log();
        for (const char* line : {"challenged with 401, realm \"vell.test\"", "INVITE answered 486",
                                 "asks to wake the host, reason 4: magic packet for 02:00:5E:10:00:3B"})
            EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
        EXPECT_FALSE(Contains(log, "s3cret")) << "the password must never reach the log";
        EXPECT_FALSE(Contains(log, "Sanitizer")) << log;
        EXPECT_FALSE(Contains(log, m_daemon.Token())) << "nor the token";

        CCommandResult hosts = m_daemon.Hosts();
        EXPECT_EQ(0, hosts.code) << hosts.output;
        EXPECT_TRUE(Contains(hosts.output, "host alice-pc mac 02:00:5E:10:00:3B wake 127.0.0.1:" +
                                               std::to_string(m_wake.Port()) + " agents 0 documents 0 last-wake 20"))
            << hosts.output;
        EXPECT_FALSE(Contains(hosts.output, "\nagent ")) << hosts.output;
        std::string error;
        std::unique_ptr<Agentd::IAgentStore> store =
            Agentd::OpenSqliteStore(Agentd::StorePath(m_daemon.State()), error);
        ASSERT_TRUE(store) << error;
        std::vector<Agentd::CHostState> state;
        ASSERT_TRUE(store->Load(state));
        ASSERT_EQ(1u, state.size());
        EXPECT_TRUE(state[0].agents.empty());
        EXPECT_TRUE(state[0].documents.empty());
        EXPECT_TRUE(m_daemon.Stop()) << m_daemon.Log();
    }

    CHostKind m_kind;
    CWakeListener m_wake;
    CAgentdProcess m_daemon;
    uint16_t m_sipPort = 0;
};

TEST_P(VellhostAgentd, TheFrozenHostIsCalledTurnedDownWokenAndUnregisters)
{
    CSippProcess registrar;
    // The call comes 6 s after the registration: time enough to freeze the host first, even under Wine.
    ASSERT_TRUE(StartRegistrar(registrar, ScenarioPath("registrar-calls-later.xml"), 6000));
    CHostProcess host;
    RegisterAndSleep(host);
    if (HasFatalFailure())
        return;
    ExpectCallTurnedDownAndWake(registrar);
    EXPECT_TRUE(m_daemon.WaitLog("its agents stay", 5000)) << "the sleeping host's connection was dropped\n"
                                                           << m_daemon.Log();
    ExpectWokenAndNothingLeft(host);
}

// Bob calls twice while the host sleeps: once awake, the host learns it from the daemon, and the daemon forgets it
// once told; the next run hears of no call.
TEST_P(VellhostAgentd, TheWokenHostLearnsWhoCalledOnceAndOnlyOnce)
{
    CSippProcess registrar;
    ASSERT_TRUE(StartRegistrar(registrar, ScenarioPath("registrar-bob-calls-twice.xml"), 6000));
    CHostProcess host;
    RegisterAndSleep(host);
    if (HasFatalFailure())
        return;
    ExpectCallTurnedDownAndWake(registrar);
    host.SignalGroup(SIGCONT);
    int code = -100;
    ASSERT_TRUE(host.Wait(60000, code)) << host.Output();
    std::string out = host.Output();
    EXPECT_EQ(0, code) << out;
    EXPECT_TRUE(Contains(out, "missed: 2 calls from sip:bob@example.com \"Bob\", last ")) << out << m_daemon.Log();
    EXPECT_LT(out.find("wake reason: 4"), out.find("missed: 2 calls")) << out;
    EXPECT_LT(out.find("missed: 2 calls"), out.find("UnRegister: S_OK")) << out;
    CCommandResult hosts = m_daemon.Hosts();
    EXPECT_TRUE(Contains(hosts.output, " missed-calls 0\n")) << "deleted once fetched\n" << hosts.output;

    CSippProcess quiet;
    ASSERT_TRUE(StartRegistrar(quiet, std::string(VELL_SHARED_SCENARIOS) + "/registrar-digest.xml", 0));
    CHostProcess again;
    StartHost(again, {"--for", "3"});
    ASSERT_TRUE(again.Wait(60000, code)) << again.Output();
    out = again.Output();
    EXPECT_EQ(0, code) << out;
    EXPECT_TRUE(Contains(out, "Register: S_OK")) << out;
    EXPECT_TRUE(Contains(out, "missed: no calls")) << out;
    EXPECT_FALSE(Contains(out, "sip:bob@example.com")) << out;
    quiet.Kill();
    EXPECT_TRUE(m_daemon.Stop()) << m_daemon.Log();
}

TEST_P(VellhostAgentd, ADaemonKilledWhileTheHostSleepsRegistersAgainAndWakesIt)
{
    CSippProcess first;
    ASSERT_TRUE(StartRegistrar(first, std::string(VELL_SHARED_SCENARIOS) + "/registrar-digest.xml", 0));
    CHostProcess host;
    RegisterAndSleep(host);
    if (HasFatalFailure())
        return;
    first.Kill();
    // The registrar that will call once the daemon is back; the first registration is good for 600 s.
    CSippProcess second;
    ASSERT_TRUE(StartRegistrar(second, ScenarioPath("registrar-calls-later.xml"), 1000));
    m_daemon.Kill9();
    ASSERT_TRUE(m_daemon.Start({"--idle-timeout", "1"})) << m_daemon.Log();
    EXPECT_TRUE(m_daemon.WaitLog("restored 1 hosts, 1 agents, 1 of them started", 5000)) << m_daemon.Log();
    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 15000)) << "not refreshed after the restart\n"
                                                                 << m_daemon.Log() << second.Log();
    ExpectCallTurnedDownAndWake(second);
    ExpectWokenAndNothingLeft(host);
}

// A PC that crashes (kill -9: no UnRegister) has its account back at its next start: the new registration takes
// over from the agent the dead session left, whose binding the registrar sees removed before the new one comes
// (so one binding, the new one); the new agent is called, turns the call down and wakes the host.
TEST_P(VellhostAgentd, AHostKilledWithoutUnRegisterRegistersAgainAndIsWoken)
{
    CSippProcess first;
    ASSERT_TRUE(StartRegistrar(first, std::string(VELL_SHARED_SCENARIOS) + "/registrar-digest.xml", 0));
    {
        CHostProcess crashed;
        RegisterAndSleep(crashed);
        if (HasFatalFailure())
            return;
        crashed.SignalGroup(SIGKILL);
        int code = 0;
        ASSERT_TRUE(crashed.Wait(10000, code));
    }
    ASSERT_TRUE(m_daemon.WaitLog("its agents stay", 5000)) << m_daemon.Log();
    first.Kill();
    CSippProcess second;
    ASSERT_TRUE(StartRegistrar(second, ScenarioPath("registrar-replaced.xml"), 6000, 2));
    CHostProcess host;
    RegisterAndSleep(host, 2);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(m_daemon.WaitLog(", left by an earlier session of the host", 1000)) << m_daemon.Log();
    ExpectCallTurnedDownAndWake(second);
    ExpectWokenAndNothingLeft(host);
}

INSTANTIATE_TEST_SUITE_P(Hosts, VellhostAgentd, ::testing::Values(&Native, &Wine),
                         [](const ::testing::TestParamInfo<CHostKind (*)()>& info) { return info.param().name; });

}  // namespace
