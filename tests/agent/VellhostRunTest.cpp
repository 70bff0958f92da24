// vellhost run as a user runs it: the freshly built plug-in, bound to the software agent, registering with sipp
// as the registrar, which then calls the registered contact; and the command's answers to bad arguments.
#include "tests/agent/SippProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

// Runs the command at VELLHOST_PATH as a child process through CSippProcess, the same wrapper that
// runs sipp, and judges it by its exit code and by text searched for in its captured log. Where a
// registrar takes part, sipp is started first on a port from FreeLoopbackPort, and the host is
// then pointed at that port. The password goes through an environment variable set in this
// process, so it has to be set before the host starts. The tests expect exit code 0 for a
// completed or interrupted run, 1 for a run that fails, and 2 with the usage text for bad
// arguments.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One transport for both ends: sippTransport goes to sipp's -t and transport to the host's
// --transport, so the two must name the same protocol or the registrar never hears the host.
struct CRunCase {
    // Becomes the last part of the test's name, so googletest needs it non-empty, alphanumeric and
    // unique among the cases.
    const char* name;
    const char* sippTransport;
    const char* transport;
    // Over TCP the registrar would see its connection close under it when the host is woken and the agent stops
    // at once; there the run lasts a few seconds instead and reports the wake all the same.
    bool untilWake;
};

class VellhostRun : public ::testing::TestWithParam<CRunCase> {};

TEST_P(VellhostRun, RegistersTurnsDownTheCallWakesAndUnregisters)
{
    ASSERT_TRUE(SippAvailable());
    const CRunCase& c = GetParam();
    unsigned short port = FreeLoopbackPort();
    CSippProcess registrar;
    // With -m 1 sipp ends after one call, and -timeout_error turns running out of time into a
    // failure, so its exit code can be checked at the end. The 600 given for expires is the figure
    // the "registered for 600 s" line below depends on.
    ASSERT_TRUE(registrar.Start({"-sf", ScenarioPath("registrar-calls-back.xml"), "-i", "127.0.0.1", "-p",
                                 std::to_string(port), "-t", c.sippTransport, "-m", "1", "-nostdin", "-timeout",
                                 "30s", "-timeout_error", "-key", "qop_param", ", qop=\"auth\"", "-key", "expires",
                                 "600"}));
    // Gives sipp time to bind its port; over TCP, a connection made before it listens would be
    // refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ::setenv("VELL_RUN_TEST_PASSWORD", "s3cret", 1);
    std::vector<std::string> args = {"run", "--server", "127.0.0.1", "--port", std::to_string(port), "--transport",
                                     c.transport, "--user", "alice", "--uri-param", "line=1", "--agent-name",
                                     "test-host", "--password-env", "VELL_RUN_TEST_PASSWORD"};
    // With --until-wake the 20 s is only a ceiling, since the wake ends the run; the other case
    // runs its 3 s out. Both fit well within the 40 s wait below.
    if (c.untilWake)
        args.insert(args.end(), {"--for", "20", "--until-wake"});
    else
        args.insert(args.end(), {"--for", "3"});
    CSippProcess host;
    ASSERT_TRUE(host.Start(args, VELLHOST_PATH));
    // No process can exit with -100, so a code that was never filled in cannot pass for a real
    // one.
    int code = -100;
    ASSERT_TRUE(host.Wait(40000, code)) << host.Log(true);
    std::string out = host.Log(true);
    EXPECT_EQ(0, code) << out;
    // Each text is looked for on its own in the whole log, so their order is not checked.
    for (const char* line : {"agent name: test-host", "Register: S_OK", "agent: challenged with 401, realm \"vell.test\"",
                             "agent: registered for 600 s", "agent: INVITE answered 486",
                             "agent: asks to wake the host, reason 4",
                             "wake reason: 4 (ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH), generator error 0x00000000",
                             "UnRegister: S_OK", "DllCanUnloadNow: S_OK"})
        EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
    EXPECT_FALSE(Contains(out, "s3cret"));
    int sippCode = -100;
    EXPECT_TRUE(registrar.Wait(30000, sippCode)) << registrar.Log();
    // The registrar's own verdict: the host's log alone would not show that sipp's scenario ran to
    // its end.
    EXPECT_EQ(0, sippCode) << registrar.Log();
}

const CRunCase kRunCases[] = {{"Udp", "u1", "udp", true}, {"Tcp", "t1", "tcp", false}};
INSTANTIATE_TEST_SUITE_P(Transports, VellhostRun, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<CRunCase>& info) { return info.param.name; });

TEST(VellhostRunInterrupt, CtrlCUnregistersAndReleasesCleanly)
{
    ASSERT_TRUE(SippAvailable());
    unsigned short port = FreeLoopbackPort();
    CSippProcess registrar;
    ASSERT_TRUE(registrar.Start({"-sf", ScenarioPath("registrar-digest.xml"), "-i", "127.0.0.1", "-p",
                                 std::to_string(port), "-m", "1", "-nostdin", "-timeout", "30s", "-key", "qop_param",
                                 "", "-key", "expires", "600"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::setenv("VELL_RUN_TEST_PASSWORD", "s3cret", 1);
    CSippProcess host;
    // Neither side names a transport here: sipp defaults to UDP, and the test counts on the host
    // doing the same.
    ASSERT_TRUE(host.Start({"run", "--server", "127.0.0.1", "--port", std::to_string(port), "--user", "alice",
                            "--password-env", "VELL_RUN_TEST_PASSWORD", "--for", "30"},
                           VELLHOST_PATH));
    bool registered = false;
    // Polls the log of the running host for up to 200 × 50 ms, 10 s in all. The signal must wait
    // for the registration, or there would be nothing to unregister.
    for (int i = 0; i < 200 && !registered; ++i) {
        registered = Contains(host.Log(true), "agent: registered for 600 s");
        if (!registered)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(registered) << host.Log(true);
    host.Signal(SIGINT);
    int code = -100;
    // Shorter than the 30 s of --for, so after a prompt registration a host that ignored the
    // signal would still be running and fail here.
    ASSERT_TRUE(host.Wait(20000, code)) << host.Log(true);
    std::string out = host.Log(true);
    EXPECT_EQ(0, code) << out;
    for (const char* line : {"interrupted", "agent: stopped", "UnRegister: S_OK", "released the plug-in object",
                             "DllCanUnloadNow: S_OK"})
        EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
}

struct CBadArguments {
    const char* name;
    std::vector<std::string> args;
    // A fragment of the expected output, not the whole of it.
    const char* message;
};

TEST(VellhostRunArguments, RefusesWhatItCannotRunWithAClearMessage)
{
    const CBadArguments cases[] = {
        {"NoServer", {"run", "--user", "alice", "--password-env", "X"}, "--server is required"},
        {"NoUser", {"run", "--server", "127.0.0.1", "--password-env", "X"}, "--user is required"},
        {"PasswordOnCommandLine", {"run", "--server", "127.0.0.1", "--user", "a", "--password", "pw"},
         "a password is not taken from the command line"},
        {"NoPasswordSource", {"run", "--server", "127.0.0.1", "--user", "a"}, "exactly one of --password-env"},
        {"BadTransport", {"run", "--server", "127.0.0.1", "--user", "a", "--password-env", "X", "--transport", "sctp"},
         "the transport must be udp or tcp"},
        {"BadPort", {"run", "--server", "127.0.0.1", "--user", "a", "--password-env", "X", "--port", "70000"},
         "--port takes 1 to 65535"},
        {"BadDuration", {"run", "--server", "127.0.0.1", "--user", "a", "--password-env", "X", "--for", "soon"},
         "--for takes a number of seconds"},
        {"UnknownOption", {"run", "--server", "127.0.0.1", "--user", "a", "--password-env", "X", "--fast"},
         "unknown option --fast"},
    };
    for (const CBadArguments& c : cases) {
        SCOPED_TRACE(c.name);
        CSippProcess host;
        ASSERT_TRUE(host.Start(c.args, VELLHOST_PATH));
        int code = -100;
        ASSERT_TRUE(host.Wait(10000, code));
        EXPECT_EQ(2, code);
        std::string out = host.Log(true);
        EXPECT_TRUE(Contains(out, c.message)) << out;
        EXPECT_TRUE(Contains(out, "usage: vellhost run")) << out;
        // Bears on PasswordOnCommandLine, whose refused value is pw: the refusal must not print it
        // back at the end of a line.
        EXPECT_FALSE(Contains(out, "pw\n"));
    }
}

TEST(VellhostRunArguments, UnsetPasswordVariableFailsBeforeLoading)
{
    ::unsetenv("VELL_RUN_TEST_UNSET");
    CSippProcess host;
    ASSERT_TRUE(host.Start({"run", "--server", "127.0.0.1", "--user", "a", "--password-env", "VELL_RUN_TEST_UNSET"},
                           VELLHOST_PATH));
    int code = -100;
    ASSERT_TRUE(host.Wait(10000, code));
    // 1 rather than 2: the arguments are well formed, and it is the run that cannot go ahead.
    EXPECT_EQ(1, code);
    EXPECT_TRUE(Contains(host.Log(true), "the variable VELL_RUN_TEST_UNSET is not set"));
    // The absence of a "module:" line is what shows that the plug-in was not reached.
    EXPECT_FALSE(Contains(host.Log(true), "module:"));
}

// A local port another program holds fails the run with a result that says so, not a bare number.
TEST(VellhostRunArguments, LocalPortInUseIsNamedInTheResult)
{
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then writes
    // the chosen port back for --local-port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length));
    ::setenv("VELL_RUN_TEST_PASSWORD", "s3cret", 1);
    CSippProcess host;
    // Nothing needs to listen on --port, as the run is expected to fail while opening its own
    // socket. The holder stays open until the host has exited, to keep the port taken throughout.
    ASSERT_TRUE(host.Start({"run", "--server", "127.0.0.1", "--port", std::to_string(FreeLoopbackPort()), "--user",
                            "a", "--password-env", "VELL_RUN_TEST_PASSWORD", "--local-port",
                            std::to_string(ntohs(address.sin_port)), "--for", "1"},
                           VELLHOST_PATH));
    int code = -100;
    ASSERT_TRUE(host.Wait(20000, code));
    ::close(holder);
    EXPECT_EQ(1, code);
    EXPECT_TRUE(Contains(host.Log(true), "Register: AGENT_E_NETWORK (0x8004200C): the agent's sockets could not be "
                                         "opened (is its port in use?)"))
        << host.Log(true);
}

}  // namespace
