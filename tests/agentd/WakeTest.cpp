// The magic packet's bytes, the parsing of what pair is given, the waker's bursts and rate limit on a clock the
// test moves, and the sender's way out: the interfaces a limited broadcast leaves by, in a network of the test's
// own that has no route.
#include "agentd/Wake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace Agentd;

// The size is asserted, not just expected, because the loops below index the packet up to its last
// byte: 6 + 16 * 6 = 102, and the last read is 6 + 15 * 6 + 5 = 101.
TEST(MagicPacket, IsSixFfThenTheMacSixteenTimes)
{
    CMac mac{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::vector<uint8_t> packet = MagicPacket(mac);
    ASSERT_EQ(102u, packet.size());
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(0xFF, packet[i]) << i;
    for (size_t copy = 0; copy < 16; ++copy)
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(mac[i], packet[6 + copy * 6 + i]) << copy << "/" << i;
}

// Besides bad syntax (dashes, five or seven groups, a non-hex digit, a misplaced colon, a leading
// space), the table refuses well-formed addresses that name no single host: all zeros, all ones,
// and 01:00:5E:00:00:01, whose first byte has the multicast bit set.
TEST(ParseMac, TakesColonSeparatedHexOfOneHost)
{
    struct CCase {
        const char* text;
        bool ok;
    } cases[] = {
        {"02:1A:2b:3C:4d:5E", true}, {"00:00:00:00:00:01", true}, {"02-1A-2B-3C-4D-5E", false},
        {"02:1A:2B:3C:4D", false},   {"02:1A:2B:3C:4D:5E:6F", false}, {"02:1A:2B:3C:4D:5G", false},
        {"021A:2B:3C:4D:5E:", false}, {"00:00:00:00:00:00", false}, {"FF:FF:FF:FF:FF:FF", false},
        {"01:00:5E:00:00:01", false}, {"", false},                 {" 02:1A:2B:3C:4D:5E", false},
    };
    for (const CCase& c : cases) {
        CMac mac{};
        EXPECT_EQ(c.ok, ParseMac(c.text, mac)) << c.text;
    }
    // Lower case goes in and upper case comes out, so MacText gives one spelling whatever the user
    // typed.
    CMac mac{};
    ASSERT_TRUE(ParseMac("02:1a:2b:3c:4d:5e", mac));
    EXPECT_EQ("02:1A:2B:3C:4D:5E", MacText(mac));
}

// Port 0 passes only when anyPort is true. 65535 is the last port taken and 65536 is refused
// rather than wrapped to 0; "000009" is refused although its value is 9. A host name is refused
// too: only dotted addresses count.
TEST(ParseEndpoint, TakesDottedIpv4AndAPort)
{
    struct CCase {
        const char* text;
        bool anyPort;
        bool ok;
    } cases[] = {
        {"255.255.255.255:9", false, true}, {"127.0.0.1:65535", false, true}, {"127.0.0.1:0", false, false},
        {"127.0.0.1:0", true, true},        {"127.0.0.1:65536", false, false}, {"127.0.0.1", false, false},
        {"127.0.0.1:", false, false},       {":9", false, false},              {"host.example:9", false, false},
        {"127.0.0.1:9x", false, false},     {"127.0.0.1:-9", false, false},    {"1.2.3.256:9", false, false},
        {"127.0.0.1:000009", false, false},
    };
    for (const CCase& c : cases) {
        sockaddr_in address{};
        EXPECT_EQ(c.ok, ParseEndpoint(c.text, address, c.anyPort)) << c.text;
    }
    sockaddr_in address{};
    // Leaving out the third argument must still accept an ordinary port; the text then has to come
    // back unchanged.
    ASSERT_TRUE(ParseEndpoint("10.1.2.3:4000", address));
    EXPECT_EQ("10.1.2.3:4000", EndpointText(address));
}

// Stands in for the network: it keeps each packet with the test clock's time at the moment of
// sending, and reports success without adding a failure.
class CFakeSender : public IPacketSender {
public:
    bool Send(const sockaddr_in& to, const uint8_t* data, size_t size, std::vector<CSendFailure>&) override
    {
        // The bytes are copied, so the record does not depend on the caller's buffer after Send
        // returns. The port is kept in host order, to compare with plain numbers.
        sent.push_back({*clock, std::vector<uint8_t>(data, data + size), ntohs(to.sin_port)});
        return true;
    }
    struct CSent {
        uint64_t at;
        std::vector<uint8_t> data;
        uint16_t port;
    };
    std::vector<CSent> sent;
    // Borrowed, and read by each Send without a null check: it must be set before the first packet
    // goes out.
    uint64_t* clock = nullptr;
};

// Runs the waker without its thread: the tests call Request, and RunUntil moves the clock and
// pumps, so the times of sending are exact and no test really waits.
class Waker : public ::testing::Test {
protected:
    // m_now and m_sender are declared before m_waker, so they exist when it is built and outlive
    // it. Keep that order: the waker holds a clock that reads m_now through this.
    Waker() : m_waker(Settings(), m_sender, [this] { return m_now; }) { m_sender.clock = &m_now; }
    static CWakeSettings Settings()
    {
        CWakeSettings settings;
        settings.sends = 3;
        settings.spacingMs = 300;
        settings.minIntervalMs = 5000;
        return settings;
    }
    // Moves the clock in steps, pumping as the waker's thread would.
    void RunUntil(uint64_t end)
    {
        // Steps of 10 ms hit the 300 ms spacing exactly. An end that is no multiple of 10 from the
        // current time is overshot: from start, RunUntil(start + 4999) stops at start + 5000. An
        // end already passed leaves the clock alone.
        while (m_now < end) {
            m_waker.Pump();
            m_now += 10;
        }
        // The loop ends before pumping at the final time; without this call a packet due exactly
        // then would stay unsent.
        m_waker.Pump();
    }
    sockaddr_in To(uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }
    uint64_t m_now = 1000000;
    CFakeSender m_sender;
    CWaker m_waker;
    const CMac m_mac{0x02, 0, 0, 0, 0, 0x0A};
};

TEST_F(Waker, SendsThreePacketsOverAboutASecond)
{
    uint64_t start = m_now;
    ASSERT_TRUE(m_waker.Request(1, m_mac, To(9)));
    RunUntil(start + 2000);
    ASSERT_EQ(3u, m_sender.sent.size());
    // The first packet carries the request's own time because RunUntil pumps before it moves the
    // clock.
    EXPECT_EQ(start, m_sender.sent[0].at);
    EXPECT_EQ(start + 300, m_sender.sent[1].at);
    EXPECT_EQ(start + 600, m_sender.sent[2].at);
    for (const auto& s : m_sender.sent) {
        EXPECT_EQ(MagicPacket(m_mac), s.data);
        EXPECT_EQ(9, s.port);
    }
}

TEST_F(Waker, AFloodOfRequestsWakesAHostOnceInTheInterval)
{
    uint64_t start = m_now;
    ASSERT_TRUE(m_waker.Request(1, m_mac, To(9)));
    unsigned refused = 0;
    // A thousand INVITEs over 4.9 s: no second burst.
    for (int i = 0; i < 1000; ++i) {
        // Multiplying before dividing spreads the requests: i = 999 gives 4894, so a target of
        // start + 4895, which the 10 ms steps round up to start + 4900. Many requests share a
        // clock value, and all fall inside the 5000 ms interval.
        RunUntil(start + 1 + static_cast<uint64_t>(i) * 4899 / 1000);
        refused += m_waker.Request(1, m_mac, To(9)) ? 0 : 1;
    }
    RunUntil(start + 4999);
    EXPECT_EQ(1000u, refused);
    // The refused requests neither add packets nor cut short the burst under way, which went out
    // at start, start + 300 and start + 600.
    EXPECT_EQ(3u, m_sender.sent.size());
    // Once the interval has passed, the next request wakes again.
    RunUntil(start + 5000);
    // Exactly 5000 ms after the first request is late enough. The new burst goes out at 5000, 5300
    // and 5600 ms, so running to 6000 covers it.
    EXPECT_TRUE(m_waker.Request(1, m_mac, To(9)));
    RunUntil(start + 6000);
    EXPECT_EQ(6u, m_sender.sent.size());
}

TEST_F(Waker, LimitsEachHostOnItsOwn)
{
    CMac other{0x02, 0, 0, 0, 0, 0x0B};
    ASSERT_TRUE(m_waker.Request(1, m_mac, To(9)));
    EXPECT_TRUE(m_waker.Request(2, other, To(10)));
    // Nothing has been pumped yet, so the limit must count from the accepted request, not from the
    // first packet sent.
    EXPECT_FALSE(m_waker.Request(1, m_mac, To(9)));
    RunUntil(m_now + 1000);
    ASSERT_EQ(6u, m_sender.sent.size());
    unsigned toOther = 0;
    // The port tells the two bursts apart, and the bytes prove that each host's MAC went to its
    // own address.
    for (const auto& s : m_sender.sent)
        if (s.port == 10) {
            ++toOther;
            EXPECT_EQ(MagicPacket(other), s.data);
        }
    EXPECT_EQ(3u, toOther);
}

// This one uses the waker's own thread and real time. Only the spacing is changed, so the three
// packets expected also pin the default number of sends.
TEST(WakerThread, SendsWithoutBeingPumped)
{
    class CCounting : public IPacketSender {
    public:
        bool Send(const sockaddr_in&, const uint8_t*, size_t, std::vector<CSendFailure>&) override
        {
            ++count;
            return true;
        }
        // Atomic because the waker's thread raises it while the test's thread polls it.
        std::atomic<unsigned> count{0};
    } sender;
    CWakeSettings settings;
    settings.spacingMs = 20;
    CWaker waker(settings, sender);
    waker.Start();
    ASSERT_TRUE(waker.Request(1, CMac{0x02, 1, 2, 3, 4, 5}, sockaddr_in{}));
    // Polls for up to 500 * 10 ms = 5 s and leaves as soon as three packets are out, so a slow
    // machine gets time without slowing a fast one.
    for (int i = 0; i < 500 && sender.count < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waker.Stop();
    EXPECT_EQ(3u, sender.count.load());
}

// Builds the linked list getifaddrs would return by hand, so that the filter can be tested without
// depending on the machine's interfaces. Only eth0, once despite its two addresses, and br0 may
// remain, in list order.
TEST(BroadcastInterfaces, TakesEachInterfaceThatIsUpCanBroadcastAndHasIpv4ButLoopback)
{
    struct CEntry {
        const char* name;
        int family;  // -1: no address at all
        unsigned flags;
    } entries[] = {
        {"eth0", AF_INET, IFF_UP | IFF_BROADCAST | IFF_RUNNING},
        {"eth0", AF_INET, IFF_UP | IFF_BROADCAST | IFF_RUNNING},  // its second address
        {"lo", AF_INET, IFF_UP | IFF_LOOPBACK},
        {"eth1", AF_INET, IFF_BROADCAST},                         // down
        {"wg0", AF_INET, IFF_UP | IFF_POINTOPOINT},               // cannot broadcast
        {"eth2", AF_INET6, IFF_UP | IFF_BROADCAST},               // IPv6 only
        {"eth3", AF_PACKET, IFF_UP | IFF_BROADCAST},
        {"eth4", -1, IFF_UP | IFF_BROADCAST},
        {"gone0", AF_INET, IFF_UP | IFF_BROADCAST},               // gone since the list was read
        {"br0", AF_INET, IFF_UP | IFF_BROADCAST | IFF_MULTICAST},
    };
    const size_t count = sizeof(entries) / sizeof(entries[0]);
    // Both vectors get their full size at once: the entries point into them, and growing either
    // later would leave those pointers dangling.
    std::vector<ifaddrs> list(count);
    std::vector<sockaddr_storage> addresses(count);
    for (size_t i = 0; i < count; ++i) {
        list[i] = ifaddrs();
        list[i].ifa_next = i + 1 < count ? &list[i + 1] : nullptr;
        list[i].ifa_name = const_cast<char*>(entries[i].name);
        list[i].ifa_flags = entries[i].flags;
        addresses[i] = sockaddr_storage();
        addresses[i].ss_family = static_cast<sa_family_t>(entries[i].family);
        // An interface without an address has a null ifa_addr here, as getifaddrs may report it,
        // so the filter must check the pointer before reading the family.
        list[i].ifa_addr = entries[i].family < 0 ? nullptr : reinterpret_cast<sockaddr*>(&addresses[i]);
    }
    const std::map<std::string, unsigned> indexes = {{"eth0", 2}, {"lo", 1}, {"eth1", 3}, {"wg0", 4},
                                                     {"eth2", 5}, {"eth3", 6}, {"eth4", 7}, {"br0", 9}};
    // Answers 0 for an unknown name, as if_nametoindex does. gone0 is missing from the map and so
    // drops out although its flags and family would qualify.
    std::vector<CInterface> found = BroadcastInterfaces(&list[0], [&](const char* name) {
        auto it = indexes.find(name);
        return it == indexes.end() ? 0u : it->second;
    });
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("eth0", found[0].name);
    EXPECT_EQ(2u, found[0].index);
    EXPECT_EQ("br0", found[1].name);
    EXPECT_EQ(9u, found[1].index);
    // The lookup here accepts any name, so the empty result comes from the null list alone.
    EXPECT_TRUE(BroadcastInterfaces(nullptr, [](const char*) { return 1u; }).empty());
}

// Runs body on a thread of its own in a new network namespace with only loopback, up: no route but its own, as
// on a proxy without a default route, and nothing sent there reaches another network. False when this process
// may not make one.
bool InPrivateNetwork(const std::function<void()>& body)
{
    bool made = false;
    // unshare moves only the calling thread, so the rest of the test process keeps its network.
    // The join ends the use of the captured references before made is read.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        // Opened after unshare, so the requests on it act on the new namespace's loopback, which
        // starts down.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        // SIOCSIFFLAGS writes the whole set of flags, so the current ones are read first and
        // IFF_UP is added to them.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!up)
            return;
        // Set before body runs: a failed assertion in body only returns from body, and the test
        // then fails instead of being skipped.
        made = true;
        body();
    }).join();
    return made;
}

// A UDP socket on every address of the private network, as a host's adapter would take a broadcast.
class CListener {
public:
    CListener()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t length = sizeof(any);
        // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. If
        // any step fails m_port stays 0, which a test can check through Port().
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &length) == 0)
            m_port = ntohs(any.sin_port);
    }
    ~CListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    // Every datagram that arrives within timeoutMs of the last.
    std::vector<std::vector<uint8_t>> Received(int timeoutMs = 200)
    {
        std::vector<std::vector<uint8_t>> packets;
        pollfd p{m_fd, POLLIN, 0};
        // The wait starts anew after each datagram, and a silence of timeoutMs ends the
        // collection, so even an empty result costs that long.
        while (::poll(&p, 1, timeoutMs) == 1) {
            uint8_t buffer[512];
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n < 0)
                break;
            packets.emplace_back(buffer, buffer + n);
        }
        return packets;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

sockaddr_in Address(const char* ip, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    return to;
}

TEST(UdpPacketSender, SendsTheLimitedBroadcastOutOfEachInterfaceWithoutARoute)
{
    bool made = InPrivateNetwork([] {
        CListener listener;
        ASSERT_NE(0, listener.Port());
        unsigned loopback = ::if_nametoindex("lo");
        ASSERT_NE(0u, loopback);
        // Loopback stands in for two broadcast interfaces; the third is gone.
        std::atomic<unsigned> asked{0};
        // Both entries with loopback's index lead to the same listener, so two copies show one
        // send per entry. No interface has index 999999, which gives ENODEV.
        CUdpPacketSender sender([&] {
            ++asked;
            return std::vector<CInterface>{{"lo", loopback}, {"lo-again", loopback}, {"gone0", 999999}};
        });
        const std::vector<uint8_t> packet = MagicPacket(CMac{0x02, 1, 2, 3, 4, 5});

        std::vector<CSendFailure> failures;
        // One failed interface makes the whole Send return false, yet it must not stop the others:
        // two packets still arrive.
        EXPECT_FALSE(sender.Send(Address("255.255.255.255", listener.Port()), packet.data(), packet.size(), failures));
        ASSERT_EQ(1u, failures.size());
        EXPECT_EQ("gone0", failures[0].via);
        EXPECT_EQ(ENODEV, failures[0].error);
        std::vector<std::vector<uint8_t>> received = listener.Received();
        ASSERT_EQ(2u, received.size()) << "one packet out of each interface that is there";
        for (const std::vector<uint8_t>& r : received)
            EXPECT_EQ(packet, r);
        EXPECT_EQ(1u, asked.load());

        // A directed address goes once, the route's way, whatever the interfaces.
        failures.clear();
        EXPECT_TRUE(sender.Send(Address("127.0.0.1", listener.Port()), packet.data(), packet.size(), failures));
        EXPECT_TRUE(failures.empty());
        // One copy, not two, shows that the interface list played no part.
        EXPECT_EQ(1u, listener.Received().size());
        EXPECT_EQ(1u, asked.load()) << "the interfaces are asked for a limited broadcast only";
    });
    if (!made)
        GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
}

TEST(UdpPacketSender, SaysWhyWhenNoInterfaceCanCarryTheLimitedBroadcast)
{
    bool made = InPrivateNetwork([] {
        // Loopback is up in this namespace but lacks the broadcast flag, so the real interface
        // list comes out empty.
        EXPECT_TRUE(BroadcastInterfaces().empty()) << "loopback alone carries no broadcast";
        CListener listener;
        CUdpPacketSender sender;  // this machine's interfaces: none, so the route's way, and it has none
        const std::vector<uint8_t> packet = MagicPacket(CMac{0x02, 1, 2, 3, 4, 5});
        std::vector<CSendFailure> failures;
        EXPECT_FALSE(sender.Send(Address("255.255.255.255", listener.Port()), packet.data(), packet.size(), failures));
        ASSERT_EQ(1u, failures.size());
        // The empty via marks a failure on the route's way, tied to no interface; ENETUNREACH is
        // the kernel's answer when no route exists.
        EXPECT_EQ("", failures[0].via);
        EXPECT_EQ(ENETUNREACH, failures[0].error);
        EXPECT_TRUE(listener.Received(50).empty());
    });
    if (!made)
        GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
}

}  // namespace
