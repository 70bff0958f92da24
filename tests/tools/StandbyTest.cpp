// What vellhost standby does at each power event, with a fake system, a fake plug-in and a worker that runs jobs at
// once or holds them (a call that hangs), on a clock of the test's own.
#include "tools/vellhost/Standby.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace {

using CLog = std::vector<std::string>;

class CFakeSource : public IPowerSource {
public:
    explicit CFakeSource(CLog& log) : m_log(log) {}

    bool Hold(std::string& error) override
    {
        m_log.push_back("hold");
        if (m_bRefuseHold)
            error = "Access denied";
        return !m_bRefuseHold;
    }
    void Release() override { m_log.push_back("release"); }
    EPowerEvent Wait(unsigned, std::string& error) override
    {
        if (m_events.empty()) {
            error = m_failure;
            return EPowerEvent::kStop;
        }
        EPowerEvent event = m_events.front();
        m_events.pop_front();
        return event;
    }

    std::deque<EPowerEvent> m_events;
    std::string m_failure;  // what the source says once its events are used up; empty: a plain stop
    bool m_bRefuseHold = false;

private:
    CLog& m_log;
};

class CFakeHost : public IStandbyHost {
public:
    explicit CFakeHost(CLog& log) : m_log(log) {}

    bool Register() override
    {
        m_log.push_back("register");
        return m_bRegisterOk;
    }
    void ReportWake() override { m_log.push_back("report"); }
    bool UnRegister() override
    {
        m_log.push_back("unregister");
        return m_bUnRegisterOk;
    }

    bool m_bRegisterOk = true;
    bool m_bUnRegisterOk = true;

private:
    CLog& m_log;
};

// Runs each job as it is posted, unless stuck: then jobs wait until RunHeld, and every wait lasts its whole time on
// the test's clock.
class CFakeWorker : public IStandbyWorker {
public:
    CFakeWorker(CLog& log, uint64_t& now) : m_log(log), m_now(now) {}

    uint64_t Post(std::function<void()> job) override
    {
        m_held.push_back(std::move(job));
        ++m_nPosted;
        if (!m_bStuck)
            RunHeld();
        return m_nPosted;
    }
    bool WaitFor(uint64_t ticket, unsigned ms) override
    {
        if (m_nDone >= ticket)
            return true;
        m_log.push_back("waited " + std::to_string(ms) + " ms");
        m_now += ms;
        return false;
    }
    void RunHeld()
    {
        while (!m_held.empty()) {
            std::function<void()> job = std::move(m_held.front());
            m_held.pop_front();
            job();
            ++m_nDone;
        }
    }

    bool m_bStuck = false;

private:
    CLog& m_log;
    uint64_t& m_now;
    std::deque<std::function<void()>> m_held;
    uint64_t m_nPosted = 0;
    uint64_t m_nDone = 0;
};

class StandbyTest : public ::testing::Test {
protected:
    StandbyTest() : m_source(m_log), m_host(m_log), m_worker(m_log, m_now) {}
    ~StandbyTest() override
    {
        if (m_out)
            std::fclose(m_out);
    }

    CStandby Make()
    {
        m_out = std::tmpfile();
        EXPECT_NE(nullptr, m_out);
        CStandbySettings settings;
        settings.holdMs = 4000;
        return CStandby(m_source, m_host, m_worker, m_out, settings, [this] { return m_now; });
    }

    std::string Output()
    {
        std::string text;
        std::rewind(m_out);
        for (int c = std::fgetc(m_out); c != EOF; c = std::fgetc(m_out))
            text += static_cast<char>(c);
        return text;
    }

    CLog m_log;
    uint64_t m_now = 1000;
    CFakeSource m_source;
    CFakeHost m_host;
    CFakeWorker m_worker;
    std::FILE* m_out = nullptr;
};

using E = EPowerEvent;

struct CRunCase {
    const char* name;
    std::vector<EPowerEvent> events;
    bool registerOk;
    bool unRegisterOk;
    CLog expected;  // the calls on the system and the plug-in, in order
    std::vector<const char*> lines;  // parts of the output
};

const CRunCase kRunCases[] = {
    {"a sleep registers before the hold goes, the wake reports and unregisters after a new hold",
     {E::kSuspend, E::kResume},
     true,
     true,
     {"hold", "register", "release", "hold", "report", "unregister", "release"},
     {"sleep: registered after 0 ms; the system may sleep", "wake: unregistered"}},
    {"a failed Register lets the sleep go and leaves nothing to undo at the wake",
     {E::kSuspend, E::kResume},
     false,
     true,
     {"hold", "register", "release", "hold", "release"},
     {"sleep: Register failed after 0 ms", "wake: nothing registered to undo"}},
    {"a second sleep without a wake between keeps the registration it has",
     {E::kSuspend, E::kSuspend, E::kResume},
     true,
     true,
     {"hold", "register", "release", "release", "hold", "report", "unregister", "release"},
     {"sleep: registered"}},
    {"a wake without a sleep before it undoes nothing",
     {E::kResume},
     true,
     true,
     {"hold", "hold", "release"},
     {"wake: nothing registered to undo"}},
    {"stopping while registered unregisters",
     {E::kSuspend},
     true,
     true,
     {"hold", "register", "release", "unregister"},
     {"standby: stopping"}},
    {"a failed UnRegister at the wake is tried again at the stop",
     {E::kSuspend, E::kResume},
     true,
     false,
     {"hold", "register", "release", "hold", "report", "unregister", "unregister", "release"},
     {"wake: UnRegister failed"}},
    {"ten sleeps and wakes register and unregister once each",
     {E::kSuspend, E::kResume, E::kSuspend, E::kResume, E::kSuspend, E::kResume, E::kSuspend, E::kResume,
      E::kSuspend, E::kResume, E::kSuspend, E::kResume, E::kSuspend, E::kResume, E::kSuspend, E::kResume,
      E::kSuspend, E::kResume, E::kSuspend, E::kResume},
     true,
     true,
     {"hold",
      "register", "release", "hold", "report", "unregister", "register", "release", "hold", "report", "unregister",
      "register", "release", "hold", "report", "unregister", "register", "release", "hold", "report", "unregister",
      "register", "release", "hold", "report", "unregister", "register", "release", "hold", "report", "unregister",
      "register", "release", "hold", "report", "unregister", "register", "release", "hold", "report", "unregister",
      "register", "release", "hold", "report", "unregister", "register", "release", "hold", "report", "unregister",
      "release"},
     {}},
};

TEST_F(StandbyTest, FollowsTheEventsInOrder)
{
    for (const CRunCase& c : kRunCases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        m_host.m_bRegisterOk = c.registerOk;
        m_host.m_bUnRegisterOk = c.unRegisterOk;
        m_source.m_events.assign(c.events.begin(), c.events.end());
        CStandby standby = Make();
        EXPECT_EQ(0, standby.Run());
        EXPECT_EQ(c.expected, m_log);
        std::string out = Output();
        for (const char* line : c.lines)
            EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
        std::fclose(m_out);
        m_out = nullptr;
    }
}

// A daemon that never answers: the hold goes at the bound, before Register has returned, and the wake's calls
// wait behind it instead of racing it.
TEST_F(StandbyTest, ARegisterThatHangsLetsTheSleepGoAtTheBound)
{
    CStandby standby = Make();
    standby.Begin();
    m_worker.m_bStuck = true;
    standby.Handle(EPowerEvent::kSuspend);
    EXPECT_EQ((CLog{"hold", "waited 4000 ms", "release"}), m_log);
    EXPECT_EQ(5000u, m_now);
    EXPECT_NE(std::string::npos, Output().find("sleep: Register did not return within 4000 ms; the system may sleep"))
        << Output();

    standby.Handle(EPowerEvent::kResume);
    m_worker.m_bStuck = false;
    // Register returns at last (it succeeded); the wake then reports and unregisters.
    m_worker.RunHeld();
    EXPECT_EQ((CLog{"hold", "waited 4000 ms", "release", "hold", "register", "report", "unregister"}), m_log);
    EXPECT_NE(std::string::npos, Output().find("sleep: Register returned late, registered")) << Output();
}

TEST_F(StandbyTest, ARefusedHoldIsSaidAndTheSleepStillRegisters)
{
    m_source.m_bRefuseHold = true;
    m_source.m_events = {E::kSuspend};
    CStandby standby = Make();
    EXPECT_EQ(0, standby.Run());
    EXPECT_EQ((CLog{"hold", "register", "release", "unregister"}), m_log);
    EXPECT_NE(std::string::npos, Output().find("the sleep cannot be held back (Access denied)")) << Output();
}

TEST_F(StandbyTest, AFailingSourceEndsTheRunUnregistered)
{
    m_source.m_events = {E::kSuspend};
    m_source.m_failure = "the system bus: Connection reset by peer";
    CStandby standby = Make();
    EXPECT_EQ(1, standby.Run());
    EXPECT_EQ((CLog{"hold", "register", "release", "unregister"}), m_log);
    EXPECT_NE(std::string::npos, Output().find("the power events failed: the system bus: Connection reset by peer"));
}

TEST(StandbyThreadWorker, RunsJobsInOrderAndWaitsOnlyForTheOnesAsked)
{
    std::vector<int> ran;
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    {
        CThreadWorker worker;
        uint64_t first = worker.Post([&] { ran.push_back(1); });
        EXPECT_TRUE(worker.WaitFor(first, 60000));
        // A job that cannot finish until the test lets it: the wait for it ends at its bound, unanswered.
        uint64_t blocked = worker.Post([&] {
            std::lock_guard<std::mutex> through(gate);
            ran.push_back(2);
        });
        uint64_t after = worker.Post([&] { ran.push_back(3); });
        EXPECT_FALSE(worker.WaitFor(blocked, 20));
        EXPECT_FALSE(worker.WaitFor(after, 0));
        closed.unlock();
        EXPECT_TRUE(worker.WaitFor(after, 60000));
        // Posted last and never waited for: the worker's end still runs it.
        worker.Post([&] { ran.push_back(4); });
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ran);
}

}  // namespace
