#include "agentd/Wake.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Agentd {

bool ParseMac(const std::string& text, CMac& mac)
{
    if (text.size() != 17)
        return false;
    // Pair i starts at i * 3 with its colon just before it: for i = 1 the colon is at index 2 and
    // the digits at 3 and 4.
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':')
            return false;
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = text[i * 3 + j];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            value = value * 16 + digit;
        }
        mac[i] = static_cast<uint8_t>(value);
    }
    // mac is already filled in here, so a refused address stays in it when the result is false.
    bool zero = std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; });
    bool group = (mac[0] & 1) != 0;  // multicast, and broadcast with it
    return !zero && !group;
}

std::string MacText(const CMac& mac)
{
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

bool ParseEndpoint(const std::string& text, sockaddr_in& address, bool allowAnyPort)
{
    size_t colon = text.rfind(':');
    // At most five port digits get through, so strtoul cannot overflow: "99999" is converted and
    // then fails the 65535 limit.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text.size() - colon - 1 > 5)
        return false;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
    if (number > 65535 || (number == 0 && !allowAnyPort))
        return false;
    address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(number));
    // inet_pton takes only dotted numbers, so a host name fails here without a DNS lookup; address
    // has been overwritten by then.
    return ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

std::string EndpointText(const sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

std::vector<uint8_t> MagicPacket(const CMac& mac)
{
    std::vector<uint8_t> packet(6, 0xFF);
    packet.reserve(6 + 16 * 6);
    for (int i = 0; i < 16; ++i)
        packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

std::vector<CInterface> BroadcastInterfaces(const ifaddrs* list, const std::function<unsigned(const char*)>& indexOf)
{
    std::vector<CInterface> interfaces;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name)
            continue;
        unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST))
            continue;
        unsigned index = indexOf(i->ifa_name);
        if (index == 0)
            continue;
        // An interface with several addresses is listed once for each; one packet out of it is enough.
        bool listed = std::any_of(interfaces.begin(), interfaces.end(),
                                  [index](const CInterface& known) { return known.index == index; });
        if (!listed)
            interfaces.push_back(CInterface{i->ifa_name, index});
    }
    return interfaces;
}

std::vector<CInterface> BroadcastInterfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::vector<CInterface>();
    std::vector<CInterface> interfaces =
        BroadcastInterfaces(list, [](const char* name) { return ::if_nametoindex(name); });
    ::freeifaddrs(list);
    return interfaces;
}

CUdpPacketSender::CUdpPacketSender(CInterfaceList interfaces) : m_interfaces(std::move(interfaces))
{
    if (!m_interfaces)
        m_interfaces = [] { return BroadcastInterfaces(); };
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (m_socket < 0)
        m_nSocketError = errno;
    else
        ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

CUdpPacketSender::~CUdpPacketSender()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

bool CUdpPacketSender::Send(const sockaddr_in& to, const uint8_t* data, size_t size,
                            std::vector<CSendFailure>& failures)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_socket < 0) {
        failures.push_back(CSendFailure{std::string(), m_nSocketError});
        return false;
    }
    size_t failed = failures.size();
    // The route's way for every address but the limited broadcast, and for it too when no interface can carry it.
    std::vector<CInterface> interfaces;
    if (to.sin_addr.s_addr == htonl(INADDR_BROADCAST))
        interfaces = m_interfaces();
    if (interfaces.empty()) {
        ssize_t sent =
            ::sendto(m_socket, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (sent != static_cast<ssize_t>(size))
            failures.push_back(CSendFailure{std::string(), sent < 0 ? errno : EMSGSIZE});
        return failures.size() == failed;
    }
    for (const CInterface& out : interfaces) {
        iovec part{const_cast<uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_in*>(&to);
        message.msg_namelen = sizeof(to);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(out.index);  // the source address is the interface's own
        std::memcpy(CMSG_DATA(header), &info, sizeof(info));
        ssize_t sent = ::sendmsg(m_socket, &message, MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(size))
            failures.push_back(CSendFailure{out.name, sent < 0 ? errno : EMSGSIZE});
    }
    return failures.size() == failed;
}

uint64_t SteadyMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

CWaker::CWaker(const CWakeSettings& settings, IPacketSender& sender, CClock clock)
    : m_settings(settings), m_sender(sender), m_clock(std::move(clock))
{
    // With zero sends, Request would record a wake and return true with nothing queued.
    if (m_settings.sends == 0)
        m_settings.sends = 1;
}

CWaker::~CWaker()
{
    Stop();
}

bool CWaker::Request(int64_t host, const CMac& mac, const sockaddr_in& to)
{
    uint64_t now = m_clock();
    std::lock_guard<std::mutex> guard(m_lock);
    auto last = m_lastWake.find(host);
    // With the default 5000 ms, a wake at 1000 refuses a request at 5999 and accepts one at 6000.
    // A refusal leaves the recorded time alone, so repeated requests do not prolong the wait.
    if (last != m_lastWake.end() && now - last->second < m_settings.minIntervalMs)
        return false;
    m_lastWake[host] = now;
    std::vector<uint8_t> packet = MagicPacket(mac);
    for (unsigned i = 0; i < m_settings.sends; ++i) {
        CPending pending{now + static_cast<uint64_t>(i) * m_settings.spacingMs, host, i + 1, to, packet};
        // upper_bound places a packet behind those with the same due time, so ties go out in the
        // order requested and the front is the earliest, which Pump relies on. The default
        // settings give now, now + 300 and now + 600.
        auto at = std::upper_bound(m_pending.begin(), m_pending.end(), pending.due,
                                   [](uint64_t due, const CPending& p) { return due < p.due; });
        m_pending.insert(at, std::move(pending));
    }
    m_changed.notify_all();
    return true;
}

uint64_t CWaker::Pump()
{
    for (;;) {
        CPending due;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_pending.empty())
                return std::numeric_limits<uint64_t>::max();
            if (m_pending.front().due > m_clock())
                return m_pending.front().due;
            due = std::move(m_pending.front());
            m_pending.pop_front();
        }
        std::vector<CSendFailure> failures;
        m_sender.Send(due.to, due.packet.data(), due.packet.size(), failures);
        if (m_onSent)
            m_onSent(due.host, due.number, due.to, failures);
    }
}

void CWaker::Start()
{
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_bStop) {
            // Pump locks m_lock itself, and a std::mutex must not be locked twice by one thread.
            guard.unlock();
            uint64_t next = Pump();
            guard.lock();
            if (m_bStop)
                break;
            // A request made after Pump returned but before the lock was retaken signalled while
            // nobody was waiting; without this check its packet would wait for the old deadline,
            // or for another signal if there was none.
            if (!m_pending.empty() && m_pending.front().due < next)
                continue;  // a request came in while pumping
            if (next == std::numeric_limits<uint64_t>::max())
                m_changed.wait(guard);
            else
                m_changed.wait_for(guard, std::chrono::milliseconds(next - std::min(next, m_clock())));
        }
    });
}

void CWaker::Stop()
{
    {
        // Setting the flag under the lock means the thread cannot miss it between its check and
        // its wait. The lock is released before join because the thread needs it to leave. The
        // flag is not reset, so a later Start would end at once.
        std::lock_guard<std::mutex> guard(m_lock);
        m_bStop = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace Agentd
