// The TCP transport on its own, with an inbound of the test's own and a virtual clock: connections spread over the
// workers, the connection limit, idle and slow connections closed on time, and what one connection may hold. Then
// the whole agent holding ten thousand connections at once (the client side in a child process, so that each side
// has the process's descriptors to itself).
#include "agent/soft/TcpTransport.h"
#include "tests/agent/AgentRecords.h"
#include "tests/agent/LoopbackPeers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

using SoftAgent::CDelivery;
using SoftAgent::CounterId;
using SoftAgent::CTcpSettings;
using SoftAgent::CTcpStats;
using SoftAgent::CTcpTransport;
using AgentTest::CTcpPeer;
using Clock = std::chrono::steady_clock;

// The zero length lets a reader on a stream tell that the answer ends at its blank line.
constexpr char kAnswer[] = "SIP/2.0 486 Busy Here\r\nContent-Length: 0\r\n\r\n";
// Not zero, so that a worker counting on its bare index, without the offset given to Start, would
// show up in the set of stripes.
constexpr unsigned kFirstStripe = 3;

// The declared length is taken from the body's real size, so a request is always one whole
// message. Tests that need an unfinished one send a part of this string.
std::string Request(const std::string& callId, size_t bodySize = 0)
{
    return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nCall-ID: " + callId + "\r\nContent-Length: " +
           std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'b');
}

// Answers every message with a fixed reply and counts what the transport reports.
class CInbound : public SoftAgent::IInbound {
public:
    explicit CInbound(std::string reply = kAnswer) : m_reply(std::move(reply)) {}
    void OnMessage(const char*, size_t, const CDelivery& delivery, std::string& reply, SoftAgent::CPeer&,
                   SoftAgent::CDeferredEvent&) override
    {
        // The workers deliver at the same time while the test's thread reads the results, so all
        // the plain members are touched only under this lock.
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_nMessages;
        m_stripes.insert(delivery.stripe);
        if (delivery.owner)
            ++m_nFromServer;
        reply = m_reply;
    }
    void OnConnectionLost(uint64_t owner) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lost.push_back(owner);
    }
    // The stripe is ignored, so a count is the sum over all workers. Atomics keep this apart from
    // the lock that guards the message records.
    void Count(unsigned, CounterId id) override { m_counts[id].fetch_add(1); }

    uint64_t Counted(CounterId id) const { return m_counts[id].load(); }
    unsigned Messages() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_nMessages;
    }
    unsigned FromServer() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_nFromServer;
    }
    // Returns a copy made under the lock, so the caller can compare it while workers go on
    // inserting.
    std::set<unsigned> Stripes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stripes;
    }
    std::vector<uint64_t> Lost() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lost;
    }

private:
    const std::string m_reply;
    mutable std::mutex m_lock;
    unsigned m_nMessages = 0;
    unsigned m_nFromServer = 0;
    std::set<unsigned> m_stripes;
    std::vector<uint64_t> m_lost;
    std::atomic<uint64_t> m_counts[SoftAgent::kCounterCount] = {};
};

// The time the transport measures its connections' deadlines by, moved on by the test alone.
class CDeadlineClock {
public:
    Clock::time_point Now() const { return m_base + std::chrono::milliseconds(m_nMs.load()); }
    void Advance(int64_t ms) { m_nMs.fetch_add(ms); }

private:
    const Clock::time_point m_base = Clock::now();
    std::atomic<int64_t> m_nMs{0};
};

// Waits for what the transport's threads do; the bound only keeps a broken run from hanging.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    // Real time, not the virtual clock, which would stand still here. The condition is tried
    // before the deadline is looked at, so it is checked at least once even with a timeout of
    // zero.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A transport on a port of the system's choice on loopback.
class CServer {
public:
    CServer(CTcpSettings settings, CInbound& inbound, CDeadlineClock* clock = nullptr)
    {
        if (clock)
            settings.now = [clock] { return clock->Now(); };
        m_transport.Configure(settings);
        sockaddr_in address{};
        EXPECT_TRUE(SoftAgent::MakeAddress("127.0.0.1", 0, address));
        m_bOpen = m_transport.Open(address, 0, settings.maxConnections, settings.maxMessage) &&
                  m_transport.Start(inbound, kFirstStripe);
        EXPECT_TRUE(m_bOpen);
    }
    CTcpTransport& operator*() { return m_transport; }
    CTcpTransport* operator->() { return &m_transport; }
    USHORT Port() const { return m_transport.LocalPort(); }

private:
    CTcpTransport m_transport;
    bool m_bOpen = false;
};

// True once the peer's connection has been closed by the other end (within timeoutMs).
bool ClosedBy(CTcpPeer& peer, int timeoutMs)
{
    // Whatever Read returns is dropped, so answers a test cares about must be read first. Tests
    // that expect the connection to stay open pass a short 20 ms, those that expect a close allow
    // 5000.
    bool closed = false;
    peer.Read(timeoutMs, closed);
    return closed;
}

std::string Answer(CTcpPeer& peer)
{
    // The closed flag is dropped: callers judge by the text alone, which has to begin with the
    // expected status line.
    bool closed = false;
    return peer.ReadMessage(5000, closed);
}

TEST(TcpTransport, SpreadsConnectionsEvenlyOverItsWorkers)
{
    CTcpSettings settings;
    settings.threads = 4;
    CInbound inbound;
    CServer server(settings, inbound);
    std::vector<std::unique_ptr<CTcpPeer>> peers;
    for (int i = 0; i < 100; ++i) {
        peers.emplace_back(new CTcpPeer(server.Port()));
        ASSERT_TRUE(peers.back()->Connected());
    }
    // The system completes a connect before the transport has accepted it, so the count must be
    // awaited before the spread is compared.
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().connections == 100; }));
    // 100 connections over 4 workers must come to exactly 25 each, not merely close to it.
    EXPECT_EQ(std::vector<unsigned>(4, 25), server->Stats().perThread);
    // Every connection sends, so each worker has delivered at least one message by the time the
    // stripes are compared; they must be 3, 4, 5 and 6.
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i]->Send(Request("spread-" + std::to_string(i)));
        EXPECT_EQ(0u, Answer(*peers[i]).find("SIP/2.0 486 Busy Here\r\n")) << i;
    }
    // Each worker counts on its own stripe.
    EXPECT_EQ((std::set<unsigned>{kFirstStripe, kFirstStripe + 1, kFirstStripe + 2, kFirstStripe + 3}),
              inbound.Stripes());
    EXPECT_EQ(100u, inbound.Counted(SoftAgent::kCountConnectionsAccepted));
    EXPECT_EQ(0u, inbound.Counted(SoftAgent::kCountConnectionsRefused));
}

TEST(TcpTransport, RefusesPastTheLimitCountsItAndAcceptsOnceOneCloses)
{
    CTcpSettings settings;
    settings.threads = 2;
    settings.maxConnections = 3;
    CInbound inbound;
    CServer server(settings, inbound);
    std::vector<std::unique_ptr<CTcpPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back(new CTcpPeer(server.Port()));
        peers.back()->Send(Request("held-" + std::to_string(i)));
        // Waiting for each answer proves that the connection is in and counted, so the fourth one
        // below is certain to meet a full transport.
        ASSERT_EQ(0u, Answer(*peers.back()).find("SIP/2.0 486")) << i;
    }
    CTcpPeer refused(server.Port());
    ASSERT_TRUE(refused.Connected());  // the system completes the handshake; the transport then refuses it
    EXPECT_TRUE(ClosedBy(refused, 5000));
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountConnectionsRefused));
    // Stats().accepted is the number of accepted connections open now: 3 here, 2 after one leaves.
    // The counter kCountConnectionsAccepted only grows.
    EXPECT_EQ(3u, server->Stats().accepted);

    peers[0].reset();
    // Until the transport has noticed the close, the place is still taken and the next connection
    // would be refused too.
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().accepted == 2; }));
    CTcpPeer next(server.Port());
    next.Send(Request("next"));
    EXPECT_EQ(0u, Answer(next).find("SIP/2.0 486"));
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountConnectionsRefused));
    // Three at first and one after the close make 4. The refused one appears neither here nor
    // among the closed ones below, which hold only the peer that left.
    EXPECT_EQ(4u, inbound.Counted(SoftAgent::kCountConnectionsAccepted));
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountConnectionsClosed));
}

// A registrar of the test's own: a listener, and the connection the transport makes to it.
class CRegistrar {
public:
    // Binding to port 0 lets the system choose, and getsockname then writes the chosen port back
    // into m_address, which Address hands to the transport. Since the socket already listens, the
    // transport's connect can complete before Accept is called.
    CRegistrar()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        SoftAgent::MakeAddress("127.0.0.1", 0, m_address);
        socklen_t length = sizeof(m_address);
        EXPECT_EQ(0, ::bind(m_listener, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)));
        EXPECT_EQ(0, ::listen(m_listener, 4));
        EXPECT_EQ(0, ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&m_address), &length));
    }
    ~CRegistrar()
    {
        ::close(m_listener);
        if (m_connection >= 0)
            ::close(m_connection);
    }
    const sockaddr_in& Address() const { return m_address; }
    void Send(const std::string& bytes) { EXPECT_EQ(ssize_t(bytes.size()), ::send(m_connection, bytes.data(), bytes.size(), 0)); }
    bool Accept()
    {
        // The wait is bounded so that a transport that never connects fails the test instead of
        // blocking it in accept.
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        m_connection = ::accept(m_listener, nullptr, nullptr);
        return m_connection >= 0;
    }
    // True when the transport closed its end within timeoutMs.
    bool Closed(int timeoutMs)
    {
        // Readable means either data or the end of the stream, so pending data is drained first.
        // At the end recv returns 0, and does so again on the next call, which is why the one
        // after the loop still sees it. An open connection with nothing left gives -1 instead.
        pollfd p{m_connection, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        char buffer[4096];
        while (::recv(m_connection, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
        return ::recv(m_connection, buffer, sizeof(buffer), MSG_DONTWAIT) == 0;
    }

private:
    int m_listener = -1;
    int m_connection = -1;
    sockaddr_in m_address{};
};

TEST(TcpTransport, ClosesAcceptedConnectionsIdleForTheSettingButNeverTheRegistrarOne)
{
    CDeadlineClock clock;
    CTcpSettings settings;
    settings.threads = 2;
    settings.idleMs = 1000;
    settings.slowMs = 0;
    CInbound inbound;
    CServer server(settings, inbound, &clock);
    CTcpPeer quiet(server.Port()), chatty(server.Port());
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().connections == 2; }));
    CRegistrar registrar;
    ASSERT_TRUE(server->SendToServer(7, registrar.Address(), Request("register")));
    ASSERT_TRUE(registrar.Accept());
    registrar.Send("\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return inbound.Counted(SoftAgent::kCountKeepalivesReceived) == 1; }));

    clock.Advance(600);
    chatty.Send("\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return inbound.Counted(SoftAgent::kCountKeepalivesReceived) == 2; }));
    clock.Advance(399);
    ASSERT_TRUE(server->Sweep());
    EXPECT_FALSE(ClosedBy(quiet, 20));
    EXPECT_EQ(0u, inbound.Counted(SoftAgent::kCountConnectionsClosedIdle));

    clock.Advance(1);  // the quiet one's whole setting since it came
    ASSERT_TRUE(server->Sweep());
    EXPECT_TRUE(ClosedBy(quiet, 5000));
    EXPECT_FALSE(ClosedBy(chatty, 20));
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountConnectionsClosedIdle));

    clock.Advance(600);  // the chatty one's setting since its keep-alive
    ASSERT_TRUE(server->Sweep());
    EXPECT_TRUE(ClosedBy(chatty, 5000));
    EXPECT_EQ(2u, inbound.Counted(SoftAgent::kCountConnectionsClosedIdle));
    EXPECT_EQ(2u, inbound.Counted(SoftAgent::kCountConnectionsClosed));

    // The run's connection keeps its own time.
    clock.Advance(60000);
    ASSERT_TRUE(server->Sweep());
    EXPECT_FALSE(registrar.Closed(20));
    EXPECT_TRUE(inbound.Lost().empty());
    EXPECT_EQ(1u, server->Stats().connections);
}

TEST(TcpTransport, ClosesAMessageNotWholeWithinTheSlowSettingOfItsFirstByte)
{
    CDeadlineClock clock;
    CTcpSettings settings;
    settings.idleMs = 0;
    settings.slowMs = 500;
    CInbound inbound;
    CServer server(settings, inbound, &clock);

    // A message that trickles: each piece is recent, the message is not.
    CTcpPeer trickle(server.Port());
    std::string first = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nCall-ID: slow\r\n";
    trickle.Send(first);
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().inputBytes == first.size(); }));
    clock.Advance(300);
    std::string second = "Max-Forwards: 70\r\n";
    trickle.Send(second);
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().inputBytes == first.size() + second.size(); }));
    clock.Advance(199);
    ASSERT_TRUE(server->Sweep());
    EXPECT_FALSE(ClosedBy(trickle, 20));
    clock.Advance(1);
    ASSERT_TRUE(server->Sweep());
    EXPECT_TRUE(ClosedBy(trickle, 5000));
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountConnectionsClosedSlow));

    // Each message has its own time: one that completes in time, then the next one's start.
    CTcpPeer steady(server.Port());
    std::string request = Request("steady");
    steady.Send(request.substr(0, 20));
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().inputBytes == 20; }));
    clock.Advance(400);
    steady.Send(request.substr(20) + request.substr(0, 10));
    EXPECT_EQ(0u, Answer(steady).find("SIP/2.0 486"));
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().inputBytes == 10; }));
    clock.Advance(499);
    ASSERT_TRUE(server->Sweep());
    EXPECT_FALSE(ClosedBy(steady, 20));
    clock.Advance(1);
    ASSERT_TRUE(server->Sweep());
    EXPECT_TRUE(ClosedBy(steady, 5000));
    EXPECT_EQ(2u, inbound.Counted(SoftAgent::kCountConnectionsClosedSlow));
    EXPECT_EQ(1u, inbound.Messages());
}

// A peer that sends and never reads, with a small receive buffer.
class CDeafPeer {
public:
    explicit CDeafPeer(USHORT port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer has to be set before connect, because the window offered to the other
        // side is settled during the handshake.
        int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in to{};
        SoftAgent::MakeAddress("127.0.0.1", port, to);
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~CDeafPeer() { ::close(m_fd); }
    bool Connected() const { return m_bConnected; }
    // Sends requests while the connection takes them, up to count; how many went.
    unsigned SendUpTo(unsigned count)
    {
        unsigned sent = 0;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        std::string request = Request("deaf", 1000);
        // A send may take only part of a request. The offset makes the next one continue where it
        // stopped, as starting over would spoil the framing. Only whole requests are counted.
        size_t offset = 0;
        while (sent < count && Clock::now() < deadline) {
            ssize_t n = ::send(m_fd, request.data() + offset, request.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                offset += static_cast<size_t>(n);
                if (offset == request.size()) {
                    offset = 0;
                    ++sent;
                }
                continue;
            }
            // A full send buffer is expected here and leads to the wait below; any other error
            // means the connection is gone.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            // If no room appears within 200 ms, the other side is taken to have stopped reading.
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) != 1)
                break;  // the other side has stopped taking bytes
        }
        return sent;
    }

private:
    int m_fd = -1;
    bool m_bConnected = false;
};

TEST(TcpTransport, StopsReadingFromAPeerThatTakesNoAnswersAndClosesItWhenTheOutputStaysPut)
{
    CDeadlineClock clock;
    CTcpSettings settings;
    settings.idleMs = 0;
    settings.slowMs = 500;
    settings.outputLimit = 16384;
    CInbound inbound(std::string(8192, 'a'));
    CServer server(settings, inbound, &clock);
    CDeafPeer deaf(server.Port());
    ASSERT_TRUE(deaf.Connected());
    const unsigned kSent = 20000;
    unsigned sent = deaf.SendUpTo(kSent);
    // The transport held back: it stopped reading once its output reached the limit, so the requests stayed in
    // the system's buffers and the sender had to stop.
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().outputBytes >= settings.outputLimit; }));
    EXPECT_LT(sent, kSent);
    EXPECT_LT(inbound.Messages(), sent);
    CTcpStats stats = server->Stats();
    EXPECT_LT(stats.outputBytes, 2 * settings.outputLimit);
    EXPECT_LE(stats.mostHeld, CTcpTransport::MostHeld(settings));
    EXPECT_LE(stats.heldBytes, CTcpTransport::MostHeld(settings));

    clock.Advance(499);
    ASSERT_TRUE(server->Sweep());
    EXPECT_EQ(1u, server->Stats().connections);
    clock.Advance(1);
    ASSERT_TRUE(server->Sweep());
    EXPECT_EQ(0u, server->Stats().connections);
    EXPECT_EQ(0u, server->Stats().heldBytes);
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountConnectionsClosedSlow));
}

TEST(TcpTransport, HoldsNoBufferAtRestAndAtMostAMessageAndAReadWhileFraming)
{
    CTcpSettings settings;
    settings.threads = 2;
    settings.maxMessage = 2048;
    settings.outputLimit = 4096;
    CInbound inbound;
    CServer server(settings, inbound);
    std::vector<std::unique_ptr<CTcpPeer>> peers;
    for (int i = 0; i < 50; ++i) {
        peers.emplace_back(new CTcpPeer(server.Port()));
        // Two requests in one send, so that a single read may hold both and the second must not be
        // left behind in the buffer.
        peers.back()->Send(Request("rest-" + std::to_string(i)) + Request("rest-b-" + std::to_string(i)));
        std::string answers;
        bool closed = false;
        // The two answers may arrive apart, so reading goes on until their full length is there or
        // the connection closes.
        while (answers.size() < 2 * std::strlen(kAnswer) && !closed)
            answers += peers.back()->ReadMessage(5000, closed);
        ASSERT_EQ(std::string(kAnswer) + kAnswer, answers);
    }
    // Published by the workers once they are done with each connection.
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().heldBytes == 50 * CTcpTransport::RecordBytes(); }))
        << server->Stats().heldBytes;
    EXPECT_EQ(50u, server->Stats().connections);

    // Headers that never end, up to the largest message: held, bounded, then the stream is given up.
    CTcpPeer large(server.Port());
    // Whole filler lines are added until the limit is passed, then the text is cut to exactly 2048
    // bytes. It holds no blank line, so the framer has to keep all of it while it waits for more.
    std::string header = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n";
    while (header.size() < settings.maxMessage)
        header += "X-Filler: " + std::string(20, 'f') + "\r\n";
    header.resize(settings.maxMessage);
    for (size_t at = 0; at < header.size(); at += 100) {
        large.Send(header.substr(at, 100));
        // The final piece has only 48 bytes, hence the min. Waiting for each piece to be taken in
        // lets the held size be checked at every step of the growth.
        size_t expected = std::min(header.size(), at + 100);
        ASSERT_TRUE(WaitUntil([&] { return server->Stats().inputBytes == expected; }));
        ASSERT_LE(server->Stats().mostHeld, CTcpTransport::MostHeld(settings));
    }
    // Byte 2049 is the first over the limit: the stream can no longer hold an acceptable message
    // and is dropped as malformed.
    large.Send("X");
    EXPECT_TRUE(ClosedBy(large, 5000));
    EXPECT_EQ(1u, inbound.Counted(SoftAgent::kCountDroppedMalformed));
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().connections == 50; }));
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().heldBytes == 50 * CTcpTransport::RecordBytes(); }))
        << server->Stats().heldBytes;
    // With the agent's own settings, one connection's most is what a server can give ten thousand of.
    EXPECT_LE(CTcpTransport::MostHeld(CTcpSettings::From(SoftAgent::COptions())), 100u * 1024);
}

// The process out of descriptors: the transport, in a child process of its own, gets only a few more; past them it
// takes each connection off the queue with its spare descriptor and refuses it, rather than spin on it.
TEST(TcpTransport, RefusesAndCountsWhatItCannotTakeWhenOutOfDescriptors)
{
    // One pipe carries the port and later the two counts from child to parent, the other the byte
    // that tells the child to finish.
    int ports[2], commands[2];
    ASSERT_EQ(0, ::pipe2(ports, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(commands, O_CLOEXEC));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never runs the rest of the tests or the parent's
    // exit handlers. Codes 2 to 5 tell which step failed.
    if (child == 0) {
        CInbound inbound;
        CTcpTransport transport;
        sockaddr_in address{};
        SoftAgent::MakeAddress("127.0.0.1", 0, address);
        if (!transport.Open(address, 0, 1000, 16384) || !transport.Start(inbound, 0))
            ::_exit(2);
        // Taken after Start, when the transport's own descriptors exist. Every number below the
        // probe is in use, and the limit is one past the highest number allowed, so probe + 3
        // leaves three: probe, probe + 1 and probe + 2.
        int probe = ::dup(0);  // the lowest free descriptor
        ::close(probe);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(probe + 3);
        uint16_t port = transport.LocalPort();
        // The port is sent only after the limit is in force, so no connection can come in before
        // it.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::write(ports[1], &port, sizeof(port)) != sizeof(port))
            ::_exit(3);
        char done = 0;
        if (::read(commands[0], &done, 1) != 1)
            ::_exit(4);
        uint64_t counts[2] = {inbound.Counted(SoftAgent::kCountConnectionsAccepted),
                              inbound.Counted(SoftAgent::kCountConnectionsRefused)};
        transport.Stop();
        ::_exit(::write(ports[1], counts, sizeof(counts)) == sizeof(counts) ? 0 : 5);
    }
    ::close(ports[1]);
    ::close(commands[0]);
    uint16_t port = 0;
    // The parent has closed its copy of the write end, so a child that dies early makes this read
    // return 0 rather than block.
    ASSERT_EQ(ssize_t(sizeof(port)), ::read(ports[0], &port, sizeof(port)));
    // Each is answered or reset; a reset may come before the request goes, so a failed send is no failure here.
    unsigned answered = 0, closed = 0;
    // All sockets stay open until the child has reported. Closing them earlier would give the
    // child descriptors back and let later connections in.
    std::vector<int> peers;
    sockaddr_in to{};
    SoftAgent::MakeAddress("127.0.0.1", port, to);
    for (int i = 0; i < 10; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        peers.push_back(fd);
        std::string request = Request("scarce-" + std::to_string(i));
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        bool gone = false;
        while (!gone && answer.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            char buffer[1024];
            // -2 marks a timeout, kept apart from recv's 0 and -1, which both mean the connection
            // is gone. A peer that times out counts as neither answered nor closed, so the sum of
            // 10 below would fail.
            ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, buffer, sizeof(buffer), 0) : -2;
            if (n == -2)
                break;
            if (n <= 0)
                gone = true;
            else
                answer.append(buffer, static_cast<size_t>(n));
        }
        answered += answer.find("SIP/2.0 486") == 0 ? 1 : 0;
        closed += gone ? 1 : 0;
    }
    char done = 1;
    ASSERT_EQ(1, ::write(commands[1], &done, 1));
    uint64_t counts[2] = {0, 0};
    EXPECT_EQ(ssize_t(sizeof(counts)), ::read(ports[0], counts, sizeof(counts)));
    int status = -1;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ports[0]);
    ::close(commands[1]);
    for (int fd : peers)
        ::close(fd);
    EXPECT_GE(answered, 1u);
    EXPECT_GE(closed, 1u);
    EXPECT_EQ(10u, answered + closed);
    // What the peers saw must match what the transport counted: each answered one was accepted,
    // each closed one refused.
    EXPECT_EQ(answered, counts[0]);
    EXPECT_EQ(closed, counts[1]);
}

// --- The whole agent with ten thousand connections held at once. ---

// The client side, in a child process: opens count connections, reports, and on the word sends an INVITE on every
// step-th one, reads each answer, checks that none of the others has been closed, and resets them all.
struct CChildReport {
    // Sent twice over the pipe: first with only the connected count filled in, then again at the
    // end with all three.
    uint32_t connected = 0;
    uint32_t answered = 0;
    uint32_t closedEarly = 0;
};

// A pipe may deliver less than asked for, hence the loop. The timeout applies to each wait, not to
// the whole read. A closed pipe gives false, possibly with part of the data already written.
bool ReadAll(int fd, void* data, size_t size, int timeoutMs)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, timeoutMs) != 1)
            return false;
        ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Lifts the soft limit to the hard one, which needs no privilege. Failure is not reported, so the
// test reads the limit again afterwards and sizes itself by that.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs in step with the parent: reads the port, connects, writes the first report, waits for the
// go byte, does the sampling and writes the final report. It must not return, as the child would
// then carry on with the parent's test.
[[noreturn]] void RunClients(int commands, int reports, unsigned count, unsigned step)
{
    RaiseDescriptorLimit();
    uint16_t port = 0;
    if (!ReadAll(commands, &port, sizeof(port), 30000))
        ::_exit(2);
    CChildReport report;
    std::vector<int> fds;
    fds.reserve(count);
    sockaddr_in to{};
    SoftAgent::MakeAddress("127.0.0.1", port, to);
    for (unsigned i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The first failure ends the opening, and the lower count in the report makes the parent's
        // comparison fail.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    report.connected = static_cast<uint32_t>(fds.size());
    if (::write(reports, &report, sizeof(report)) != sizeof(report))
        ::_exit(3);
    char go = 0;
    if (!ReadAll(commands, &go, 1, 120000))
        ::_exit(4);
    for (size_t i = 0; i < fds.size(); i += step) {
        std::string invite = AgentTest::Invite(5060, "z9hG4bKmany" + std::to_string(i), "many-" + std::to_string(i));
        // The helper writes its Via for UDP. Both names are 11 characters long, so the replacement
        // leaves the rest of the message where it was.
        invite.replace(invite.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
        if (::send(fds[i], invite.data(), invite.size(), MSG_NOSIGNAL) != ssize_t(invite.size()))
            continue;
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fds[i], POLLIN, 0};
            char buffer[4096];
            ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fds[i], buffer, sizeof(buffer), 0) : -1;
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        // The 22 characters include the "\r", so a longer reason phrase would not match.
        if (answer.compare(0, 22, "SIP/2.0 486 Busy Here\r") == 0)
            ++report.answered;
    }
    // Nothing more is due on any of them: a readable one has been closed (or sent what it should not have).
    std::vector<pollfd> all;
    for (int fd : fds)
        all.push_back({fd, POLLIN, 0});
    ::poll(all.data(), all.size(), 0);
    for (const pollfd& p : all) {
        // Hang-ups and errors are reported in revents even though only POLLIN was asked for, so a
        // reset connection is noticed too.
        if (p.revents)
            ++report.closedEarly;
    }
    // Lingering for zero seconds makes close send a reset, so thousands of client ports do not
    // stay behind in TIME_WAIT.
    linger hard{1, 0};
    for (int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(fd);
    }
    ::_exit(::write(reports, &report, sizeof(report)) == sizeof(report) ? 0 : 5);
}

TEST(TcpConnections, TenThousandHeldAtOnceWithoutRefusalAndASampleAnswered)
{
    // VELL_TCP_TEST_CONNECTIONS sets the count; it is cut to what the descriptor limit allows each side.
    unsigned wanted = 10000;
    if (const char* setting = std::getenv("VELL_TCP_TEST_CONNECTIONS"))
        wanted = static_cast<unsigned>(std::strtoul(setting, nullptr, 10));
    RaiseDescriptorLimit();
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    const rlim_t room = limit.rlim_cur > 256 ? limit.rlim_cur - 256 : 0;
    const unsigned count = static_cast<unsigned>(std::min<rlim_t>(wanted, room));
    if (count < wanted)
        std::printf("descriptor limit %llu: %u connections instead of %u\n",
                    static_cast<unsigned long long>(limit.rlim_cur), count, wanted);
    ASSERT_GE(count, 100u);
    const unsigned step = count / 100;

    // Forked before the agent's threads exist.
    int commands[2], reports[2];
    ASSERT_EQ(0, ::pipe2(commands, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(reports, O_CLOEXEC));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(commands[1]);
        ::close(reports[0]);
        RunClients(commands[0], reports[1], count, step);
    }
    ::close(commands[0]);
    ::close(reports[1]);

    SoftAgent::COptions options = AgentTest::LoopbackOptions();
    options.transportWithoutGenerator = 1;
    options.answeringThreads = 4;
    ASSERT_LE(count, options.maxConnections);
    CComPtr<SoftAgent::CSoftNetAgent> agent = AgentTest::NewAgent(options);
    AgentHandle hAgent = 0, hDocument = 0, hFilter = 0;
    SipDocument document = BusyDocument::Record();
    ASSERT_EQ(S_OK, agent->AddNetAgent(0, 0, 3, nullptr, &hAgent));
    ASSERT_EQ(S_OK, agent->AddSipDocument(&document, &hDocument));
    FilterAction action{hDocument, 4};
    ASSERT_EQ(S_OK, agent->SipAgentAddFilter(hAgent, 0, 1, &action, 0, 6, "INVITE", &hFilter));
    ASSERT_EQ(S_OK, agent->StartAgent(hAgent, 1));
    std::string address;
    USHORT port = 0;
    ASSERT_TRUE(agent->LocalEndpoint(hAgent, address, port));

    uint16_t sent = port;
    ASSERT_EQ(ssize_t(sizeof(sent)), ::write(commands[1], &sent, sizeof(sent)));
    CChildReport opened, done;
    ASSERT_TRUE(ReadAll(reports[0], &opened, sizeof(opened), 120000));
    EXPECT_EQ(count, opened.connected);
    EXPECT_TRUE(WaitUntil([&] { return agent->Counters().connectionsAccepted == opened.connected; }, 60000));
    SoftAgent::CCounters held = agent->Counters();
    EXPECT_EQ(0u, held.connectionsRefused);
    EXPECT_EQ(0u, held.connectionsClosed);

    char go = 1;
    ASSERT_EQ(1, ::write(commands[1], &go, 1));
    ASSERT_TRUE(ReadAll(reports[0], &done, sizeof(done), 300000));
    int status = -1;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const unsigned sample = (count + step - 1) / step;
    EXPECT_EQ(sample, done.answered);
    EXPECT_EQ(0u, done.closedEarly);
    EXPECT_TRUE(WaitUntil([&] { return agent->Counters().connectionsClosed == opened.connected; }, 60000));
    SoftAgent::CCounters after = agent->Counters();
    EXPECT_EQ(0u, after.connectionsRefused);
    EXPECT_EQ(sample, after.invitesAnswered);
    ::close(commands[1]);
    ::close(reports[0]);

    EXPECT_EQ(S_OK, agent->StopAgent(hAgent));
    EXPECT_TRUE(AgentTest::WaitStopped(agent.Get(), hAgent));
    EXPECT_EQ(S_OK, agent->RemoveNetAgent(hAgent));
    EXPECT_EQ(S_OK, agent->RemoveSipDocument(hDocument));
}

}  // namespace
