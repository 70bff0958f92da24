// vellhost standby as a PC runs it: the plug-in as built, bound to vell-agentd's remote agent, following logind's
// sleep and wake. logind is python-dbusmock's template on a private bus of the test's own (DBUS_SYSTEM_BUS_ADDRESS
// points the host at it); the daemon's control port is reached through a relay on loopback that the test can make
// silent, as a daemon that accepts and never answers. Checked: the sleep waits for Register (its "delay" lock goes
// only after the daemon stored the agent), a call while asleep (the host frozen with SIGSTOP) is turned down with
// 486 and wakes the PC, the wake reports reason 4 and unregisters, a silent daemon lets the sleep go at the bound
// with the failure shown, and ten sleeps and wakes leave no agent behind.
#include "agentd/Identity.h"
#include "agentd/Store.h"
#include "agentd/Wake.h"
#include "tests/agentd/AgentdProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

const char kMac[] = "02:00:5E:10:00:3C";
const char kPassword[] = "s3cret";
const char kWho[] = "vellhost standby";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t seen = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++seen;
    return seen;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program run to its end (each of ours bounds itself); its exit code and standard output.
int RunProgram(const std::string& command, std::string& output)
{
    output.clear();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Relays TCP connections from a loopback port to the daemon's control port, byte for byte (TLS passes through
// untouched). Silenced, it still accepts but passes nothing either way: the daemon seems to say nothing.
class CRelay {
public:
    explicit CRelay(uint16_t target) : m_target(target)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 16) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~CRelay()
    {
        m_bStop = true;
        m_thread.join();
        for (auto& pair : m_pairs) {
            ::close(pair.first);
            ::close(pair.second);
        }
        if (m_listener >= 0)
            ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    void Silence(bool silent) { m_bSilent = silent; }

private:
    void Loop()
    {
        while (!m_bStop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            bool silent = m_bSilent;
            for (auto& pair : m_pairs) {
                fds.push_back({pair.first, static_cast<short>(silent ? 0 : POLLIN), 0});
                fds.push_back({pair.second, static_cast<short>(silent ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                Accept();
            for (size_t i = 1; i < fds.size(); ++i) {
                if (silent || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                auto& pair = m_pairs[(i - 1) / 2];
                int from = i % 2 ? pair.first : pair.second;
                int to = i % 2 ? pair.second : pair.first;
                char buffer[16384];
                ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    // Either side gone: the other sees it, as it would without the relay.
                    ::shutdown(pair.first, SHUT_RDWR);
                    ::shutdown(pair.second, SHUT_RDWR);
                }
            }
        }
    }
    void Accept()
    {
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_target);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        m_pairs.emplace_back(client, server);
    }

    uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::vector<std::pair<int, int>> m_pairs;  // used by the relay's thread only, until it has ended
    std::atomic<bool> m_bSilent{false};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

class StandbyAgentd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, std::system("command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' "
                                 "2>/dev/null"))
            << "dbus-daemon and python3-dbusmock are needed: scripts/deps-agent.sh installs them";
        char dir[] = "/tmp/vell-standby.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        m_dir = dir;
        StartLogind();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(SippAvailable());
        ASSERT_NE(0, m_wake.Port());
        ASSERT_TRUE(m_daemon.Init()) << m_daemon.Failure();
        ASSERT_TRUE(m_daemon.Pair("alice-pc", kMac, "127.0.0.1:" + std::to_string(m_wake.Port())))
            << m_daemon.Failure();
        ASSERT_TRUE(m_daemon.Start()) << m_daemon.Log();
        m_relay.reset(new CRelay(m_daemon.ControlPort()));
        ASSERT_NE(0, m_relay->Port());
        m_sipPort = FreeLoopbackPort();
        WriteConfig();
    }

    void TearDown() override
    {
        if (::getenv("WINEPREFIX")) {
            std::string out;
            RunProgram("wineserver -k 2>&1", out);
            ::unsetenv("WINEPREFIX");
        }
        m_logind.Kill();
        m_bus.Kill();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!m_dir.empty()) {
            std::string command = "rm -rf '" + m_dir + "'";
            EXPECT_EQ(0, std::system(command.c_str()));
        }
    }

    // A bus of our own as the system bus, and logind on it.
    void StartLogind()
    {
        std::string socket = m_dir + "/system_bus_socket";
        ASSERT_TRUE(m_bus.Start({"--config-file=" + std::string(VELL_STANDBY_DATA) + "/bus.conf",
                                 "--address=unix:path=" + socket, "--nofork"},
                                "dbus-daemon"));
        struct stat info {};
        for (int waited = 0; ::stat(socket.c_str(), &info) != 0; waited += 20) {
            ASSERT_LT(waited, 20000) << "the bus did not start\n" << m_bus.Log();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(0, ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1));
        m_logindLog = m_dir + "/logind.log";
        ASSERT_TRUE(m_logind.Start({"-m", "dbusmock", "--system", "-t", "logind", "-l", m_logindLog},
                                   "/usr/bin/python3"));
        std::string out;
        for (int tries = 0; Logind("held '" + std::string(kWho) + "'", out) != 0; ++tries) {
            ASSERT_LT(tries, 200) << "logind's mock did not start\n" << m_logind.Log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int Logind(const std::string& args, std::string& out)
    {
        return RunProgram("/usr/bin/python3 " + std::string(VELL_STANDBY_DATA) + "/logind_ctl.py " + args +
                              " 2>&1",
                          out);
    }

    void Sleep(bool sleeping)
    {
        std::string out;
        ASSERT_EQ(0, Logind(sleeping ? "sleep true" : "sleep false", out)) << out;
    }

    // Waits up to ms for the host to hold count sleep locks; true when it does, with the time waited.
    bool WaitLocks(int count, int ms, int* waited = nullptr)
    {
        std::string out;
        int code = Logind("wait " + std::to_string(count) + " '" + kWho + "' " + std::to_string(ms), out);
        int held = -1, took = -1;
        std::sscanf(out.c_str(), "%d %d", &held, &took);
        if (waited)
            *waited = took;
        return code == 0 && held == count;
    }

    // The configuration, its secrets named as the files written here (or, given, as other names).
    void WriteConfig(const std::string& passwordSource = std::string(), const std::string& tokenSource = std::string())
    {
        m_passwordPath = m_dir + "/password";
        m_tokenPath = m_dir + "/token";
        WriteFile(m_passwordPath, std::string(kPassword) + "\n", 0600);
        WriteFile(m_tokenPath, m_daemon.Token() + "\n", 0600);
        m_configPath = m_dir + "/standby.conf";
        WriteFile(m_configPath,
                  "# the PC of the tests\n[account]\nserver = 127.0.0.1\nport = " + std::to_string(m_sipPort) +
                      "\nuser = alice\nuri-param = line=1\n\n[agentd]\naddress = 127.0.0.1\nport = " +
                      std::to_string(m_relay->Port()) + "\nfingerprint = " + m_daemon.Fingerprint() +
                      "\nhost-name = alice-pc\n\n[secrets]\npassword = " +
                      (passwordSource.empty() ? m_passwordPath : passwordSource) +
                      "\ntoken = " + (tokenSource.empty() ? m_tokenPath : tokenSource) + "\n",
                  0644);
    }

    void StartHost(CHostProcess& host)
    {
        ASSERT_TRUE(host.Start({VELLHOST_PATH, "standby", "--config", m_configPath, VELL_PLUGIN_PATH}));
        ASSERT_TRUE(host.WaitOutput("standby: waiting for the system to sleep", 60000)) << host.Output();
        ASSERT_TRUE(WaitLocks(1, 20000)) << "no sleep lock taken\n" << host.Output();
    }

    bool WaitOutputCount(const CHostProcess& host, const std::string& text, size_t count, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (Count(host.Output(), text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool WaitLogCount(const std::string& text, size_t count, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (Count(m_daemon.Log(), text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The host's agents as the daemon stored them.
    std::vector<Agentd::CAgentRecord> StoredAgents()
    {
        std::string error;
        std::unique_ptr<Agentd::IAgentStore> store =
            Agentd::OpenSqliteStore(Agentd::StorePath(m_daemon.State()), error);
        EXPECT_TRUE(store) << error;
        std::vector<Agentd::CHostState> state;
        if (!store || !store->Load(state) || state.size() != 1) {
            ADD_FAILURE() << "the store holds no single host";
            return {};
        }
        return std::move(state[0].agents);
    }

    // SIGTERM: the host unregisters if it must, lets the plug-in go and ends with 0.
    void StopHost(CHostProcess& host)
    {
        host.SignalGroup(SIGTERM);
        int code = -100;
        ASSERT_TRUE(host.Wait(60000, code)) << host.Output();
        std::string out = host.Output();
        EXPECT_EQ(0, code) << out;
        EXPECT_TRUE(Contains(out, "standby: stopping")) << out;
        EXPECT_TRUE(Contains(out, "DllCanUnloadNow: S_OK")) << out;
        ExpectNoSecrets(out);
    }

    void ExpectNoSecrets(const std::string& out)
    {
        for (const std::string& text : {out, m_daemon.Log(), ReadFile(m_logindLog), ReadFile(m_configPath)}) {
            EXPECT_FALSE(Contains(text, kPassword)) << "the password must not be shown\n" << text;
            EXPECT_FALSE(Contains(text, m_daemon.Token())) << "nor the token\n" << text;
        }
    }

    std::string m_dir;
    CSippProcess m_bus;
    CSippProcess m_logind;
    std::string m_logindLog;
    CWakeListener m_wake;
    CAgentdProcess m_daemon;
    std::unique_ptr<CRelay> m_relay;
    uint16_t m_sipPort = 0;
    std::string m_passwordPath, m_tokenPath, m_configPath;
};

TEST_F(StandbyAgentd, TheSleepWaitsForRegisterAndTheWakeReportsTheCallAndUnregisters)
{
    CSippProcess registrar;
    // The call comes 6 s after the registration: time enough to freeze the host first.
    ASSERT_TRUE(registrar.Start({"-sf", ScenarioPath("registrar-calls-later.xml"), "-i", "127.0.0.1", "-p",
                                 std::to_string(m_sipPort), "-m", "1", "-nostdin", "-timeout", "60s",
                                 "-timeout_error", "-d", "6000", "-key", "qop_param", ", qop=\"auth\"", "-key",
                                 "expires", "600"}));
    CHostProcess host;
    StartHost(host);
    if (HasFatalFailure())
        return;

    // The daemon holds its answers back for a second: the sleep must wait for them, with its lock held.
    m_relay->Silence(true);
    Sleep(true);
    int waited = 0;
    EXPECT_FALSE(WaitLocks(0, 1000, &waited)) << "the lock went after " << waited << " ms, before Register returned\n"
                                             << host.Output();
    m_relay->Silence(false);
    ASSERT_TRUE(WaitLocks(0, 20000)) << host.Output();
    // Let go only once the daemon had stored (and so answered) the agent.
    std::vector<Agentd::CAgentRecord> agents = StoredAgents();
    ASSERT_EQ(1u, agents.size()) << host.Output() << m_daemon.Log();
    EXPECT_TRUE(agents[0].started);
    ASSERT_TRUE(host.WaitOutput("sleep: registered after", 10000)) << host.Output();
    std::string out = host.Output();
    EXPECT_LT(out.find("Register: S_OK"), out.find("sleep: registered after")) << out;

    // Asleep: frozen; the registrar calls, the daemon turns the call down and wakes the PC.
    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 20000)) << m_daemon.Log() << registrar.Log();
    host.SignalGroup(SIGSTOP);
    Agentd::CMac mac{};
    ASSERT_TRUE(Agentd::ParseMac(kMac, mac));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(m_wake.Receive(packet, 30000)) << "no magic packet\n" << m_daemon.Log() << registrar.Log();
    EXPECT_EQ(Agentd::MagicPacket(mac), packet);
    int sippCode = -100;
    ASSERT_TRUE(registrar.Wait(20000, sippCode)) << registrar.Log();
    EXPECT_EQ(0, sippCode) << "the INVITE must be turned down with 486\n" << registrar.Log();

    // Awake: the reason, then UnRegister; a new lock for the next sleep.
    host.SignalGroup(SIGCONT);
    Sleep(false);
    ASSERT_TRUE(host.WaitOutput("wake: unregistered", 30000)) << host.Output();
    out = host.Output();
    for (const char* line : {"wake: the system resumed", "QueryVellStatus: S_OK",
                             "wake reason: 4 (ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH)",
                             "missed: 1 call from sip:caller@vell.test, last ", "UnRegister: S_OK"})
        EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
    // The calls the daemon turned down while the host slept come between the reason and UnRegister.
    EXPECT_LT(out.find("wake reason: 4"), out.find("missed: 1 call from")) << out;
    EXPECT_LT(out.find("missed: 1 call from"), out.find("UnRegister: S_OK")) << out;
    EXPECT_TRUE(WaitLocks(1, 20000)) << "no new lock after the wake\n" << host.Output();
    EXPECT_TRUE(StoredAgents().empty()) << m_daemon.Log();
    StopHost(host);
    EXPECT_TRUE(StoredAgents().empty());
}

struct CSilentCase {
    const char* name;
    bool silentFromStart;  // the daemon never answered, not even the connection at the host's start
    const char* failure;   // how the host shows it, once Register gave up
    size_t count;          // how often it is shown by then (at the start too, when the daemon never answered)
};

class StandbySilentAgentd : public StandbyAgentd, public ::testing::WithParamInterface<CSilentCase> {};

TEST_P(StandbySilentAgentd, LetsTheSleepGoAtTheBoundAndShowsTheFailure)
{
    const CSilentCase& c = GetParam();
    m_relay->Silence(c.silentFromStart);
    CHostProcess host;
    StartHost(host);
    if (HasFatalFailure())
        return;
    m_relay->Silence(true);
    Sleep(true);
    int waited = -1;
    // The host lets go at 4 s; logind's own limit is 5 s, which the mock does not enforce: a host without a bound
    // would hold the lock until the remote agent's 5 s time-outs had run out, call after call.
    EXPECT_TRUE(WaitLocks(0, 8000, &waited)) << "the lock was still held after " << waited << " ms\n"
                                             << host.Output();
    ASSERT_TRUE(WaitOutputCount(host, c.failure, c.count, 30000)) << host.Output();
    ASSERT_TRUE(host.WaitOutput("sleep: Register returned late and failed", 30000)) << host.Output();
    std::string out = host.Output();
    size_t let = out.find("sleep: Register did not return within 4000 ms; the system may sleep");
    ASSERT_NE(std::string::npos, let) << out;
    EXPECT_LT(let, out.rfind(c.failure)) << "the sleep must not wait for the failure\n" << out;
    EXPECT_FALSE(Contains(out, "sleep: registered")) << out;

    Sleep(false);
    ASSERT_TRUE(host.WaitOutput("wake: nothing registered to undo", 30000)) << host.Output();
    EXPECT_TRUE(WaitLocks(1, 20000)) << host.Output();
    StopHost(host);
    EXPECT_TRUE(StoredAgents().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, StandbySilentAgentd,
    ::testing::Values(CSilentCase{"SilentAfterTheStart", false, "Register: 0x8007274C", 1},
                      CSilentCase{"NeverAnswered", true, "standby: no agent: cannot reach vell-agentd at 127.0.0.1",
                                  2}),
    [](const ::testing::TestParamInfo<CSilentCase>& info) { return info.param.name; });

TEST_F(StandbyAgentd, TenSleepsAndWakesLeaveOneAgentAtMostAndNoneBehind)
{
    const int kCycles = 10;
    CSippProcess registrar;
    ASSERT_TRUE(registrar.Start({"-sf", std::string(VELL_SHARED_SCENARIOS) + "/registrar-digest.xml", "-i",
                                 "127.0.0.1", "-p", std::to_string(m_sipPort), "-m", std::to_string(kCycles),
                                 "-nostdin", "-timeout", "120s", "-key", "qop_param", ", qop=\"auth\"", "-key",
                                 "expires", "600"}));
    CHostProcess host;
    StartHost(host);
    if (HasFatalFailure())
        return;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Sleep(true);
        ASSERT_TRUE(WaitOutputCount(host, "sleep: registered after", cycle, 20000)) << host.Output();
        ASSERT_TRUE(WaitLogCount("registered for 600 s", cycle, 20000)) << m_daemon.Log() << registrar.Log();
        EXPECT_EQ(1u, StoredAgents().size()) << m_daemon.Log();
        Sleep(false);
        ASSERT_TRUE(WaitOutputCount(host, "wake: unregistered", cycle, 20000)) << host.Output();
        EXPECT_TRUE(StoredAgents().empty()) << m_daemon.Log();
        ASSERT_TRUE(WaitLocks(1, 20000)) << host.Output();
    }
    std::string out = host.Output();
    EXPECT_EQ(static_cast<size_t>(kCycles), Count(out, "\nRegister: S_OK")) << out;
    EXPECT_EQ(static_cast<size_t>(kCycles), Count(out, "UnRegister: S_OK")) << out;
    StopHost(host);
    CCommandResult hosts = m_daemon.Hosts();
    EXPECT_TRUE(Contains(hosts.output, "agents 0 documents 0")) << hosts.output;
}

// Stopped while the PC is registered for its sleep (the service stopped, the user logging out): the host
// unregisters before it ends, so that no agent is left answering for a PC that no longer follows its sleeps.
TEST_F(StandbyAgentd, AStopWhileRegisteredUnregistersFirst)
{
    CHostProcess host;
    StartHost(host);
    if (HasFatalFailure())
        return;
    Sleep(true);
    ASSERT_TRUE(host.WaitOutput("sleep: registered after", 20000)) << host.Output();
    ASSERT_EQ(1u, StoredAgents().size()) << m_daemon.Log();
    StopHost(host);
    std::string out = host.Output();
    ASSERT_TRUE(Contains(out, "UnRegister: S_OK")) << out;
    EXPECT_LT(out.find("standby: stopping"), out.find("UnRegister: S_OK")) << out;
    EXPECT_TRUE(StoredAgents().empty()) << m_daemon.Log();
}

TEST_F(StandbyAgentd, ASecretFileOthersCanReadIsRefusedAtTheStart)
{
    ASSERT_EQ(0, ::chmod(m_tokenPath.c_str(), 0644));
    CHostProcess host;
    ASSERT_TRUE(host.Start({VELLHOST_PATH, "standby", "--config", m_configPath, VELL_PLUGIN_PATH}));
    int code = -100;
    ASSERT_TRUE(host.Wait(30000, code)) << host.Output();
    EXPECT_EQ(1, code);
    EXPECT_EQ("vellhost standby: " + m_configPath + ":16: [secrets] token: " + m_tokenPath +
                  ": mode 0644 lets others read it; run chmod 600 " + m_tokenPath + "\n",
              host.Output());
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// vellhost.exe standby with vell.dll under Wine: its credentials stored by vellhost.exe credential set in the
// prefix's Credential Manager, Windows' power broadcasts sent to its hidden window (each send returns when the
// window procedure did, as the system's sleep goes on then).
TEST_F(StandbyAgentd, UnderWineTheWindowHoldsTheSuspendUntilRegistered)
{
    for (const char* path : {VELL_WIN32_VELLHOST, VELL_WIN32_PLUGIN, VELL_WIN32_POWER_POST}) {
        if (!Exists(path))
            GTEST_SKIP() << "the win32 build (" << path << ") is not there; build the win32 preset";
    }
    ASSERT_EQ(0, ::setenv("WINEPREFIX", (m_dir + "/wine").c_str(), 1));
    const std::string run = std::string("'") + VELL_WINE_RUN + "' ";
    const std::string post = run + "'" + VELL_WIN32_POWER_POST + "' ";
    // Wine makes windows only with a display driver; its null driver needs no display.
    std::string driver;
    ASSERT_EQ(0, RunProgram(run + "reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f 2>&1", driver))
        << driver;
    for (const auto& credential : {std::make_pair("vell-password", m_passwordPath),
                                   std::make_pair("vell-token", m_tokenPath)}) {
        std::string out;
        // The secret on standard input, from its file: on no command line.
        EXPECT_EQ(0, RunProgram(run + "'" + VELL_WIN32_VELLHOST + "' credential set " + credential.first + " < '" +
                                    credential.second + "' 2>&1",
                                out))
            << out;
        EXPECT_TRUE(Contains(out, std::string("credential ") + credential.first + " stored")) << out;
    }
    WriteConfig("vell-password", "vell-token");

    CSippProcess registrar;
    ASSERT_TRUE(registrar.Start({"-sf", ScenarioPath("registrar-calls-later.xml"), "-i", "127.0.0.1", "-p",
                                 std::to_string(m_sipPort), "-m", "1", "-nostdin", "-timeout", "90s",
                                 "-timeout_error", "-d", "8000", "-key", "qop_param", ", qop=\"auth\"", "-key",
                                 "expires", "600"}));
    CHostProcess host;
    ASSERT_TRUE(host.Start({VELL_WINE_RUN, VELL_WIN32_VELLHOST, "standby", "--config", m_configPath,
                            VELL_WIN32_PLUGIN}));
    ASSERT_TRUE(host.WaitOutput("standby: waiting for the system to sleep", 120000)) << host.Output();

    // The suspend's handler returns only after Register did, which waits for the daemon's held-back answers.
    m_relay->Silence(true);
    std::atomic<bool> handled{false};
    std::string suspendOut;
    int suspendCode = -1;
    std::thread suspend([&] {
        suspendCode = RunProgram(post + "suspend 2>&1", suspendOut);
        handled = true;
    });
    ASSERT_TRUE(host.WaitOutput("sleep: the system is going to sleep", 60000)) << host.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(handled) << "the suspend went on before Register returned\n" << host.Output();
    m_relay->Silence(false);
    suspend.join();
    EXPECT_EQ(0, suspendCode) << suspendOut;
    std::vector<Agentd::CAgentRecord> agents = StoredAgents();
    ASSERT_EQ(1u, agents.size()) << host.Output() << m_daemon.Log();
    EXPECT_TRUE(agents[0].started);
    ASSERT_TRUE(host.WaitOutput("sleep: registered after", 10000)) << host.Output();
    std::string out = host.Output();
    EXPECT_LT(out.find("Register: S_OK"), out.find("sleep: registered after")) << out;

    ASSERT_TRUE(m_daemon.WaitLog("registered for 600 s", 20000)) << m_daemon.Log() << registrar.Log();
    host.SignalGroup(SIGSTOP);
    std::vector<uint8_t> packet;
    ASSERT_TRUE(m_wake.Receive(packet, 30000)) << "no magic packet\n" << m_daemon.Log() << registrar.Log();
    Agentd::CMac mac{};
    ASSERT_TRUE(Agentd::ParseMac(kMac, mac));
    EXPECT_EQ(Agentd::MagicPacket(mac), packet);
    int sippCode = -100;
    ASSERT_TRUE(registrar.Wait(30000, sippCode)) << registrar.Log();
    EXPECT_EQ(0, sippCode) << "the INVITE must be turned down with 486\n" << registrar.Log();

    host.SignalGroup(SIGCONT);
    std::string resumeOut;
    EXPECT_EQ(0, RunProgram(post + "resume 2>&1", resumeOut)) << resumeOut;
    ASSERT_TRUE(host.WaitOutput("wake: unregistered", 60000)) << host.Output();
    out = host.Output();
    EXPECT_TRUE(Contains(out, "wake reason: 4 (ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH)")) << out;
    EXPECT_TRUE(Contains(out, "missed: 1 call from sip:caller@vell.test, last ")) << out;
    EXPECT_TRUE(Contains(out, "UnRegister: S_OK")) << out;
    EXPECT_TRUE(StoredAgents().empty()) << m_daemon.Log();

    // WM_CLOSE, as taskkill sends it: the host ends cleanly.
    std::string closeOut;
    EXPECT_EQ(0, RunProgram(post + "close 2>&1", closeOut)) << closeOut;
    int code = -100;
    ASSERT_TRUE(host.Wait(60000, code)) << host.Output();
    out = host.Output();
    EXPECT_EQ(0, code) << out;
    EXPECT_TRUE(Contains(out, "standby: stopping")) << out;
    EXPECT_TRUE(Contains(out, "DllCanUnloadNow: S_OK")) << out;
    ExpectNoSecrets(out);
}

}  // namespace
