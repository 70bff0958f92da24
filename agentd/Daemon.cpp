/*
 * Runs the daemon around one event thread. Backend callbacks enter at Post, which queues them;
 * EventLoop takes the queue in batches and passes the events of hosts that still exist to Handle,
 * which logs them, notes activity and calls Wake when a host is to be woken. Activity gathers in
 * memory until FlushActivity stores it: on a timer, right after a wake and in Stop. Control
 * connections reach hosts through Authenticate, which finds or binds them in m_hosts under
 * m_hostsLock. m_eventLock guards the queue and m_wakeLock the wake times not yet stored.
 */
#include "agentd/Daemon.h"

#include "agentd/ControlServer.h"
#include "agentd/Identity.h"

#include <chrono>
#include <ctime>

namespace Agentd {

using SoftAgent::CEvent;
using SoftAgent::EventKind;

int64_t UnixNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}

CDaemon::CDaemon(const CDaemonSettings& settings, IAgentStore& store, IAgentBackend& backend,
                 IPacketSender& wakeSender, CLog& log)
    : m_settings(settings),
      m_store(store),
      m_backend(backend),
      m_log(log),
      m_waker(settings.wake, wakeSender, settings.wakeClock ? settings.wakeClock : CClock(SteadyMilliseconds)),
      m_missed(store, settings.missedCalls,
               settings.missedCallClock ? settings.missedCallClock : std::function<int64_t()>(UnixNow), log)
{
    // The counter grows by failed sends, not by packets: one packet that fails on two routes adds
    // 2. HostName takes m_hostsLock, so this callback must not run on a thread that already holds
    // it.
    m_waker.OnSent([this](int64_t host, unsigned number, const sockaddr_in& to,
                          const std::vector<CSendFailure>& failures) {
        if (failures.empty())
            return;
        m_nWakeSendFailures += failures.size();
        std::string name = HostName(host);
        std::string address = EndpointText(to);
        for (const CSendFailure& failure : failures) {
            std::string via = failure.via.empty() ? std::string() : " via " + failure.via;
            m_log.Line("host %s: magic packet %u of %u to %s%s could not be sent: %s", name.c_str(), number,
                       m_settings.wake.sends, address.c_str(), via.c_str(), ErrnoText(failure.error).c_str());
        }
    });
}

CDaemon::~CDaemon()
{
    // Also covers a Start that failed halfway: destroying m_eventThread while it is still joinable
    // would terminate the process.
    Stop();
}

bool CDaemon::Start(std::string& error)
{
    std::vector<CHostState> hosts;
    if (!m_store.Load(hosts)) {
        error = "cannot read the store: " + m_store.LastError();
        return false;
    }
    m_log.Line("backend: %s", m_backend.Describe().c_str());
    // The waker and the event thread run before the first host is bound, so events raised while
    // hosts are replayed are handled at once, wakes included.
    m_waker.Start();
    m_eventThread = std::thread(&CDaemon::EventLoop, this);
    size_t agents = 0, started = 0;
    for (CHostState& state : hosts) {
        agents += state.agents.size();
        for (const CAgentRecord& agent : state.agents)
            started += agent.started ? 1 : 0;
        // One host that cannot be bound does not stop the others or the daemon. Its next good
        // HELLO tries Bind again, through Authenticate.
        if (!Bind(state.host, &state))
            m_log.Line("host %s: not restored", state.host.name.c_str());
    }
    m_log.Line("restored %zu hosts, %zu agents, %zu of them started", hosts.size(), agents, started);

    CControlSettings control;
    control.certificatePath = CertificatePath(m_settings.stateDir);
    control.keyPath = KeyPath(m_settings.stateDir);
    control.address = m_settings.control;
    control.idleMs = m_settings.idleMs;
    control.handshakeMs = m_settings.handshakeMs;
    control.maxConnections = m_settings.maxConnections;
    control.limits = m_settings.controlLimits;
    // Both handlers given to the server capture this and use m_hosts and m_missed, so the server
    // must stop before those go. Stop does that first, and m_server is the last member declared,
    // hence the first destroyed.
    m_server.reset(new CControlServer(
        control, [this](const std::string& name, const char* token, size_t length) {
            return Authenticate(name, token, length);
        },
        m_log));
    m_server->SetMissedCallsHandler([this](CHostAgents& host, const Remote::CFrame& frame,
                                           Remote::CFrameWriter& writer) {
        host.NoteBack("a fetch of its missed calls");
        return m_missed.Answer(host.Host().id, frame, writer);
    });
    // On failure the event thread, the waker and the bound hosts are left running; Stop or the
    // destructor ends them.
    if (!m_server->Start(error))
        return false;
    std::string fingerprint, ignored;
    ReadFingerprint(m_settings.stateDir, fingerprint, ignored);
    // The configured port may be 0, so the line shows the port the server really got. The
    // fingerprint serves only this line, which is why its read error is ignored.
    sockaddr_in bound = m_settings.control;
    bound.sin_port = htons(m_server->Port());
    m_log.Line("control: listening on %s, certificate %s", EndpointText(bound).c_str(), fingerprint.c_str());
    return true;
}

void CDaemon::Stop()
{
    // The order matters. The server stops first, so that connections bring no new work; the event
    // thread then drains its queue, and only afterwards does the waker stop, since those last
    // events may still ask it for packets. The flush must come before m_hosts is emptied, because
    // it collects the activity from there.
    if (m_server)
        m_server->Stop();
    {
        std::lock_guard<std::mutex> guard(m_eventLock);
        // Set under m_eventLock: otherwise EventLoop could see the flag still false, miss the
        // notification and sleep on until its next flush.
        m_bStopping = true;
        m_eventPosted.notify_all();
    }
    if (m_eventThread.joinable())
        m_eventThread.join();
    m_waker.Stop();
    FlushActivity();
    // The backends stop their agents as they go; what is stored stays for the next start.
    std::map<std::string, std::shared_ptr<CHostAgents>> hosts;
    {
        std::lock_guard<std::mutex> guard(m_hostsLock);
        // Swapped out so that the hosts are destroyed without m_hostsLock held. A host that
        // someone else still shares lives until that last pointer goes.
        hosts.swap(m_hosts);
    }
    hosts.clear();
}

uint16_t CDaemon::ControlPort() const
{
    return m_server ? m_server->Port() : 0;
}

std::shared_ptr<CHostAgents> CDaemon::Bind(const CHostRecord& record, CHostState* state)
{
    std::shared_ptr<CHostAgents> host = std::make_shared<CHostAgents>(record, m_store, m_log);
    std::weak_ptr<CHostAgents> weak = host;
    CComPtr<INetAgent> backend;
    // The callback holds the host weakly, because the host is about to own the backend agent that
    // keeps the callback; a shared pointer here would be a cycle that never frees either. Events
    // that arrive after the host is gone fail to lock and are skipped in EventLoop.
    HRESULT hr = m_backend.CreateHostAgent([this, weak](const CEvent& event) { Post(weak, event); }, backend);
    if (FAILED(hr) || !backend) {
        m_log.Line("host %s: the backend gave no agent: 0x%08x", record.name.c_str(), static_cast<unsigned>(hr));
        return nullptr;
    }
    host->Attach(std::move(backend));
    {
        std::lock_guard<std::mutex> guard(m_hostsLock);
        // The host is entered only once its backend is attached, so no other thread finds it half
        // built. An older object under the same name is replaced, but stays alive for whoever
        // still holds it.
        m_hosts[record.name] = host;
    }
    // Start passes the stored state to be replayed; Authenticate passes null for a host it binds
    // at a HELLO.
    if (state)
        host->Replay(*state);
    return host;
}

std::shared_ptr<CHostAgents> CDaemon::Authenticate(const std::string& name, const char* token, size_t length)
{
    // The store, not memory, has the last word: a host paired or re-paired while we run is found there.
    CHostRecord record;
    // An unknown name and a wrong token give the same null, so the caller cannot tell which it
    // was. Null also comes back when both are right but Bind gets no agent from the backend.
    if (!m_store.FindHost(name, record) || !TokenMatches(record.tokenHash, token, length))
        return nullptr;
    std::shared_ptr<CHostAgents> host;
    {
        std::lock_guard<std::mutex> guard(m_hostsLock);
        auto it = m_hosts.find(name);
        // The name alone is not enough: if m_hosts has it with id 4 and the store now says 7, the
        // host was paired anew, and Bind below puts a fresh object in its place.
        if (it != m_hosts.end() && it->second->Host().id == record.id)
            host = it->second;
    }
    if (!host)
        return Bind(record, nullptr);
    host->NoteBack("connected");
    return host;
}

void CDaemon::Figures(CMetricFigures& figures)
{
    {
        std::lock_guard<std::mutex> guard(m_hostsLock);
        figures.hosts = m_hosts.size();
        for (const auto& entry : m_hosts)
            entry.second->CountAgents(figures.agentsStarted, figures.agentsStopped);
    }
    SoftAgent::CCounters engine = m_backend.Counters();
    figures.registrations = engine.registrations;
    figures.invitesAnswered = engine.invitesAnswered;
    figures.registrationFailures = m_nRegistrationFailures.load();
    figures.wakes = m_nWakes.load();
    figures.wakeSendFailures = m_nWakeSendFailures.load();
    CControlCounters control;
    // Until Start has made the server, the control figures are those of a default
    // CControlCounters.
    if (m_server)
        control = m_server->Counters();
    figures.controlAccepted = control.accepted;
    figures.controlRefused = {{"max_connections", control.refusedMaxConnections},
                              {"pending", control.refusedPending},
                              {"out_of_memory", control.refusedOutOfMemory},
                              {"credentials", control.refusedCredentials},
                              {"backoff", control.refusedBackoff}};
}

std::string CDaemon::HostName(int64_t id)
{
    std::lock_guard<std::mutex> guard(m_hostsLock);
    // The map is keyed by name, so an id needs a walk through it. An id that no bound host has,
    // say 7, is shown as "#7".
    for (const auto& entry : m_hosts)
        if (entry.second->Host().id == id)
            return entry.first;
    return "#" + std::to_string(id);
}

std::shared_ptr<CHostAgents> CDaemon::Host(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_hostsLock);
    auto it = m_hosts.find(name);
    return it == m_hosts.end() ? nullptr : it->second;
}

void CDaemon::Post(const std::weak_ptr<CHostAgents>& host, const CEvent& event)
{
    // Backend threads only queue: the daemon's thread does the logging, the store and the wake.
    switch (event.kind) {
    // These kinds have no case in Handle, so they are left out before the lock is taken and do not
    // count as dropped.
    case EventKind::RequestSent:
    case EventKind::KeepaliveSent:
    case EventKind::InviteReanswered:
        return;
    default:
        break;
    }
    std::lock_guard<std::mutex> guard(m_eventLock);
    // Under a flood the answered calls are only counted; so are the calls that would wake a host again, since
    // the many still queued wake it as well as all of them would.
    size_t* queued = event.kind == EventKind::InviteAnswered ? &m_nQueuedInvites
                     : event.kind == EventKind::WakeRepeated ? &m_nQueuedRepeats
                                                              : nullptr;
    // A null pointer means the kind has no limit and is always queued. The two limited kinds are
    // counted apart: with the default limit, the 65537th waiting InviteAnswered is dropped and
    // counted, while a WakeRepeated still gets in.
    if (queued) {
        if (*queued >= m_settings.eventQueueLimit) {
            ++m_nEventsDropped;
            return;
        }
        ++*queued;
    }
    m_events.push_back(CQueuedEvent{host, event});
    m_eventPosted.notify_one();
}

void CDaemon::EventLoop()
{
    auto nextFlush = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.activityFlushMs);
    std::unique_lock<std::mutex> guard(m_eventLock);
    for (;;) {
        // The wait ends on an event, on Stop, at the flush time or for no reason at all; the last
        // two just give an empty batch, so no predicate is needed.
        if (m_events.empty() && !m_bStopping)
            m_eventPosted.wait_until(guard, nextFlush);
        std::deque<CQueuedEvent> batch;
        batch.swap(m_events);
        // These count only what is in m_events, so they go to zero under the same lock as the
        // swap. Another full limit of events can therefore queue while this batch is handled.
        m_nQueuedInvites = 0;
        m_nQueuedRepeats = 0;
        bool stopping = m_bStopping;
        guard.unlock();
        for (CQueuedEvent& queued : batch)
            if (std::shared_ptr<CHostAgents> host = queued.host.lock())
                Handle(*host, queued.event);
        // Checked after each batch and not only on a timeout, since under a steady stream of
        // events the wait above never times out.
        if (std::chrono::steady_clock::now() >= nextFlush) {
            FlushActivity();
            // Agents removed while answering leave their entry; a quiet one has nothing more to say.
            auto quiet = std::chrono::steady_clock::now() - 10 * std::chrono::milliseconds(m_settings.inviteLogMs);
            for (auto it = m_inviteLog.begin(); it != m_inviteLog.end();)
                it = it->second.last < quiet ? m_inviteLog.erase(it) : std::next(it);
            nextFlush = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.activityFlushMs);
        }
        guard.lock();
        // The flag was read together with the batch, and events may have come in while the lock
        // was free. They get another round before the thread ends, so what is queued before Stop
        // is still handled.
        if (stopping && m_events.empty())
            return;
    }
}

void CDaemon::Handle(CHostAgents& host, const CEvent& event)
{
    // Events carry the backend's handle, while the log and the store use the daemon's own, so it
    // is translated first.
    DaemonHandle agent = 0;
    if (!host.DaemonAgent(event.agent, agent))
        return;  // removed since
    const char* name = host.Host().name.c_str();
    std::string handle = HandleText(agent);
    int64_t now = UnixNow();
    switch (event.kind) {
    case EventKind::Started:
        m_log.Line("host %s agent %s: started, %s", name, handle.c_str(), Printable(event.detail).c_str());
        break;
    case EventKind::Challenged:
        m_log.Line("host %s agent %s: challenged with %lu, realm \"%s\"", name, handle.c_str(),
                   static_cast<unsigned long>(event.value), Printable(event.detail).c_str());
        break;
    case EventKind::Registered:
        m_log.Line("host %s agent %s: registered for %lu s", name, handle.c_str(),
                   static_cast<unsigned long>(event.value));
        // The event gives a lifetime, the record takes a Unix time: 3600 s granted at 1000000 are
        // noted as 1003600. Failure and stop note 0 instead.
        host.NoteActivity(agent, now + event.value, 0, 0);
        break;
    case EventKind::RequestRetransmitted:
        m_log.Line("host %s agent %s: REGISTER retransmitted", name, handle.c_str());
        break;
    case EventKind::InviteAnswered: {
        // The -1 stands where the other events give a registration's end, since an answered call
        // says nothing about it; a 0 there is what a failed or stopped agent notes.
        host.NoteActivity(agent, -1, now, 0);
        m_missed.Note(host.Host().id, host.Host().name, event.from);
        // Under a flood one line a second per agent tells as much as thousands.
        CInviteLog& entry = m_inviteLog[std::make_pair(host.Host().id, agent)];
        auto at = std::chrono::steady_clock::now();
        // A default time point means no line yet. Without that test, a steady clock that starts at
        // boot could silence an agent's first INVITE just after boot. With 1000 ms, INVITEs at 0,
        // 300, 600 and 1100 ms give a line at 0 and one at 1100 that says 2 more.
        if (entry.last != std::chrono::steady_clock::time_point() &&
            at - entry.last < std::chrono::milliseconds(m_settings.inviteLogMs)) {
            ++entry.unlogged;
            break;
        }
        if (entry.unlogged)
            m_log.Line("host %s agent %s: INVITE answered %lu (and %llu more since the last line)", name,
                       handle.c_str(), static_cast<unsigned long>(event.value),
                       static_cast<unsigned long long>(entry.unlogged));
        else
            m_log.Line("host %s agent %s: INVITE answered %lu", name, handle.c_str(),
                       static_cast<unsigned long>(event.value));
        entry.last = at;
        entry.unlogged = 0;
        break;
    }
    case EventKind::RegistrationFailed:
        m_log.Line("host %s agent %s: registration failed, error %lu", name, handle.c_str(),
                   static_cast<unsigned long>(event.value));
        ++m_nRegistrationFailures;
        host.NoteActivity(agent, 0, 0, 0);
        break;
    case EventKind::Stopped:
        m_log.Line("host %s agent %s: stopped", name, handle.c_str());
        host.NoteActivity(agent, 0, 0, 0);
        // With the entry gone, the first INVITE after a restart is logged at once.
        m_inviteLog.erase(std::make_pair(host.Host().id, agent));
        break;
    case EventKind::WakeRequested:
    case EventKind::WakeRepeated:
        Wake(host, agent, event);
        break;
    default:
        break;
    }
}

void CDaemon::Wake(CHostAgents& host, DaemonHandle agent, const CEvent& event)
{
    const char* name = host.Host().name.c_str();
    std::string handle = HandleText(agent);
    unsigned long reason = static_cast<unsigned long>(event.value);
    bool repeated = event.kind == EventKind::WakeRepeated;
    // A later call wakes the host again only while it has not come back since it was woken: once back, it knows
    // of the calls, and its agents ask anew (WakeRequested) at their next start.
    if (repeated && !host.WokenNotBack())
        return;
    CMac mac{};
    sockaddr_in to{};
    // Returns before NoteWoken, so a host that cannot be woken is not marked as woken. Only the
    // first request logs this; repeated calls would fill the log with the same complaint.
    if (!ParseMac(host.Host().mac, mac) || !ParseEndpoint(host.Host().wake, to)) {
        if (!repeated)
            m_log.Line("host %s agent %s: asks to wake the host, reason %lu, but its MAC or wake address is unusable",
                       name, handle.c_str(), reason);
        return;
    }
    // Even a request the interval turns down leaves the host to be woken: a host that came back and slept again
    // within the interval must still be woken by the calls after it.
    host.NoteWoken();
    // True means the waker took the request, false that its interval still holds this host back.
    // Only requests taken count in m_nWakes.
    if (m_waker.Request(host.Host().id, mac, to)) {
        ++m_nWakes;
        if (repeated)
            m_log.Line("host %s agent %s: another call, reason %lu, and the host is not back since its wake: magic "
                       "packet for %s to %s again",
                       name, handle.c_str(), reason, host.Host().mac.c_str(), host.Host().wake.c_str());
        else
            m_log.Line("host %s agent %s: asks to wake the host, reason %lu: magic packet for %s to %s", name,
                       handle.c_str(), reason, host.Host().mac.c_str(), host.Host().wake.c_str());
        // A new packet starts a new interval, so the next call held back in it gets its line at
        // once; calls counted but not yet logged are forgotten.
        m_heldWakeLog.erase(host.Host().id);
        int64_t now = UnixNow();
        host.NoteActivity(agent, -1, 0, now);
        {
            // The lock must be released before the FlushActivity below, which takes it again;
            // std::mutex is not recursive.
            std::lock_guard<std::mutex> guard(m_wakeLock);
            m_hostWakes[host.Host().id] = now;
        }
        // A wake is rare (once per host per interval) and what an administrator looks for first: stored now.
        FlushActivity();
        return;
    }
    if (!repeated) {
        m_log.Line("host %s agent %s: asks to wake the host, reason %lu: woken moments ago, no packet", name,
                   handle.c_str(), reason);
        return;
    }
    // Calls that keep coming within the interval: a line for them at most as often as for answered INVITEs.
    CHeldWakeLog& entry = m_heldWakeLog[host.Host().id];
    uint64_t at = m_settings.wakeClock ? m_settings.wakeClock() : SteadyMilliseconds();
    // The flag tells whether a line was ever written, because last = 0 could be a real time on a
    // clock that starts at zero. Each later line reports the calls counted since the one before.
    if (entry.logged && at - entry.last < m_settings.inviteLogMs) {
        ++entry.unlogged;
        return;
    }
    if (entry.unlogged)
        m_log.Line("host %s agent %s: another call, reason %lu, the host not back yet: woken moments ago, no packet "
                   "(and %llu more since the last line)",
                   name, handle.c_str(), reason, static_cast<unsigned long long>(entry.unlogged));
    else
        m_log.Line("host %s agent %s: another call, reason %lu, the host not back yet: woken moments ago, no packet",
                   name, handle.c_str(), reason);
    entry.last = at;
    entry.logged = true;
    entry.unlogged = 0;
}

void CDaemon::FlushActivity()
{
    m_missed.Flush();
    std::vector<CAgentActivity> changed;
    {
        std::lock_guard<std::mutex> guard(m_hostsLock);
        for (auto& entry : m_hosts)
            entry.second->TakeActivity(changed);
    }
    std::vector<std::pair<int64_t, int64_t>> wakes;
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        wakes.assign(m_hostWakes.begin(), m_hostWakes.end());
        m_hostWakes.clear();
    }
    // With nothing changed the store is not touched, so an idle daemon writes no activity every
    // couple of seconds. Activity and wake times go in one call, each collected under its own lock
    // and saved with neither held.
    if ((changed.empty() && wakes.empty()) || m_store.SaveActivity(changed, wakes))
        return;
    m_log.Line("cannot store the agents' activity: %s", m_store.LastError().c_str());
}

}  // namespace Agentd
