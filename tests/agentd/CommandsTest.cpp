// vell-agentd's commands as an administrator meets them: what init and pair print and leave on disk, what hosts
// shows, and a clear refusal of every argument they cannot use.
#include "agentd/Identity.h"
#include "tests/agentd/AgentdProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

unsigned Mode(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0xFFFF;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(AgentdCommands, InitAndPairPrintWhatTheHostNeedsAndKeepOnlyTheTokensHash)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();  // checks "fingerprint: sha256:<64 hex>" and nothing else
    EXPECT_EQ(0700u, Mode(daemon.State()));
    for (const std::string& file : {Agentd::KeyPath(daemon.State()), Agentd::CertificatePath(daemon.State()),
                                    Agentd::StorePath(daemon.State())})
        EXPECT_EQ(0600u, Mode(file)) << file;
    std::string fingerprint, error;
    ASSERT_TRUE(Agentd::ReadFingerprint(daemon.State(), fingerprint, error));
    EXPECT_EQ(fingerprint, daemon.Fingerprint());

    ASSERT_TRUE(daemon.Pair("alice-pc", "02:1a:2b:3c:4d:5e", "")) << daemon.Failure();  // host, token, fingerprint
    std::string firstToken = daemon.Token();
    ASSERT_TRUE(daemon.Pair("bob-pc", "02:00:00:00:00:0b", "127.0.0.1:40009")) << daemon.Failure();
    EXPECT_NE(firstToken, daemon.Token());
    std::string store = FileBytes(Agentd::StorePath(daemon.State())) +
                        FileBytes(Agentd::StorePath(daemon.State()) + "-wal");
    EXPECT_FALSE(Contains(store, firstToken)) << "only a hash of the token may be kept";
    EXPECT_FALSE(Contains(store, daemon.Token()));

    CCommandResult hosts = daemon.Hosts();
    EXPECT_EQ(0, hosts.code);
    EXPECT_EQ("host alice-pc mac 02:1A:2B:3C:4D:5E wake 255.255.255.255:9 agents 0 documents 0 last-wake never\n"
              "host bob-pc mac 02:00:00:00:00:0B wake 127.0.0.1:40009 agents 0 documents 0 last-wake never\n",
              hosts.output);

    // A second init keeps the identity clients pinned; a second pair of a name is refused.
    CCommandResult again = RunAgentd({"init", "--state", daemon.State()});
    EXPECT_EQ(1, again.code);
    EXPECT_TRUE(Contains(again.output, "holds an identity already")) << again.output;
    ASSERT_TRUE(Agentd::ReadFingerprint(daemon.State(), fingerprint, error));
    EXPECT_EQ(daemon.Fingerprint(), fingerprint);
    CCommandResult twice = RunAgentd({"pair", "--state", daemon.State(), "--host", "alice-pc", "--mac",
                                      "02:00:00:00:00:01"});
    EXPECT_EQ(1, twice.code);
    EXPECT_TRUE(Contains(twice.output, "a host named alice-pc is paired already")) << twice.output;
    EXPECT_FALSE(Contains(twice.output, "token:"));

    CCommandResult unpair = RunAgentd({"unpair", "--state", daemon.State(), "--host", "alice-pc"});
    EXPECT_EQ(0, unpair.code) << unpair.output;
    hosts = daemon.Hosts();
    EXPECT_FALSE(Contains(hosts.output, "alice-pc")) << hosts.output;
    EXPECT_TRUE(Contains(hosts.output, "host bob-pc")) << hosts.output;
}

TEST(AgentdCommands, RefuseWhatTheyCannotUseWithAClearMessage)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    const std::string state = daemon.State();
    struct CCase {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {"no command", {}, 2, "a command is required"},
        {"unknown command", {"start"}, 2, "unknown command start"},
        {"init without state", {"init"}, 2, "--state is required"},
        {"unknown option", {"init", "--state", state, "--force", "1"}, 2, "unknown option --force"},
        {"option without value", {"hosts", "--state"}, 2, "--state needs a value"},
        {"option twice", {"hosts", "--state", state, "--state", state}, 2, "--state is given twice"},
        {"pair without MAC", {"pair", "--state", state, "--host", "a"}, 2, "--mac is required"},
        {"pair with a bad MAC", {"pair", "--state", state, "--host", "a", "--mac", "02:00:00:00:00"}, 2,
         "--mac takes a host's MAC address as AA:BB:CC:DD:EE:FF"},
        {"pair with a group MAC", {"pair", "--state", state, "--host", "a", "--mac", "FF:FF:FF:FF:FF:FF"}, 2,
         "not a group address"},
        {"pair with a bad name", {"pair", "--state", state, "--host", "a b", "--mac", "02:00:00:00:00:01"}, 2,
         "--host takes 1 to 64 letters"},
        {"pair with a bad wake address",
         {"pair", "--state", state, "--host", "a", "--mac", "02:00:00:00:00:01", "--wake", "broadcast:9"}, 2,
         "--wake takes an IPv4 address and a port"},
        {"pair with a wake port 0",
         {"pair", "--state", state, "--host", "a", "--mac", "02:00:00:00:00:01", "--wake", "10.0.0.255:0"}, 2,
         "--wake takes an IPv4 address and a port"},
        {"pair before init", {"pair", "--state", state + "-none", "--host", "a", "--mac", "02:00:00:00:00:01"}, 1,
         "run vell-agentd init --state"},
        {"hosts before init", {"hosts", "--state", state + "-none"}, 1, "run vell-agentd init --state"},
        {"serve without SIP address", {"serve", "--state", state, "--control", "127.0.0.1:0"}, 2, "--sip is required"},
        {"serve with a bad control address", {"serve", "--state", state, "--control", "localhost", "--sip", "127.0.0.1:0"},
         2, "--control takes an IPv4 address and a port"},
        {"serve with a bad idle time",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--idle-timeout", "soon"}, 2,
         "--idle-timeout takes 0.1 to 86400 seconds"},
        {"serve with no wake interval",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--wake-interval", "0"}, 2,
         "--wake-interval takes 1 to 3600 seconds"},
        {"serve with no connections",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--max-connections", "0"}, 2,
         "--max-connections takes 1 to 100000"},
        {"serve with no SIP threads",
         {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0", "--sip-threads", "x"}, 2,
         "--sip-threads takes 1 to 64"},
        {"serve before init", {"serve", "--state", state + "-none", "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0"},
         1, "run vell-agentd init --state"},
    };
    std::vector<CCase> more;
    // What --advertise is given goes into every REGISTER: anything but an address or a plain name is refused.
    for (const char* advertise : {"", "sip.example.net:0", "sip.example.net:65536", "sip.example.net:", "sip example",
                                  "sip_1.example.net", "-sip.example.net", "sip-.example.net", "sip..example.net",
                                  "sip.example.net.", "1.2.3", "1.2.3.256", "[::1]:5060", "sip.example.net:5060;lr",
                                  "sip.example.net:50x", "sip.example.net:5060:1", "sip\r\nVia: x"})
        more.push_back({advertise, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                                    "--advertise", advertise},
                        2, "--advertise takes HOST[:PORT]: a dotted IPv4 address or a DNS name"});
    for (const char* keepalive : {"", "-1", "3601", "1.5", "soon", "15s", "99999999999"})
        more.push_back({keepalive, {"serve", "--state", state, "--control", "127.0.0.1:0", "--sip", "127.0.0.1:0",
                                    "--keepalive", keepalive},
                        2, "--keepalive takes 0 to 3600 whole seconds"});
    std::vector<CCase> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), more.begin(), more.end());
    for (const CCase& c : all) {
        SCOPED_TRACE(c.name);
        CCommandResult result = RunAgentd(c.args);
        EXPECT_EQ(c.code, result.code) << result.output;
        EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
        if (c.code == 2) {
            EXPECT_TRUE(Contains(result.output, "usage: vell-agentd")) << result.output;
        }
    }
    EXPECT_EQ(0xFFFFu, Mode(state + "-none")) << "a failed command must not create a state folder";
}

TEST(AgentdCommands, ServeSaysWhichPortItCannotHave)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    // A second daemon on the first one's ports: neither the SIP nor the control port can be had.
    const std::string taken = "127.0.0.1:" + std::to_string(daemon.SipPort());
    CCommandResult sip = RunAgentd({"serve", "--state", daemon.State(), "--control", "127.0.0.1:0", "--sip", taken});
    EXPECT_EQ(1, sip.code) << sip.output;
    EXPECT_TRUE(Contains(sip.output, "cannot serve SIP on " + taken + ": address in use: another program"))
        << sip.output;
    const std::string control = "127.0.0.1:" + std::to_string(daemon.ControlPort());
    CCommandResult busy =
        RunAgentd({"serve", "--state", daemon.State(), "--control", control, "--sip", "127.0.0.1:0"});
    EXPECT_EQ(1, busy.code) << busy.output;
    EXPECT_TRUE(Contains(busy.output, "cannot listen on " + control + ": address in use: another program"))
        << busy.output;
    EXPECT_TRUE(daemon.Stop()) << daemon.Log();
}

// The first of the documentation addresses that no interface of this machine has.
std::string AddressNoInterfaceHas()
{
    std::vector<std::string> local;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = "";
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
                local.push_back(text);
            }
        ::freeifaddrs(list);
    }
    for (const char* candidate : {"192.0.2.1", "198.51.100.1", "203.0.113.1"})
        if (std::find(local.begin(), local.end(), candidate) == local.end())
            return candidate;
    return std::string();
}

// An address not configured yet (the interface comes up later, or a typo) is named with what to do about it,
// before the daemon has set anything up, for either port.
TEST(AgentdCommands, ServeOnAnAddressNoInterfaceHasSaysSo)
{
    CAgentdProcess daemon;
    ASSERT_TRUE(daemon.Init()) << daemon.Failure();
    const std::string absent = AddressNoInterfaceHas();
    ASSERT_FALSE(absent.empty());
    struct CCase {
        const char* name;
        std::string control, sip, message;
    } cases[] = {
        {"SIP", "127.0.0.1:0", absent + ":5060",
         "cannot serve SIP on " + absent + ":5060: address not available: no interface of this machine has " +
             absent + " (yet); configure it first, or serve on 0.0.0.0:5060"},
        {"control", absent + ":5070", "127.0.0.1:0",
         "cannot listen on " + absent + ":5070: address not available: no interface of this machine has " + absent +
             " (yet); configure it first, or serve on 0.0.0.0:5070"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCommandResult result = RunAgentd({"serve", "--state", daemon.State(), "--control", c.control, "--sip", c.sip});
        EXPECT_EQ(1, result.code) << result.output;
        EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
        EXPECT_FALSE(Contains(result.output, "error 0x")) << result.output;
        EXPECT_FALSE(Contains(result.output, "backend:")) << "nothing is set up before the addresses are known good";
    }
}

// The contact and keep-alive settings serve was given are the ones it runs with, and says so.
TEST(AgentdCommands, ServeTakesItsContactAndKeepaliveSettings)
{
    struct CCase {
        std::vector<std::string> extra;
        const char* line;
    } cases[] = {
        {{}, "sip: contact this machine's address toward each registrar, NAT keep-alives at most 15 s apart"},
        {{"--advertise", "sip-1.Example.net:5080", "--keepalive", "0"},
         "sip: contact sip-1.Example.net:5080, NAT keep-alives as each host sets them"},
        {{"--advertise", "203.0.113.7", "--keepalive", "25"},
         "sip: contact 203.0.113.7, NAT keep-alives at most 25 s apart"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.line);
        CAgentdProcess daemon;
        ASSERT_TRUE(daemon.Init()) << daemon.Failure();
        ASSERT_TRUE(daemon.Start(c.extra)) << daemon.Log();
        EXPECT_TRUE(daemon.WaitLog(c.line, 5000)) << daemon.Log();
        EXPECT_TRUE(daemon.Stop()) << daemon.Log();
    }
}

TEST(AgentdCommands, ServeStopsCleanlyOnSigtermAndSigint)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        CAgentdProcess daemon;
        ASSERT_TRUE(daemon.Init()) << daemon.Failure();
        ASSERT_TRUE(daemon.Start()) << daemon.Log();
        EXPECT_TRUE(daemon.WaitLog("backend: one engine for every host, SIP over UDP and TCP on 127.0.0.1:" +
                                       std::to_string(daemon.SipPort()),
                                   1000))
            << daemon.Log();
        EXPECT_TRUE(daemon.WaitLog(daemon.Fingerprint(), 1000)) << daemon.Log();
        if (signal == SIGTERM) {
            EXPECT_TRUE(daemon.Stop()) << daemon.Log();
        } else {
            EXPECT_TRUE(daemon.Interrupt()) << daemon.Log();
        }
        EXPECT_TRUE(daemon.WaitLog(signal == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT", 5000))
            << daemon.Log();
        EXPECT_TRUE(daemon.WaitLog("\nstopped\n", 5000)) << daemon.Log();
    }
}

}  // namespace
