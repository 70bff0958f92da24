// vell-softagent as the load runs start it: each answering set-up answers an INVITE with the plug-in's own 486
// document and reports it in its counters when told to stop; its switches refuse what they cannot take.
#include "tests/agent/LoopbackPeers.h"
#include "tests/agent/SippProcess.h"
#include "tests/support/BusyDocument.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace {

using AgentTest::CTcpPeer;
using AgentTest::CUdpPeer;

// A process on a loaded machine may take long to start; the bounds only keep a broken run from hanging.
constexpr int kStartMs = 20000;
constexpr int kAnswerMs = 10000;

struct CSetUp {
    const char* name;
    std::vector<std::string> switches;
    bool tcp;
    const char* listening;  // how the program says it set itself up
};

TEST(SoftAgentProgram, EachSetUpAnswersWithThePluginsDocumentAndCountsIt)
{
    const CSetUp setUps[] = {
        {"UdpOneThread", {}, false, " with 1 thread(s), a socket each\n"},
        {"UdpSocketPerThread", {"--threads", "3", "--socket-per-thread"}, false, " with 3 thread(s), a socket each\n"},
        {"UdpSharedSocket", {"--threads", "3", "--shared-socket"}, false, " with 3 thread(s), one socket\n"},
        {"Tcp", {"--transport", "tcp", "--threads", "2"}, true, " with 2 thread(s)\n"},
    };
    for (const CSetUp& setUp : setUps) {
        SCOPED_TRACE(setUp.name);
        const unsigned short port = FreeLoopbackPort();
        ASSERT_NE(0, port);
        std::vector<std::string> argv = {VELL_SOFTAGENT_PATH, "--port", std::to_string(port), "--seconds", "120"};
        argv.insert(argv.end(), setUp.switches.begin(), setUp.switches.end());
        CChildProcess agent;
        ASSERT_TRUE(agent.Start(argv));
        ASSERT_TRUE(agent.WaitOutput("listening on 127.0.0.1:" + std::to_string(port) + setUp.listening, kStartMs))
            << agent.Output();

        std::string answer;
        if (setUp.tcp) {
            CTcpPeer caller(port);
            ASSERT_TRUE(caller.Connected());
            caller.Send(AgentTest::Invite(5099, "z9hG4bK-program", "program@test"));
            bool closed = false;
            answer = caller.ReadMessage(kAnswerMs, closed);
        } else {
            CUdpPeer caller;
            caller.SendTo(port, AgentTest::Invite(caller.Port(), "z9hG4bK-program", "program@test"));
            answer = caller.Receive(kAnswerMs);
        }
        EXPECT_EQ(0u, answer.find("SIP/2.0 486 Busy Here\r\n")) << answer;
        EXPECT_NE(std::string::npos, answer.find(std::string("\r\nUser-Agent: ") + BusyDocument::kUserAgent + "\r\n"))
            << answer;

        agent.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(agent.Wait(kStartMs, code)) << agent.Output();
        EXPECT_EQ(0, code) << agent.Output();
        EXPECT_NE(std::string::npos, agent.Output().find("received 1 answered 1 ")) << agent.Output();
    }
}

struct CRefusal {
    std::vector<std::string> args;
    const char* says;
};

TEST(SoftAgentProgram, RefusesWhatItsSwitchesCannotTake)
{
    const CRefusal refusals[] = {
        {{}, "--port is required"},
        {{"--port", "0"}, "--port takes 1 to 65535"},
        {{"--port", "65536"}, "--port takes 1 to 65535"},
        {{"--port", "0x13c4"}, "--port takes 1 to 65535"},
        {{"--port", "5060", "--threads", "17"}, "--threads takes 1 to 16"},
        {{"--port", "5060", "--threads", "-1"}, "--threads takes 1 to 16"},
        {{"--port", "5060", "--transport", "sctp"}, "--transport takes udp or tcp"},
        {{"--port", "5060", "--seconds", "86401"}, "--seconds takes 0 (until stopped) to 86400"},
        {{"--port", "5060", "--seconds"}, "missing value after --seconds"},
        {{"--port", "5060", "--sockets-per-thread"}, "unknown argument --sockets-per-thread"},
    };
    for (const CRefusal& refusal : refusals) {
        std::vector<std::string> argv = {VELL_SOFTAGENT_PATH};
        argv.insert(argv.end(), refusal.args.begin(), refusal.args.end());
        SCOPED_TRACE(refusal.says);
        CCommandResult result = RunCommand(argv, kStartMs);
        EXPECT_EQ(2, result.code) << result.output;
        EXPECT_NE(std::string::npos, result.output.find(std::string("vell-softagent: ") + refusal.says + "\n"))
            << result.output;
        EXPECT_NE(std::string::npos, result.output.find("usage: vell-softagent")) << result.output;
    }
}

}  // namespace
