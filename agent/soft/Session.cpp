/*
 * Runs one agent on sockets and threads of its own. Start opens the sockets, resets the shared
 * status and launches the threads, each of which loops in RunUdp or RunTcp until the stop flag is
 * set. Both loops pass what they read to HandleInbound, which gives responses to the register
 * client and answers requests that match a rule. The client sends through SendToServer and reports
 * through OnClientEvent, always under m_clientLock. Counters, status and events are shared with
 * the owner, and destroying the session stops and joins its threads.
 */
#include "agent/soft/Session.h"

#include "agent/soft/RegisterClient.h"
#include "agent/soft/StreamFramer.h"
#include "platform/Seams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_set>

namespace SoftAgent {

// m_bWanted reads the member m_callback, not the parameter, which has been moved from by then;
// this needs m_callback declared before it. With neither a callback nor a limit, posters can skip
// building events.
CEventSink::CEventSink(std::function<void(const CEvent&)> callback, size_t limit)
    : m_callback(std::move(callback)), m_nLimit(limit), m_bWanted(m_callback || limit > 0)
{
}

// With a callback the event is delivered on the posting thread and never queued, so Wait finds
// nothing. The callback may run on a session thread, some of the time under the client lock, so it
// must not destroy the session: Join would then wait for its own thread.
void CEventSink::Post(CEvent event)
{
    if (m_callback) {
        m_callback(event);
        return;
    }
    if (m_nLimit == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A full queue gives up its oldest event rather than block the poster: with a limit of 3,
        // posting D after A, B and C leaves B, C and D.
        if (m_queue.size() >= m_nLimit)
            m_queue.pop_front();
        m_queue.push_back(std::move(event));
    }
    m_posted.notify_all();
}

bool CEventSink::Wait(CEvent& event, unsigned timeoutMs)
{
    // The predicate covers both spurious wakes and an event queued before the wait began. A
    // timeout of 0 just looks at the queue.
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_posted.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !m_queue.empty(); }))
        return false;
    event = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

// Adds up the stripes with relaxed loads while threads keep counting, so the totals are not one
// instant's picture: a message may already be in received but not yet in the counter of its
// outcome.
CCounters CCounterSet::Snapshot() const
{
    uint64_t sum[kCounterCount] = {};
    for (const CStripe& stripe : stripes) {
        for (unsigned i = 0; i < kCounterCount; ++i)
            sum[i] += stripe.values[i].load(std::memory_order_relaxed);
    }
    CCounters c;
    c.received = sum[kCountReceived];
    c.droppedMalformed = sum[kCountDroppedMalformed];
    c.droppedOversized = sum[kCountDroppedOversized];
    c.droppedUnmatched = sum[kCountDroppedUnmatched];
    c.droppedStray = sum[kCountDroppedStray];
    // Derived here from the four causes, so no thread has to keep a separate total in step with
    // them.
    c.dropped = c.droppedMalformed + c.droppedOversized + c.droppedUnmatched + c.droppedStray;
    c.keepalivesReceived = sum[kCountKeepalivesReceived];
    c.invitesAnswered = sum[kCountInvitesAnswered];
    c.retransmissionsAnswered = sum[kCountRetransmissionsAnswered];
    c.acksAbsorbed = sum[kCountAcksAbsorbed];
    c.requestsSent = sum[kCountRequestsSent];
    c.requestRetransmissions = sum[kCountRequestRetransmissions];
    c.keepalivesSent = sum[kCountKeepalivesSent];
    c.registrations = sum[kCountRegistrations];
    c.challenges = sum[kCountChallenges];
    c.sendErrors = sum[kCountSendErrors];
    c.connectionsAccepted = sum[kCountConnectionsAccepted];
    c.connectionsRefused = sum[kCountConnectionsRefused];
    c.connectionsClosed = sum[kCountConnectionsClosed];
    return c;
}

// Runs before the member's own destructor releases the storage, after which the bytes could no
// longer be reached. For an empty password the size is 0 and nothing is written.
CRunConfig::~CRunConfig()
{
    Platform::SecureZero(&password[0], password.size());
}

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. A move leaves the source at -1, so each descriptor
// is closed once, on whichever early return or destructor comes first.
class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(CFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFd& operator=(CFd&& other) noexcept
    {
        // Without this test a self-move would close the descriptor and then lose it.
        if (this != &other) {
            Reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    void Reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Accepts dotted IPv4 text only, since inet_pton does no name lookup; false for anything else,
// including an empty string.
bool MakeAddress(const std::string& address, USHORT port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

CPeer PeerOf(const sockaddr_in& address)
{
    CPeer peer;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    peer.address = text;
    peer.port = ntohs(address.sin_port);
    return peer;
}

// Writes all bytes to a non-blocking stream socket, waiting at most timeoutMs in all for room.
bool WriteAll(int fd, const std::string& bytes, int timeoutMs)
{
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process. A short write advances done and the loop sends the rest.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is fixed before the loop, so each wait gets only what is left: after
            // 700 ms of a 1000 ms limit the next poll waits at most 300.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left));
            continue;
        }
        return false;
    }
    return true;
}

// Transactions seen lately on one thread, to tell a retransmission from a new request.
class CRecentTransactions {
public:
    // The capacity must be above zero, since m_nNext wraps modulo the ring size. The set answers
    // the lookup and the ring remembers the order in which keys leave it.
    explicit CRecentTransactions(size_t capacity) : m_ring(capacity, 0) { m_set.reserve(capacity * 2); }
    // True when key was seen before; remembers it either way.
    bool Seen(uint64_t key)
    {
        if (m_set.count(key))
            return true;
        // Nothing is erased until the set is full, so the zeros that fill the ring at first are
        // not taken for keys. With room for 3, keys A, B and C fill the slots and D replaces A.
        // Seeing a key again does not renew its place.
        if (m_set.size() >= m_ring.size())
            m_set.erase(m_ring[m_nNext]);
        m_ring[m_nNext] = key;
        m_nNext = (m_nNext + 1) % m_ring.size();
        m_set.insert(key);
        return false;
    }

private:
    std::vector<uint64_t> m_ring;
    size_t m_nNext = 0;
    std::unordered_set<uint64_t> m_set;
};

}  // namespace

// The session's working part: the threads enter through RunThread, and the register client calls
// back through IOutput. Open must succeed before any thread starts, because the threads use the
// sockets, m_client and m_bTcp without a lock on the assumption that these no longer change.
class CSession::CImpl : public CRegisterClient::IOutput {
public:
    CImpl(CRunConfig config, std::shared_ptr<CRunStatus> status, std::shared_ptr<CEventSink> events,
          std::shared_ptr<CCounterSet> counters)
        : m_config(std::move(config)),
          m_status(std::move(status)),
          m_events(std::move(events)),
          m_counters(std::move(counters)),
          m_nTagSalt(std::random_device{}() * 0x100000001ull + std::random_device{}())
    {
    }

    HRESULT Open(std::string& localAddress, USHORT& localPort);
    void RunUdp(unsigned index);
    void RunTcp();
    // The flag is set before the write, so a thread woken by the descriptor finds it. The loops
    // never read m_stopFd, so it stays readable and wakes every thread, not just the first. After
    // a failed Open the descriptor may be invalid, and the failed write is ignored.
    void Stop()
    {
        m_bStop.store(true);
        uint64_t one = 1;
        if (::write(m_stopFd.Get(), &one, sizeof(one)) < 0) {
        }
    }
    // TCP uses a single thread because it alone owns the connection list and the server
    // connection, which have no lock.
    unsigned Threads() const { return m_bTcp ? 1 : m_nUdpThreads; }
    const char* TransportName() const { return m_bTcp ? "TCP" : "UDP"; }
    void RunThread(unsigned index)
    {
        if (m_bTcp)
            RunTcp();
        else
            RunUdp(index);
    }

    // CRegisterClient::IOutput; called with m_clientLock held.
    bool SendToServer(const std::string& bytes) override;
    void OnClientEvent(EventKind kind, ULONG value, const std::string& detail) override;

private:
    // One stream with its own framer, since a message may arrive in pieces across several reads.
    // server marks the connection this session opened to the registrar.
    struct CConnection {
        CFd fd;
        CPeer peer;
        CStreamFramer framer;
        bool server = false;
        CConnection(int socket, const CPeer& from, size_t max, bool toServer)
            : fd(socket), peer(from), framer(max), server(toServer)
        {
        }
    };

    // The host is roused once, for the first reason: until a new start, a later one (a registrar closing its
    // connection after the call that woke the host, say) must not change what the host is told when it asks.
    bool RequestWake(ULONG reason)
    {
        // The exchange succeeds only while the reason is still kReasonNone, so when several
        // threads answer at once exactly one gets true and posts the wake.
        ULONG none = kReasonNone;
        return m_status->reason.compare_exchange_strong(none, reason);
    }

    void Post(EventKind kind, ULONG value, std::string detail = std::string())
    {
        if (!m_events->Wanted())
            return;
        CEvent event;
        event.kind = kind;
        event.agent = m_config.agent;
        event.value = value;
        event.detail = std::move(detail);
        m_events->Post(std::move(event));
    }
    void Count(unsigned stripe, CounterId id) { m_counters->Add(stripe, id); }
    // Handles one message; reply is what to send back the way it came (empty for nothing).
    void HandleInbound(const char* data, size_t size, const CPeer& from, unsigned stripe, CSipMessage& message,
                       CRecentTransactions& recent, std::string& reply);
    // Called with m_clientLock held. It copies the client's state into atomics, so that the owner
    // can read it without that lock.
    void PublishGenerator()
    {
        m_status->generatorState.store(m_client->State());
        m_status->generatorError.store(m_client->ErrorCode());
        m_status->granted.store(m_client->GrantedSeconds());
    }
    int TimeoutMs();
    // Wakes the thread that runs the client's timers. It may be asleep until an old deadline when
    // another thread hands the client a response that sets a new one.
    void Kick()
    {
        uint64_t one = 1;
        if (m_kickFd.Valid() && ::write(m_kickFd.Get(), &one, sizeof(one)) < 0) {
        }
    }
    bool ConnectToServer();
    void ServeConnection(CConnection& connection, bool& closed, CSipMessage& message, CRecentTransactions& recent);

    CRunConfig m_config;
    std::shared_ptr<CRunStatus> m_status;
    std::shared_ptr<CEventSink> m_events;
    std::shared_ptr<CCounterSet> m_counters;
    // Drawn once, so every reply of this session is built with the same salt, whichever thread
    // builds it.
    uint64_t m_nTagSalt;
    std::atomic<bool> m_bStop{false};
    CFd m_stopFd;
    CFd m_kickFd;
    bool m_bTcp = false;
    unsigned m_nUdpThreads = 1;
    std::vector<CFd> m_udp;
    CFd m_listener;
    sockaddr_in m_server{};
    std::string m_serverText;

    // Guards each call into m_client after Open, since any UDP thread may read a response while
    // thread 0 runs the timers.
    std::mutex m_clientLock;
    CRegisterRequest m_request;
    // Declared after m_request, so the client is destroyed before the request it was built from.
    std::unique_ptr<CRegisterClient> m_client;
    // Stream mode only, touched by its one thread.
    std::unique_ptr<CConnection> m_serverConnection;
};

// Prepares all that the threads need and starts none. What was opened before a failed step is
// closed by its CFd, so an early return needs no cleanup. The address and port handed back are
// those written into the REGISTER.
HRESULT CSession::CImpl::Open(std::string& localAddress, USHORT& localPort)
{
    const COptions& options = m_config.options;
    m_bTcp = (m_config.hasGenerator ? m_config.transport : options.transportWithoutGenerator) == 1;
    m_stopFd = CFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_kickFd = CFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_stopFd.Valid() || !m_kickFd.Valid())
        return AGENT_E_NETWORK;

    sockaddr_in bind{};
    if (!MakeAddress(options.bindAddress, options.localPort, bind))
        return E_INVALIDARG;
    if (m_config.hasGenerator && !MakeAddress(m_config.serverAddress, m_config.serverPort, m_server))
        return E_INVALIDARG;
    m_serverText = m_config.serverAddress + ":" + std::to_string(m_config.serverPort);

    USHORT port = options.localPort;
    int one = 1;
    if (m_bTcp) {
        m_listener = CFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!m_listener.Valid())
            return AGENT_E_NETWORK;
        ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&bind), sizeof(bind)) != 0 ||
            ::listen(m_listener.Get(), 64) != 0)
            return AGENT_E_NETWORK;
        sockaddr_in bound{};
        // Asked back because a configured port of 0 lets the kernel choose one, and the REGISTER
        // must name the real port.
        socklen_t length = sizeof(bound);
        ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
    } else {
        // The thread index doubles as the counter stripe, so there can be no more threads than
        // stripes; a setting of 0 still gives one thread.
        m_nUdpThreads = std::max(1u, std::min(options.answeringThreads, CCounterSet::kStripes));
        unsigned sockets = options.socketPerThread ? m_nUdpThreads : 1;
        for (unsigned i = 0; i < sockets; ++i) {
            CFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!fd.Valid())
                return AGENT_E_NETWORK;
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
            int buffer = 1 << 21;
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
            // With port 0 the first socket takes whatever the kernel picks, and port then holds
            // it, so the others bind to the same one: if the first gets 40000, so do the rest.
            bind.sin_port = htons(port);
            if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&bind), sizeof(bind)) != 0)
                return AGENT_E_NETWORK;
            if (port == 0) {
                sockaddr_in bound{};
                socklen_t length = sizeof(bound);
                ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
                port = ntohs(bound.sin_port);
            }
            m_udp.push_back(std::move(fd));
        }
    }

    // The address the registrar sees us at: the bound one, or the one the route to the server leaves from.
    localAddress = options.bindAddress;
    // The wildcard address cannot be given to a registrar as a place to reach us. Without a
    // generator, or when the probe fails, loopback stands in.
    if (bind.sin_addr.s_addr == htonl(INADDR_ANY)) {
        localAddress = "127.0.0.1";
        if (m_config.hasGenerator) {
            // Connecting a UDP socket sends nothing; it only makes the kernel choose a route, and
            // with it the local address that getsockname then reports.
            CFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in mine{};
            socklen_t length = sizeof(mine);
            if (probe.Valid() && ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server)) == 0 &&
                ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&mine), &length) == 0)
                localAddress = PeerOf(mine).address;
        }
    }
    localPort = port;

    if (m_config.hasGenerator) {
        if (!m_request.Prepare(m_config.registerText, localAddress, port))
            return E_INVALIDARG;
        CRegisterClient::CSettings settings;
        settings.reliable = m_bTcp;
        // A setting of 0 becomes 1 ms, so the timer cannot fire without pause.
        settings.t1 = CRegisterClient::Ms(std::max(1u, options.t1Ms));
        settings.t2 = CRegisterClient::Ms(std::max(options.t1Ms, options.t2Ms));
        double scale = options.intervalScale > 0 ? options.intervalScale : 1.0;
        // The product is cut to whole milliseconds: 90 s at a scale of 0.1 gives 9000 ms.
        settings.refreshInterval =
            CRegisterClient::Ms(static_cast<long long>(m_config.retransmitSeconds * 1000.0 * scale));
        settings.keepaliveInterval =
            CRegisterClient::Ms(static_cast<long long>(m_config.keepaliveSeconds * 1000.0 * scale));
        settings.expiryScale = scale;
        settings.haveCredential = m_config.hasCredential;
        settings.user = m_config.user;
        settings.password = m_config.password;
        settings.backoffBase = CRegisterClient::Ms(std::max(1u, options.backoffBaseMs));
        settings.backoffCap = CRegisterClient::Ms(std::max(options.backoffBaseMs, options.backoffCapMs));
        settings.unregisterLimit = CRegisterClient::Ms(options.unregisterLimitMs);
        m_client.reset(new CRegisterClient(m_request, settings, *this));
        // The settings are a second copy of the password, wiped as soon as the client has been
        // constructed from them.
        Platform::SecureZero(&settings.password[0], settings.password.size());
    }
    return S_OK;
}

// Called from SendToServer with m_clientLock held, on the one TCP thread, so no other connection
// is served while it waits. m_serverConnection is set only when the connection stands; on failure
// the local CFd closes the socket.
bool CSession::CImpl::ConnectToServer()
{
    CFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return false;
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server)) != 0) {
        if (errno != EINPROGRESS)
            return false;
        // The wait follows t1 but ends at ten seconds: 100 ms gives 6400 ms, while 500 ms would
        // give 32000 and is cut to 10000.
        int timeout = static_cast<int>(std::min<unsigned long long>(64ull * m_config.options.t1Ms, 10000));
        pollfd p{fd.Get(), POLLOUT, 0};
        if (::poll(&p, 1, timeout) != 1)
            return false;
        // A failed connect makes the socket writable too, so only SO_ERROR tells success from
        // refusal.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    CPeer peer;
    peer.address = m_config.serverAddress;
    peer.port = m_config.serverPort;
    // Built with -1 and given the descriptor afterwards, so the local CFd still owns the socket if
    // the allocation throws.
    m_serverConnection.reset(new CConnection(-1, peer, m_config.options.maxMessageSize, true));
    m_serverConnection->fd = std::move(fd);
    return true;
}

// Over TCP the connection is opened on the first send and again on the first send after it was
// dropped. Over UDP the bytes leave from the listening socket, so the registrar sees the same
// source port that we read from. False tells the client that the transport failed at once.
bool CSession::CImpl::SendToServer(const std::string& bytes)
{
    bool sent;
    if (m_bTcp) {
        if (!m_serverConnection && !ConnectToServer()) {
            Count(0, kCountSendErrors);
            return false;
        }
        // A write that fails or times out may have left half a message on the stream, so the
        // connection is given up rather than used again.
        sent = WriteAll(m_serverConnection->fd.Get(), bytes, 1000);
        if (!sent)
            m_serverConnection.reset();
    } else {
        ssize_t n = ::sendto(m_udp[0].Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_server),
                             sizeof(m_server));
        sent = n == static_cast<ssize_t>(bytes.size());
    }
    if (!sent)
        Count(0, kCountSendErrors);
    return sent;
}

void CSession::CImpl::OnClientEvent(EventKind kind, ULONG value, const std::string& detail)
{
    // The host may query the generator as soon as it sees the event.
    PublishGenerator();
    switch (kind) {
    case EventKind::RequestSent:
        Count(0, kCountRequestsSent);
        Post(kind, value, (m_bTcp ? "TCP " : "UDP ") + m_serverText);
        break;
    case EventKind::RequestRetransmitted:
        Count(0, kCountRequestRetransmissions);
        Post(kind, value);
        break;
    case EventKind::Challenged:
        Count(0, kCountChallenges);
        Post(kind, value, detail);
        break;
    case EventKind::Registered:
        Count(0, kCountRegistrations);
        Post(kind, value);
        break;
    case EventKind::KeepaliveSent:
        Count(0, kCountKeepalivesSent);
        Post(kind, value);
        break;
    case EventKind::RegistrationFailed: {
        // The reason is in place before anyone hears of the failure.
        bool first = RequestWake(kReasonGeneratorError);
        Post(kind, value);
        if (first)
            Post(EventKind::WakeRequested, kReasonGeneratorError, "registration failed");
        break;
    }
    default:
        Post(kind, value, detail);
        break;
    }
}

// Each message ends in one outcome counter besides received, and reply stays empty unless a rule
// matched and a response could be built. The caller clears message between calls. stripe is the
// calling thread's index, which keeps threads off each other's counters.
void CSession::CImpl::HandleInbound(const char* data, size_t size, const CPeer& from, unsigned stripe,
                                    CSipMessage& message, CRecentTransactions& recent, std::string& reply)
{
    reply.clear();
    Count(stripe, kCountReceived);
    // An ACK is absorbed whatever it holds, so it is not worth parsing; it ends a transaction we answered.
    if (size > 4 && size <= m_config.options.maxMessageSize && std::memcmp(data, "ACK ", 4) == 0) {
        Count(stripe, kCountAcksAbsorbed);
        return;
    }
    switch (ClassifyInbound(data, size, m_config.options.maxMessageSize, message)) {
    case InboundKind::Keepalive:
        Count(stripe, kCountKeepalivesReceived);
        return;
    case InboundKind::Oversized:
        Count(stripe, kCountDroppedOversized);
        return;
    case InboundKind::Malformed:
        Count(stripe, kCountDroppedMalformed);
        return;
    case InboundKind::Response: {
        bool matched = false;
        // The pointer is tested without the lock because it does not change once the threads run;
        // the client behind it is used only under the lock.
        if (m_client) {
            std::lock_guard<std::mutex> guard(m_clientLock);
            matched = m_client->OnResponse(message, Clock::now());
            PublishGenerator();
        }
        // Kick comes after the lock is released, so the woken thread can take it straight away to
        // read the new deadline.
        if (matched)
            Kick();
        else
            Count(stripe, kCountDroppedStray);
        return;
    }
    case InboundKind::Request:
        break;
    }
    std::string method = message.Method();
    const CRunConfig::CRule* rule = nullptr;
    // The first rule for a method wins; a later one for the same method is never reached.
    for (const CRunConfig::CRule& r : m_config.rules) {
        if (r.method == method) {
            rule = &r;
            break;
        }
    }
    if (!rule) {
        Count(stripe, kCountDroppedUnmatched);
        return;
    }
    // Recorded before the response is built, so the transaction counts as seen even when building
    // fails. A repeat is built anew from the same rule and salt, and it skips the wake below.
    bool repeat = recent.Seen(TransactionKey(message));
    // Copied only when someone takes events, which spares a string for each request under load.
    std::string callId = m_events->Wanted() ? message.CallId() : std::string();
    if (!BuildResponse(message, rule->document, from, m_nTagSalt, reply)) {
        reply.clear();
        Count(stripe, kCountDroppedMalformed);
        return;
    }
    if (repeat) {
        Count(stripe, kCountRetransmissionsAnswered);
        Post(EventKind::InviteReanswered, static_cast<ULONG>(rule->document.statusCode), callId);
        return;
    }
    Count(stripe, kCountInvitesAnswered);
    // The reason is stored before either event is posted, so an owner that reacts to the event
    // already finds it in the status.
    bool first = RequestWake(kReasonFilterMatch);
    Post(EventKind::InviteAnswered, static_cast<ULONG>(rule->document.statusCode), callId);
    if (first)
        Post(EventKind::WakeRequested, kReasonFilterMatch, method + " from " + from.address);
}

// How long the thread that drives the client may sleep. The one-second ceiling makes it look again
// even when no deadline is set.
int CSession::CImpl::TimeoutMs()
{
    if (!m_client)
        return 1000;
    CRegisterClient::TimePoint next;
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        next = m_client->NextDeadline();
    }
    if (next == CRegisterClient::TimePoint::max())
        return 1000;
    // The cast drops the fraction, so one is added to avoid waking just short of the deadline and
    // spinning: 2.6 ms left becomes 3. A deadline 5 ms past comes out negative and is raised to 0,
    // which makes the wait return at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
}

// One answering thread: it waits, takes up to a batch of datagrams with one call, handles each and
// sends the replies together. Thread 0 also starts the register client and runs its timers; the
// others sleep until a datagram or the stop arrives.
void CSession::CImpl::RunUdp(unsigned index)
{
    constexpr unsigned kBatch = 32;
    // One byte over the limit, so a datagram just too long still shows a size above it instead of
    // passing for one that fits.
    const size_t bufferSize = m_config.options.maxMessageSize + 1;
    std::vector<char> buffers(kBatch * bufferSize);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in sources[kBatch];
    std::vector<std::string> replies(kBatch);
    mmsghdr outgoing[kBatch];
    iovec outVectors[kBatch];
    CSipMessage message;
    CRecentTransactions recent(4096);
    bool shared = m_udp.size() == 1;
    int fd = m_udp[shared ? 0 : index].Get();
    // Only one thread may drive the timers, and only that thread watches m_kickFd and waits with a
    // timeout.
    bool control = index == 0 && m_client;

    // Threads that share one socket are woken one at a time for it (EPOLLEXCLUSIVE), so that every datagram goes
    // to whichever thread is free, as with workers reading one socket.
    CFd poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN | (shared ? static_cast<uint32_t>(EPOLLEXCLUSIVE) : 0u);
    // The numbers tell the sources apart after the wait: 0 for the datagram socket, 1 for the stop
    // and 2 for a kick.
    watch.data.u32 = 0;
    bool ready = poller.Valid() && ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &watch) == 0;
    watch.events = EPOLLIN;
    watch.data.u32 = 1;
    ready = ready && ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, m_stopFd.Get(), &watch) == 0;
    watch.data.u32 = 2;
    ready = ready && (!control || ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, m_kickFd.Get(), &watch) == 0);
    if (!ready)
        return;

    if (control) {
        std::lock_guard<std::mutex> guard(m_clientLock);
        m_client->Start(Clock::now());
        PublishGenerator();
    }
    while (!m_bStop.load()) {
        epoll_event events[3];
        int count = ::epoll_wait(poller.Get(), events, 3, control ? TimeoutMs() : -1);
        if (m_bStop.load())
            break;
        bool readable = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u32 == 0)
                readable = true;
            if (events[i].data.u32 == 2) {
                // Reading resets the eventfd's count; left unread it would stay readable and each
                // wait would return at once. Several kicks before the read collapse into one wake.
                uint64_t value;
                if (::read(m_kickFd.Get(), &value, sizeof(value)) < 0) {
                }
            }
        }
        // Done on each wake, not just on a timeout, so a steady stream of datagrams cannot hold
        // back a due refresh or retransmission.
        if (control) {
            std::lock_guard<std::mutex> guard(m_clientLock);
            m_client->Tick(Clock::now());
            PublishGenerator();
        }
        if (!readable)
            continue;
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i].iov_base = buffers.data() + i * bufferSize;
            vectors[i].iov_len = bufferSize;
            // Rebuilt for each batch because the kernel writes the received address length and
            // flags over what was there.
            std::memset(&messages[i], 0, sizeof(messages[i]));
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        }
        // One batch per wake is enough, as epoll reports the socket again while datagrams remain.
        // On a shared socket another thread may have emptied it first, and then nothing is
        // received.
        int received = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (received <= 0)
            continue;
        unsigned out = 0;
        for (int i = 0; i < received; ++i) {
            size_t length = messages[i].msg_len;
            // The length set here is more than the buffer holds, so it serves only to fail the
            // size limit and must not be used to read the data.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                length = bufferSize + 1;  // over the limit, whatever its real size
            if (messages[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || sources[i].sin_family != AF_INET)
                continue;
            CPeer from = PeerOf(sources[i]);
            // Replies are filled by out, not i, so a message without an answer leaves no gap: if
            // datagrams 0 and 2 of three are answered, they take slots 0 and 1. A slot is not
            // touched again until the batch is sent, which keeps the pointers taken below valid.
            HandleInbound(buffers.data() + i * bufferSize, length, from, index, message, recent, replies[out]);
            message.Clear();
            if (replies[out].empty())
                continue;
            outVectors[out].iov_base = &replies[out][0];
            outVectors[out].iov_len = replies[out].size();
            std::memset(&outgoing[out], 0, sizeof(outgoing[out]));
            outgoing[out].msg_hdr.msg_iov = &outVectors[out];
            outgoing[out].msg_hdr.msg_iovlen = 1;
            // Points into sources, so the replies must be sent before the next recvmmsg overwrites
            // the addresses.
            outgoing[out].msg_hdr.msg_name = &sources[i];
            outgoing[out].msg_hdr.msg_namelen = sizeof(sources[i]);
            ++out;
        }
        unsigned sent = 0;
        while (sent < out) {
            // sendmmsg reports an error only when the first datagram it is given fails. With five
            // replies, a result of 3 moves on to the fourth; if that one fails it is counted and
            // skipped, and the fifth is still tried.
            int n = ::sendmmsg(fd, outgoing + sent, out - sent, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                // This datagram cannot go; count it and try the rest.
                Count(index, kCountSendErrors);
                ++sent;
                continue;
            }
            sent += static_cast<unsigned>(n);
        }
    }
}

// Reads what has arrived on one stream and handles every complete message in it, while an
// unfinished one waits in the framer for the next call. closed tells the caller to drop the
// connection; this method leaves the list alone.
void CSession::CImpl::ServeConnection(CConnection& connection, bool& closed, CSipMessage& message,
                                      CRecentTransactions& recent)
{
    char buffer[65536];
    closed = false;
    for (;;) {
        ssize_t n = ::recv(connection.fd.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        // End of stream and real errors close the connection; an empty socket or an interrupted
        // call only ends this round, and poll reports any data left.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed = true;
            break;
        }
        if (n < 0)
            break;
        connection.framer.Append(buffer, static_cast<size_t>(n));
        std::string item, reply;
        for (;;) {
            CStreamFramer::Result result = connection.framer.Next(item);
            if (result == CStreamFramer::kNeedMore)
                break;
            // Once framing is lost, nothing marks where the next message begins, so the whole
            // connection goes, counted as one malformed message.
            if (result == CStreamFramer::kBroken) {
                Count(0, kCountReceived);
                Count(0, kCountDroppedMalformed);
                closed = true;
                return;
            }
            if (result == CStreamFramer::kKeepalive) {
                Count(0, kCountKeepalivesReceived);
                continue;
            }
            HandleInbound(item.data(), item.size(), connection.peer, 0, message, recent, reply);
            message.Clear();
            // Waits at most a second for a peer that does not read, because this one thread serves
            // the other connections too.
            if (!reply.empty() && !WriteAll(connection.fd.Get(), reply, 1000)) {
                Count(0, kCountSendErrors);
                closed = true;
                return;
            }
        }
        // A read that did not fill the buffer has most likely emptied the socket, so another recv
        // is spared; poll reports whatever comes later.
        if (static_cast<size_t>(n) < sizeof(buffer))
            break;
    }
}

// Serves the listener, the registrar's connection and the accepted ones in a single poll loop,
// with the client's timers run at the end of each round. All connections share one memory of
// recent transactions, so a request repeated over another connection is still known.
void CSession::CImpl::RunTcp()
{
    std::vector<std::unique_ptr<CConnection>> connections;
    CSipMessage message;
    CRecentTransactions recent(4096);
    if (m_client) {
        std::lock_guard<std::mutex> guard(m_clientLock);
        m_client->Start(Clock::now());
        PublishGenerator();
    }
    while (!m_bStop.load()) {
        std::vector<pollfd> fds;
        fds.push_back({m_stopFd.Get(), POLLIN, 0});
        fds.push_back({m_listener.Get(), POLLIN, 0});
        // Without a server connection the slot holds -1, which poll ignores. This keeps the
        // accepted connections at index 3 and up.
        fds.push_back({m_serverConnection ? m_serverConnection->fd.Get() : -1, POLLIN, 0});
        for (auto& c : connections)
            fds.push_back({c->fd.Get(), POLLIN, 0});
        int count = ::poll(fds.data(), fds.size(), TimeoutMs());
        if (m_bStop.load())
            break;
        // Only the connections polled have an entry in fds; one accepted below waits for the next poll.
        const size_t polled = connections.size();
        if (count > 0 && (fds[1].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            // Takes one connection per round; the listener stays readable while others wait, so
            // the next poll returns for them.
            int fd = ::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&from), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                // At the limit the connection is accepted and closed at once. Left in the backlog,
                // it would keep the listener readable and the loop spinning.
                if (connections.size() >= m_config.options.maxConnections) {
                    ::close(fd);
                    Count(0, kCountConnectionsRefused);
                } else {
                    Count(0, kCountConnectionsAccepted);
                    connections.emplace_back(new CConnection(fd, PeerOf(from), m_config.options.maxMessageSize, false));
                }
            }
        }
        if (count > 0 && m_serverConnection && fds[2].fd == m_serverConnection->fd.Get() &&
            (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool closed = false;
            ServeConnection(*m_serverConnection, closed, message, recent);
            if (closed) {
                Count(0, kCountConnectionsClosed);
                // Dropped before the client hears of it, so that a send made in response opens a
                // new connection instead of writing to the dead one.
                m_serverConnection.reset();
                std::lock_guard<std::mutex> guard(m_clientLock);
                m_client->OnConnectionLost(Clock::now());
                PublishGenerator();
            }
        }
        for (size_t i = 0; count > 0 && i < polled; ++i) {
            if (!(fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            bool closed = false;
            ServeConnection(*connections[i], closed, message, recent);
            if (closed) {
                Count(0, kCountConnectionsClosed);
                // Only emptied here: erasing inside the loop would shift the later connections
                // away from their entries in fds. The empty places are removed together after the
                // loop.
                connections[i].reset();
            }
        }
        connections.erase(std::remove(connections.begin(), connections.end(), nullptr), connections.end());
        if (m_client) {
            std::lock_guard<std::mutex> guard(m_clientLock);
            m_client->Tick(Clock::now());
            PublishGenerator();
        }
    }
    m_serverConnection.reset();
}

CSession::CSession() = default;

// Stops before joining, since otherwise the threads would not leave their loops. Both calls do no
// harm when the session never started or was already stopped.
CSession::~CSession()
{
    RequestStop();
    Join();
}

// Returns a running session, or null with the cause in hr. If Open fails, the status and the
// events are left untouched, so the owner sees neither a start nor a stop.
std::unique_ptr<CSession> CSession::Start(CRunConfig config, std::shared_ptr<CRunStatus> status,
                                          std::shared_ptr<CEventSink> events, std::shared_ptr<CCounterSet> counters,
                                          HRESULT& hr)
{
    std::unique_ptr<CSession> session(new CSession());
    // Taken before config is moved into the implementation.
    AgentHandle agent = config.agent;
    session->m_impl.reset(new CImpl(std::move(config), status, events, std::move(counters)));
    hr = session->m_impl->Open(session->m_localAddress, session->m_nLocalPort);
    if (FAILED(hr))
        return nullptr;
    status->reason.store(kReasonNone);
    status->generatorState.store(kGeneratorIdle);
    status->generatorError.store(0);
    status->granted.store(0);
    status->state.store(kAgentActive);
    unsigned threads = session->m_impl->Threads();
    // Set to the full number before the first thread exists. Counted up one by one, a thread that
    // ended early could reach zero and report the agent stopped while others were still to start.
    session->m_nRunning.store(threads);
    CSession* self = session.get();
    // Run once for each planned thread; the one that brings the count to zero reports the stop. It
    // holds its own references to status and events, while self stays valid because the session
    // joins its threads before it goes.
    auto finish = [self, status, events, agent] {
        if (self->m_nRunning.fetch_sub(1) == 1) {
            status->state.store(kAgentStopped);
            if (events->Wanted()) {
                CEvent event;
                event.kind = EventKind::Stopped;
                event.agent = agent;
                events->Post(std::move(event));
            }
        }
    };
    // Posted before any thread runs, so Started comes ahead of the events those threads post.
    if (events->Wanted()) {
        CEvent event;
        event.kind = EventKind::Started;
        event.agent = agent;
        event.detail = std::string(self->m_impl->TransportName()) + " " + self->m_localAddress + ":" +
                       std::to_string(self->m_nLocalPort);
        events->Post(std::move(event));
    }
    try {
        for (unsigned i = 0; i < threads; ++i) {
            session->m_threads.emplace_back([self, i, finish] {
                self->m_impl->RunThread(i);
                finish();
            });
        }
    } catch (...) {
        // Threads that never started will never finish: account for them here.
        unsigned started = static_cast<unsigned>(session->m_threads.size());
        // If the third of four threads fails to start, two are running and this loop accounts for
        // the other two. The count then reaches zero when the running ones end, and Stopped is
        // posted once.
        for (unsigned i = started; i < threads; ++i)
            finish();
        session->RequestStop();
        session->Join();
        hr = AGENT_E_NETWORK;
        return nullptr;
    }
    hr = S_OK;
    return session;
}

void CSession::RequestStop()
{
    if (m_impl)
        m_impl->Stop();
}

// Waits for each thread to leave its loop, so RequestStop has to come first. The list is cleared
// afterwards, which makes a second call return at once.
void CSession::Join()
{
    for (std::thread& t : m_threads) {
        if (t.joinable())
            t.join();
    }
    m_threads.clear();
}

}  // namespace SoftAgent
