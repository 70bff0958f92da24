// `vellhost run` with our software agent in this process: it does the adapter's SIP work over this machine's
// sockets, and every event it reports is printed as it happens.
#include "agent/soft/SoftNetAgent.h"
#include "platform/ComPtr.h"
#include "tools/vellhost/Printable.h"
#include "tools/vellhost/RunAgent.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

namespace {

// What the agent reports, printed as it happens; the main thread waits here for a wake or the end.
class CRunMonitor {
public:
    void OnEvent(const SoftAgent::CEvent& event)
    {
        // Held through the printing as well, so the lines of two events cannot mix, and m_bWake
        // changes under the same lock that WaitWake tests it with.
        std::lock_guard<std::mutex> guard(m_lock);
        using SoftAgent::EventKind;
        unsigned v = static_cast<unsigned>(event.value);
        // The cases below print only this converted text, never event.detail itself.
        std::string detail = Printable(event.detail);
        switch (event.kind) {
        case EventKind::Started: std::printf("agent: listening on %s\n", detail.c_str()); break;
        case EventKind::RequestSent:
            std::printf("agent: REGISTER sent (CSeq %u) to %s\n", v, detail.c_str());
            break;
        case EventKind::RequestRetransmitted: std::printf("agent: REGISTER retransmitted (CSeq %u)\n", v); break;
        case EventKind::Challenged:
            std::printf("agent: challenged with %u, realm \"%s\"\n", v, detail.c_str());
            break;
        case EventKind::Registered: std::printf("agent: registered for %u s\n", v); break;
        case EventKind::KeepaliveSent: std::printf("agent: NAT keep-alive sent\n"); break;
        case EventKind::InviteAnswered:
            std::printf("agent: INVITE answered %u (Call-ID %s)\n", v, detail.c_str());
            break;
        case EventKind::InviteReanswered: std::printf("agent: INVITE retransmission answered %u again\n", v); break;
        case EventKind::WakeRequested:
            std::printf("agent: asks to wake the host, reason %u\n", v);
            // Only this kind sets the flag; WakeRepeated is printed and nothing more, so further
            // calls do not end another wait.
            m_bWake = true;
            m_changed.notify_all();
            break;
        case EventKind::WakeRepeated: std::printf("agent: another call would wake the host, reason %u\n", v); break;
        case EventKind::RegistrationFailed: std::printf("agent: registration failed, error %u\n", v); break;
        case EventKind::RetryScheduled:
            std::printf("agent: registration failed again, error %u, retry %s\n", v, detail.c_str());
            break;
        case EventKind::Unregistered:
            std::printf("agent: binding %s\n", v ? "removed" : "removal not confirmed");
            break;
        case EventKind::Stopped: std::printf("agent: stopped\n"); break;
        }
        // When stdout is a pipe or a file the C library buffers it in blocks; without the flush
        // the events would show up long after they happened.
        std::fflush(stdout);
    }
    // Waits up to ms for a wake and consumes it. The flag stays set until it is read, so a wake
    // that came before the call returns true at once, and two wakes between calls count as one.
    // False means the time ran out.
    bool WaitWake(unsigned ms)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate covers both a wake-up without cause and a notify sent before the wait
        // began.
        m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_bWake; });
        bool wake = m_bWake;
        m_bWake = false;
        return wake;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_bWake = false;
};

// Joins the agent to the monitor that prints its events. m_monitor is declared before m_agent, so
// it is destroyed after the agent's reference is released; keep that order, because the agent's
// callback uses the monitor.
class CSoftRunAgent : public IRunAgent {
public:
    bool Create(unsigned localPort)
    {
        SoftAgent::COptions options;
        options.localPort = static_cast<USHORT>(localPort);
        // Captures this as a plain pointer, so the object must stay at one address while the agent
        // can report. m_monitor is already constructed if an event comes before Create returns.
        options.onEvent = [this](const SoftAgent::CEvent& event) { m_monitor.OnEvent(event); };
        return SUCCEEDED(SoftAgent::CSoftNetAgent::Create(options, m_agent));
    }
    INetAgent* Agent() override { return m_agent.Get(); }
    bool ReportsWakes() const override { return true; }
    bool WaitWake(unsigned ms) override { return m_monitor.WaitWake(ms); }
    // Needs a successful Create, as m_agent is used without a test; CreateSoftRunAgent hands out
    // no other kind of object.
    void PrintSummary() override
    {
        SoftAgent::CCounters c = m_agent->Counters();
        // The casts make each argument match %llu, whatever integer type the counter has.
        std::printf("agent counters: %llu REGISTER sent, %llu retransmitted, %llu challenges, %llu registrations, "
                    "%llu keep-alives, %llu INVITE answered, %llu dropped\n",
                    static_cast<unsigned long long>(c.requestsSent),
                    static_cast<unsigned long long>(c.requestRetransmissions),
                    static_cast<unsigned long long>(c.challenges), static_cast<unsigned long long>(c.registrations),
                    static_cast<unsigned long long>(c.keepalivesSent),
                    static_cast<unsigned long long>(c.invitesAnswered), static_cast<unsigned long long>(c.dropped));
    }

private:
    CRunMonitor m_monitor;
    CComPtr<SoftAgent::CSoftNetAgent> m_agent;
};

}  // namespace

// Returns an agent that is ready for use, or null with error set. An object whose Create failed is
// destroyed here on return, so the caller has nothing to clean up.
std::unique_ptr<IRunAgent> CreateSoftRunAgent(unsigned localPort, std::string& error)
{
    std::unique_ptr<CSoftRunAgent> agent(new (std::nothrow) CSoftRunAgent());
    if (!agent || !agent->Create(localPort)) {
        error = "out of memory";
        return nullptr;
    }
    return agent;
}
