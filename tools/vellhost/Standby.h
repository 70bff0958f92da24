// `vellhost standby` without the system: what the host does when the system goes to sleep and when it wakes. Into
// sleep it registers the account (the daemon then keeps it while the PC sleeps), holding the sleep back only until
// Register returned or the bound passed, so that a daemon that is down never keeps the PC awake; on wake it asks
// for the reason, reports the calls missed meanwhile and unregisters, so that the host's own SIP client takes over.
// The power events come through IPowerSource (logind on Linux, a hidden window on Windows) and the plug-in's calls
// go through IStandbyHost on a worker of their own, so that a call that hangs cannot hold the sleep.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

enum class EPowerEvent {
    kNone,     // nothing within the wait
    kSuspend,  // the system is about to sleep and waits for the hold to go
    kResume,   // the system woke, whatever woke it
    kStop,     // the host is asked to end (SIGINT, SIGTERM, Ctrl-C)
};

const char* PowerEventName(EPowerEvent event);

// Where the power events come from, and the hold on the sleep.
class IPowerSource {
public:
    virtual ~IPowerSource() = default;
    // Takes the hold that lets the next sleep wait for Release (logind: a "delay" inhibitor lock). False, with the
    // reason in error, when the system refuses it; the sleep then does not wait for us.
    virtual bool Hold(std::string& error) = 0;
    // Lets the sleep that waits for the hold go on; nothing when no hold is taken.
    virtual void Release() = 0;
    // The next event, waiting up to ms for it; kNone when none came. False results of the system's own calls come
    // as kStop with the reason in error.
    virtual EPowerEvent Wait(unsigned ms, std::string& error) = 0;
};

// The plug-in's calls, made on the worker. Each prints its own result lines.
class IStandbyHost {
public:
    virtual ~IStandbyHost() = default;
    // Register with the account; true when it succeeded.
    virtual bool Register() = 0;
    // After a wake, still registered: QueryVellStatus (the reason), then the calls missed while asleep.
    virtual void ReportWake() = 0;
    // UnRegister; true when it succeeded.
    virtual bool UnRegister() = 0;
};

// Runs jobs one after another, in the order posted, away from the thread that follows the power events.
class IStandbyWorker {
public:
    virtual ~IStandbyWorker() = default;
    // Queues a job; its ticket, to wait for it.
    virtual uint64_t Post(std::function<void()> job) = 0;
    // Waits up to ms for the ticket's job (and so every one before it) to have run; true once it has.
    virtual bool WaitFor(uint64_t ticket, unsigned ms) = 0;
};

// The worker on a thread of its own; the destructor waits for the queued jobs to run.
class CThreadWorker : public IStandbyWorker {
public:
    CThreadWorker();
    ~CThreadWorker() override;
    CThreadWorker(const CThreadWorker&) = delete;
    CThreadWorker& operator=(const CThreadWorker&) = delete;

    uint64_t Post(std::function<void()> job) override;
    bool WaitFor(uint64_t ticket, unsigned ms) override;

private:
    void Loop();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    uint64_t m_nPosted = 0;
    uint64_t m_nDone = 0;
    bool m_bStop = false;
    std::thread m_thread;
};

// Milliseconds on a monotonic clock; tests pass their own.
using CStandbyClock = std::function<uint64_t()>;
uint64_t StandbySteadyMilliseconds();

struct CStandbySettings {
    // How long a sleep is held back for Register: below logind's own limit (InhibitDelayMaxSec, 5 s by default),
    // so that it is we who let go, saying so, and not the system.
    unsigned holdMs = 4000;
    // How long one wait for events lasts before the loop looks again (it ends early on an event).
    unsigned pollMs = 60000;
};

class CStandby {
public:
    CStandby(IPowerSource& source, IStandbyHost& host, IStandbyWorker& worker, std::FILE* out,
             const CStandbySettings& settings = CStandbySettings(),
             CStandbyClock clock = StandbySteadyMilliseconds);

    // Takes the first hold and follows the events until kStop; then unregisters if registered and lets go of the
    // hold. 0, or 1 when the source failed.
    int Run();

    // One event, as Run handles it (for Run and the tests).
    void Handle(EPowerEvent event);
    // The first hold, as Run takes it.
    void Begin();
    // What Run does at kStop.
    void End();

private:
    void Suspend();
    void Resume();
    void TakeHold(const char* when);
    void Line(const char* format, ...);

    IPowerSource& m_source;
    IStandbyHost& m_host;
    IStandbyWorker& m_worker;
    std::FILE* m_out;
    CStandbySettings m_settings;
    CStandbyClock m_clock;
    // Written and read by the jobs only, which run one at a time on the worker.
    bool m_bRegistered = false;
    bool m_bHeld = false;
};
