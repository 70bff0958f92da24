// One TCP connection as its worker serves it: the descriptor, the framer of what arrives, the output that waits for
// the peer, the times its deadlines run from, and what it holds as last added to its worker's totals. Only its
// worker's thread touches it.
#pragma once

#include "agent/soft/Peer.h"
#include "agent/soft/Socket.h"
#include "agent/soft/StreamFramer.h"
#include "agent/soft/TcpTransport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace SoftAgent {

using TcpTimePoint = CTcpSettings::TimePoint;
constexpr TcpTimePoint kTcpNever = TcpTimePoint::max();

// When a connection is to be closed for silence or slowness: the times each rule runs from, kTcpNever while it
// does not run.
struct CTcpDeadlines {
    TcpTimePoint lastInput = kTcpNever;     // an accepted connection is idle from here
    TcpTimePoint messageSince = kTcpNever;  // the first byte of the message not yet whole
    TcpTimePoint outputSince = kTcpNever;   // output waiting and unmoved since

    // When an accepted connection has been idle too long (never for a run's own, owned).
    TcpTimePoint Idle(const CTcpSettings& settings, bool owned) const;
    // When its message or its output has been slow too long.
    TcpTimePoint Slow(const CTcpSettings& settings) const;
    TcpTimePoint Earliest(const CTcpSettings& settings, bool owned) const;
};

// Closes an accepted descriptor with a reset: a refused peer learns at once, and no TIME_WAIT is left behind.
void Refuse(int fd);

// How late a deadline may be met: a sixteenth of the shortest setting, from 1 ms to 1 s.
std::chrono::milliseconds DeadlineGranularity(const CTcpSettings& settings);

// What a connection holds, in bytes: its record and buffers, its input not yet a message, its output waiting.
struct CTcpHoldings {
    size_t held = 0;
    size_t input = 0;
    size_t output = 0;
};

// A worker's sums over its connections, kept by the change of each connection's holdings.
struct CTcpTotals {
    uint64_t held = 0;
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t most = 0;  // the most one connection has held

    void Replace(const CTcpHoldings& was, const CTcpHoldings& now);
    void Remove(const CTcpHoldings& was);
};

struct CTcpConnection {
    CTcpConnection(int socket, const CPeer& from, size_t maxMessage, uint64_t run);

    // The record's size and a map entry beside it: what a connection holds at rest.
    static size_t RecordBytes();

    // Adds bytes to the output while it is below limit (so that it stays below twice the limit); false when the
    // output is full or the bytes alone exceed the limit.
    bool Queue(const std::string& bytes, size_t limit);
    // Writes what is queued as far as the peer takes it; false when the send fails.
    bool Flush(TcpTimePoint now);
    // The epoll interest set for the connection's state.
    uint32_t WantedEvents(size_t outputLimit) const;
    CTcpHoldings Holdings() const;

    CFd fd;
    CPeer peer;
    CStreamFramer framer;
    std::string out;
    uint64_t owner = 0;  // the run whose registrar this connection goes to; 0 for an accepted one
    bool connecting = false;
    // When it was made or accepted, on the engine's clock (not the deadlines' one).
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    uint32_t events = 0;  // the epoll interest set now
    CTcpDeadlines deadlines;
    CTcpHoldings counted;  // as last added to the worker's totals
};

}  // namespace SoftAgent
