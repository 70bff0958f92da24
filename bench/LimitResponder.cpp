// vell-limit: what this kernel can answer at most. Every datagram that arrives gets the same fixed response of a
// given size (the agent's 486, measured by the runner), without a byte of it being read: the figure a SIP server
// on these cores could reach if its SIP work cost nothing. One socket per thread (SO_REUSEPORT, the kernel spreading
// the senders by flow), recvmmsg and sendmmsg in batches, as a server that scales would do it; with --shared-socket
// every thread reads one socket, as workers sharing a socket do.
//
// usage: vell-limit --port N [--bind A] [--threads T] [--size BYTES] [--seconds S] [--shared-socket]
// Stops after --seconds (default 600) or on SIGINT/SIGTERM, printing the datagrams it answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kBatch = 32;
constexpr size_t kMaxDatagram = 65536;

volatile std::sig_atomic_t g_stop = 0;
// Shared by the serving threads; each adds once per batch rather than once per datagram.
std::atomic<unsigned long long> g_answered{0};

void OnSignal(int)
{
    g_stop = 1;
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vell-limit: %s\n", message);
    std::fprintf(stderr, "usage: vell-limit --port N [--bind A] [--threads T] [--size BYTES] [--seconds S] "
                         "[--shared-socket]\n");
    return 2;
}

std::string MakeResponse(size_t size)
{
    static const char kHead[] = "SIP/2.0 486 Busy Here\r\nX-Fill: ";
    static const char kTail[] = "\r\nContent-Length: 0\r\n\r\n";
    // The head is 31 bytes and the tail 23, 54 together, so the default size of 400 gets 346 fill
    // bytes. The comparison below keeps a smaller size from wrapping the unsigned subtraction.
    size_t fixed = sizeof(kHead) - 1 + sizeof(kTail) - 1;
    std::string out = kHead;
    out.append(size > fixed ? size - fixed : 0, 'x');
    out += kTail;
    return out;
}

void Serve(int fd, const std::string& response)
{
    // Each of the 32 messages has a slot of 2048 bytes. A longer datagram is cut off, which
    // changes nothing because the contents are not looked at.
    std::vector<char> buffers(kBatch * 2048);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in sources[kBatch];
    mmsghdr replies[kBatch];
    // All replies point to this one vector, so the response is not copied per message. The cast is
    // needed because iov_base is not const; sending only reads it.
    iovec replyVector{const_cast<char*>(response.data()), response.size()};
    while (!g_stop) {
        // The headers are set up anew each round because recvmmsg writes to them, replacing the
        // address length among other fields.
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i].iov_base = buffers.data() + i * 2048;
            vectors[i].iov_len = 2048;
            std::memset(&messages[i], 0, sizeof(messages[i]));
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        }
        // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued,
        // so light load is not held back until a batch fills. With no traffic, the receive timeout
        // set in main ends the call, and the loop looks at g_stop again.
        int received = ::recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
        if (received <= 0)
            continue;
        for (int i = 0; i < received; ++i) {
            std::memset(&replies[i], 0, sizeof(replies[i]));
            replies[i].msg_hdr.msg_iov = &replyVector;
            replies[i].msg_hdr.msg_iovlen = 1;
            // The reply goes to the address the datagram came from; sources is not overwritten
            // until the next receive, after the batch has been sent.
            replies[i].msg_hdr.msg_name = &sources[i];
            replies[i].msg_hdr.msg_namelen = messages[i].msg_hdr.msg_namelen;
        }
        int done = 0;
        while (done < received) {
            // sendmmsg may send only part of a batch: if 20 of 32 go out, the next call starts at
            // replies + 20. An interrupted call is repeated, while any other failure skips one
            // reply so that it cannot block the rest.
            int n = ::sendmmsg(fd, replies + done, static_cast<unsigned>(received - done), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ++done;
                continue;
            }
            done += n;
        }
        // Relaxed order is enough for a plain total, which main reads after joining the threads.
        g_answered.fetch_add(static_cast<unsigned long long>(received), std::memory_order_relaxed);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string bind = "127.0.0.1";
    unsigned long port = 0, threads = 1, size = 400, seconds = 600;
    bool sharedSocket = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("vell-limit %s\n", VELL_VERSION_TEXT);
            return 0;
        }
        if (arg == "--shared-socket") {
            sharedSocket = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--port")
            port = std::strtoul(value, nullptr, 10);
        else if (arg == "--bind")
            bind = value;
        else if (arg == "--threads")
            threads = std::strtoul(value, nullptr, 10);
        else if (arg == "--size")
            size = std::strtoul(value, nullptr, 10);
        else if (arg == "--seconds")
            seconds = std::strtoul(value, nullptr, 10);
        else
            return Usage(("unknown argument " + arg).c_str());
    }
    if (port == 0 || port > 65535 || threads == 0 || threads > 64 || size < 64 || size > 8192 || seconds == 0 ||
        seconds > 3600)
        return Usage("port 1..65535, threads 1..64, size 64..8192, seconds 1..3600");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        return Usage("--bind must be a loopback address");
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    std::string response = MakeResponse(size);
    std::vector<int> sockets;
    for (unsigned long t = 0; t < (sharedSocket ? 1 : threads); ++t) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1, buffer = 1 << 21;
        timeval timeout{0, 100000};
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
            return Usage("no socket");
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return Usage("cannot bind");
        sockets.push_back(fd);
    }
    std::printf("listening on %s:%lu with %lu thread(s)%s, %zu-byte response\n", bind.c_str(), port, threads,
                sharedSocket ? " on one socket" : "", response.size());
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (unsigned long t = 0; t < threads; ++t) {
        int fd = sockets[t % sockets.size()];
        workers.emplace_back([fd, &response] { Serve(fd, response); });
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end)
        usleep(100000);
    g_stop = 1;
    for (std::thread& t : workers)
        t.join();
    for (int fd : sockets)
        ::close(fd);
    std::printf("answered %llu\n", g_answered.load());
    return 0;
}
