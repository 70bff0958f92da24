/*
 * Does the per-connection work a TCP worker relies on: queueing and sending output, choosing epoll
 * events, measuring storage and working out deadlines. Queue puts bytes in out, Flush sends what
 * the socket takes and keeps the time since output last moved, and WantedEvents then turns the
 * state left behind into an interest set. Holdings measures the same state for the worker's
 * totals, which need the earlier figures given back at each change.
 */
#include "agent/soft/TcpConnection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace SoftAgent {
namespace {

// A map entry beside the record itself.
constexpr size_t kEntryBytes = 64;

TcpTimePoint Later(TcpTimePoint from, unsigned ms)
{
    // Adding to kTcpNever would overflow the time point, and a setting of 0 turns its rule off.
    return from == kTcpNever || ms == 0 ? kTcpNever : from + std::chrono::milliseconds(ms);
}

// Grows s to hold need bytes, doubling up to cap (never past need beyond it), so its storage stays within
// max(need, cap).
void Grow(std::string& s, size_t need, size_t cap)
{
    if (need <= s.capacity())
        return;
    std::string bigger;
    // With capacity 100, need 150 and cap 32768 this reserves 200; with need 500 it reserves 500.
    bigger.reserve(std::max(need, std::min(2 * s.capacity(), cap)));
    bigger.assign(s);
    s.swap(bigger);
}

// What a string holds beyond its own record: nothing while it fits in the record itself.
size_t HeapBytes(const std::string& s)
{
    static const size_t kInRecord = std::string().capacity();
    return s.capacity() > kInRecord ? s.capacity() + 1 : 0;
}

}  // namespace

void Refuse(int fd)
{
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    // A zero linger time makes this close, at the end of the scope, send a reset.
    CFd closing(fd);
}

TcpTimePoint CTcpDeadlines::Idle(const CTcpSettings& settings, bool owned) const
{
    return owned ? kTcpNever : Later(lastInput, settings.idleMs);
}

TcpTimePoint CTcpDeadlines::Slow(const CTcpSettings& settings) const
{
    return std::min(Later(messageSince, settings.slowMs), Later(outputSince, settings.slowMs));
}

TcpTimePoint CTcpDeadlines::Earliest(const CTcpSettings& settings, bool owned) const
{
    return std::min(Idle(settings, owned), Slow(settings));
}

std::chrono::milliseconds DeadlineGranularity(const CTcpSettings& settings)
{
    // A setting of 0 becomes the largest unsigned so that it cannot be the shortest. With idleMs
    // 300000 and slowMs 32000 the sixteenth is 2000, cut to 1000 ms.
    unsigned shortest = std::min(settings.idleMs ? settings.idleMs : ~0u, settings.slowMs ? settings.slowMs : ~0u);
    return std::chrono::milliseconds(std::min(1000u, std::max(1u, shortest / 16)));
}

void CTcpTotals::Replace(const CTcpHoldings& was, const CTcpHoldings& now)
{
    held += now.held - was.held;
    input += now.input - was.input;
    output += now.output - was.output;
    most = std::max<uint64_t>(most, now.held);
}

void CTcpTotals::Remove(const CTcpHoldings& was)
{
    held -= was.held;
    input -= was.input;
    output -= was.output;
}

CTcpConnection::CTcpConnection(int socket, const CPeer& from, size_t maxMessage, uint64_t run)
    : fd(socket), peer(from), framer(maxMessage), owner(run)
{
}

size_t CTcpConnection::RecordBytes()
{
    return sizeof(CTcpConnection) + kEntryBytes;
}

bool CTcpConnection::Queue(const std::string& bytes, size_t limit)
{
    if (out.size() >= limit || bytes.size() > limit)
        return false;
    // With limit 16384, at most 16383 bytes wait and at most 16384 join them: 32767, under the
    // cap.
    Grow(out, out.size() + bytes.size(), 2 * limit);
    out += bytes;
    return true;
}

bool CTcpConnection::Flush(TcpTimePoint now)
{
    // Bytes queued during a connect stay in out; success here only means nothing has failed.
    if (connecting)
        return true;
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::send(fd.Get(), out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    if (done == out.size()) {
        std::string().swap(out);
        deadlines.outputSince = kTcpNever;
        return true;
    }
    if (done > 0) {
        out.erase(0, done);
        // Progress restarts the slow time; a call that sends nothing leaves an earlier start
        // standing.
        deadlines.outputSince = now;
    } else if (deadlines.outputSince == kTcpNever) {
        deadlines.outputSince = now;
    }
    return true;
}

uint32_t CTcpConnection::WantedEvents(size_t outputLimit) const
{
    // Writability is how epoll reports that a connect has ended.
    if (connecting)
        return EPOLLOUT;
    uint32_t want = out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT);
    if (out.size() < outputLimit)
        want |= EPOLLIN;
    return want;
}

CTcpHoldings CTcpConnection::Holdings() const
{
    CTcpHoldings now;
    now.held = RecordBytes() + framer.Held() + HeapBytes(out);
    now.input = framer.Buffered();
    now.output = out.size();
    return now;
}

}  // namespace SoftAgent
