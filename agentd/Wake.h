// Waking a sleeping host: the Wake-on-LAN magic packet, and the waker that sends it a few times over a second but
// at most once per host in a while, so that a flood of calls never becomes a flood of packets on the network.
#pragma once

#include <netinet/in.h>

struct ifaddrs;

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Agentd {

using CMac = std::array<uint8_t, 6>;

// "AA:BB:CC:DD:EE:FF", either case; a zero, broadcast or multicast address is no host's.
bool ParseMac(const std::string& text, CMac& mac);
std::string MacText(const CMac& mac);
// "A.B.C.D:PORT" (dotted IPv4, port 1..65535, or 0 as well with allowAnyPort).
bool ParseEndpoint(const std::string& text, sockaddr_in& address, bool allowAnyPort = false);
std::string EndpointText(const sockaddr_in& address);

// Six 0xFF bytes, then the MAC sixteen times: 102 bytes.
std::vector<uint8_t> MagicPacket(const CMac& mac);

// A send of a packet that failed: the interface it was to leave by (empty: the one the route chose) and errno.
struct CSendFailure {
    std::string via;
    int error = 0;
};

class IPacketSender {
public:
    virtual ~IPacketSender() = default;
    // Sends one packet; false when a send of it failed, each such send told in failures.
    virtual bool Send(const sockaddr_in& to, const uint8_t* data, size_t size, std::vector<CSendFailure>& failures) = 0;
};

// An interface a limited broadcast leaves by.
struct CInterface {
    std::string name;
    unsigned index = 0;
};
using CInterfaceList = std::function<std::vector<CInterface>()>;

// The interfaces of the list that are up, not loopback, have an IPv4 address and can broadcast, each once, with
// their index by indexOf (if_nametoindex; 0 for one gone since the list was read).
std::vector<CInterface> BroadcastInterfaces(const struct ifaddrs* list,
                                            const std::function<unsigned(const char*)>& indexOf);
// The same of this machine's interfaces now (getifaddrs); none when they cannot be read.
std::vector<CInterface> BroadcastInterfaces();

// Sends over a UDP socket that may broadcast. The limited broadcast (255.255.255.255, the default wake address)
// leaves by every broadcast interface in turn, named in each packet (IP_PKTINFO), so that it needs neither a
// route (a proxy without a default route has none for it) nor a privilege (SO_BINDTODEVICE would). Other
// addresses go the way the route says.
class CUdpPacketSender : public IPacketSender {
public:
    // interfaces: where a limited broadcast goes, asked anew for each packet (null: BroadcastInterfaces).
    explicit CUdpPacketSender(CInterfaceList interfaces = nullptr);
    ~CUdpPacketSender() override;
    bool Send(const sockaddr_in& to, const uint8_t* data, size_t size, std::vector<CSendFailure>& failures) override;

private:
    CInterfaceList m_interfaces;
    int m_socket = -1;
    int m_nSocketError = 0;
    std::mutex m_lock;
};

struct CWakeSettings {
    unsigned sends = 3;               // packets per wake
    unsigned spacingMs = 300;         // between them
    unsigned minIntervalMs = 5000;    // between two wakes of one host
};

// Milliseconds on a monotonic clock; tests pass their own.
using CClock = std::function<uint64_t()>;
uint64_t SteadyMilliseconds();

class CWaker {
public:
    CWaker(const CWakeSettings& settings, IPacketSender& sender, CClock clock = SteadyMilliseconds);
    ~CWaker();
    CWaker(const CWaker&) = delete;
    CWaker& operator=(const CWaker&) = delete;

    // Asks to wake a host; false when the host was woken too recently (nothing is sent). The first packet goes
    // out at once when the waker runs its thread.
    bool Request(int64_t host, const CMac& mac, const sockaddr_in& to);
    // Sends what is due by the clock; returns when the next packet is due (UINT64_MAX: none waiting).
    uint64_t Pump();
    // A thread that pumps as packets fall due; without it, the caller pumps.
    void Start();
    void Stop();
    // Reports each packet sent (host, packet number from 1, where to, the sends that failed); called on the
    // pumping thread.
    using CSentCallback = std::function<void(int64_t host, unsigned number, const sockaddr_in& to,
                                             const std::vector<CSendFailure>& failures)>;
    void OnSent(CSentCallback callback) { m_onSent = std::move(callback); }

private:
    struct CPending {
        uint64_t due;
        int64_t host;
        unsigned number;
        sockaddr_in to;
        std::vector<uint8_t> packet;
    };

    CWakeSettings m_settings;
    IPacketSender& m_sender;
    CClock m_clock;
    CSentCallback m_onSent;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<int64_t, uint64_t> m_lastWake;  // host → when its last wake began
    std::deque<CPending> m_pending;          // ordered by due time
    std::thread m_thread;
    bool m_bStop = false;
};

}  // namespace Agentd
