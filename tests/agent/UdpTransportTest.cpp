// The UDP side's steering: one sender's datagrams spread over every answering thread, and a registrar's read
// apart, so that a flood from other sources cannot keep its calls waiting behind theirs. Real sockets on
// loopback; what is checked is counted, never timed.
#include "agent/soft/UdpTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace SoftAgent;

namespace {

// Counts what each reading thread was handed, by source address; the answering threads (not the registrars')
// can be held at a gate, as a flood's work would keep them.
class CCountingInbound final : public IInbound {
public:
    explicit CCountingInbound(unsigned answering) : m_nAnswering(answering) {}

    void OnMessage(const char*, size_t, const CDelivery& delivery, std::string& reply, CPeer&,
                   CDeferredEvent&) override
    {
        reply.clear();
        std::unique_lock<std::mutex> guard(m_lock);
        if (delivery.stripe < m_nAnswering)
            m_changed.wait(guard, [this] { return !m_bHeld; });
        ++m_byStripe[delivery.stripe];
        ++m_bySource[delivery.from.address][delivery.stripe];
        m_changed.notify_all();
    }
    void OnConnectionLost(uint64_t) override {}
    void Count(unsigned, CounterId) override {}

    void Hold(bool held)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bHeld = held;
        m_changed.notify_all();
    }
    // Waits (bounded, generously) until this source has been handed count datagrams in all.
    bool WaitFor(const std::string& source, unsigned count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return TotalOf(source) >= count; });
    }
    std::map<unsigned, unsigned> StripesOf(const std::string& source)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bySource[source];
    }

private:
    unsigned TotalOf(const std::string& source)
    {
        unsigned total = 0;
        for (const auto& stripe : m_bySource[source])
            total += stripe.second;
        return total;
    }

    const unsigned m_nAnswering;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_bHeld = false;
    std::map<unsigned, unsigned> m_byStripe;
    std::map<std::string, std::map<unsigned, unsigned>> m_bySource;
};

CFd SenderFrom(const char* address)
{
    CFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    EXPECT_TRUE(MakeAddress(address, 0, from));
    EXPECT_EQ(0, ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)));
    return fd;
}

void Send(const CFd& fd, USHORT port, unsigned count)
{
    sockaddr_in to{};
    ASSERT_TRUE(MakeAddress("127.0.0.1", port, to));
    const char datagram[] = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\n\r\n";
    for (unsigned i = 0; i < count; ++i)
        ::sendto(fd.Get(), datagram, sizeof(datagram) - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

uint32_t AddressOf(const char* text)
{
    in_addr address{};
    EXPECT_EQ(1, ::inet_pton(AF_INET, text, &address));
    return address.s_addr;
}

}  // namespace

TEST(UdpTransport, SpreadsOneSendersDatagramsOverEveryAnsweringThread)
{
    struct {
        bool socketPerThread;
        unsigned threads;
    } cases[] = {{true, 4}, {true, 1}, {false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + (c.socketPerThread ? " sockets" : " threads on one socket"));
        sockaddr_in bind{};
        ASSERT_TRUE(MakeAddress("127.0.0.1", 0, bind));
        CUdpTransport transport;
        USHORT port = 0;
        ASSERT_TRUE(transport.Open(bind, c.threads, c.socketPerThread, 2048, port));
        CCountingInbound inbound(transport.Threads());
        ASSERT_TRUE(transport.Start(inbound));
        CFd sender = SenderFrom("127.0.0.1");
        // Sent in rounds that the threads take in before the next, so that none is lost to a full queue.
        for (unsigned round = 1; round <= 10; ++round) {
            Send(sender, port, 200);
            ASSERT_TRUE(inbound.WaitFor("127.0.0.1", 200 * round));
        }
        std::map<unsigned, unsigned> stripes = inbound.StripesOf("127.0.0.1");
        // With sockets of their own, each thread gets a share of the one flow; shared, any may take it all.
        if (c.socketPerThread) {
            EXPECT_EQ(c.threads, stripes.size());
            for (const auto& stripe : stripes)
                EXPECT_GT(stripe.second, 2000u / c.threads / 4) << "thread " << stripe.first;
        }
        // Nothing goes to the registrars' reader while no registrar is named.
        EXPECT_EQ(0u, stripes.count(transport.Threads()));
        transport.Stop();
    }
}

TEST(UdpTransport, ReadsTheRegistrarApartWhileAFloodHoldsTheAnsweringThreads)
{
    for (bool socketPerThread : {true, false}) {
        SCOPED_TRACE(socketPerThread ? "a socket each" : "one shared socket");
        sockaddr_in bind{};
        ASSERT_TRUE(MakeAddress("127.0.0.1", 0, bind));
        CUdpTransport transport;
        USHORT port = 0;
        ASSERT_TRUE(transport.Open(bind, 2, socketPerThread, 2048, port));
        ASSERT_TRUE(transport.SteerSources({AddressOf("127.0.0.2"), AddressOf("127.0.0.3")}));
        CCountingInbound inbound(transport.Threads());
        inbound.Hold(true);
        ASSERT_TRUE(transport.Start(inbound));
        CFd stranger = SenderFrom("127.0.0.9");
        CFd registrar = SenderFrom("127.0.0.2");
        CFd otherRegistrar = SenderFrom("127.0.0.3");
        // The strangers' datagrams fill the answering queues, which nobody reads, far past what they hold; the
        // registrars' arrive amid them.
        for (unsigned i = 0; i < 10; ++i) {
            Send(stranger, port, 2000);
            Send(registrar, port, 50);
            Send(otherRegistrar, port, 10);
        }
        EXPECT_TRUE(inbound.WaitFor("127.0.0.2", 500));
        EXPECT_TRUE(inbound.WaitFor("127.0.0.3", 100));
        std::map<unsigned, unsigned> expected = {{transport.Threads(), 500}};
        EXPECT_EQ(expected, inbound.StripesOf("127.0.0.2"));
        // Once the answering threads go on, the strangers' datagrams that their queues kept are read there.
        inbound.Hold(false);
        EXPECT_TRUE(inbound.WaitFor("127.0.0.9", 1));
        EXPECT_EQ(0u, inbound.StripesOf("127.0.0.9").count(transport.Threads()));
        transport.Stop();
    }
}

TEST(UdpTransport, RefusesAPortAnotherSocketHolds)
{
    sockaddr_in bind{};
    ASSERT_TRUE(MakeAddress("127.0.0.1", 0, bind));
    CUdpTransport first;
    USHORT port = 0;
    ASSERT_TRUE(first.Open(bind, 2, true, 2048, port));
    // Another group of the same user would join the first's and take its datagrams; a plain socket likewise
    // holds the port.
    CUdpTransport second;
    USHORT same = port;
    EXPECT_FALSE(second.Open(bind, 2, true, 2048, same));
    CFd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    ASSERT_TRUE(MakeAddress("127.0.0.1", 0, any));
    ASSERT_EQ(0, ::bind(plain.Get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    socklen_t length = sizeof(any);
    ASSERT_EQ(0, ::getsockname(plain.Get(), reinterpret_cast<sockaddr*>(&any), &length));
    CUdpTransport third;
    USHORT held = ntohs(any.sin_port);
    EXPECT_FALSE(third.Open(bind, 1, false, 2048, held));
}
