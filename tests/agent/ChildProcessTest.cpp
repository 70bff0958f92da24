// The tests' child processes: exit codes and output as the program left them, and nothing of a program's process
// group left running once its owner is gone, which a test with a leaked Kamailio worker or host would not notice.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// A process that is gone or a zombie no one has reaped yet no longer runs.
bool Runs(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return !(stat >> pidText >> name >> state) || state != "Z";
}

// Bounded: init reaps an orphan when it gets to it.
bool EndsWithin(pid_t pid, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Runs(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct CEndCase {
    const char* name;
    const char* script;
    int code;
    const char* output;
};

TEST(ChildProcess, ReportsHowTheProgramEndedAndWhatItWrote)
{
    const CEndCase cases[] = {
        {"ExitCode", "echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        {"Signal", "echo before; kill -TERM $$", -SIGTERM, "before\n"},
        {"RunsInItsOwnFolder", "pwd | grep -q '^/tmp/vell-child\\.' && echo fresh", 0, "fresh\n"},
        {"EmptyStandardInput", "cat; echo done", 0, "done\n"},
    };
    for (const CEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCommandResult result = RunCommand({"sh", "-c", c.script}, 20000);
        EXPECT_EQ(c.code, result.code) << result.output;
        EXPECT_EQ(c.output, result.output);
    }
    CCommandResult missing = RunCommand({"/nonexistent/vell-program"}, 20000);
    EXPECT_EQ(127, missing.code) << "a program that is not there starts and exits 127";
}

TEST(ChildProcess, TimesOutWithoutEndingAndKillsAtTheEnd)
{
    CChildProcess child;
    ASSERT_TRUE(child.Start({"sleep", "300"}));
    int code = 0;
    EXPECT_FALSE(child.Wait(50, code));
    EXPECT_TRUE(child.Running());
    child.Kill();
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(-100, RunCommand({"sleep", "300"}, 50).code) << "past its bound a command is given up on";
}

// What the program started in its group goes with it: when the owner goes while it runs, when it ended by itself
// and left them, and when it was frozen (as a sleeping PC's host is) at the end.
TEST(ChildProcess, LeavesNothingOfItsGroupRunning)
{
    struct CCase {
        const char* name;
        bool waitForTheProgram;
        bool freeze;
    };
    const CCase cases[] = {{"OwnerGoesFirst", false, false}, {"ProgramEndedFirst", true, false},
                           {"FrozenAtTheEnd", false, true}};
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t leftBehind = 0;
        {
            CChildProcess child;
            // The program starts a worker, names it and either waits for it or ends without it.
            const std::string script = c.waitForTheProgram ? "sleep 300 & echo $!" : "sleep 300 & echo $!; wait";
            ASSERT_TRUE(child.Start({"sh", "-c", script}));
            ASSERT_TRUE(child.WaitOutput("\n", 20000)) << child.Output();
            leftBehind = static_cast<pid_t>(std::stol(child.Output()));
            ASSERT_GT(leftBehind, 0);
            ASSERT_TRUE(Runs(leftBehind));
            if (c.waitForTheProgram) {
                int code = -1;
                ASSERT_TRUE(child.Wait(20000, code));
                EXPECT_EQ(0, code);
                EXPECT_TRUE(Runs(leftBehind)) << "the worker outlives the program that started it";
            }
            if (c.freeze)
                child.SignalGroup(SIGSTOP);
        }
        EXPECT_TRUE(EndsWithin(leftBehind, 20000));
        if (Runs(leftBehind))
            ::kill(leftBehind, SIGKILL);
    }
}

}  // namespace
