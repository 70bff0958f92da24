#include "agent/soft/TcpTransport.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace SoftAgent {
namespace {

using TimePoint = CTcpSettings::TimePoint;
using Milliseconds = std::chrono::milliseconds;
constexpr TimePoint kNever = TimePoint::max();

// What one recv takes; the kernel keeps the rest for the next round, so one busy peer cannot starve the others.
constexpr size_t kReadChunk = 16384;
constexpr int kReadRounds = 4;
constexpr int kMaxEvents = 256;
constexpr int kAcceptBatch = 256;
constexpr uint64_t kWakeId = 0;
// A map entry beside the record itself.
constexpr size_t kEntryBytes = 64;

// A server keeps a descriptor for every connection; the soft limit is often far below what the system allows.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Closes with a reset: a refused peer learns at once, and no TIME_WAIT is left behind.
void Refuse(int fd)
{
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    CFd closing(fd);
}

// Grows s to hold need bytes, doubling up to cap (never past need beyond it), so its storage stays within
// max(need, cap).
void Grow(std::string& s, size_t need, size_t cap)
{
    if (need <= s.capacity())
        return;
    std::string bigger;
    bigger.reserve(std::max(need, std::min(2 * s.capacity(), cap)));
    bigger.assign(s);
    s.swap(bigger);
}

// What a string holds beyond its own record: nothing while it fits in the record itself.
size_t HeapBytes(const std::string& s)
{
    static const size_t kInRecord = std::string().capacity();
    return s.capacity() > kInRecord ? s.capacity() + 1 : 0;
}

TimePoint Later(TimePoint from, unsigned ms)
{
    return from == kNever || ms == 0 ? kNever : from + Milliseconds(ms);
}

}  // namespace

CTcpSettings CTcpSettings::From(const COptions& options)
{
    CTcpSettings settings;
    settings.threads = options.answeringThreads == 0 ? 1 : options.answeringThreads;
    settings.maxConnections = options.maxConnections;
    settings.maxMessage = options.maxMessageSize;
    settings.outputLimit = options.connectionOutputLimit == 0 ? 1 : options.connectionOutputLimit;
    settings.idleMs = options.connectionIdleMs;
    settings.slowMs = options.connectionSlowMs;
    return settings;
}

struct CTcpTransport::CConnection {
    CFd fd;
    CPeer peer;
    CStreamFramer framer;
    std::string out;
    uint64_t owner = 0;  // the run whose registrar this connection goes to; 0 for an accepted one
    bool connecting = false;
    // When it was made or accepted, on the engine's clock (not the deadlines' one).
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    uint32_t events = 0;             // the epoll interest set now
    TimePoint lastInput = kNever;    // an accepted connection is idle from here
    TimePoint messageSince = kNever; // the first byte of the message not yet whole
    TimePoint outputSince = kNever;  // output waiting and unmoved since
    // As last added to the worker's totals.
    size_t held = 0;
    size_t input = 0;
    size_t output = 0;
    CConnection(int socket, const CPeer& from, size_t max, uint64_t run) : fd(socket), peer(from), framer(max), owner(run)
    {
    }
};

struct CTcpTransport::CWorker {
    enum Reason { kByPeer, kIdle, kSlow, kNotMade, kByRun };
    struct CIncoming {
        int fd;
        sockaddr_in from;
    };
    struct CCommand {
        bool close = false;
        uint64_t owner = 0;
        sockaddr_in server{};
        std::string bytes;
    };

    CWorker(CTcpTransport& transport, unsigned stripe) : t(transport), m_nStripe(stripe) {}
    bool Open();
    void Run();
    void Post(CCommand&& command);
    // Once the thread has ended: closes every connection without a word, and what was accepted for it.
    void Clear();

    CTcpTransport& t;
    const unsigned m_nStripe;
    CFd m_epoll;
    CFd m_wake;
    std::thread m_thread;

    std::mutex m_lock;
    std::vector<CIncoming> m_incoming;
    std::vector<CCommand> m_commands;
    uint64_t m_nSweepDone = 0;  // under t.m_sweepLock

    // Accepted connections handed here and not yet closed: the acceptor's measure of the load.
    std::atomic<unsigned> m_nAssigned{0};
    // Published after each round for Stats.
    std::atomic<unsigned> m_nPublishedConnections{0};
    std::atomic<uint64_t> m_nPublishedInput{0};
    std::atomic<uint64_t> m_nPublishedOutput{0};
    std::atomic<uint64_t> m_nPublishedHeld{0};
    std::atomic<uint64_t> m_nPublishedMost{0};

private:
    void Handle(uint64_t id, uint32_t revents, TimePoint now);
    void TakeIncoming(TimePoint now);
    void RunCommands(TimePoint now);
    // Reads what is there and answers it; false when the connection is to be closed.
    bool Read(CConnection& connection, TimePoint now);
    // Answers the whole messages the framer holds while the output has room; false when the stream is broken.
    bool Process(CConnection& connection, TimePoint now);
    bool Queue(CConnection& connection, const std::string& bytes);
    // Writes what the connection has queued; false when it is to be closed.
    bool Flush(CConnection& connection, TimePoint now);
    // Brings the interest set, the totals and the next sweep up to the connection's state.
    void Update(uint64_t id, CConnection& connection);
    // When an accepted connection has been idle too long (never for a run's own), and when its message or output
    // has been slow too long.
    TimePoint IdleDeadline(const CConnection& connection) const;
    TimePoint SlowDeadline(const CConnection& connection) const;
    // How late a deadline may be met: a sixteenth of the shortest setting, from 1 ms to 1 s.
    Milliseconds Granularity() const;
    void Sweep(TimePoint now);
    void Close(uint64_t id, Reason reason);
    void Publish();

    uint64_t m_nNextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<CConnection>> m_connections;
    std::unordered_map<uint64_t, uint64_t> m_byOwner;  // run id to connection id
    TimePoint m_nextSweep = kNever;
    TimePoint m_lastSweep{};
    uint64_t m_nSwept = 0;  // the last sweep asked for that this worker did
    std::vector<char> m_buffer;
    std::string m_item;
    std::string m_reply;
    uint64_t m_nInput = 0;
    uint64_t m_nOutput = 0;
    uint64_t m_nHeld = 0;
    uint64_t m_nMost = 0;
};

bool CTcpTransport::CWorker::Open()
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

void CTcpTransport::CWorker::Post(CCommand&& command)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commands.push_back(std::move(command));
    }
    Signal(m_wake);
}

void CTcpTransport::CWorker::Clear()
{
    m_connections.clear();
    m_byOwner.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& incoming : m_incoming)
        CFd closing(incoming.fd);
    m_incoming.clear();
}

void CTcpTransport::CWorker::Run()
{
    m_buffer.resize(kReadChunk);
    epoll_event events[kMaxEvents];
    while (!t.m_bStop.load()) {
        int timeout = -1;
        if (m_nextSweep != kNever) {
            auto left = std::chrono::duration_cast<Milliseconds>(m_nextSweep - t.Now()).count() + 1;
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
        }
        int count = ::epoll_wait(m_epoll.Get(), events, kMaxEvents, timeout);
        if (t.m_bStop.load())
            break;
        TimePoint now = t.Now();
        bool woken = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeId)
                woken = true;
            else
                Handle(events[i].data.u64, events[i].events, now);
        }
        if (woken) {
            Drain(m_wake);
            TakeIncoming(now);
            RunCommands(now);
        }
        uint64_t asked = t.m_nSweepAsked.load();
        if (asked != m_nSwept) {
            // A sweep asked for reads the clock after everything that came before it.
            Sweep(t.Now());
            Publish();
            {
                std::lock_guard<std::mutex> guard(t.m_sweepLock);
                m_nSweepDone = asked;
            }
            m_nSwept = asked;
            t.m_sweepDone.notify_all();
            continue;
        }
        if (now >= m_nextSweep)
            Sweep(now);
        Publish();
    }
}

void CTcpTransport::CWorker::Handle(uint64_t id, uint32_t revents, TimePoint now)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    CConnection& connection = *it->second;
    if (connection.connecting) {
        if (!(revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(connection.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            // A connection never made is the send's failure, not a closed connection.
            t.m_inbound->Count(m_nStripe, kCountSendErrors);
            Close(id, kNotMade);
            return;
        }
        connection.connecting = false;
        connection.opened = std::chrono::steady_clock::now();
    }
    const size_t limit = t.m_settings.outputLimit;
    bool keep = true;
    if (revents & EPOLLOUT)
        keep = Flush(connection, now);
    if (keep && connection.framer.Buffered() > 0 && connection.out.size() < limit) {
        // The output has room again for messages that waited for it.
        keep = Process(connection, now);
        connection.framer.Compact();
    }
    if (keep && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        if (connection.events & EPOLLIN)
            keep = Read(connection, now);
        else if (revents & (EPOLLHUP | EPOLLERR))
            keep = false;  // gone while it was not being read: nothing it sent can be answered now
    } else {
        keep = Flush(connection, now) && keep;
    }
    if (!keep)
        Close(id, kByPeer);
    else
        Update(id, connection);
}

bool CTcpTransport::CWorker::Read(CConnection& connection, TimePoint now)
{
    const size_t limit = t.m_settings.outputLimit;
    for (int round = 0; round < kReadRounds; ++round) {
        // Past the limit the peer is not taking its answers: it gets no more until it does.
        if (connection.out.size() >= limit)
            break;
        ssize_t n = ::recv(connection.fd.Get(), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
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
        connection.lastInput = now;
        connection.framer.Append(m_buffer.data(), static_cast<size_t>(n));
        bool framed = Process(connection, now);
        connection.framer.Compact();
        if (!framed) {
            // What was answered before the bad bytes still goes out.
            Flush(connection, now);
            return false;
        }
        if (static_cast<size_t>(n) < m_buffer.size())
            break;
    }
    return Flush(connection, now);
}

bool CTcpTransport::CWorker::Process(CConnection& connection, TimePoint now)
{
    CDelivery delivery;
    delivery.stream = true;
    delivery.from = connection.peer;
    delivery.owner = connection.owner;
    delivery.opened = connection.opened;
    delivery.stripe = m_nStripe;
    bool took = false;
    while (connection.out.size() < t.m_settings.outputLimit) {
        CStreamFramer::Result result = connection.framer.Next(m_item);
        if (result == CStreamFramer::kNeedMore)
            break;
        if (result == CStreamFramer::kBroken) {
            t.m_inbound->Count(m_nStripe, kCountReceived);
            t.m_inbound->Count(m_nStripe, kCountDroppedMalformed);
            return false;
        }
        took = true;
        if (result == CStreamFramer::kKeepalive) {
            t.m_inbound->Count(m_nStripe, kCountKeepalivesReceived);
            continue;
        }
        CPeer to = connection.peer;
        CDeferredEvent after;
        t.m_inbound->OnMessage(m_item.data(), m_item.size(), delivery, m_reply, to, after);
        if (!m_reply.empty() && !Queue(connection, m_reply)) {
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
        connection.messageSince = kNever;
    else if (took || connection.messageSince == kNever)
        connection.messageSince = now;
    return true;
}

bool CTcpTransport::CWorker::Queue(CConnection& connection, const std::string& bytes)
{
    // Bytes are queued only while the output is below the limit, so it stays below twice the limit.
    const size_t limit = t.m_settings.outputLimit;
    if (connection.out.size() >= limit || bytes.size() > limit) {
        t.m_inbound->Count(m_nStripe, kCountSendErrors);
        return false;
    }
    Grow(connection.out, connection.out.size() + bytes.size(), 2 * limit);
    connection.out += bytes;
    return true;
}

bool CTcpTransport::CWorker::Flush(CConnection& connection, TimePoint now)
{
    if (connection.connecting)
        return true;
    size_t done = 0;
    while (done < connection.out.size()) {
        ssize_t n = ::send(connection.fd.Get(), connection.out.data() + done, connection.out.size() - done,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        t.m_inbound->Count(m_nStripe, kCountSendErrors);
        return false;
    }
    if (done == connection.out.size()) {
        std::string().swap(connection.out);
        connection.outputSince = kNever;
        return true;
    }
    if (done > 0) {
        connection.out.erase(0, done);
        connection.outputSince = now;
    } else if (connection.outputSince == kNever) {
        connection.outputSince = now;
    }
    return true;
}

TimePoint CTcpTransport::CWorker::IdleDeadline(const CConnection& connection) const
{
    return connection.owner ? kNever : Later(connection.lastInput, t.m_settings.idleMs);
}

TimePoint CTcpTransport::CWorker::SlowDeadline(const CConnection& connection) const
{
    return std::min(Later(connection.messageSince, t.m_settings.slowMs),
                    Later(connection.outputSince, t.m_settings.slowMs));
}

Milliseconds CTcpTransport::CWorker::Granularity() const
{
    unsigned shortest = std::min(t.m_settings.idleMs ? t.m_settings.idleMs : ~0u,
                                 t.m_settings.slowMs ? t.m_settings.slowMs : ~0u);
    return Milliseconds(std::min(1000u, std::max(1u, shortest / 16)));
}

void CTcpTransport::CWorker::Update(uint64_t id, CConnection& connection)
{
    const size_t limit = t.m_settings.outputLimit;
    uint32_t want = EPOLLOUT;
    if (!connection.connecting) {
        want = connection.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT);
        if (connection.out.size() < limit)
            want |= EPOLLIN;
    }
    if (want != connection.events) {
        epoll_event event{};
        event.events = want;
        event.data.u64 = id;
        if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, connection.fd.Get(), &event) == 0)
            connection.events = want;
    }
    size_t held = RecordBytes() + connection.framer.Held() + HeapBytes(connection.out);
    size_t input = connection.framer.Buffered();
    size_t output = connection.out.size();
    m_nHeld += held - connection.held;
    m_nInput += input - connection.input;
    m_nOutput += output - connection.output;
    connection.held = held;
    connection.input = input;
    connection.output = output;
    m_nMost = std::max<uint64_t>(m_nMost, held);

    TimePoint deadline = std::min(IdleDeadline(connection), SlowDeadline(connection));
    // Sweeps come no closer together than the granularity, however many deadlines fall between.
    if (deadline < m_nextSweep)
        m_nextSweep = std::max(deadline, m_lastSweep + Granularity());
}

void CTcpTransport::CWorker::Sweep(TimePoint now)
{
    m_lastSweep = now;
    std::vector<std::pair<uint64_t, Reason>> expired;
    TimePoint next = kNever;
    for (auto& entry : m_connections) {
        TimePoint slow = SlowDeadline(*entry.second);
        TimePoint idle = IdleDeadline(*entry.second);
        if (slow <= now)
            expired.push_back({entry.first, kSlow});
        else if (idle <= now)
            expired.push_back({entry.first, kIdle});
        else
            next = std::min({next, slow, idle});
    }
    for (auto& item : expired)
        Close(item.first, item.second);
    m_nextSweep = next == kNever ? kNever : std::max(next, now + Granularity());
}

void CTcpTransport::CWorker::TakeIncoming(TimePoint now)
{
    std::vector<CIncoming> incoming;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        incoming.swap(m_incoming);
    }
    for (const CIncoming& next : incoming) {
        uint64_t id = m_nNextId++;
        std::unique_ptr<CConnection> connection;
        bool added = false;
        try {
            connection.reset(new CConnection(next.fd, PeerOf(next.from), t.m_settings.maxMessage, 0));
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
            t.m_inbound->Count(m_nStripe, kCountConnectionsRefused);
            if (!connection)
                Refuse(next.fd);
            connection.reset();
            t.m_nAccepted.fetch_sub(1);
            m_nAssigned.fetch_sub(1);
            continue;
        }
        CConnection& adopted = *m_connections[id];
        adopted.events = EPOLLIN;
        adopted.lastInput = now;
        Update(id, adopted);
    }
}

void CTcpTransport::CWorker::RunCommands(TimePoint now)
{
    std::vector<CCommand> commands;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        commands.swap(m_commands);
    }
    for (CCommand& command : commands) {
        auto known = m_byOwner.find(command.owner);
        if (command.close) {
            if (known != m_byOwner.end())
                Close(known->second, kByRun);
            continue;
        }
        uint64_t id;
        if (known != m_byOwner.end()) {
            id = known->second;
        } else {
            CFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            int one = 1;
            bool started = fd.Valid();
            if (started)
                ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            bool connecting = false;
            if (started &&
                ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&command.server), sizeof(command.server)) != 0) {
                connecting = errno == EINPROGRESS;
                started = connecting;
            }
            std::unique_ptr<CConnection> connection;
            if (started) {
                try {
                    connection.reset(new CConnection(-1, PeerOf(command.server), t.m_settings.maxMessage,
                                                     command.owner));
                } catch (const std::bad_alloc&) {
                    started = false;
                }
            }
            id = m_nNextId;
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.u64 = id;
            if (started && ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd.Get(), &event) != 0)
                started = false;
            if (started) {
                try {
                    m_connections[id] = std::move(connection);
                    m_byOwner[command.owner] = id;
                } catch (const std::bad_alloc&) {
                    m_connections.erase(id);
                    started = false;
                }
            }
            if (!started) {
                t.m_inbound->OnConnectionLost(command.owner);
                continue;
            }
            ++m_nNextId;
            CConnection& made = *m_connections[id];
            made.fd = std::move(fd);
            made.connecting = connecting;
            made.events = EPOLLOUT;
        }
        CConnection& connection = *m_connections[id];
        if (!Queue(connection, command.bytes) || !Flush(connection, now)) {
            Close(id, kByPeer);
            continue;
        }
        if (connection.connecting && connection.outputSince == kNever)
            connection.outputSince = now;  // a connection that is not made in time is as slow as output unmoved
        Update(id, connection);
    }
}

void CTcpTransport::CWorker::Close(uint64_t id, Reason reason)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    CConnection& connection = *it->second;
    const uint64_t owner = connection.owner;
    m_nHeld -= connection.held;
    m_nInput -= connection.input;
    m_nOutput -= connection.output;
    // Counted before the peer can see the close.
    if (reason != kByRun && reason != kNotMade)
        t.m_inbound->Count(m_nStripe, kCountConnectionsClosed);
    if (reason == kIdle)
        t.m_inbound->Count(m_nStripe, kCountConnectionsClosedIdle);
    if (reason == kSlow)
        t.m_inbound->Count(m_nStripe, kCountConnectionsClosedSlow);
    m_connections.erase(it);
    if (!owner) {
        t.m_nAccepted.fetch_sub(1);
        m_nAssigned.fetch_sub(1);
        return;
    }
    m_byOwner.erase(owner);
    if (reason != kByRun)
        t.m_inbound->OnConnectionLost(owner);
}

void CTcpTransport::CWorker::Publish()
{
    m_nPublishedConnections.store(static_cast<unsigned>(m_connections.size()), std::memory_order_relaxed);
    m_nPublishedInput.store(m_nInput, std::memory_order_relaxed);
    m_nPublishedOutput.store(m_nOutput, std::memory_order_relaxed);
    m_nPublishedHeld.store(m_nHeld, std::memory_order_relaxed);
    m_nPublishedMost.store(m_nMost, std::memory_order_relaxed);
}

CTcpTransport::CTcpTransport() = default;

CTcpTransport::~CTcpTransport()
{
    Stop();
}

void CTcpTransport::Configure(const CTcpSettings& settings)
{
    m_settings = settings;
    if (m_settings.threads == 0)
        m_settings.threads = 1;
    if (m_settings.outputLimit == 0)
        m_settings.outputLimit = 1;
}

CTcpTransport::TimePoint CTcpTransport::Now() const
{
    return m_settings.now ? m_settings.now() : std::chrono::steady_clock::now();
}

size_t CTcpTransport::RecordBytes()
{
    return sizeof(CConnection) + kEntryBytes;
}

size_t CTcpTransport::MostHeld(const CTcpSettings& settings)
{
    // The framer: what one read left plus the next read (Compact runs between); the output: below twice the limit.
    size_t limit = settings.outputLimit == 0 ? 1 : settings.outputLimit;
    return RecordBytes() + (settings.maxMessage + kReadChunk + 1) + (2 * limit + 1);
}

bool CTcpTransport::Open(const sockaddr_in& address, USHORT port, unsigned maxConnections, size_t maxMessageSize)
{
    m_settings.maxConnections = maxConnections;
    m_settings.maxMessage = maxMessageSize;
    RaiseDescriptorLimit();
    m_wake = MakeSignal();
    m_spare = CFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    m_listener = CFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_wake.Valid() || !m_listener.Valid())
        return false;
    int one = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bind = address;
    bind.sin_port = htons(port);
    return ::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&bind), sizeof(bind)) == 0 &&
           ::listen(m_listener.Get(), SOMAXCONN) == 0;
}

USHORT CTcpTransport::LocalPort() const
{
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

bool CTcpTransport::Start(IInbound& inbound, unsigned stripe)
{
    m_inbound = &inbound;
    try {
        for (unsigned i = 0; i < m_settings.threads; ++i) {
            m_workers.emplace_back(new CWorker(*this, stripe + i));
            if (!m_workers.back()->Open())
                return false;
        }
        for (auto& worker : m_workers) {
            CWorker* w = worker.get();
            w->m_thread = std::thread([w] { w->Run(); });
        }
        m_acceptor = std::thread([this] { AcceptLoop(); });
    } catch (...) {
        return false;
    }
    m_bStarted = true;
    return true;
}

void CTcpTransport::Stop()
{
    // The workers stay (other threads may still post to them, in vain); their threads and connections go.
    m_bStop.store(true);
    Signal(m_wake);
    for (auto& worker : m_workers)
        Signal(worker->m_wake);
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (auto& worker : m_workers) {
        if (worker->m_thread.joinable())
            worker->m_thread.join();
        worker->Clear();
    }
}

void CTcpTransport::AcceptLoop()
{
    pollfd fds[2] = {{m_wake.Get(), POLLIN, 0}, {m_listener.Get(), POLLIN, 0}};
    while (!m_bStop.load()) {
        if (::poll(fds, 2, -1) <= 0)
            continue;
        if (m_bStop.load())
            break;
        if (fds[1].revents & POLLIN)
            Accept();
    }
}

void CTcpTransport::Accept()
{
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        int fd = ::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && m_spare.Valid()) {
                // Out of descriptors: the spare one makes room to take the connection off the queue and refuse
                // it, rather than leave it there to wake this thread without end.
                m_spare.Reset();
                int refused = ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    m_inbound->Count(m_workers[0]->m_nStripe, kCountConnectionsRefused);
                    Refuse(refused);
                }
                m_spare = CFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                // No spare either: wait a little for descriptors to come free.
                pollfd wake{m_wake.Get(), POLLIN, 0};
                ::poll(&wake, 1, 10);
            }
            return;
        }
        if (m_nAccepted.load() >= m_settings.maxConnections) {
            // Counted first: the peer may look as soon as it is refused.
            m_inbound->Count(m_workers[0]->m_nStripe, kCountConnectionsRefused);
            Refuse(fd);
            continue;
        }
        Hand(fd, from);
    }
}

void CTcpTransport::Hand(int fd, const sockaddr_in& from)
{
    // Answers go out as soon as they are written; a peer that sends many at once gets them in one write anyway.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    CWorker* least = m_workers[0].get();
    for (auto& worker : m_workers) {
        if (worker->m_nAssigned.load() < least->m_nAssigned.load())
            least = worker.get();
    }
    try {
        std::lock_guard<std::mutex> guard(least->m_lock);
        least->m_incoming.push_back({fd, from});
    } catch (const std::bad_alloc&) {
        m_inbound->Count(least->m_nStripe, kCountConnectionsRefused);
        Refuse(fd);
        return;
    }
    m_nAccepted.fetch_add(1);
    least->m_nAssigned.fetch_add(1);
    m_inbound->Count(least->m_nStripe, kCountConnectionsAccepted);
    Signal(least->m_wake);
}

bool CTcpTransport::SendToServer(uint64_t owner, const sockaddr_in& server, const std::string& bytes)
{
    if (m_bStop.load() || m_workers.empty())
        return false;
    try {
        CWorker::CCommand command;
        command.owner = owner;
        command.server = server;
        command.bytes = bytes;
        m_workers[owner % m_workers.size()]->Post(std::move(command));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CTcpTransport::CloseOwned(uint64_t owner)
{
    if (m_workers.empty())
        return;
    try {
        CWorker::CCommand command;
        command.close = true;
        command.owner = owner;
        m_workers[owner % m_workers.size()]->Post(std::move(command));
    } catch (const std::bad_alloc&) {
    }
}

CTcpStats CTcpTransport::Stats() const
{
    CTcpStats stats;
    stats.accepted = m_nAccepted.load();
    for (const auto& worker : m_workers) {
        unsigned connections = worker->m_nPublishedConnections.load(std::memory_order_relaxed);
        stats.connections += connections;
        stats.perThread.push_back(connections);
        stats.inputBytes += worker->m_nPublishedInput.load(std::memory_order_relaxed);
        stats.outputBytes += worker->m_nPublishedOutput.load(std::memory_order_relaxed);
        stats.heldBytes += worker->m_nPublishedHeld.load(std::memory_order_relaxed);
        stats.mostHeld = std::max<uint64_t>(stats.mostHeld, worker->m_nPublishedMost.load(std::memory_order_relaxed));
    }
    return stats;
}

bool CTcpTransport::Sweep()
{
    if (!m_bStarted || m_bStop.load())
        return false;
    uint64_t asked = m_nSweepAsked.fetch_add(1) + 1;
    for (auto& worker : m_workers)
        Signal(worker->m_wake);
    std::unique_lock<std::mutex> guard(m_sweepLock);
    return m_sweepDone.wait_for(guard, std::chrono::seconds(10), [&] {
        for (auto& worker : m_workers) {
            if (worker->m_nSweepDone < asked)
                return false;
        }
        return true;
    });
}

}  // namespace SoftAgent
