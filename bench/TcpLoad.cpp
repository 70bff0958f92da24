// vell-tcpload: a TCP INVITE load for a SIP server on loopback. Its connections are spread over threads (an epoll
// set each); every connection keeps a window of INVITEs in flight, each with a Call-ID and branch of its own, and
// sends the next as each answer comes. A server answers a connection in order, so every answer is matched to the
// oldest request in flight on it by its Call-ID: an answer to another call, or one that never comes, is counted.
// Runs for a fixed time after a short warm-up and reports the rate of answers in the measured time, the time
// from send to answer (p50, p99), and what went wrong.
//
// With --hold it only opens the connections, holds them for the given time, checks that none was closed under it
// and closes them (with a reset, which leaves no TIME_WAIT behind); --ready-file is written once they are all open.
//
// usage: vell-tcpload --port N [--connections C] [--threads T] [--window W] [--seconds S]
//        vell-tcpload --port N --hold --connections C [--seconds S] [--ready-file PATH]
// Prints one line of key=value figures on standard output; the exit code is 0 when nothing went wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct COptions {
    unsigned port = 0;
    unsigned connections = 100;
    unsigned threads = 4;
    unsigned window = 8;
    double seconds = 3;
    double warmup = 0.5;
    bool hold = false;
    std::string readyFile;
};

const char kBody[] =
    "v=0\r\n"
    "o=load 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct CInFlight {
    uint64_t call;
    uint64_t sentNs;
};

struct CConnection {
    int fd = -1;
    unsigned index = 0;
    unsigned localPort = 0;
    uint64_t nextCall = 0;
    std::deque<CInFlight> inFlight;
    std::string in;
    std::string out;
    bool closed = false;
};

// What one thread saw.
struct CLane {
    std::vector<CConnection> connections;
    std::vector<uint32_t> latencyNs;
    uint64_t answered = 0;   // in the measured time
    uint64_t total = 0;      // over the whole run
    uint64_t mismatched = 0; // an answer for another call than the oldest in flight, or not a 486
    uint64_t unanswered = 0; // still in flight at the end
    uint64_t closed = 0;     // connections the server closed
    uint64_t connectFailed = 0;
    uint64_t replyBytes = 0;
};

std::atomic<unsigned> g_connected{0};
std::atomic<bool> g_go{false};
std::atomic<bool> g_stopSending{false};
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_measureFromNs{0};
std::atomic<uint64_t> g_measureToNs{0};

std::string Invite(const COptions& o, const CConnection& c, uint64_t call)
{
    char text[2048];
    int n = std::snprintf(text, sizeof(text),
                          "INVITE sip:alice@127.0.0.1:%u SIP/2.0\r\n"
                          "Via: SIP/2.0/TCP 127.0.0.1:%u;branch=z9hG4bK-t%u-%llu;rport\r\n"
                          "From: <sip:load@127.0.0.1:%u>;tag=t%u-%llu\r\n"
                          "To: <sip:alice@127.0.0.1:%u>\r\n"
                          "Call-ID: tl%ux%llu\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:load@127.0.0.1:%u;transport=tcp>\r\n"
                          "Max-Forwards: 70\r\n"
                          "Content-Type: application/sdp\r\n"
                          "Content-Length: %zu\r\n"
                          "\r\n"
                          "%s",
                          o.port, c.localPort, c.index, static_cast<unsigned long long>(call), c.localPort, c.index,
                          static_cast<unsigned long long>(call), o.port, c.index,
                          static_cast<unsigned long long>(call), c.localPort, sizeof(kBody) - 1, kBody);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// The value of the first header line called name (or its compact form), or empty.
std::string Header(const std::string& message, size_t end, const char* name, const char* compact)
{
    size_t pos = message.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = message.find("\r\n", pos);
        if (eol == std::string::npos || eol > end)
            break;
        size_t colon = message.find(':', pos);
        if (colon != std::string::npos && colon < eol) {
            std::string field = message.substr(pos, colon - pos);
            while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
                field.pop_back();
            if (strcasecmp(field.c_str(), name) == 0 || strcasecmp(field.c_str(), compact) == 0) {
                size_t v = colon + 1;
                while (v < eol && (message[v] == ' ' || message[v] == '\t'))
                    ++v;
                return message.substr(v, eol - v);
            }
        }
        pos = eol + 2;
    }
    return std::string();
}

bool Flush(CConnection& c)
{
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void Queue(const COptions& o, CConnection& c)
{
    uint64_t call = c.nextCall++;
    c.out += Invite(o, c, call);
    c.inFlight.push_back({call, NowNs()});
}

// Takes every whole answer from c.in.
void Answers(const COptions& o, CLane& lane, CConnection& c)
{
    for (;;) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        std::string length = Header(c.in, end + 2, "Content-Length", "l");
        size_t total = end + 4 + static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
        if (c.in.size() < total)
            return;
        uint64_t now = NowNs();
        std::string callId = Header(c.in, end + 2, "Call-ID", "i");
        bool busy = c.in.compare(0, 12, "SIP/2.0 486 ") == 0;
        ++lane.total;
        lane.replyBytes += total;
        if (c.inFlight.empty()) {
            ++lane.mismatched;
        } else {
            CInFlight first = c.inFlight.front();
            c.inFlight.pop_front();
            if (!busy || callId != "tl" + std::to_string(c.index) + "x" + std::to_string(first.call))
                ++lane.mismatched;
            if (now >= g_measureFromNs.load() && now < g_measureToNs.load()) {
                ++lane.answered;
                lane.latencyNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - first.sentNs, UINT32_MAX)));
            }
        }
        c.in.erase(0, total);
        if (!g_stopSending.load())
            Queue(o, c);
    }
}

bool Connect(const COptions& o, CConnection& c)
{
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        return false;
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in mine{};
    socklen_t length = sizeof(mine);
    ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&mine), &length);
    c.localPort = ntohs(mine.sin_port);
    return true;
}

void ResetClose(CConnection& c)
{
    if (c.fd < 0)
        return;
    linger hard{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(c.fd);
    c.fd = -1;
}

void RunLane(const COptions& o, CLane& lane)
{
    for (CConnection& c : lane.connections) {
        if (!Connect(o, c)) {
            ++lane.connectFailed;
            c.closed = true;
        }
        g_connected.fetch_add(1);
    }
    while (!g_go.load() && !g_stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (o.hold) {
        while (!g_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // None may have been closed: nothing is due on any of them.
        std::vector<pollfd> fds;
        for (CConnection& c : lane.connections) {
            if (c.fd >= 0)
                fds.push_back({c.fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 0);
        for (const pollfd& p : fds)
            lane.closed += p.revents ? 1 : 0;
        for (CConnection& c : lane.connections)
            ResetClose(c);
        return;
    }
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < lane.connections.size(); ++i) {
        CConnection& c = lane.connections[i];
        if (c.closed)
            continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
        for (unsigned k = 0; k < o.window; ++k)
            Queue(o, c);
        Flush(c);
    }
    std::vector<char> buffer(65536);
    epoll_event events[256];
    while (!g_stop.load()) {
        int n = ::epoll_wait(epoll, events, 256, 20);
        for (int i = 0; i < n; ++i) {
            CConnection& c = lane.connections[events[i].data.u64];
            if (c.closed)
                continue;
            for (;;) {
                ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    c.in.append(buffer.data(), static_cast<size_t>(got));
                    if (static_cast<size_t>(got) < buffer.size())
                        break;
                    continue;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    c.closed = true;
                    ++lane.closed;
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                }
                break;
            }
            if (c.closed)
                continue;
            Answers(o, lane, c);
            if (!Flush(c)) {
                c.closed = true;
                ++lane.closed;
            }
            // A server that does not read lets the output pile up; poll for room then.
            epoll_event event{};
            event.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
            event.data.u64 = events[i].data.u64;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
        }
    }
    for (CConnection& c : lane.connections) {
        lane.unanswered += c.inFlight.size();
        ResetClose(c);
    }
    ::close(epoll);
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vell-tcpload: %s\n", message);
    std::fprintf(stderr, "usage: vell-tcpload --port N [--connections C] [--threads T] [--window W] [--seconds S]\n"
                         "       vell-tcpload --port N --hold --connections C [--seconds S] [--ready-file PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    COptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("vell-tcpload %s\n", VELL_VERSION_TEXT);
            return 0;
        }
        if (arg == "--hold") {
            o.hold = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--port")
            o.port = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--connections")
            o.connections = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--threads")
            o.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--window")
            o.window = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--seconds")
            o.seconds = std::strtod(value, nullptr);
        else if (arg == "--ready-file")
            o.readyFile = value;
        else
            return Usage(("unknown argument " + arg).c_str());
    }
    // Bounded whatever it is asked: at most 20,000 connections, 64 in flight on each, a minute.
    if (o.port == 0 || o.port > 65535 || o.connections == 0 || o.connections > 20000 || o.threads == 0 ||
        o.threads > 64 || o.window == 0 || o.window > 64 || !(o.seconds > 0 && o.seconds <= 60))
        return Usage("port 1..65535, connections 1..20000, threads 1..64, window 1..64, seconds up to 60");
    o.threads = std::min(o.threads, o.connections);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    std::vector<std::unique_ptr<CLane>> lanes;
    for (unsigned t = 0; t < o.threads; ++t)
        lanes.emplace_back(new CLane());
    for (unsigned i = 0; i < o.connections; ++i) {
        CConnection c;
        c.index = i;
        lanes[i % o.threads]->connections.push_back(c);
    }
    std::vector<std::thread> threads;
    for (auto& lane : lanes) {
        CLane* l = lane.get();
        threads.emplace_back([&o, l] { RunLane(o, *l); });
    }
    auto openDeadline = Clock::now() + std::chrono::seconds(60);
    while (g_connected.load() < o.connections && Clock::now() < openDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t connectFailed = 0;
    if (!o.readyFile.empty()) {
        if (FILE* ready = std::fopen(o.readyFile.c_str(), "w"))
            std::fclose(ready);
    }
    uint64_t start = NowNs();
    uint64_t from = start + static_cast<uint64_t>((o.hold ? 0 : o.warmup) * 1e9);
    uint64_t to = from + static_cast<uint64_t>(o.seconds * 1e9);
    g_measureFromNs.store(from);
    g_measureToNs.store(to);
    g_go.store(true);
    while (NowNs() < to)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What is in flight gets a moment to come back.
    g_stopSending.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.hold ? 0 : 300));
    g_stop.store(true);
    for (auto& t : threads)
        t.join();

    std::vector<uint32_t> latency;
    uint64_t answered = 0, total = 0, mismatched = 0, unanswered = 0, closed = 0, replyBytes = 0;
    for (auto& lane : lanes) {
        latency.insert(latency.end(), lane->latencyNs.begin(), lane->latencyNs.end());
        answered += lane->answered;
        total += lane->total;
        mismatched += lane->mismatched;
        unanswered += lane->unanswered;
        closed += lane->closed;
        connectFailed += lane->connectFailed;
        replyBytes += lane->replyBytes;
    }
    std::sort(latency.begin(), latency.end());
    auto percentile = [&](double p) {
        return latency.empty() ? 0.0 : latency[static_cast<size_t>(p * (latency.size() - 1))] / 1000.0;
    };
    if (o.hold) {
        std::printf("held=%llu connect_failed=%llu closed=%llu\n",
                    static_cast<unsigned long long>(o.connections - connectFailed),
                    static_cast<unsigned long long>(connectFailed), static_cast<unsigned long long>(closed));
        return connectFailed == 0 && closed == 0 ? 0 : 1;
    }
    std::printf("rate=%.0f answered=%llu total=%llu p50_us=%.1f p99_us=%.1f mismatched=%llu unanswered=%llu "
                "closed=%llu connect_failed=%llu reply_bytes=%.0f\n",
                answered / o.seconds, static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(total), percentile(0.5), percentile(0.99),
                static_cast<unsigned long long>(mismatched), static_cast<unsigned long long>(unanswered),
                static_cast<unsigned long long>(closed), static_cast<unsigned long long>(connectFailed),
                total ? static_cast<double>(replyBytes) / total : 0.0);
    return mismatched == 0 && closed == 0 && connectFailed == 0 ? 0 : 1;
}
