// The magic packet's bytes, the parsing of what pair is given, and the waker's bursts and rate limit on a clock
// the test moves.
#include "agentd/Wake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using namespace Agentd;

// Pins the magic packet layout, the MAC and endpoint parsers and CWaker's timing, all without a
// network. The timing tests give CWaker two substitutes: a sender that records what it is handed,
// and a clock function that reads m_now. A test calls Request, then RunUntil pumps the waker and
// advances m_now, and each recorded packet carries the clock's value at that moment. The last test
// uses neither of them: it calls Start and lets the waker's own thread send in real time.
TEST(MagicPacket, IsSixFfThenTheMacSixteenTimes)
{
    CMac mac{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::vector<uint8_t> packet = MagicPacket(mac);
    // 6 bytes of 0xFF plus 16 copies of 6 bytes make 102; the check is fatal because the loops
    // below index up to byte 101.
    ASSERT_EQ(102u, packet.size());
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(0xFF, packet[i]) << i;
    for (size_t copy = 0; copy < 16; ++copy)
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(mac[i], packet[6 + copy * 6 + i]) << copy << "/" << i;
}

TEST(ParseMac, TakesColonSeparatedHexOfOneHost)
{
    // Hex digits pass in either case. "021A:2B:3C:4D:5E:" has the right 17 characters but
    // misplaced colons, so length alone is not enough. All zeros, all FF and 01:00:5E:00:00:01 are
    // well formed yet refused, since none of them names a single host.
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
    CMac mac{};
    ASSERT_TRUE(ParseMac("02:1a:2b:3c:4d:5e", mac));
    EXPECT_EQ("02:1A:2B:3C:4D:5E", MacText(mac));
}

TEST(ParseEndpoint, TakesDottedIpv4AndAPort)
{
    // Port 0 passes only when anyPort is true. 65536 is one above the 16-bit range, "000009" is
    // refused although its value would fit, and a host name is refused rather than resolved.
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
    ASSERT_TRUE(ParseEndpoint("10.1.2.3:4000", address));
    EXPECT_EQ("10.1.2.3:4000", EndpointText(address));
}

class CFakeSender : public IPacketSender {
public:
    bool Send(const sockaddr_in& to, const uint8_t* data, size_t size) override
    {
        // Copies the bytes, so a record does not depend on the caller's buffer, and turns the port
        // back to host order so that tests can compare it with plain numbers.
        sent.push_back({*clock, std::vector<uint8_t>(data, data + size), ntohs(to.sin_port)});
        return true;
    }
    struct CSent {
        uint64_t at;
        std::vector<uint8_t> data;
        uint16_t port;
    };
    std::vector<CSent> sent;
    // Not owned; it must be set before the first Send, which reads through it unchecked.
    uint64_t* clock = nullptr;
};

class Waker : public ::testing::Test {
protected:
    // The lambda reads m_now at each call, so changing the member moves the waker's time. m_now
    // and m_sender are declared before m_waker and therefore outlive it.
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
        // Steps of 10 ms hit the 300 ms spacing exactly, but can pass an end that is no multiple
        // of 10: RunUntil(start + 4999) leaves the clock at start + 5000.
        while (m_now < end) {
            m_waker.Pump();
            m_now += 10;
        }
        // Sends what falls due at the final clock value; it is also the only pump when end has
        // already passed.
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
        // Runs from start + 1 to start + 4895, which the 10 ms steps round up to start + 4900,
        // still inside the 5000 ms interval.
        RunUntil(start + 1 + static_cast<uint64_t>(i) * 4899 / 1000);
        refused += m_waker.Request(1, m_mac, To(9)) ? 0 : 1;
    }
    RunUntil(start + 4999);
    EXPECT_EQ(1000u, refused);
    EXPECT_EQ(3u, m_sender.sent.size());
    // Once the interval has passed, the next request wakes again.
    RunUntil(start + 5000);
    // The interval counts from the accepted request: the last refusal came at about start + 4900
    // and did not extend it.
    EXPECT_TRUE(m_waker.Request(1, m_mac, To(9)));
    RunUntil(start + 6000);
    EXPECT_EQ(6u, m_sender.sent.size());
}

TEST_F(Waker, LimitsEachHostOnItsOwn)
{
    CMac other{0x02, 0, 0, 0, 0, 0x0B};
    ASSERT_TRUE(m_waker.Request(1, m_mac, To(9)));
    EXPECT_TRUE(m_waker.Request(2, other, To(10)));
    EXPECT_FALSE(m_waker.Request(1, m_mac, To(9)));
    RunUntil(m_now + 1000);
    ASSERT_EQ(6u, m_sender.sent.size());
    unsigned toOther = 0;
    for (const auto& s : m_sender.sent)
        if (s.port == 10) {
            ++toOther;
            EXPECT_EQ(MagicPacket(other), s.data);
        }
    EXPECT_EQ(3u, toOther);
}

TEST(WakerThread, SendsWithoutBeingPumped)
{
    class CCounting : public IPacketSender {
    public:
        bool Send(const sockaddr_in&, const uint8_t*, size_t) override
        {
            ++count;
            return true;
        }
        // Atomic because the waker's thread increments it while the test's thread polls it.
        std::atomic<unsigned> count{0};
    } sender;
    CWakeSettings settings;
    settings.spacingMs = 20;
    CWaker waker(settings, sender);
    waker.Start();
    ASSERT_TRUE(waker.Request(1, CMac{0x02, 1, 2, 3, 4, 5}, sockaddr_in{}));
    // Polls for at most 500 x 10 ms, about 5 s, and leaves as soon as three packets are counted.
    for (int i = 0; i < 500 && sender.count < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waker.Stop();
    EXPECT_EQ(3u, sender.count.load());
}

}  // namespace
