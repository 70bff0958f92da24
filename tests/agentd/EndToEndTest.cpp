// The whole arrangement on loopback: the plug-in, bound to the remote agent, programs vell-agentd (a separate
// process) over TLS; the daemon registers the account with a sipp registrar that challenges with Digest; while
// the host sleeps (no calls, its connection closed by the daemon's idle limit) the registrar calls, the daemon
// answers 486 and sends the magic packet; the host, awake again, reads wake reason 4 and unregisters, which leaves
// nothing in the daemon. And the same across a kill -9 of the daemon while the host sleeps, and once more as a
// Prometheus scraper sees it.
#include "agent/remote/RemoteNetAgent.h"
#include "agentd/Identity.h"
#include "agentd/Store.h"
#include "agentd/Wake.h"
#include "com/ComObject.h"
#include "plugin/VellPluginImpl.h"
#include "tests/agent/SippProcess.h"
#include "tests/agentd/AgentdProcess.h"
#include "tests/support/FakeContext.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

namespace {

// Serves both as the MAC the host is paired with and as the source of the magic packet the tests
// expect. The host listing is matched against this text letter for letter, and the first test
// spells the address out again in a log line, so a change here has to be made there too.
const char kMac[] = "02:00:5E:10:00:2A";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A host: the plug-in object as a host binds it, with the remote agent as its realm.
class CRemoteHost {
public:
    // A constructor cannot use the ASSERT macros, since they return from the function, so failures
    // here are only recorded and the construction runs on. A test has to check Vell() for null
    // before its first call, which is how it learns that the objects were not made.
    CRemoteHost(const CAgentdProcess& daemon, const std::string& name)
    {
        uint8_t pin[Remote::kFingerprintSize];
        EXPECT_TRUE(Remote::ParseFingerprint(daemon.Fingerprint(), pin));
        Remote::CRemoteOptions options;
        options.hostName = name;
        CSecret token;
        EXPECT_TRUE(token.Assign(daemon.Token().data(), daemon.Token().size()));
        // The agent takes over the token by move, so it must not be read after this call. The pin
        // parsed above ties the connection to the certificate of this very daemon.
        EXPECT_EQ(S_OK, Remote::CRemoteNetAgent::Create(Remote::CreateTlsConnector("127.0.0.1", daemon.ControlPort(), pin),
                                                        options, std::move(token), &m_agent));
        EXPECT_EQ(S_OK, Platform::CComObject<CVellPluginImpl>::CreateInstance(nullptr, IID_IPlugin,
                                                                               reinterpret_cast<void**>(&m_plugin)));
        // Leaves m_vell null, which the tests' ASSERT_TRUE(host.Vell()) turns into a stop.
        if (!m_plugin || !m_agent)
            return;
        m_plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&m_vell));
        EXPECT_EQ(S_OK, m_plugin->Initialize(m_context));
        PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(m_agent)};
        EXPECT_EQ(S_OK, m_plugin->SetRealms(1, &realm));
    }
    // Gives back the references this object holds, the plug-in's interfaces before the agent and
    // context it was bound to. The null checks cover a constructor that returned early; the
    // context needs none, because its member initializer has run before the constructor body
    // starts.
    ~CRemoteHost()
    {
        if (m_vell)
            m_vell->Release();
        if (m_plugin)
            m_plugin->Release();
        if (m_agent)
            m_agent->Release();
        m_context->Release();
    }
    IVell* Vell() const { return m_vell; }

    // S_OK here is not yet a registration with the registrar: the tests wait for the daemon's
    // "registered for 600 s" afterwards. The user and password are fixed because the tests later
    // search the log for "s3cret" and the metrics page for "alice"; other values here would leave
    // those searches passing without proving anything.
    HRESULT Register(uint16_t port)
    {
        CBstr server(MakeBstr("127.0.0.1"));
        CBstr user(MakeBstr("alice"));
        CBstr password(MakeBstr("s3cret"));
        CBstr uri(MakeBstr("line=1"));
        return m_vell->Register(server.Get(), port, ZUN_UDP, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(),
                                password.Get(), nullptr);
    }

private:
    Remote::CRemoteNetAgent* m_agent = nullptr;
    CFakeContext* m_context = new CFakeContext("alice-laptop");
    IPlugin* m_plugin = nullptr;
    IVell* m_vell = nullptr;
};

class EndToEnd : public ::testing::Test {
protected:
    // The steps build on one another: the listener's port goes into the pairing, and the pairing
    // is made before the daemon serves. A failed ASSERT here makes gtest skip the test body, so
    // the tests can count on a running daemon.
    void SetUp() override
    {
        ASSERT_TRUE(SippAvailable());
        ASSERT_NE(0, m_wake.Port());
        ASSERT_TRUE(m_daemon.Init()) << m_daemon.Failure();
        // The wake address is the fixture's own listener on loopback, so the magic packets arrive
        // at m_wake rather than on a network.
        ASSERT_TRUE(m_daemon.Pair("alice-pc", kMac, "127.0.0.1:" + std::to_string(m_wake.Port())))
            << m_daemon.Failure();
        ASSERT_TRUE(m_daemon.Start(ServeOptions())) << m_daemon.Log();
        // Picked once per test and kept, so that a second registrar can take the place of the
        // first at the address the daemon has stored with its agent.
        m_sipPort = FreeLoopbackPort();
    }

    // A short idle limit, so that the sleeping host's connection is really gone when the call comes.
    virtual std::vector<std::string> ServeOptions() { return {"--idle-timeout", "1"}; }

    // sipp ends by itself after one call (-m 1), which is what lets a test wait for its exit code,
    // and running into the 40 s limit counts as an error. The pause goes in through -d, as the
    // length of the scenario's pauses that name none themselves. The expires key of 600 is the
    // figure the tests look for in "registered for 600 s".
    bool StartRegistrar(CSippProcess& registrar, const char* scenario, int pauseMs)
    {
        bool started = registrar.Start({"-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(m_sipPort), "-m",
                                        "1", "-nostdin", "-timeout", "40s", "-timeout_error", "-d",
                                        std::to_string(pauseMs), "-key", "qop_param", ", qop=\"auth\"", "-key",
                                        "expires", "600"});
        // Over UDP there is no connection whose success would show that sipp is listening, so it
        // gets a moment to bind its port before the daemon sends the first REGISTER.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return started;
    }

    // The wake burst: magic packets for the host's MAC, at least one and at most the burst's three.
    void ExpectWakePackets()
    {
        // The ASSERTs in this helper leave only the helper, not the test that called it; the test
        // goes on with the failure recorded.
        Agentd::CMac mac{};
        ASSERT_TRUE(Agentd::ParseMac(kMac, mac));
        std::vector<uint8_t> packet;
        ASSERT_TRUE(m_wake.Receive(packet, 10000)) << "no magic packet\n" << m_daemon.Log();
        EXPECT_EQ(Agentd::MagicPacket(mac), packet);
        // Counts what follows the first packet, already taken above: a burst of three gives 2,
        // while a lost packet or a fourth one fails the check below. The loop ends after 1.5 s of
        // silence, so the packets of one burst must come closer together than that, and each use
        // of this helper takes at least that long.
        unsigned more = 0;
        while (m_wake.Receive(packet, 1500)) {
            ++more;
            EXPECT_EQ(Agentd::MagicPacket(mac), packet);
        }
        EXPECT_EQ(2u, more) << "a wake is a burst of three";
    }

    void ExpectWokenAndUnregister(CRemoteHost& host)
    {
        // Both start with values the check does not accept, so a query that returns S_OK without
        // filling them in still fails.
        ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
        ULONG error = 0xFFFFFFFF;
        CBstr data;
        ASSERT_EQ(S_OK, host.Vell()->QueryVellStatus(&reason, &error, data.Put()));
        EXPECT_EQ(ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH, reason);
        EXPECT_EQ(0u, error);
        EXPECT_EQ(S_OK, host.Vell()->UnRegister());
        // The sanitizers put this word in their reports (AddressSanitizer, for one), so an error
        // they find in the daemon fails the test even if the daemon carries on.
        EXPECT_FALSE(Contains(m_daemon.Log(), "Sanitizer")) << m_daemon.Log();
        // Nothing of the registration is left, in the daemon's view or in its store.
        CCommandResult hosts = m_daemon.Hosts();
        EXPECT_EQ(0, hosts.code) << hosts.output;
        // Unregistering takes away the agents and documents but not the pairing, so the host is
        // still listed, with both counts at 0. The text stops after "20" because the rest of the
        // last-wake value differs from run to run.
        EXPECT_TRUE(Contains(hosts.output, "host alice-pc mac " + std::string(kMac) + " wake 127.0.0.1:" +
                                               std::to_string(m_wake.Port()) + " agents 0 documents 0 last-wake 20"))
            << hosts.output;
        // The leading newline ties the match to the start of a line, where an agent's own entry
        // would stand.
        EXPECT_FALSE(Contains(hosts.output, "\nagent ")) << hosts.output;
        std::string error2;
        // Opened beside the daemon, which is still running, so this reads what has really reached
        // the disk and not what the daemon holds in memory.
        std::unique_ptr<Agentd::IAgentStore> store =
            Agentd::OpenSqliteStore(Agentd::StorePath(m_daemon.State()), error2);
        ASSERT_TRUE(store) << error2;
        std::vector<Agentd::CHostState> state;
        ASSERT_TRUE(store->Load(state));
        ASSERT_EQ(1u, state.size());
        EXPECT_TRUE(state[0].agents.empty());
        EXPECT_TRUE(state[0].documents.empty());
    }

    CWakeListener m_wake;
    CAgentdProcess m_daemon;
    uint16_t m_sipPort = 0;
};

TEST_F(EndToEnd, RegistersTurnsDownTheCallWhileTheHostSleepsAndWakesIt)
{
    CSippProcess registrar;
    // The 3 s pause against the idle limit of 1 s leaves time for the host's connection to be
    // closed before the call comes.
    ASSERT_TRUE(StartRegistrar(registrar, ScenarioPath("registrar-calls-later.xml").c_str(), 3000));
    CRemoteHost host(m_daemon, "alice-pc");
    ASSERT_TRUE(host.Vell());
    ASSERT_EQ(S_OK, host.Register(m_sipPort));
    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 15000)) << m_daemon.Log() << registrar.Log();
    // The host sleeps: it says nothing, and the daemon lets its connection go but keeps its agents.
    ASSERT_TRUE(m_daemon.WaitLog("its agents stay", 5000)) << m_daemon.Log();
    ExpectWakePackets();
    // No exit status of a process, so it cannot be mistaken for sipp's own result.
    int code = -100;
    ASSERT_TRUE(registrar.Wait(20000, code)) << registrar.Log();
    EXPECT_EQ(0, code) << "the INVITE must be turned down with 486\n" << registrar.Log();
    // Taken only after sipp has ended, when the exchange over the INVITE is complete.
    std::string log = m_daemon.Log();
    for (const char* line : {"challenged with 401, realm \"vell.test\"", "INVITE answered 486",
                             "asks to wake the host, reason 4: magic packet for 02:00:5E:10:00:2A"})
        EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
    EXPECT_FALSE(Contains(log, "s3cret")) << "the password must never reach the log";
    EXPECT_FALSE(Contains(log, "Sanitizer")) << log;
    ExpectWokenAndUnregister(host);
    // The host object is still alive here and goes after the daemon, so its references are
    // released with no daemon left to talk to.
    EXPECT_TRUE(m_daemon.Stop()) << m_daemon.Log();
}

TEST_F(EndToEnd, AKilledDaemonComesBackRegisteredAndWakesTheHost)
{
    CSippProcess first;
    ASSERT_TRUE(StartRegistrar(first, (std::string(VELL_SHARED_SCENARIOS) + "/registrar-digest.xml").c_str(), 0));
    CRemoteHost host(m_daemon, "alice-pc");
    ASSERT_TRUE(host.Vell());
    ASSERT_EQ(S_OK, host.Register(m_sipPort));
    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 15000)) << m_daemon.Log() << first.Log();
    ASSERT_TRUE(m_daemon.WaitLog("its agents stay", 5000)) << m_daemon.Log();
    // Frees m_sipPort, which the second registrar has to bind.
    first.Kill();

    // While the host sleeps, the daemon dies without a word; the registrar is still there, and will call.
    CSippProcess second;
    // Up before the daemon is killed, so the restored agent finds a registrar at the stored
    // address with its first REGISTER.
    ASSERT_TRUE(StartRegistrar(second, ScenarioPath("registrar-calls-later.xml").c_str(), 1000));
    m_daemon.Kill9();
    // No second Init or Pair: the host, its agent and the credential must all come from the state
    // left on disk by the killed process.
    ASSERT_TRUE(m_daemon.Start({"--idle-timeout", "1"})) << m_daemon.Log();
    EXPECT_TRUE(m_daemon.WaitLog("restored 1 hosts, 1 agents, 1 of them started", 5000)) << m_daemon.Log();
    // Registered again long before the 600 s of the first registration ran out.
    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 15000)) << m_daemon.Log() << second.Log();
    ExpectWakePackets();
    int code = -100;
    ASSERT_TRUE(second.Wait(20000, code)) << second.Log();
    EXPECT_EQ(0, code) << second.Log();
    // The host wakes and finds its agents under the handles it was given before the crash.
    ExpectWokenAndUnregister(host);
    EXPECT_TRUE(m_daemon.Stop()) << m_daemon.Log();
}

// The same night as a scraper sees it, through Prometheus' own parser of the text format.
class MetricsEndToEnd : public EndToEnd {
protected:
    // Called from SetUp and not from a constructor, so this override is the one that runs and
    // m_metricsPort already has its value.
    std::vector<std::string> ServeOptions() override
    {
        std::vector<std::string> options = EndToEnd::ServeOptions();
        options.insert(options.end(), {"--metrics", "127.0.0.1:" + std::to_string(m_metricsPort)});
        return options;
    }

    // What the scraper made of the page: "TYPE family" → its type, "sample{label=value,...}" → its value.
    std::map<std::string, std::string> Scrape()
    {
        std::map<std::string, std::string> figures;
        std::string output;
        int code = Fetch({"http://127.0.0.1:" + std::to_string(m_metricsPort) + "/metrics"}, output);
        EXPECT_EQ(0, code) << output;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            // Splits at the last space, because the key may hold one itself: "TYPE
            // vell_agentd_hosts gauge" becomes the key "TYPE vell_agentd_hosts" with the value
            // "gauge". Lines without a space are dropped.
            size_t space = line.rfind(' ');
            if (space != std::string::npos)
                figures[line.substr(0, space)] = line.substr(space + 1);
        }
        return figures;
    }
    // Gives the first line of the script's output, or all of it if there is no newline. The exit
    // code is not looked at; a fetch that fails shows up as a text other than the expected status.
    std::string Status(const std::string& path)
    {
        std::string output;
        Fetch({"--status", "http://127.0.0.1:" + std::to_string(m_metricsPort) + path}, output);
        return output.substr(0, output.find('\n'));
    }
    // Looks up with find, since operator[] would add the missing sample to the map. A sample that
    // is absent is a failure of its own, even where 0 is expected, and the 0 returned lets the
    // remaining checks run. stoull stops at the decimal point, so "1.0" reads as 1.
    uint64_t Value(std::map<std::string, std::string>& figures, const std::string& sample)
    {
        auto it = figures.find(sample);
        EXPECT_NE(figures.end(), it) << sample << " is not on the page";
        return it == figures.end() ? 0 : std::stoull(it->second);
    }

    uint16_t m_metricsPort = FreeLoopbackPort();

private:
    // Uses the sipp wrapper as a plain process runner, with python3 as the program and the scraper
    // script put in front of the arguments. The output is filled in on failure too, so that a
    // caller can print it; -100 stands for a script that did not start or did not end in 20 s.
    int Fetch(std::vector<std::string> args, std::string& output)
    {
        args.insert(args.begin(), VELL_SCRAPE_METRICS);
        CSippProcess scraper;
        int code = -100;
        if (!scraper.Start(args, "/usr/bin/python3") || !scraper.Wait(20000, code))
            code = -100;
        output = scraper.Log(true);
        return code;
    }
};

TEST_F(MetricsEndToEnd, CountTheRegistrationTheCallAndTheWake)
{
    std::map<std::string, std::string> start = Scrape();
    // Families are named without the "_total" that the counters' samples carry: the type is looked
    // up under "vell_agentd_wakes_sent", the value under "vell_agentd_wakes_sent_total{}".
    const std::map<std::string, std::string> types = {
        {"vell_agentd_hosts", "gauge"},
        {"vell_agentd_agents", "gauge"},
        {"vell_agentd_registrations", "counter"},
        {"vell_agentd_registration_failures", "counter"},
        {"vell_agentd_invites_answered", "counter"},
        {"vell_agentd_wakes_sent", "counter"},
        {"vell_agentd_wake_send_failures", "counter"},
        {"vell_agentd_control_connections_accepted", "counter"},
        {"vell_agentd_control_connections_refused", "counter"},
        {"vell_agentd_store_writes", "counter"},
        {"vell_agentd_store_write_failures", "counter"},
    };
    for (const auto& type : types)
        EXPECT_EQ(type.second, start["TYPE " + type.first]) << type.first;
    // Already 1 before any registration, because SetUp has paired the host.
    EXPECT_EQ(1u, Value(start, "vell_agentd_hosts{}"));
    // These must be on the page at 0 from the start, not appear with their first event; Value
    // fails for a sample that is missing.
    for (const char* sample : {"vell_agentd_agents{state=started}", "vell_agentd_agents{state=stopped}",
                               "vell_agentd_registrations_total{}", "vell_agentd_invites_answered_total{}",
                               "vell_agentd_wakes_sent_total{}", "vell_agentd_control_connections_accepted_total{}",
                               "vell_agentd_store_writes_total{}"})
        EXPECT_EQ(0u, Value(start, sample)) << sample;
    // Near misses of the one path that is served, among them a trailing slash and a longer name,
    // so a match by prefix would be caught.
    for (const char* path : {"/", "/metric", "/metrics/", "/metricsx", "/favicon.ico"})
        EXPECT_EQ("404", Status(path)) << path;

    CSippProcess registrar;
    ASSERT_TRUE(StartRegistrar(registrar, ScenarioPath("registrar-calls-later.xml").c_str(), 3000));
    CRemoteHost host(m_daemon, "alice-pc");
    ASSERT_TRUE(host.Vell());
    ASSERT_EQ(S_OK, host.Register(m_sipPort));
    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 15000)) << m_daemon.Log() << registrar.Log();
    std::map<std::string, std::string> registered = Scrape();
    EXPECT_GE(Value(registered, "vell_agentd_registrations_total{}"), 1u);
    EXPECT_EQ(1u, Value(registered, "vell_agentd_agents{state=started}"));
    EXPECT_EQ(0u, Value(registered, "vell_agentd_agents{state=stopped}"));
    EXPECT_GE(Value(registered, "vell_agentd_control_connections_accepted_total{}"), 1u);
    EXPECT_EQ(0u, Value(registered, "vell_agentd_control_connections_refused_total{reason=credentials}"));
    // The agent, its document, filter, generator and credential, and its start: each stored before it was answered.
    EXPECT_GE(Value(registered, "vell_agentd_store_writes_total{}"), 6u);
    EXPECT_EQ(0u, Value(registered, "vell_agentd_invites_answered_total{}"));

    ASSERT_TRUE(m_daemon.WaitLog("its agents stay", 5000)) << m_daemon.Log();
    ExpectWakePackets();
    int code = -100;
    ASSERT_TRUE(registrar.Wait(20000, code)) << registrar.Log();
    EXPECT_EQ(0, code) << registrar.Log();
    // Scraped after sipp has exited, so the 486 has been delivered and the counters can be
    // compared exactly.
    std::map<std::string, std::string> woken = Scrape();
    EXPECT_EQ(1u, Value(woken, "vell_agentd_invites_answered_total{}"));
    // Counts wakes, not packets: the burst of three received above is 1 here.
    EXPECT_EQ(1u, Value(woken, "vell_agentd_wakes_sent_total{}"));
    EXPECT_EQ(0u, Value(woken, "vell_agentd_wake_send_failures_total{}"));
    // The registrar's 401 challenge is an ordinary step of Digest and must not count as a failed
    // registration.
    EXPECT_EQ(0u, Value(woken, "vell_agentd_registration_failures_total{}"));
    EXPECT_EQ(0u, Value(woken, "vell_agentd_store_write_failures_total{}"));
    EXPECT_GT(Value(woken, "vell_agentd_store_writes_total{}"), Value(registered, "vell_agentd_store_writes_total{}"))
        << "the wake is stored at once";
    // The labels are part of the key, so searching the keys covers their values; "alice" matches
    // the host's name "alice-pc" as well as the account's user.
    for (const auto& figure : woken)
        EXPECT_FALSE(Contains(figure.first, "alice")) << "no host's name on the page: " << figure.first;

    ExpectWokenAndUnregister(host);
    // The agent gauges fall back to 0 while the host gauge stays at 1, the same split between
    // registration and pairing that the host listing shows.
    std::map<std::string, std::string> unregistered = Scrape();
    EXPECT_EQ(0u, Value(unregistered, "vell_agentd_agents{state=started}"));
    EXPECT_EQ(0u, Value(unregistered, "vell_agentd_agents{state=stopped}"));
    EXPECT_EQ(1u, Value(unregistered, "vell_agentd_hosts{}"));
    EXPECT_TRUE(m_daemon.Stop()) << m_daemon.Log();
}

}  // namespace
