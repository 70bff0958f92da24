// The running daemon: the store's hosts bound to the backend, their events turned into log lines, activity and
// wakes, and the control port that hosts reach their agents through.
#pragma once

#include "agentd/Backend.h"
#include "agentd/ControlServer.h"
#include "agentd/HostAgents.h"
#include "agentd/Log.h"
#include "agentd/Metrics.h"
#include "agentd/MissedCalls.h"
#include "agentd/Store.h"
#include "agentd/Wake.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Agentd {

struct CDaemonSettings {
    std::string stateDir;
    sockaddr_in control{};           // port 0: system-chosen (tests)
    unsigned idleMs = 30000;         // a connection silent this long is closed
    unsigned handshakeMs = 10000;    // TLS handshake and HELLO must be done by then
    unsigned maxConnections = 1024;  // authenticated ones; beyond this a new connection is closed at once
    CControlLimits controlLimits;    // what strangers may hold and how their refusals are slowed
    unsigned activityFlushMs = 2000; // how often `hosts`' figures are written
    // INVITEs answered waiting for the daemon's thread; beyond it new ones go unlogged (a flood). Events that change
    // an agent's state (a wake above all) are never dropped: each comes a few times per agent's start at most.
    size_t eventQueueLimit = 65536;
    unsigned inviteLogMs = 1000;     // an agent's "INVITE answered" lines at most this often, with the count between
    CWakeSettings wake;
    CClock wakeClock = SteadyMilliseconds;  // the waker's, for its interval; tests pass their own
    CMissedCallLimits missedCalls;           // the callers kept per host while it sleeps
    std::function<int64_t()> missedCallClock;  // Unix seconds for the missed calls; empty: the system's
};

class CDaemon {
public:
    CDaemon(const CDaemonSettings& settings, IAgentStore& store, IAgentBackend& backend, IPacketSender& wakeSender,
            CLog& log);
    ~CDaemon();
    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    // Restores every stored host and opens the control port.
    bool Start(std::string& error);
    void Stop();
    uint16_t ControlPort() const;

    // The host this name and token open, created on first use; null for an unknown host or a wrong token.
    std::shared_ptr<CHostAgents> Authenticate(const std::string& name, const char* token, size_t length);
    // A restored or connected host, for tests and benchmarks.
    std::shared_ptr<CHostAgents> Host(const std::string& name);
    uint64_t EventsDropped() const { return m_nEventsDropped.load(); }
    // Its figures for a scraper, the store's writes aside (whoever wraps the store counts them); any thread.
    void Figures(CMetricFigures& figures);

private:
    struct CQueuedEvent {
        std::weak_ptr<CHostAgents> host;
        SoftAgent::CEvent event;
    };

    std::shared_ptr<CHostAgents> Bind(const CHostRecord& record, CHostState* state);
    std::string HostName(int64_t id);
    void Wake(CHostAgents& host, DaemonHandle agent, const SoftAgent::CEvent& event);
    void Post(const std::weak_ptr<CHostAgents>& host, const SoftAgent::CEvent& event);
    void EventLoop();
    void Handle(CHostAgents& host, const SoftAgent::CEvent& event);
    void FlushActivity();

    CDaemonSettings m_settings;
    IAgentStore& m_store;
    IAgentBackend& m_backend;
    CLog& m_log;
    CWaker m_waker;

    std::mutex m_hostsLock;
    std::map<std::string, std::shared_ptr<CHostAgents>> m_hosts;

    std::mutex m_eventLock;
    std::condition_variable m_eventPosted;
    std::deque<CQueuedEvent> m_events;
    std::atomic<uint64_t> m_nEventsDropped{0};
    std::atomic<uint64_t> m_nRegistrationFailures{0};
    std::atomic<uint64_t> m_nWakes{0};
    std::atomic<uint64_t> m_nWakeSendFailures{0};
    bool m_bStopping = false;
    std::thread m_eventThread;

    size_t m_nQueuedInvites = 0;  // InviteAnswered events in m_events
    size_t m_nQueuedRepeats = 0;  // WakeRepeated events in m_events, limited apart so no flood of others drops them

    struct CInviteLog {
        std::chrono::steady_clock::time_point last;
        uint64_t unlogged = 0;
    };
    std::map<std::pair<int64_t, DaemonHandle>, CInviteLog> m_inviteLog;  // host id, agent; the event thread's alone

    struct CHeldWakeLog {
        uint64_t last = 0;  // on the wake clock
        bool logged = false;
        uint64_t unlogged = 0;
    };
    std::map<int64_t, CHeldWakeLog> m_heldWakeLog;  // host id → its calls that came within the wake interval

    std::mutex m_wakeLock;
    std::map<int64_t, int64_t> m_hostWakes;  // host id → Unix time of its last wake, not yet stored

    CMissedCallBook m_missed;

    std::unique_ptr<CControlServer> m_server;
};

int64_t UnixNow();

}  // namespace Agentd
