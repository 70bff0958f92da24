/*
 * Worker threads receive datagrams in batches, pass each to the inbound handler and send the
 * replies in batches through the same socket. The threads either share one socket or have one
 * each, all bound to the same port. Each thread waits in its own epoll on its socket and on a
 * common stop signal, and keeps its buffers to itself, so the receive path takes no lock here.
 * Open makes the sockets, Start the threads, and Stop wakes and joins them.
 */
#include "agent/soft/UdpTransport.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace SoftAgent {

// The port argument works both ways: it gives the port wanted, 0 for one the system picks, and on
// success returns the one bound. It replaces any port in address.
bool CUdpTransport::Open(const sockaddr_in& address, unsigned threads, bool socketPerThread, size_t maxMessageSize,
                         USHORT& port)
{
    // At least one thread runs even when 0 is asked for, and the upper bound keeps each index,
    // which is also the counter stripe, below kMaxStripes - 1.
    m_nThreads = std::max(1u, std::min(threads, CCounterSet::kMaxStripes - 1));
    m_nMaxMessage = maxMessageSize;
    m_stop = MakeSignal();
    if (!m_stop.Valid())
        return false;
    unsigned sockets = socketPerThread ? m_nThreads : 1;
    sockaddr_in bind = address;
    bind.sin_port = htons(port);
    int one = 1;
    for (unsigned i = 0; i < sockets; ++i) {
        CFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.Valid())
            return false;
        // Must be set on each socket before its bind, or the second bind to the same port would
        // fail.
        if (sockets > 1)
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        int buffer = 1 << 21;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&bind), sizeof(bind)) != 0)
            return false;
        // With port 0 the first bind settles the number, and the remaining sockets then bind to
        // that same port.
        if (bind.sin_port == 0) {
            sockaddr_in bound{};
            socklen_t length = sizeof(bound);
            ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
            bind.sin_port = bound.sin_port;
        }
        m_sockets.push_back(std::move(fd));
    }
    port = ntohs(bind.sin_port);
    return true;
}

// If a thread cannot be created, those already running are stopped and joined before false is
// returned. The handler is set before the first thread starts and must outlive them all.
bool CUdpTransport::Start(IInbound& inbound)
{
    m_inbound = &inbound;
    try {
        for (unsigned i = 0; i < m_nThreads; ++i)
            m_threads.emplace_back([this, i] { Run(i); });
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

// Sends from the first socket, so the datagram carries the bound port as its source. The socket
// does not block: a full send buffer gives false, not a wait.
bool CUdpTransport::SendTo(const sockaddr_in& to, const std::string& bytes)
{
    if (m_sockets.empty())
        return false;
    ssize_t n = ::sendto(m_sockets[0].Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
    return n == static_cast<ssize_t>(bytes.size());
}

void CUdpTransport::Run(unsigned index)
{
    constexpr unsigned kBatch = 32;
    // One byte above the limit, so an oversized datagram can be told from one that just fits: with
    // a limit of 16384, a datagram of 16385 bytes arrives with length 16385.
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
    // With a single socket every thread reads it; otherwise thread index has the socket of the
    // same index.
    bool shared = m_sockets.size() == 1;
    int fd = m_sockets[shared ? 0 : index].Get();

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

    while (!m_bStop.load()) {
        epoll_event events[2];
        int count = ::epoll_wait(poller.Get(), events, 2, -1);
        if (m_bStop.load())
            break;
        bool readable = false;
        for (int i = 0; i < count; ++i)
            readable = readable || events[i].data.u32 == 0;
        if (!readable)
            continue;
        // The headers are set up anew for each batch because recvmmsg overwrites the name length
        // and the flags.
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i].iov_base = buffers.data() + i * bufferSize;
            vectors[i].iov_len = bufferSize;
            std::memset(&messages[i], 0, sizeof(messages[i]));
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        }
        // Takes at most 32 datagrams without waiting. When another thread has emptied the socket
        // it returns -1 and the loop waits again; when more are left, epoll reports the socket
        // again at once.
        int received = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (received <= 0)
            continue;
        // Counts the replies, which are packed without gaps. If three datagrams arrive and the
        // second gets no reply, the first and third use slots 0 and 1, and sendmmsg gets one
        // unbroken run.
        unsigned out = 0;
        for (int i = 0; i < received; ++i) {
            size_t length = messages[i].msg_len;
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                length = bufferSize + 1;  // over the limit, whatever its real size
            if (messages[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || sources[i].sin_family != AF_INET)
                continue;
            CDelivery delivery;
            delivery.from = PeerOf(sources[i]);
            delivery.stripe = index;
            CPeer to = delivery.from;
            m_inbound->OnMessage(buffers.data() + i * bufferSize, length, delivery, replies[out], to, after[out]);
            if (replies[out].empty()) {
                // With no reply to wait for, the event goes out now. Post also empties the slot,
                // which the next datagram reuses.
                after[out].Post();
                continue;
            }
            // Only the port may differ from the source's: a response never goes to another host.
            destinations[out] = sources[i];
            destinations[out].sin_port = htons(to.port);
            // Points into the string in replies, which must stay unchanged until the batch is
            // sent; the slot is not written again before then.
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
        // sendmmsg may stop early. With five replies and a return of 2, the next call starts at
        // the third; if that one fails it is counted and skipped, and the last two are still
        // tried.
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
        // Posted after the whole batch has been tried, also for replies that could not be sent.
        for (unsigned i = 0; i < out; ++i)
            after[i].Post();
    }
}

}  // namespace SoftAgent
