/*
 * Serves a set of TCP connections on one thread, built around an epoll loop. Other threads only
 * fill the locked queues of descriptors and commands, or ask for a sweep, and then signal the wake
 * descriptor; the loop empties the queues and does the socket work itself. Input goes from Read
 * through the framer to Process, which passes each message to the inbound side and queues its
 * answer for Flush. A connection that lives on after a change goes through Update, and one that
 * ends goes through Close, which keep the epoll set, the totals and the deadlines in step. Open
 * must succeed before Start.
 */
#include "agent/soft/TcpWorker.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace SoftAgent {
namespace {

// Keeps one busy connection from holding up the others. epoll is level-triggered here, so input
// left in the socket is reported again in the next round.
constexpr int kReadRounds = 4;
constexpr int kMaxEvents = 256;
// ConnectToServer also returns 0 for failure, so no connection may have this id.
constexpr uint64_t kWakeId = 0;

}  // namespace

CTcpWorker::CTcpWorker(const CTcpSettings& settings, IInbound& inbound, unsigned stripe,
                       std::function<void()> onAcceptedClosed)
    : m_settings(settings), m_inbound(inbound), m_nStripe(stripe), m_onAcceptedClosed(std::move(onAcceptedClosed))
{
}

CTcpWorker::~CTcpWorker()
{
    Stop();
    Join();
}

void CTcpWorker::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void CTcpWorker::Stop()
{
    m_bStop.store(true);
    Signal(m_wake);
}

void CTcpWorker::Join()
{
    if (m_thread.joinable())
        m_thread.join();
    // The connections belong to the thread, so they are cleared only after it has been joined.
    // This bypasses Close: nothing is counted and no loss is reported.
    m_connections.clear();
    m_byOwner.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    // Descriptors not yet taken are bare numbers that nothing else would close; each CFd closes
    // one.
    for (auto& incoming : m_incoming)
        CFd closing(incoming.fd);
    m_incoming.clear();
}

// True passes ownership of fd to the worker, false leaves it with the caller. The thread is not
// woken here; the caller does that with Wake.
bool CTcpWorker::Adopt(int fd, const sockaddr_in& from)
{
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_incoming.push_back({fd, from});
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_nAssigned.fetch_add(1);
    return true;
}

void CTcpWorker::Wake()
{
    Signal(m_wake);
}

uint64_t CTcpWorker::AskSweep()
{
    // fetch_add returns the value before the addition: after four requests it gives 4 and the
    // ticket is 5.
    uint64_t ticket = m_nSweepAsked.fetch_add(1) + 1;
    Signal(m_wake);
    return ticket;
}

bool CTcpWorker::WaitSwept(uint64_t ticket, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(m_sweepLock);
    // One sweep may serve several requests, hence the comparison by order: when tickets 5 and 6
    // are both waiting, a done count of 6 releases both.
    return m_sweepDone.wait_until(guard, deadline, [&] { return m_nSweepDone >= ticket; });
}

CTcpWorkerStats CTcpWorker::Published() const
{
    CTcpWorkerStats stats;
    stats.connections = m_nPublishedConnections.load(std::memory_order_relaxed);
    stats.inputBytes = m_nPublishedInput.load(std::memory_order_relaxed);
    stats.outputBytes = m_nPublishedOutput.load(std::memory_order_relaxed);
    stats.heldBytes = m_nPublishedHeld.load(std::memory_order_relaxed);
    stats.mostHeld = m_nPublishedMost.load(std::memory_order_relaxed);
    return stats;
}

TcpTimePoint CTcpWorker::Now() const
{
    return m_settings.now ? m_settings.now() : std::chrono::steady_clock::now();
}

bool CTcpWorker::Open()
{
    m_epoll = CFd(::epoll_create1(EPOLL_CLOEXEC));
    m_wake = MakeSignal();
    if (!m_epoll.Valid() || !m_wake.Valid())
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    return ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &event) == 0;
}

void CTcpWorker::Post(CTcpCommand&& command)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commands.push_back(std::move(command));
    }
    // Signalled after the lock is released, so the woken worker does not run straight into it.
    Signal(m_wake);
}

void CTcpWorker::Run()
{
    m_buffer.resize(kReadChunk);
    epoll_event events[kMaxEvents];
    while (!m_bStop.load()) {
        int timeout = -1;
        if (m_nextSweep != kTcpNever) {
            // The cast drops the fraction, and the added one keeps the wait from ending just
            // before the deadline: 4.3 ms left gives 5. A deadline already past gives 0, and a
            // distant one is cut to a minute, after which the wait is worked out anew.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextSweep - Now()).count() + 1;
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
        }
        int count = ::epoll_wait(m_epoll.Get(), events, kMaxEvents, timeout);
        if (m_bStop.load())
            break;
        TcpTimePoint now = Now();
        bool woken = false;
        // An interrupted wait returns -1, and the loop is then skipped.
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeId)
                woken = true;
            else
                Handle(events[i].data.u64, events[i].events, now);
        }
        if (woken) {
            // Drained before the queues are taken: whatever is posted after the swap signals again
            // and wakes the next round. Draining last could swallow that signal and leave the
            // entry waiting.
            Drain(m_wake);
            TakeIncoming(now);
            RunCommands(now);
        }
        // Read before the sweep, so only requests made by now are marked as done; a later one has
        // its own signal and gets another sweep.
        uint64_t asked = m_nSweepAsked.load();
        if (asked != m_nSwept) {
            // A sweep asked for reads the clock after everything that came before it.
            Sweep(Now());
            // Published before the waiters are released, so Stats called after a sweep sees its
            // results.
            Publish();
            {
                std::lock_guard<std::mutex> guard(m_sweepLock);
                // Written under the lock so that a waiter between its check and its sleep cannot
                // miss the notification.
                m_nSweepDone = asked;
            }
            m_nSwept = asked;
            m_sweepDone.notify_all();
            continue;
        }
        if (now >= m_nextSweep)
            Sweep(now);
        Publish();
    }
}

void CTcpWorker::Handle(uint64_t id, uint32_t revents, TcpTimePoint now)
{
    auto it = m_connections.find(id);
    // An earlier event of the same batch may have closed it. Ids count upwards and do not pass to
    // another connection, so a late event cannot reach the wrong one.
    if (it == m_connections.end())
        return;
    CTcpConnection& connection = *it->second;
    if (connection.connecting) {
        if (!(revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        int error = 0;
        socklen_t length = sizeof(error);
        // A connect that failed also wakes epoll, so SO_ERROR has to tell success from failure.
        if (::getsockopt(connection.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            // A connection never made is the send's failure, not a closed connection.
            m_inbound.Count(m_nStripe, kCountSendErrors);
            Close(id, kNotMade);
            return;
        }
        connection.connecting = false;
        connection.opened = std::chrono::steady_clock::now();
    }
    const size_t limit = m_settings.outputLimit;
    bool keep = true;
    if (revents & EPOLLOUT)
        keep = Flush(connection, now);
    // These bytes have already left the socket, so epoll will not announce them; without this step
    // they would wait until the peer sent more.
    if (keep && connection.framer.Buffered() > 0 && connection.out.size() < limit) {
        // The output has room again for messages that waited for it.
        keep = Process(connection, now);
        connection.framer.Compact();
    }
    // epoll reports EPOLLHUP and EPOLLERR even when they were not asked for, which is why the
    // interest set is checked next.
    if (keep && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        if (connection.events & EPOLLIN)
            keep = Read(connection, now);
        else if (revents & (EPOLLHUP | EPOLLERR))
            keep = false;  // gone while it was not being read: nothing it sent can be answered now
    } else {
        // Flush stands first so that it runs even after Process failed, and answers queued before
        // the bad bytes still go out.
        keep = Flush(connection, now) && keep;
    }
    if (!keep)
        Close(id, kByPeer);
    else
        Update(id, connection);
}

bool CTcpWorker::Read(CTcpConnection& connection, TcpTimePoint now)
{
    const size_t limit = m_settings.outputLimit;
    for (int round = 0; round < kReadRounds; ++round) {
        // Past the limit the peer is not taking its answers: it gets no more until it does.
        if (connection.out.size() >= limit)
            break;
        ssize_t n = ::recv(connection.fd.Get(), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            // An interrupted call does not use up one of the rounds.
            --round;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // What was answered before the peer went still goes out if it can.
            Flush(connection, now);
            return false;
        }
        // Any bytes count as input, keep-alives included, and restart the idle time.
        connection.deadlines.lastInput = now;
        connection.framer.Append(m_buffer.data(), static_cast<size_t>(n));
        bool framed = Process(connection, now);
        connection.framer.Compact();
        if (!framed) {
            // What was answered before the bad bytes still goes out.
            Flush(connection, now);
            return false;
        }
        // A short read suggests the socket is empty, so another recv is spared; if more has come,
        // epoll reports it.
        if (static_cast<size_t>(n) < m_buffer.size())
            break;
    }
    return Flush(connection, now);
}

// Takes items from the framer while the output is below its limit. Whole messages may therefore
// stay buffered on success, and Handle returns to them when there is room. False means the
// connection must be closed, which is left to the caller.
bool CTcpWorker::Process(CTcpConnection& connection, TcpTimePoint now)
{
    CDelivery delivery;
    delivery.stream = true;
    delivery.from = connection.peer;
    delivery.owner = connection.owner;
    delivery.opened = connection.opened;
    delivery.stripe = m_nStripe;
    // Tells whose bytes are left over. After an item was taken they begin a newer message, timed
    // from now; otherwise the earlier start stands. A message arriving in pieces at 0, 10 and 25 s
    // is still timed from 0, and with slowMs 32000 expires at 32 s.
    bool took = false;
    while (connection.out.size() < m_settings.outputLimit) {
        CStreamFramer::Result result = connection.framer.Next(m_item);
        if (result == CStreamFramer::kNeedMore)
            break;
        if (result == CStreamFramer::kBroken) {
            m_inbound.Count(m_nStripe, kCountReceived);
            m_inbound.Count(m_nStripe, kCountDroppedMalformed);
            return false;
        }
        took = true;
        if (result == CStreamFramer::kKeepalive) {
            m_inbound.Count(m_nStripe, kCountKeepalivesReceived);
            continue;
        }
        CPeer to = connection.peer;
        CDeferredEvent after;
        m_inbound.OnMessage(m_item.data(), m_item.size(), delivery, m_reply, to, after);
        if (!m_reply.empty() && !Queue(connection, m_reply)) {
            // Posted on this way out too, so that a refused answer does not swallow the event.
            after.Post();
            return false;
        }
        if (after.sink) {
            // The event waits until its answer is in the socket.
            bool flushed = Flush(connection, now);
            after.Post();
            if (!flushed)
                return false;
        }
    }
    // The slow setting runs from each message's first byte, however the rest trickles in.
    if (connection.framer.Buffered() == 0)
        connection.deadlines.messageSince = kTcpNever;
    else if (took || connection.deadlines.messageSince == kTcpNever)
        connection.deadlines.messageSince = now;
    return true;
}

// Counts the failure but does not close, because callers up the stack still hold a reference to
// the connection.
bool CTcpWorker::Queue(CTcpConnection& connection, const std::string& bytes)
{
    if (connection.Queue(bytes, m_settings.outputLimit))
        return true;
    m_inbound.Count(m_nStripe, kCountSendErrors);
    return false;
}

bool CTcpWorker::Flush(CTcpConnection& connection, TcpTimePoint now)
{
    if (connection.Flush(now))
        return true;
    m_inbound.Count(m_nStripe, kCountSendErrors);
    return false;
}

void CTcpWorker::Update(uint64_t id, CTcpConnection& connection)
{
    uint32_t want = connection.WantedEvents(m_settings.outputLimit);
    if (want != connection.events) {
        epoll_event event{};
        event.events = want;
        event.data.u64 = id;
        // events changes only when epoll accepted the new set, so a failed change is tried again
        // at the next Update.
        if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, connection.fd.Get(), &event) == 0)
            connection.events = want;
    }
    CTcpHoldings now = connection.Holdings();
    // counted must hold exactly what was last added, or the totals would drift with each change.
    m_totals.Replace(connection.counted, now);
    connection.counted = now;

    // Only ever brings the next sweep forward. With a last sweep at 10.0 s, a granularity of 1 s
    // and a deadline at 10.2 s, the sweep comes at 11.0 s.
    TcpTimePoint deadline = connection.deadlines.Earliest(m_settings, connection.owner != 0);
    // Sweeps come no closer together than the granularity, however many deadlines fall between.
    if (deadline < m_nextSweep)
        m_nextSweep = std::max(deadline, m_lastSweep + DeadlineGranularity(m_settings));
}

void CTcpWorker::Sweep(TcpTimePoint now)
{
    m_lastSweep = now;
    // Collected first and closed afterwards, since Close erases from the map this loop walks
    // through.
    std::vector<std::pair<uint64_t, Reason>> expired;
    TcpTimePoint next = kTcpNever;
    for (auto& entry : m_connections) {
        TcpTimePoint slow = entry.second->deadlines.Slow(m_settings);
        TcpTimePoint idle = entry.second->deadlines.Idle(m_settings, entry.second->owner != 0);
        // Slowness is tested first, so a connection that is both slow and idle is counted as slow.
        if (slow <= now)
            expired.push_back({entry.first, kSlow});
        else if (idle <= now)
            expired.push_back({entry.first, kIdle});
        else
            next = std::min({next, slow, idle});
    }
    for (auto& item : expired)
        Close(item.first, item.second);
    m_nextSweep = next == kTcpNever ? kTcpNever : std::max(next, now + DeadlineGranularity(m_settings));
}

void CTcpWorker::TakeIncoming(TcpTimePoint now)
{
    std::vector<CIncoming> incoming;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Swapped out so that the acceptor waits only for the swap, not for the setting up of
        // connections.
        incoming.swap(m_incoming);
    }
    for (const CIncoming& next : incoming) {
        uint64_t id = m_nNextId++;
        std::unique_ptr<CTcpConnection> connection;
        bool added = false;
        try {
            connection.reset(new CTcpConnection(next.fd, PeerOf(next.from), m_settings.maxMessage, 0));
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = id;
            added = ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, next.fd, &event) == 0;
            if (added)
                m_connections[id] = std::move(connection);
        } catch (const std::bad_alloc&) {
            if (added)
                ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, next.fd, nullptr);
            added = false;
        }
        if (!added) {
            m_inbound.Count(m_nStripe, kCountConnectionsRefused);
            // Without a record the descriptor is still a bare number for Refuse to close;
            // otherwise resetting the record closes it.
            if (!connection)
                Refuse(next.fd);
            connection.reset();
            // Gives back what Hand and Adopt counted for this connection, as Close does for one
            // that was served.
            m_onAcceptedClosed();
            m_nAssigned.fetch_sub(1);
            continue;
        }
        CTcpConnection& adopted = *m_connections[id];
        adopted.events = EPOLLIN;
        // The idle time starts at adoption, so a peer that never sends anything expires as well.
        adopted.deadlines.lastInput = now;
        Update(id, adopted);
    }
}

void CTcpWorker::RunCommands(TcpTimePoint now)
{
    std::vector<CTcpCommand> commands;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        commands.swap(m_commands);
    }
    // Run in the order posted and outside the lock: a close followed by a send for the same owner
    // ends the old connection and opens a new one.
    for (CTcpCommand& command : commands) {
        auto known = m_byOwner.find(command.owner);
        if (command.close) {
            if (known != m_byOwner.end())
                Close(known->second, kByRun);
            continue;
        }
        uint64_t id = known != m_byOwner.end() ? known->second : ConnectToServer(command);
        if (id == 0) {
            m_inbound.OnConnectionLost(command.owner);
            continue;
        }
        CTcpConnection& connection = *m_connections[id];
        // During a connect Flush succeeds without sending, and the bytes wait in the output until
        // Handle sees the connect end.
        if (!Queue(connection, command.bytes) || !Flush(connection, now)) {
            Close(id, kByPeer);
            continue;
        }
        if (connection.connecting && connection.deadlines.outputSince == kTcpNever)
            connection.deadlines.outputSince = now;  // a connection not made in time is as slow as output unmoved
        Update(id, connection);
    }
}

uint64_t CTcpWorker::ConnectToServer(const CTcpCommand& command)
{
    CFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return 0;
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    bool connecting = false;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&command.server), sizeof(command.server)) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; a connect may also complete
        // at once.
        if (errno != EINPROGRESS)
            return 0;
        connecting = true;
    }
    std::unique_ptr<CTcpConnection> connection;
    try {
        // The record starts without a descriptor. The local fd keeps it until nothing can fail any
        // more, so each early return closes the socket, which also takes it out of the epoll set.
        connection.reset(new CTcpConnection(-1, PeerOf(command.server), m_settings.maxMessage, command.owner));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    uint64_t id = m_nNextId;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd.Get(), &event) != 0)
        return 0;
    try {
        m_connections[id] = std::move(connection);
        m_byOwner[command.owner] = id;
    } catch (const std::bad_alloc&) {
        // If only the owner's entry could not be made, the connection must go too, or no later
        // command could find it.
        m_connections.erase(id);
        return 0;
    }
    ++m_nNextId;
    CTcpConnection& made = *m_connections[id];
    made.fd = std::move(fd);
    made.connecting = connecting;
    made.events = EPOLLOUT;
    return id;
}

void CTcpWorker::Close(uint64_t id, Reason reason)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    CTcpConnection& connection = *it->second;
    // Copied because the erase below destroys the connection; callers must not use their reference
    // after Close either.
    const uint64_t owner = connection.owner;
    m_totals.Remove(connection.counted);
    // Counted before the peer can see the close.
    if (reason != kByRun && reason != kNotMade)
        m_inbound.Count(m_nStripe, kCountConnectionsClosed);
    if (reason == kIdle)
        m_inbound.Count(m_nStripe, kCountConnectionsClosedIdle);
    if (reason == kSlow)
        m_inbound.Count(m_nStripe, kCountConnectionsClosedSlow);
    m_connections.erase(it);
    if (!owner) {
        m_onAcceptedClosed();
        m_nAssigned.fetch_sub(1);
        return;
    }
    // Removed before the loss is reported, so the run's next send finds no old entry and opens a
    // new connection.
    m_byOwner.erase(owner);
    if (reason != kByRun)
        m_inbound.OnConnectionLost(owner);
}

// Copies the thread's own totals into atomics, which other threads read through Published without
// touching a connection or taking a lock.
void CTcpWorker::Publish()
{
    m_nPublishedConnections.store(static_cast<unsigned>(m_connections.size()), std::memory_order_relaxed);
    m_nPublishedInput.store(m_totals.input, std::memory_order_relaxed);
    m_nPublishedOutput.store(m_totals.output, std::memory_order_relaxed);
    m_nPublishedHeld.store(m_totals.held, std::memory_order_relaxed);
    m_nPublishedMost.store(m_totals.most, std::memory_order_relaxed);
}

}  // namespace SoftAgent
