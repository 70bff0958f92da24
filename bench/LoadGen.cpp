// vell-loadgen: a UDP INVITE load that is not bound by its callers. Several threads, each with its own sockets, send
// INVITEs with sendmmsg at a fixed total rate until a fixed count is sent, each with a Call-ID, branch and From tag
// of its own, and read the answers on the same sockets between sends (recvmmsg); every answer is matched to its call
// by the Call-ID, so that loss and duplicates are exact per call, and the time from send to first answer gives p50
// and p99. With --ack every 486 is acknowledged, as a caller would. A responder that echoes no Call-ID (the limit
// responder) is counted by answers alone: its loss is sent minus answers.
//
// Each thread sends from several sockets in turn (--flows in all): a server that spreads its load by the sender's
// address and port (SO_REUSEPORT) sees many senders, as it would in use, and not a few that it cannot spread evenly.
// With --flows 1 every thread sends from the one socket, as a registrar does (one address and port), and one
// more thread, sending nothing, takes every answer. The sockets are bound to --source, or with --source-span N to N
// addresses from it (127.0.1.1, 127.0.1.2, ...), as strangers on other hosts; --user names the Request-URI's user.
//
// What this generator loses itself is counted apart, so that no server is blamed for it: datagrams its receiving
// sockets dropped (their queue was full: the kernel's count of drops for each socket, SO_MEMINFO) and INVITEs that
// could not be sent (send_eagain: the send queue was full; send_errors: any other failure). The server's loss is
// what is left: calls sent and not answered, less the answers the generator itself dropped.
//
// It is built to cost little per INVITE, so that a few cores can outrun a server on many: every datagram is a copy
// of one pre-built for its socket with only the call's number patched in (a fixed width, so nothing moves), the
// message headers are set up once, sending and receiving share one thread per lane (one wake-up serves both, and
// the thread waits in ppoll until either an answer comes or the next INVITE is due), each thread is pinned to one
// of the cores it was given (no migrations between a send's timestamp and its answer's), and timestamps are taken
// once per batch. With --no-pin the scheduler places the threads.
//
// With --busy-poll the threads never sleep: they look at their sockets and the time in a loop, so that an answer is
// read soon after its arrival rather than after the generator's own wake-up from an idle core (tens of
// microseconds on a virtual machine, more in the tail). Every thread then keeps its core busy for the whole run,
// whatever the rate; a latency so measured is the server's and the kernel's, with little of the generator's.
//
// usage: vell-loadgen --port N [--host A] [--rate R] [--count N] [--threads T] [--flows F] [--ack] [--drain-ms M]
//                     [--max-seconds S] [--source A] [--source-span N] [--user U] [--no-pin] [--busy-poll]
// Prints one line of key=value figures on standard output.
#include "platform/Scheduling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBatch = 64;
constexpr size_t kMaxDatagram = 2048;
constexpr uint64_t kMaxCount = 50000000;
// A call's number is written with this many digits, zeros in front, so that it is patched into a pre-built
// datagram without moving a byte; kMaxCount fits.
constexpr size_t kCallDigits = 8;
// How many batches one socket is read in a row before the thread looks at its sending again.
constexpr unsigned kReadsInARow = 4;
// INVITEs that are due wait up to this long, or until this many are due, to leave in one sendmmsg: at high rates
// a thread woken by every answer would otherwise send one datagram per call, and pay a call's cost for each. At
// rates where INVITEs of one thread are further apart than the tick, each still leaves when it is due.
constexpr uint64_t kSendTickNs = 50000;
constexpr uint64_t kFullBatch = 16;

// Steady time, so that differences stay valid when the wall clock is set; the value means nothing
// outside this process.
uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct COptions {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    double rate = 10000;
    uint64_t count = 10000;
    unsigned threads = 4;
    unsigned flows = 64;
    bool ack = false;
    bool pin = true;
    bool busyPoll = false;
    unsigned drainMs = 500;
    double maxSeconds = 30;
    std::string source = "127.0.0.1";
    unsigned sourceSpan = 1;
    std::string user = "alice";
};

// The same SDP body for every INVITE. Its length goes into Content-Length as sizeof minus one,
// because the closing zero byte is not sent.
const char kBody[] =
    "v=0\r\n"
    "o=load 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// An INVITE for one socket, its call number's places (branch, From tag, Call-ID) marked.
struct CTemplate {
    std::vector<char> bytes;
    size_t places[3] = {};
};

// One lane's sockets, its calls and what came back for them. The sender writes sentNs before the datagram leaves;
// the reader (the same thread, unless the lanes share one socket) reads it after the answer arrives, so the
// kernel's send and receive order it.
struct CLane {
    unsigned index = 0;
    std::vector<int> fds;
    std::vector<unsigned> ports;
    std::vector<CTemplate> templates;  // one for each socket
    bool reads = true;                 // false: another lane reads the shared socket
    uint64_t calls = 0;
    std::vector<std::atomic<uint64_t>> sentNs;
    std::vector<uint16_t> answers;
    std::vector<uint32_t> latencyNs;
    uint64_t sent = 0;      // handed to the kernel
    uint64_t sendErrors = 0;  // not: a failure other than a full queue
    uint64_t sendFull = 0;    // not: the send queue was full (EAGAIN, ENOBUFS)
    uint64_t unkeyed = 0;  // answers without a Call-ID of ours
    uint64_t other = 0;    // answers of ours that are not 486
    uint64_t acks = 0;
    uint64_t replyBytes = 0;
    uint64_t replies = 0;
    uint64_t issued = 0;      // calls given a number, sent or not
    uint64_t sendStartNs = 0;
    uint64_t sendEndNs = 0;
    std::atomic<bool> sendDone{false};  // the figures above written by the sender are final
    std::atomic<uint64_t> progress{0};  // first answers and unkeyed ones, for the drain wait
    explicit CLane(uint64_t n) : calls(n), sentNs(n), answers(n, 0) { latencyNs.reserve(n); }
};

// Set once by main after the drain wait; each receiver looks at it between polls.
std::atomic<bool> g_stopReceiving{false};
// Eight hex digits chosen per run. Written before any thread starts and only read after that, so
// it needs no lock.
std::string g_run;

size_t FormatInvite(char* out, size_t capacity, const COptions& o, const CLane& lane, unsigned localPort,
                    const char* call)
{
    int n = std::snprintf(out, capacity,
                          "INVITE sip:%s@%s:%u SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:%u;branch=z9hG4bK-%s-%u-%s;rport\r\n"
                          "From: <sip:load@127.0.0.1:%u>;tag=%s-%u-%s\r\n"
                          "To: <sip:%s@%s:%u>\r\n"
                          "Call-ID: lg%sx%ux%s\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:load@127.0.0.1:%u>\r\n"
                          "Max-Forwards: 70\r\n"
                          "Content-Type: application/sdp\r\n"
                          "Content-Length: %zu\r\n"
                          "\r\n"
                          "%s",
                          o.user.c_str(), o.host.c_str(), o.port, localPort, g_run.c_str(), lane.index, call,
                          localPort, g_run.c_str(), lane.index, call, o.user.c_str(), o.host.c_str(), o.port,
                          g_run.c_str(), lane.index, call, localPort, sizeof(kBody) - 1, kBody);
    return n > 0 && static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : 0;
}

// The INVITE for one socket with '#' where the call's number goes; false unless there are exactly three places
// (the user name is checked to hold no '#').
bool BuildTemplate(const COptions& o, const CLane& lane, unsigned localPort, CTemplate& t)
{
    std::string marker(kCallDigits, '#');
    std::vector<char> out(kMaxDatagram);
    size_t length = FormatInvite(out.data(), out.size(), o, lane, localPort, marker.c_str());
    if (length == 0)
        return false;
    out.resize(length);
    unsigned found = 0;
    for (size_t i = 0; i + kCallDigits <= length; ++i) {
        if (std::memcmp(out.data() + i, marker.data(), kCallDigits) != 0)
            continue;
        if (found == 3)
            return false;
        t.places[found++] = i;
        i += kCallDigits - 1;
    }
    t.bytes = std::move(out);
    return found == 3;
}

void PutCall(char* digits, uint64_t k)
{
    for (size_t i = kCallDigits; i-- > 0;) {
        digits[i] = static_cast<char>('0' + k % 10);
        k /= 10;
    }
}

size_t FormatAck(char* out, size_t capacity, const COptions& o, const CLane& lane, unsigned localPort, uint64_t k,
                 const char* to, size_t toLength)
{
    char call[kCallDigits + 1];
    PutCall(call, k);
    call[kCallDigits] = '\0';
    int n = std::snprintf(out, capacity,
                          "ACK sip:%s@%s:%u SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:%u;branch=z9hG4bK-%s-%u-%s;rport\r\n"
                          "From: <sip:load@127.0.0.1:%u>;tag=%s-%u-%s\r\n"
                          "To: %.*s\r\n"
                          "Call-ID: lg%sx%ux%s\r\n"
                          "CSeq: 1 ACK\r\n"
                          "Max-Forwards: 70\r\n"
                          "Content-Length: 0\r\n"
                          "\r\n",
                          o.user.c_str(), o.host.c_str(), o.port, localPort, g_run.c_str(), lane.index, call,
                          localPort, g_run.c_str(), lane.index, call, static_cast<int>(toLength), to, g_run.c_str(),
                          lane.index, call);
    return n > 0 && static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : 0;
}

// The value of the first header line named long or compact, as a span of the datagram; false when there is none.
bool HeaderValue(const char* data, size_t size, const char* name, const char* compact, const char*& value,
                 size_t& length)
{
    size_t nameLength = std::strlen(name);
    size_t compactLength = std::strlen(compact);
    size_t i = 0;
    while (i < size) {
        const void* newline = std::memchr(data + i, '\n', size - i);
        size_t next = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : size;
        size_t skip = 0;
        if (i + nameLength < size && strncasecmp(data + i, name, nameLength) == 0)
            skip = nameLength;
        else if (i + compactLength < size && strncasecmp(data + i, compact, compactLength) == 0)
            skip = compactLength;
        if (skip > 0) {
            size_t p = i + skip;
            while (p < size && (data[p] == ' ' || data[p] == '\t'))
                ++p;
            if (p < size && data[p] == ':') {
                ++p;
                while (p < size && (data[p] == ' ' || data[p] == '\t'))
                    ++p;
                size_t end = p;
                while (end < size && data[end] != '\r' && data[end] != '\n')
                    ++end;
                value = data + p;
                length = end - p;
                return true;
            }
        }
        i = next;
    }
    return false;
}

// "lg<run>x<lane>x<call>": the lane and call the answer belongs to.
bool CallOf(const char* value, size_t length, size_t lanes, unsigned& laneIndex, uint64_t& k)
{
    size_t prefix = 2 + g_run.size() + 1;
    if (length <= prefix || std::memcmp(value, "lg", 2) != 0 ||
        std::memcmp(value + 2, g_run.data(), g_run.size()) != 0 || value[prefix - 1] != 'x')
        return false;
    size_t p = prefix;
    uint64_t lane = 0;
    while (p < length && value[p] >= '0' && value[p] <= '9' && lane < lanes)
        lane = lane * 10 + static_cast<unsigned>(value[p++] - '0');
    if (p >= length || value[p] != 'x' || lane >= lanes)
        return false;
    ++p;
    uint64_t n = 0;
    size_t digits = 0;
    while (p < length && value[p] >= '0' && value[p] <= '9' && digits < 19) {
        n = n * 10 + static_cast<unsigned>(value[p++] - '0');
        ++digits;
    }
    if (p != length || digits == 0)
        return false;
    laneIndex = static_cast<unsigned>(lane);
    k = n;
    return true;
}

// A lane's datagram buffers and message headers, set up once: the kernel writes only the lengths.
struct CIo {
    std::vector<char> out = std::vector<char>(kBatch * kMaxDatagram);
    std::vector<size_t> held = std::vector<size_t>(kBatch, SIZE_MAX);  // whose template each out slot holds
    mmsghdr messages[kBatch] = {};
    iovec vectors[kBatch] = {};
    std::vector<char> in = std::vector<char>(kBatch * kMaxDatagram);
    mmsghdr received[kBatch] = {};
    iovec receivedVectors[kBatch] = {};
    std::vector<char> ackBuffers = std::vector<char>(kBatch * kMaxDatagram);
    mmsghdr acks[kBatch] = {};
    iovec ackVectors[kBatch] = {};
    CIo()
    {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i].iov_base = out.data() + i * kMaxDatagram;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            receivedVectors[i].iov_base = in.data() + i * kMaxDatagram;
            receivedVectors[i].iov_len = kMaxDatagram;
            received[i].msg_hdr.msg_iov = &receivedVectors[i];
            received[i].msg_hdr.msg_iovlen = 1;
            ackVectors[i].iov_base = ackBuffers.data() + i * kMaxDatagram;
            acks[i].msg_hdr.msg_iov = &ackVectors[i];
            acks[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

// The calls k .. k + batch - 1, from one socket of the lane.
void SendBatch(CLane& lane, CIo& io, size_t flow, uint64_t k, unsigned batch)
{
    const CTemplate& t = lane.templates[flow];
    for (unsigned i = 0; i < batch; ++i) {
        char* out = io.out.data() + i * kMaxDatagram;
        if (io.held[i] != flow) {
            std::memcpy(out, t.bytes.data(), t.bytes.size());
            io.vectors[i].iov_len = t.bytes.size();
            io.held[i] = flow;
        }
        PutCall(out + t.places[0], k + i);
        std::memcpy(out + t.places[1], out + t.places[0], kCallDigits);
        std::memcpy(out + t.places[2], out + t.places[0], kCallDigits);
    }
    uint64_t stamp = NowNs();
    for (unsigned i = 0; i < batch; ++i)
        lane.sentNs[k + i].store(stamp, std::memory_order_release);
    unsigned done = 0;
    while (done < batch) {
        int n = ::sendmmsg(lane.fds[flow], io.messages + done, batch - done, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // This INVITE did not leave: the generator's loss, not the server's.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
                ++lane.sendFull;
            else
                ++lane.sendErrors;
            lane.sentNs[k + done].store(0, std::memory_order_release);
            ++done;
            continue;
        }
        done += static_cast<unsigned>(n);
        lane.sent += static_cast<unsigned>(n);
    }
}

// One batch from one of the reading lane's sockets, each answer counted for the lane that sent its call (itself,
// unless the lanes share one socket: an answer naming another lane's call on a socket of its own is not ours);
// the ACKs go back from the same socket. Returns how many datagrams were read.
int ReceiveFrom(const COptions& o, std::vector<std::unique_ptr<CLane>>& lanes, CLane& reader, bool anyLane,
                size_t flow, CIo& io)
{
    int fd = reader.fds[flow];
    int received = ::recvmmsg(fd, io.received, kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0)
        return 0;
    uint64_t now = NowNs();
    unsigned ackCount = 0;
    for (int i = 0; i < received; ++i) {
        const char* data = io.in.data() + i * kMaxDatagram;
        size_t size = io.received[i].msg_len;
        ++reader.replies;
        reader.replyBytes += size;
        const char* value = nullptr;
        size_t length = 0;
        uint64_t k = 0;
        unsigned laneIndex = 0;
        if (!HeaderValue(data, size, "Call-ID", "i", value, length) ||
            !CallOf(value, length, lanes.size(), laneIndex, k) || k >= lanes[laneIndex]->calls ||
            (!anyLane && laneIndex != reader.index)) {
            ++reader.unkeyed;
            reader.progress.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        CLane& lane = *lanes[laneIndex];
        uint16_t seen = lane.answers[k];
        if (seen < UINT16_MAX)
            lane.answers[k] = static_cast<uint16_t>(seen + 1);
        if (seen > 0)
            continue;
        reader.progress.fetch_add(1, std::memory_order_relaxed);
        uint64_t sent = lane.sentNs[k].load(std::memory_order_acquire);
        if (sent != 0 && now > sent)
            lane.latencyNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - sent, UINT32_MAX)));
        bool busy = size >= 12 && std::memcmp(data, "SIP/2.0 486 ", 12) == 0;
        if (!busy) {
            ++lane.other;
            continue;
        }
        const char* to = nullptr;
        size_t toLength = 0;
        if (o.ack && HeaderValue(data, size, "To", "t", to, toLength)) {
            char* out = io.ackBuffers.data() + ackCount * kMaxDatagram;
            size_t n = FormatAck(out, kMaxDatagram, o, lane, reader.ports[flow], k, to, toLength);
            if (n == 0)
                continue;
            io.ackVectors[ackCount].iov_len = n;
            ++ackCount;
        }
    }
    unsigned done = 0;
    while (done < ackCount) {
        int n = ::sendmmsg(fd, io.acks + done, ackCount - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ++done;
            continue;
        }
        done += static_cast<unsigned>(n);
        reader.acks += static_cast<unsigned>(n);
    }
    return received;
}

// One lane's thread: sends its calls at its rate and, between sends, reads what came back. It waits in ppoll,
// woken by an answer or at the time the next INVITE is due, so that an answer is stamped when it arrives and not
// when a separate reader happens to be scheduled.
void Run(const COptions& o, std::vector<std::unique_ptr<CLane>>& lanes, CLane& lane, bool anyLane, double laneRate,
         uint64_t deadlineNs, int cpu)
{
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
    }
    // The default slack of 50 us would let every wait for the next INVITE run late.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    Platform::AskForShortSlices();
    std::unique_ptr<CIo> io(new CIo);
    std::vector<pollfd> watched;
    if (lane.reads) {
        for (int fd : lane.fds)
            watched.push_back(pollfd{fd, POLLIN, 0});
    }
    const double gapNs = 1e9 / laneRate;
    lane.sendStartNs = NowNs();
    uint64_t k = 0;
    uint64_t lastSendNs = 0;
    size_t flow = 0;
    bool sending = true;
    for (;;) {
        uint64_t now = NowNs();
        uint64_t waitNs = 100000000;  // reading only: look at the stop flag this often
        if (sending && (k >= lane.calls || now > deadlineNs)) {
            lane.issued = k;
            lane.sendEndNs = now;
            lane.sendDone.store(true, std::memory_order_release);
            sending = false;
        }
        if (sending) {
            uint64_t elapsed = now - lane.sendStartNs;
            uint64_t due = std::min<uint64_t>(
                lane.calls, static_cast<uint64_t>(static_cast<double>(elapsed) / 1e9 * laneRate) + 1);
            if (due > k && (due - k >= kFullBatch || now - lastSendNs >= kSendTickNs)) {
                unsigned batch = static_cast<unsigned>(std::min<uint64_t>(kBatch, due - k));
                flow = (flow + 1) % lane.fds.size();
                SendBatch(lane, *io, flow, k, batch);
                k += batch;
                lastSendNs = now;
                // Caught up: the next look at the sockets can wait for them or for the next INVITE's time, which
                // saves an empty poll per batch; behind, the answers are read before the next batch.
                if (batch < kBatch && !o.busyPoll)
                    continue;
                waitNs = 0;
            } else {
                double next = static_cast<double>(k) * gapNs;
                waitNs = next > static_cast<double>(elapsed) ? static_cast<uint64_t>(next) - elapsed : 0;
                waitNs = std::max(waitNs, lastSendNs + kSendTickNs - std::min(now, lastSendNs + kSendTickNs));
            }
        } else if (!lane.reads || g_stopReceiving.load(std::memory_order_relaxed)) {
            break;
        }
        if (o.busyPoll)
            waitNs = 0;
        if (watched.empty()) {
            struct timespec pause{0, static_cast<long>(std::min<uint64_t>(waitNs, 999999999))};
            if (waitNs > 0)
                nanosleep(&pause, nullptr);
            continue;
        }
        struct timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        if (::ppoll(watched.data(), watched.size(), &timeout, nullptr) <= 0)
            continue;
        for (size_t f = 0; f < watched.size(); ++f) {
            if (!(watched[f].revents & POLLIN))
                continue;
            for (unsigned r = 0; r < kReadsInARow; ++r) {
                if (ReceiveFrom(o, lanes, lane, anyLane, f, *io) < static_cast<int>(kBatch))
                    break;
            }
        }
    }
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vell-loadgen: %s\n", message);
    std::fprintf(stderr, "usage: vell-loadgen --port N [--host A] [--rate R] [--count N] [--threads T] [--flows F] "
                         "[--ack] [--drain-ms M] [--max-seconds S] [--source A] [--source-span N] [--user U] "
                         "[--no-pin] [--busy-poll]\n");
    return 2;
}

// Takes the value at the index cut down from fraction times (n - 1): with 1000 values, p99 is
// index 989. nth_element reorders the vector but keeps its content, so p50 and p99 can be taken
// from the same one in turn. The result is in microseconds, or -1 without samples.
double Percentile(std::vector<uint32_t>& values, double fraction)
{
    if (values.empty())
        return -1;
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index] / 1000.0;
}

}  // namespace

int main(int argc, char** argv)
{
    COptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("vell-loadgen %s\n", VELL_VERSION_TEXT);
            return 0;
        }
        if (arg == "--ack") {
            o.ack = true;
            continue;
        }
        if (arg == "--no-pin") {
            o.pin = false;
            continue;
        }
        if (arg == "--busy-poll") {
            o.busyPoll = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--host")
            o.host = value;
        else if (arg == "--port")
            o.port = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--rate")
            o.rate = std::strtod(value, nullptr);
        else if (arg == "--count")
            o.count = std::strtoull(value, nullptr, 10);
        else if (arg == "--threads")
            o.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--flows")
            o.flows = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--drain-ms")
            o.drainMs = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--max-seconds")
            o.maxSeconds = std::strtod(value, nullptr);
        else if (arg == "--source")
            o.source = value;
        else if (arg == "--source-span")
            o.sourceSpan = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--user")
            o.user = value;
        else
            return Usage(("unknown argument " + arg).c_str());
    }
    if (o.port == 0 || o.port > 65535)
        return Usage("--port takes 1 to 65535");
    if (!(o.rate >= 1 && o.rate <= 5e6) || o.count == 0 || o.count > kMaxCount || o.threads == 0 || o.threads > 64 ||
        o.flows == 0 || o.flows > 1024 ||
        o.drainMs > 10000 || !(o.maxSeconds > 0 && o.maxSeconds <= 120))
        return Usage("a value is out of range (rate 1..5e6, count 1..5e7, threads 1..64, drain-ms ..10000, "
                     "max-seconds ..120, flows 1..1024)");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &target.sin_addr) != 1 ||
        (ntohl(target.sin_addr.s_addr) >> 24) != 127)
        return Usage("--host must be a loopback address");
    in_addr source{};
    if (::inet_pton(AF_INET, o.source.c_str(), &source) != 1 || (ntohl(source.s_addr) >> 24) != 127 ||
        o.sourceSpan == 0 || o.sourceSpan > 250 || o.user.empty() || o.user.size() > 64 ||
        o.user.find_first_of(" \r\n@:;<>#") != std::string::npos)
        return Usage("--source must be a loopback address, --source-span 1..250, --user a plain user name");
    // One flow: every lane sends from the same socket, and one of them reads every answer.
    const bool oneSocket = o.flows == 1 && o.threads > 1;
    int shared = -1;
    unsigned sharedPort = 0;
    unsigned opened = 0;

    char run[9];
    std::snprintf(run, sizeof(run), "%08x", static_cast<unsigned>(std::random_device{}()));
    g_run = run;

    // One flow: lane 0 reads the shared socket and sends nothing, the others send.
    const unsigned lanesCount = oneSocket ? o.threads + 1 : o.threads;
    const unsigned senders = o.threads;
    std::vector<std::unique_ptr<CLane>> lanes;
    for (unsigned t = 0; t < lanesCount; ++t) {
        unsigned s = oneSocket ? t - 1 : t;
        uint64_t calls = oneSocket && t == 0 ? 0 : o.count / senders + (s < o.count % senders ? 1 : 0);
        std::unique_ptr<CLane> lane(new CLane(calls));
        lane->index = t;
        unsigned flows = std::max(1u, o.flows / o.threads + (t < o.flows % o.threads ? 1 : 0));
        if (oneSocket && shared >= 0) {
            lane->fds.push_back(shared);
            lane->ports.push_back(sharedPort);
            lane->reads = false;
            lane->templates.emplace_back();
            if (!BuildTemplate(o, *lane, sharedPort, lane->templates.back()))
                return Usage("cannot build the INVITE");
            lanes.push_back(std::move(lane));
            continue;
        }
        for (unsigned f = 0; f < flows; ++f) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return Usage("no socket");
            // Deep queues, past the system's cap where we may: the answers to a burst wait here for the thread
            // that is sending, and what overflows is counted as the generator's loss, not the server's.
            int buffer = 16 << 20;
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer)) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(ntohl(source.s_addr) + opened++ % o.sourceSpan);
            socklen_t length = sizeof(local);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0)
                return Usage("cannot bind or connect a socket");
            lane->fds.push_back(fd);
            lane->ports.push_back(ntohs(local.sin_port));
            lane->templates.emplace_back();
            if (!BuildTemplate(o, *lane, ntohs(local.sin_port), lane->templates.back()))
                return Usage("cannot build the INVITE");
            if (oneSocket) {
                shared = fd;
                sharedPort = ntohs(local.sin_port);
            }
        }
        lanes.push_back(std::move(lane));
    }

    uint64_t deadlineNs = NowNs() + static_cast<uint64_t>(o.maxSeconds * 1e9);
    // Each lane on one of the cores this process may use, in turn; with one flow the reader keeps a core of its own,
    // since it alone takes every answer.
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (o.pin && ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed))
                cpus.push_back(c);
        }
    }
    std::vector<std::thread> threads;
    double laneRate = o.rate / senders;
    for (auto& lane : lanes) {
        int cpu = -1;
        if (!cpus.empty() && oneSocket && cpus.size() > 1 && lane->index > 0)
            cpu = cpus[1 + (lane->index - 1) % (cpus.size() - 1)];
        else if (!cpus.empty())
            cpu = cpus[lane->index % cpus.size()];
        threads.emplace_back([&o, &lanes, &lane, oneSocket, laneRate, deadlineNs, cpu] {
            Run(o, lanes, *lane, oneSocket, laneRate, deadlineNs, cpu);
        });
    }
    for (auto& lane : lanes) {
        while (!lane->sendDone.load(std::memory_order_acquire))
            usleep(1000);
    }
    // Answers still on their way: wait for the drain time, or less once every call has its answer.
    uint64_t drainEnd = NowNs() + o.drainMs * 1000000ull;
    while (NowNs() < drainEnd) {
        uint64_t answered = 0, sent = 0;
        for (auto& lane : lanes) {
            sent += lane->sent;
            answered += lane->progress.load(std::memory_order_relaxed);
        }
        (void)sent;
        if (answered >= sent)
            break;
        usleep(10000);
    }
    // A last short wait for duplicates that trail the first answers.
    usleep(50000);
    g_stopReceiving.store(true);
    for (std::thread& t : threads)
        t.join();

    uint64_t sent = 0, answered = 0, dups = 0, unkeyed = 0, other = 0, acks = 0, errors = 0, replies = 0, bytes = 0;
    uint64_t full = 0, rxDrops = 0;
    uint64_t start = UINT64_MAX, end = 0;
    std::vector<uint32_t> latency;
    std::vector<int> closed;
    for (auto& lane : lanes) {
        sent += lane->sent;
        errors += lane->sendErrors;
        full += lane->sendFull;
        unkeyed += lane->unkeyed;
        other += lane->other;
        acks += lane->acks;
        replies += lane->replies;
        bytes += lane->replyBytes;
        start = std::min(start, lane->sendStartNs);
        end = std::max(end, lane->sendEndNs);
        for (uint64_t k = 0; k < lane->issued; ++k) {
            if (lane->answers[k] > 0)
                ++answered;
            if (lane->answers[k] > 1)
                dups += lane->answers[k] - 1u;
        }
        latency.insert(latency.end(), lane->latencyNs.begin(), lane->latencyNs.end());
        for (int fd : lane->fds) {
            if (std::find(closed.begin(), closed.end(), fd) != closed.end())
                continue;
            // What the kernel dropped at this socket for a full receive queue: answers that came and were lost here.
            uint32_t info[SK_MEMINFO_VARS] = {};
            socklen_t length = sizeof(info);
            if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 && length > SK_MEMINFO_DROPS * 4)
                rxDrops += info[SK_MEMINFO_DROPS];
            ::close(fd);
            closed.push_back(fd);
        }
    }
    // Answers that carry no Call-ID of ours stand for calls only by number.
    bool keyed = answered > 0 || unkeyed == 0;
    uint64_t lost;
    if (keyed) {
        lost = sent - answered;
    } else {
        answered = std::min(unkeyed, sent);
        dups = unkeyed > sent ? unkeyed - sent : 0;
        lost = sent - answered;
    }
    double seconds = end > start ? static_cast<double>(end - start) / 1e9 : 0;
    double p50 = Percentile(latency, 0.50);
    double p99 = Percentile(latency, 0.99);
    // The generator's own losses, apart: answers its sockets dropped, and INVITEs that never left.
    uint64_t serverLost = lost - std::min(lost, rxDrops);
    uint64_t issued = sent + full + errors;
    std::printf("sent=%llu answered=%llu lost=%llu dups=%llu unkeyed=%llu other=%llu acks=%llu send_errors=%llu "
                "send_eagain=%llu gen_rx_drops=%llu gen_loss_pct=%.4f server_lost=%llu server_loss_pct=%.4f "
                "loss_pct=%.4f rate=%.0f p50_us=%.1f p99_us=%.1f reply_bytes=%.0f keyed=%d\n",
                (unsigned long long)sent, (unsigned long long)answered, (unsigned long long)lost,
                (unsigned long long)dups, (unsigned long long)unkeyed, (unsigned long long)other,
                (unsigned long long)acks, (unsigned long long)errors, (unsigned long long)full,
                (unsigned long long)rxDrops,
                issued ? 100.0 * static_cast<double>(std::min(lost, rxDrops) + full + errors) / issued : 0.0,
                (unsigned long long)serverLost, sent ? 100.0 * serverLost / sent : 100.0,
                sent ? 100.0 * lost / sent : 100.0, seconds > 0 ? sent / seconds : 0, p50, p99,
                replies ? static_cast<double>(bytes) / replies : 0, keyed ? 1 : 0);
    return 0;
}
