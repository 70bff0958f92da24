/*
 * One thread runs a poll loop over the wake signal, the listener and the open connections, and it
 * alone touches the connection maps. Other callers append commands under a lock and signal the
 * wake; the loop then takes the whole queue and opens, writes or closes connections. Received
 * bytes go through the connection's framer, each whole message goes to the inbound handler, and
 * replies gather in the connection's output until the socket accepts them. Open has to succeed
 * before Start, and Stop joins the thread before it clears the maps.
 */
#include "agent/soft/TcpTransport.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace SoftAgent {
namespace {

// What a connection may have waiting to be written before its peer counts as gone: answers to a peer that does
// not read must not pile up without end.
constexpr size_t kMaxOutput = 1 << 20;

}  // namespace

// The state of one socket. The constructor sets opened to the moment of creation, which is right
// for an accepted connection; Run sets it again when a pending connect completes.
struct CTcpTransport::CConnection {
    CFd fd;
    CPeer peer;
    CStreamFramer framer;
    std::string out;
    bool connecting = false;
    uint64_t owner = 0;  // the run whose registrar this connection goes to; 0 for an accepted one
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    CConnection(int socket, const CPeer& from, size_t max, uint64_t run)
        : fd(socket), peer(from), framer(max), owner(run)
    {
    }
};

// Defined here rather than in the header because the map of unique_ptr needs the complete
// CConnection, which only this file has.
CTcpTransport::CTcpTransport() = default;

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
CTcpTransport::~CTcpTransport()
{
    Stop();
}

// On failure the descriptors made so far stay in the members. The listener is non-blocking so that
// a connection which vanishes between poll and accept4 cannot stall the one thread.
bool CTcpTransport::Open(const sockaddr_in& address, USHORT port, unsigned maxConnections, size_t maxMessageSize)
{
    m_nMaxConnections = maxConnections;
    m_nMaxMessage = maxMessageSize;
    m_wake = MakeSignal();
    m_listener = CFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_wake.Valid() || !m_listener.Valid())
        return false;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bind = address;
    bind.sin_port = htons(port);
    return ::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&bind), sizeof(bind)) == 0 &&
           ::listen(m_listener.Get(), 128) == 0;
}

// The handler and the stripe are set before the thread exists, so it reads them without a lock.
// The handler must live until Stop returns.
bool CTcpTransport::Start(IInbound& inbound, unsigned stripe)
{
    m_inbound = &inbound;
    m_nStripe = stripe;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

// The flag is set before the signal, so the woken poll finds it. After the join nothing else uses
// the maps and they can be cleared without a lock, with no loss reported. May be called twice, but
// the flag is never reset, so a stopped transport does not run again.
void CTcpTransport::Stop()
{
    m_bStop.store(true);
    Signal(m_wake);
    if (m_thread.joinable())
        m_thread.join();
    m_connections.clear();
    m_byOwner.clear();
}

// True means queued, not sent: a later failure comes through OnConnectionLost. The owner must not
// be 0, since 0 marks an accepted connection. The wake is signalled after the command is in the
// queue, so the thread finds it there.
bool CTcpTransport::SendToServer(uint64_t owner, const sockaddr_in& server, const std::string& bytes)
{
    if (m_bStop.load())
        return false;
    try {
        std::lock_guard<std::mutex> guard(m_commandLock);
        CCommand command;
        command.owner = owner;
        command.server = server;
        command.bytes = bytes;
        m_commands.push_back(std::move(command));
    } catch (const std::bad_alloc&) {
        return false;
    }
    Signal(m_wake);
    return true;
}

// Takes the same queue as SendToServer, so a close is carried out after the sends queued before
// it. Bytes the socket has not taken by then are dropped with the connection.
void CTcpTransport::CloseOwned(uint64_t owner)
{
    try {
        std::lock_guard<std::mutex> guard(m_commandLock);
        CCommand command;
        command.close = true;
        command.owner = owner;
        m_commands.push_back(std::move(command));
    } catch (const std::bad_alloc&) {
        return;
    }
    Signal(m_wake);
}

void CTcpTransport::RunCommands()
{
    // Swapping the queue out keeps the lock short: callers do not wait for connect or send, and a
    // handler called below may queue new commands without deadlock.
    std::vector<CCommand> commands;
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        commands.swap(m_commands);
    }
    for (CCommand& command : commands) {
        auto known = m_byOwner.find(command.owner);
        if (command.close) {
            if (known != m_byOwner.end())
                Close(known->second, false);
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
            // A non-blocking connect usually reports EINPROGRESS. The connection is then kept as
            // connecting, its bytes wait in out, and Run settles the outcome when poll reports the
            // socket.
            bool connecting = false;
            sockaddr* to = reinterpret_cast<sockaddr*>(&command.server);
            if (started && ::connect(fd.Get(), to, sizeof(command.server)) != 0) {
                connecting = errno == EINPROGRESS;
                started = connecting;
            }
            // Nothing has been entered in the maps yet, so the loss is reported directly instead
            // of through Close.
            if (!started) {
                m_inbound->OnConnectionLost(command.owner);
                continue;
            }
            id = m_nNextId++;
            // Built with -1 and given the socket afterwards, so that the local fd still owns the
            // socket should the allocation throw.
            std::unique_ptr<CConnection> connection(
                new CConnection(-1, PeerOf(command.server), m_nMaxMessage, command.owner));
            connection->fd = std::move(fd);
            connection->connecting = connecting;
            m_connections[id] = std::move(connection);
            m_byOwner[command.owner] = id;
        }
        // The entry exists: m_byOwner and m_connections gain and lose a run's connection together.
        CConnection& connection = *m_connections[id];
        connection.out += command.bytes;
        if (!connection.connecting && !Flush(connection))
            Close(id, true);
    }
}

// Takes one connection a round. Others still waiting keep the listener readable, so the next poll
// returns at once.
void CTcpTransport::Accept()
{
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    int fd = ::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The limit covers accepted connections only; those opened for runs are not in m_nAccepted.
    // The refused connection is accepted first and then closed as its CFd goes out of scope, since
    // left in the backlog it would wake poll again and again.
    if (m_nAccepted >= m_nMaxConnections) {
        CFd refused(fd);
        m_inbound->Count(m_nStripe, kCountConnectionsRefused);
        return;
    }
    m_inbound->Count(m_nStripe, kCountConnectionsAccepted);
    ++m_nAccepted;
    m_connections[m_nNextId++].reset(new CConnection(fd, PeerOf(from), m_nMaxMessage, 0));
}

// Sends until the output is empty or the socket is full, then keeps the unsent rest for a later
// POLLOUT. The limit applies to that rest: with 1,500,000 bytes queued and 400,000 taken,
// 1,100,000 remain, more than 1,048,576, and the connection is given up.
bool CTcpTransport::Flush(CConnection& connection)
{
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
        m_inbound->Count(m_nStripe, kCountSendErrors);
        return false;
    }
    connection.out.erase(0, done);
    if (connection.out.size() > kMaxOutput) {
        m_inbound->Count(m_nStripe, kCountSendErrors);
        return false;
    }
    return true;
}

// Alternates between receiving a block and taking every item the framer can cut from it, so
// several messages in one block are answered in order. A partial message stays in the framer for
// the next call.
bool CTcpTransport::Read(CConnection& connection)
{
    char buffer[65536];
    CDelivery delivery;
    delivery.stream = true;
    delivery.from = connection.peer;
    delivery.owner = connection.owner;
    delivery.opened = connection.opened;
    delivery.stripe = m_nStripe;
    std::string item, reply;
    for (;;) {
        ssize_t n = ::recv(connection.fd.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        // A peer that has shut down only its sending side can still read, so pending answers are
        // tried before the close.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Flush(connection);
            return false;
        }
        if (n < 0)
            break;
        connection.framer.Append(buffer, static_cast<size_t>(n));
        for (;;) {
            CStreamFramer::Result result = connection.framer.Next(item);
            if (result == CStreamFramer::kNeedMore)
                break;
            if (result == CStreamFramer::kBroken) {
                m_inbound->Count(m_nStripe, kCountReceived);
                m_inbound->Count(m_nStripe, kCountDroppedMalformed);
                // What was answered before the bad bytes still goes out.
                Flush(connection);
                return false;
            }
            if (result == CStreamFramer::kKeepalive) {
                m_inbound->Count(m_nStripe, kCountKeepalivesReceived);
                continue;
            }
            CPeer to = connection.peer;
            CDeferredEvent after;
            m_inbound->OnMessage(item.data(), item.size(), delivery, reply, to, after);
            connection.out += reply;
            // The reply is flushed ahead of the event, and the event is posted even when the flush
            // failed, so its receiver still hears of it.
            if (after.sink) {
                bool flushed = Flush(connection);
                after.Post();
                if (!flushed)
                    return false;
            }
        }
        // A block that is not full means the socket was most likely emptied. Should more have
        // come, poll reports it again.
        if (static_cast<size_t>(n) < sizeof(buffer))
            break;
    }
    return Flush(connection);
}

// With reportLost false the connection goes without a count or a callback. The caller's reference
// to the connection is dead afterwards.
void CTcpTransport::Close(uint64_t id, bool reportLost, bool countClosed)
{
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    // Copied because the entry is erased before the callback. Only an accepted connection, with
    // owner 0, gives back a place in m_nAccepted.
    uint64_t owner = it->second->owner;
    if (owner)
        m_byOwner.erase(owner);
    else
        --m_nAccepted;
    m_connections.erase(it);
    if (!reportLost)
        return;
    if (countClosed)
        m_inbound->Count(m_nStripe, kCountConnectionsClosed);
    if (owner)
        m_inbound->OnConnectionLost(owner);
}

// Rebuilds the poll set each round: slot 0 is the wake, slot 1 the listener, and slot 2 + i
// belongs to ids[i].
void CTcpTransport::Run()
{
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!m_bStop.load()) {
        fds.clear();
        ids.clear();
        fds.push_back({m_wake.Get(), POLLIN, 0});
        fds.push_back({m_listener.Get(), POLLIN, 0});
        for (auto& entry : m_connections) {
            short events = POLLIN;
            // POLLOUT is asked for only while something waits on it; an idle socket is nearly
            // always writable and would keep poll from sleeping.
            if (entry.second->connecting || !entry.second->out.empty())
                events |= POLLOUT;
            fds.push_back({entry.second->fd.Get(), events, 0});
            ids.push_back(entry.first);
        }
        int count = ::poll(fds.data(), fds.size(), -1);
        if (m_bStop.load())
            break;
        if (count <= 0)
            continue;
        // Connections made or closed below wait for the next poll; ids keeps the ones polled now.
        for (size_t i = 0; i < ids.size(); ++i) {
            short revents = fds[2 + i].revents;
            if (!revents)
                continue;
            // Looked up by id, not kept as a pointer, because a connection may be gone by now. Ids
            // count upwards, so an old one does not find a newer connection.
            auto it = m_connections.find(ids[i]);
            if (it == m_connections.end())
                continue;
            CConnection& connection = *it->second;
            if (connection.connecting) {
                if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
                    continue;
                int error = 0;
                socklen_t length = sizeof(error);
                if (::getsockopt(connection.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                    // A connection never made is the send's failure, not a closed connection.
                    m_inbound->Count(m_nStripe, kCountSendErrors);
                    Close(ids[i], true, false);
                    continue;
                }
                connection.connecting = false;
                connection.opened = std::chrono::steady_clock::now();
            }
            bool keep = true;
            // Read ends with a Flush, so a socket that is both readable and writable needs no
            // separate one. Errors and hang-ups also go to Read, where recv tells what happened.
            if (revents & (POLLIN | POLLHUP | POLLERR))
                keep = Read(connection);
            else if (revents & POLLOUT)
                keep = Flush(connection);
            if (!keep)
                Close(ids[i], true);
        }
        if (fds[1].revents & POLLIN)
            Accept();
        if (fds[0].revents & POLLIN) {
            // Drained before the queue is taken: a command queued after the swap signals anew and
            // wakes the next poll. The other way round, its signal could be lost.
            Drain(m_wake);
            RunCommands();
        }
    }
}

}  // namespace SoftAgent
