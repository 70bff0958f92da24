#include "agent/soft/UdpTransport.h"

#include "platform/Scheduling.h"

#include <linux/filter.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace SoftAgent {
namespace {

// Offsets of classic BPF (linux/filter.h): the network header's bytes, and the random number the kernel hands out.
constexpr uint32_t kNetworkOffset = static_cast<uint32_t>(SKF_NET_OFF);
constexpr uint32_t kSourceAddress = kNetworkOffset + 12;  // the IPv4 header's source address
constexpr uint32_t kRandom = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM);

CFd GroupSocket(const sockaddr_in& bind)
{
    CFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    int one = 1;
    int buffer = 1 << 21;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) != 0 ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&bind), sizeof(bind)) != 0)
        return CFd();
    return fd;
}

}  // namespace

std::vector<CSteering::CInstruction> CSteering::Program(unsigned answeringSockets,
                                                        const std::vector<uint32_t>& registrars)
{
    std::vector<uint32_t> sources(registrars);
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    if (sources.size() > kMaxSteeredSources)
        sources.resize(kMaxSteeredSources);
    const unsigned sockets = std::max(1u, answeringSockets);
    std::vector<CInstruction> program;
    // Every comparison jumps to the last instruction, which names the registrars' socket: its distance from the
    // i-th comparison is what is left of the program after it.
    const size_t tail = sockets > 1 ? 3 : 1;
    if (!sources.empty())
        program.push_back(CInstruction{BPF_LD | BPF_W | BPF_ABS, 0, 0, kSourceAddress});
    for (size_t i = 0; i < sources.size(); ++i) {
        uint8_t toRegistrars = static_cast<uint8_t>(sources.size() - 1 - i + tail);
        program.push_back(CInstruction{BPF_JMP | BPF_JEQ | BPF_K, toRegistrars, 0, ntohl(sources[i])});
    }
    if (sockets > 1) {
        program.push_back(CInstruction{BPF_LD | BPF_W | BPF_ABS, 0, 0, kRandom});
        program.push_back(CInstruction{BPF_ALU | BPF_MOD | BPF_K, 0, 0, sockets});
        program.push_back(CInstruction{BPF_RET | BPF_A, 0, 0, 0});
    } else {
        program.push_back(CInstruction{BPF_RET | BPF_K, 0, 0, 0});
    }
    program.push_back(CInstruction{BPF_RET | BPF_K, 0, 0, sockets});
    return program;
}

bool CUdpTransport::Open(const sockaddr_in& address, unsigned threads, bool socketPerThread, size_t maxMessageSize,
                         USHORT& port)
{
    m_nThreads = std::max(1u, std::min(threads, (CCounterSet::kMaxStripes - 1) / 2));
    m_nMaxMessage = maxMessageSize;
    m_stop = MakeSignal();
    if (!m_stop.Valid())
        return false;
    sockaddr_in bind = address;
    bind.sin_port = htons(port);
    {
        // A socket without SO_REUSEPORT first: it fails on a port that anyone holds, where the group's own sockets
        // would join another program's group of the same user and take its datagrams. It goes before they bind.
        CFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!probe.Valid() || ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&bind), sizeof(bind)) != 0)
            return false;
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        if (::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return false;
        bind.sin_port = bound.sin_port;
    }
    unsigned sockets = (socketPerThread ? m_nThreads : 1) + 1;
    for (unsigned i = 0; i < sockets; ++i) {
        CFd fd = GroupSocket(bind);
        if (!fd.Valid()) {
            m_sockets.clear();
            return false;
        }
        m_sockets.push_back(std::move(fd));
    }
    port = ntohs(bind.sin_port);
    // Without the program the kernel spreads by flow over every socket, the registrars' one included: still
    // answered, only not steered.
    SteerSources({});
    return true;
}

bool CUdpTransport::SteerSources(const std::vector<uint32_t>& registrars)
{
    if (m_sockets.size() < 2)
        return false;
    std::vector<CSteering::CInstruction> program =
        CSteering::Program(static_cast<unsigned>(m_sockets.size() - 1), registrars);
    static_assert(sizeof(CSteering::CInstruction) == sizeof(sock_filter), "the kernel's instruction layout");
    sock_fprog text{};
    text.len = static_cast<unsigned short>(program.size());
    text.filter = reinterpret_cast<sock_filter*>(program.data());
    std::lock_guard<std::mutex> guard(m_steerLock);
    // The group has one program; setting it on any of its sockets replaces it for all.
    return ::setsockopt(m_sockets[0].Get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &text, sizeof(text)) == 0;
}

bool CUdpTransport::Start(IInbound& inbound)
{
    m_inbound = &inbound;
    const bool shared = m_sockets.size() == 2;
    try {
        for (unsigned i = 0; i < m_nThreads; ++i) {
            int fd = m_sockets[shared ? 0 : i].Get();
            m_threads.emplace_back([this, i, fd, shared] { Run(i, fd, shared); });
        }
        int registrars = m_sockets.back().Get();
        m_threads.emplace_back([this, registrars] {
            Platform::AskForShortSlices();
            Run(m_nThreads, registrars, false);
        });
    } catch (...) {
        Stop();
        return false;
    }
    return true;
}

// The stop signal is not drained by the threads, so it stays readable and wakes each of them,
// however late it gets to epoll_wait.
void CUdpTransport::Stop()
{
    m_bStop.store(true);
    Signal(m_stop);
    for (std::thread& t : m_threads) {
        if (t.joinable())
            t.join();
    }
    m_threads.clear();
}

bool CUdpTransport::SendTo(const sockaddr_in& to, const std::string& bytes)
{
    if (m_sockets.empty())
        return false;
    ssize_t n = ::sendto(m_sockets.back().Get(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return n == static_cast<ssize_t>(bytes.size());
}

void CUdpTransport::Run(unsigned index, int fd, bool shared)
{
    constexpr unsigned kBatch = 32;
    const size_t bufferSize = m_nMaxMessage + 1;
    std::vector<char> buffers(kBatch * bufferSize);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in sources[kBatch];
    std::vector<std::string> replies(kBatch);
    std::vector<CDeferredEvent> after(kBatch);
    mmsghdr outgoing[kBatch];
    iovec outVectors[kBatch];
    sockaddr_in destinations[kBatch];
    CPeerText peers;

    // Threads that share one socket are woken one at a time for it (EPOLLEXCLUSIVE), so that every datagram goes
    // to whichever thread is free, as with workers reading one socket.
    CFd poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN | (shared ? static_cast<uint32_t>(EPOLLEXCLUSIVE) : 0u);
    watch.data.u32 = 0;
    bool ready = poller.Valid() && ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &watch) == 0;
    watch.events = EPOLLIN;
    watch.data.u32 = 1;
    ready = ready && ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, m_stop.Get(), &watch) == 0;
    if (!ready)
        return;

    while (!m_bStop.load(std::memory_order_relaxed)) {
        epoll_event events[2];
        int count = ::epoll_wait(poller.Get(), events, 2, -1);
        if (m_bStop.load())
            break;
        bool readable = false;
        for (int i = 0; i < count; ++i)
            readable = readable || events[i].data.u32 == 0;
        if (!readable)
            continue;
        // A full batch leaves more waiting: read again at once rather than ask epoll.
        for (int received = static_cast<int>(kBatch);
             received == static_cast<int>(kBatch) && !m_bStop.load(std::memory_order_relaxed);) {
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i].iov_base = buffers.data() + i * bufferSize;
                vectors[i].iov_len = bufferSize;
                std::memset(&messages[i], 0, sizeof(messages[i]));
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
            }
            received = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
            if (received <= 0)
                break;
            unsigned out = 0;
            for (int i = 0; i < received; ++i) {
                size_t length = messages[i].msg_len;
                if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                    length = bufferSize + 1;  // over the limit, whatever its real size
                if (messages[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || sources[i].sin_family != AF_INET)
                    continue;
                CDelivery delivery;
                delivery.from = peers.Of(sources[i]);
                delivery.fromAddress = sources[i].sin_addr.s_addr;
                delivery.stripe = index;
                CPeer to = delivery.from;
                m_inbound->OnMessage(buffers.data() + i * bufferSize, length, delivery, replies[out], to, after[out]);
                if (replies[out].empty()) {
                    after[out].Post();
                    continue;
                }
                // Only the port may differ from the source's: a response never goes to another host.
                destinations[out] = sources[i];
                destinations[out].sin_port = htons(to.port);
                outVectors[out].iov_base = &replies[out][0];
                outVectors[out].iov_len = replies[out].size();
                std::memset(&outgoing[out], 0, sizeof(outgoing[out]));
                outgoing[out].msg_hdr.msg_iov = &outVectors[out];
                outgoing[out].msg_hdr.msg_iovlen = 1;
                outgoing[out].msg_hdr.msg_name = &destinations[out];
                outgoing[out].msg_hdr.msg_namelen = sizeof(destinations[out]);
                ++out;
            }
            unsigned sent = 0;
            while (sent < out) {
                int n = ::sendmmsg(fd, outgoing + sent, out - sent, 0);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    // This datagram cannot go; count it and try the rest.
                    m_inbound->Count(index, kCountSendErrors);
                    ++sent;
                    continue;
                }
                sent += static_cast<unsigned>(n);
            }
            for (unsigned i = 0; i < out; ++i)
                after[i].Post();
        }
    }
}

}  // namespace SoftAgent
