/*
 * Turns the system's sleep and wake events into Register and UnRegister calls that run in order on
 * a worker thread. Run takes the first hold, then passes each event to Handle; Suspend waits for
 * its job only as long as the hold may last, Resume does not wait at all, and End waits until its
 * job has run. The jobs own m_bRegistered and the event thread owns m_bHeld, so neither needs a
 * lock. A hold has to be in place before the sleep it delays, which is why Begin and Resume take
 * it ahead of time.
 */
#include "tools/vellhost/Standby.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>

const char* PowerEventName(EPowerEvent event)
{
    switch (event) {
    case EPowerEvent::kNone: return "none";
    case EPowerEvent::kSuspend: return "suspend";
    case EPowerEvent::kResume: return "resume";
    case EPowerEvent::kStop: return "stop";
    }
    return "unknown";
}

// The thread starts in Loop at once, which is sound only because m_thread is the last member
// declared: the lock, the queue and the counters exist before it.
CThreadWorker::CThreadWorker() : m_thread(&CThreadWorker::Loop, this) {}

// The flag is set under the lock so that Loop cannot test it, miss the notify and then sleep
// forever. A job must not destroy its own worker, since join would wait for itself.
CThreadWorker::~CThreadWorker()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bStop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

uint64_t CThreadWorker::Post(std::function<void()> job)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_jobs.push_back(std::move(job));
        // Tickets count from 1 and jobs finish in the order posted, so one number is enough: the
        // third job has ticket 3 and has run once m_nDone reaches 3.
        ticket = ++m_nPosted;
    }
    // Loop and the callers of WaitFor share this condition variable; waking just one thread could
    // wake the wrong one.
    m_changed.notify_all();
    return ticket;
}

bool CThreadWorker::WaitFor(uint64_t ticket, unsigned ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    // A timeout cancels nothing: the job stays queued or goes on running, and the same ticket can
    // be waited for again.
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_nDone >= ticket; });
}

void CThreadWorker::Loop()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_changed.wait(hold, [&] { return m_bStop || !m_jobs.empty(); });
        // Queued jobs still run at the end: an UnRegister posted last must not be dropped.
        if (m_jobs.empty())
            return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job runs without the lock, so Post and timed waits go on while it hangs. It must not
        // throw, as an exception leaving the thread ends the process.
        hold.unlock();
        job();
        hold.lock();
        // Counted after the job and under the lock, so a waiter that sees the new count also sees
        // what the job wrote.
        ++m_nDone;
        m_changed.notify_all();
    }
}

uint64_t StandbySteadyMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Keeps references, and its jobs capture this. The source, host, worker and stream must outlive
// the object, and End must have run before it goes.
CStandby::CStandby(IPowerSource& source, IStandbyHost& host, IStandbyWorker& worker, std::FILE* out,
                   const CStandbySettings& settings, CStandbyClock clock)
    : m_source(source), m_host(host), m_worker(worker), m_out(out), m_settings(settings), m_clock(std::move(clock))
{
}

void CStandby::Line(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vfprintf(m_out, format, args);
    va_end(args);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

void CStandby::TakeHold(const char* when)
{
    std::string error;
    m_bHeld = m_source.Hold(error);
    if (m_bHeld)
        Line("standby: %s; the next sleep waits up to %u ms for Register", when, m_settings.holdMs);
    else
        Line("standby: %s, but the sleep cannot be held back (%s): the account may be registered only after the "
             "system slept",
             when, error.c_str());
}

void CStandby::Begin()
{
    TakeHold("waiting for the system to sleep");
}

int CStandby::Run()
{
    Begin();
    for (;;) {
        std::string error;
        EPowerEvent event = m_source.Wait(m_settings.pollMs, error);
        // A stop with a reason is a failed source and gives 1; one without is an ordinary request
        // and gives 0. Both go through End, so the account is unregistered either way.
        if (event == EPowerEvent::kStop && !error.empty()) {
            Line("standby: the power events failed: %s", error.c_str());
            End();
            return 1;
        }
        if (event == EPowerEvent::kStop) {
            End();
            return 0;
        }
        Handle(event);
    }
}

void CStandby::Handle(EPowerEvent event)
{
    switch (event) {
    case EPowerEvent::kSuspend: Suspend(); break;
    case EPowerEvent::kResume: Resume(); break;
    case EPowerEvent::kStop: End(); break;
    case EPowerEvent::kNone: break;
    }
}

void CStandby::Suspend()
{
    Line("sleep: the system is going to sleep; registering the account");
    uint64_t start = m_clock();
    // Shared with the job, which may outlive this call when Register hangs past the hold.
    // Whichever of the job's end and the release comes second says how a late Register ended.
    enum : unsigned { kDone = 1, kReleased = 2 };
    struct COutcome {
        std::atomic<bool> registered{false};
        std::atomic<unsigned> state{0};
    };
    auto outcome = std::make_shared<COutcome>();
    auto late = [this](bool registered) {
        Line(registered ? "sleep: Register returned late, registered"
                        : "sleep: Register returned late and failed; the system sleeps without it");
    };
    // Earlier jobs run first, so an UnRegister still busy from the last wake uses up part of this
    // sleep's hold.
    uint64_t ticket = m_worker.Post([this, outcome, late] {
        // A sleep that came again without a wake between keeps the registration it has.
        if (!m_bRegistered)
            m_bRegistered = m_host.Register();
        // Stored before kDone is set, so whoever sees that bit reads the final result.
        outcome->registered = m_bRegistered;
        // fetch_or returns the bits from before. If the release came first, it took the state from
        // 0 to 2 and stayed silent; the job then gets 2 and prints. If the job came first, it gets
        // 0 and the release below gets 1 and prints. Exactly one of them reports a late end.
        if (outcome->state.fetch_or(kDone) & kReleased)
            late(m_bRegistered);
    });
    bool done = m_worker.WaitFor(ticket, m_settings.holdMs);
    unsigned long long waited = static_cast<unsigned long long>(m_clock() - start);
    if (!done) {
        // Let go before printing, so that output does not lengthen the hold.
        m_source.Release();
        m_bHeld = false;
        Line("sleep: Register did not return within %u ms; the system may sleep (unregistered, unless Register "
             "still succeeds)",
             m_settings.holdMs);
        // Set after the line above is printed, so the line about the late Register follows it.
        if (outcome->state.fetch_or(kReleased) & kDone)
            late(outcome->registered);
        return;
    }
    m_source.Release();
    m_bHeld = false;
    if (outcome->registered)
        Line("sleep: registered after %llu ms; the system may sleep", waited);
    else
        Line("sleep: Register failed after %llu ms; the system may sleep, unregistered", waited);
}

void CStandby::Resume()
{
    Line("wake: the system resumed");
    // The next sleep must find a hold, even while this wake's calls still run.
    TakeHold("awake");
    m_worker.Post([this] {
        // Tested inside the job and not before posting: the Register of the last sleep may still
        // be running when the system wakes.
        if (!m_bRegistered) {
            Line("wake: nothing registered to undo");
            return;
        }
        m_host.ReportWake();
        // After a failure the flag stays true, so the next sleep skips Register and the next wake
        // or End tries UnRegister again.
        if (m_host.UnRegister())
            m_bRegistered = false;
        Line(m_bRegistered ? "wake: UnRegister failed; the account stays with the agent until the next try"
                           : "wake: unregistered; the host's own SIP client takes over");
    });
}

void CStandby::End()
{
    Line("standby: stopping");
    uint64_t ticket = m_worker.Post([this] {
        if (m_bRegistered && m_host.UnRegister())
            m_bRegistered = false;
    });
    // The remote agent bounds each call itself; the queue holds at most the calls of one sleep and one wake.
    while (!m_worker.WaitFor(ticket, m_settings.pollMs)) {
    }
    if (m_bHeld)
        m_source.Release();
    m_bHeld = false;
}
