// The engine's TCP side: the listener on the engine's port, the connections it accepts, and the connection each run
// opens to its registrar. An acceptor thread hands each accepted connection to the worker that serves the fewest;
// each worker serves its own connections from its own epoll set, so the rate grows with the workers and no lock is
// shared on the way of a message. A run's registrar connection lives on the worker its run id picks. Other threads
// never touch a connection: they queue what a run sends, and its worker writes it, so a slow peer holds up no caller.
//
// What a connection holds is bounded: its framer keeps at most one read and one message, its output at most twice
// the output limit (past the limit the worker stops reading from the peer until it takes its answers), and at rest
// it keeps no buffer at all. Accepted connections that bring nothing for the idle setting, messages that do not
// arrive whole and output that does not move within the slow setting close the connection.
//
// The transport keeps the listener and the acceptor; each worker (TcpWorker.h) is a unit of its own that knows only
// its settings, the inbound side and a count to give back, and each connection (TcpConnection.h) its own holdings.
#pragma once

#include "agent/soft/Options.h"
#include "agent/soft/Socket.h"
#include "agent/soft/StreamFramer.h"
#include "agent/soft/Transport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace SoftAgent {

class CTcpWorker;

struct CTcpSettings {
    using TimePoint = std::chrono::steady_clock::time_point;

    unsigned threads = 1;
    unsigned maxConnections = 16384;  // accepted ones, over every worker
    size_t maxMessage = 16384;
    size_t outputLimit = 16384;
    unsigned idleMs = 300000;  // 0: never
    unsigned slowMs = 32000;   // 0: never
    // The clock deadlines are kept on; null is the steady clock. Tests give a virtual one and call Sweep.
    std::function<TimePoint()> now;

    static CTcpSettings From(const COptions& options);
};

// What the transport holds now, as its workers last published it.
struct CTcpStats {
    unsigned connections = 0;  // accepted and registrar connections
    unsigned accepted = 0;
    uint64_t inputBytes = 0;   // in framers, not yet a whole message
    uint64_t outputBytes = 0;  // waiting for peers
    uint64_t heldBytes = 0;    // records and buffers of every connection
    uint64_t mostHeld = 0;     // the most one connection has held since the start
    std::vector<unsigned> perThread;  // connections on each worker
};

class CTcpTransport {
public:
    using TimePoint = CTcpSettings::TimePoint;

    CTcpTransport();
    ~CTcpTransport();
    CTcpTransport(const CTcpTransport&) = delete;
    CTcpTransport& operator=(const CTcpTransport&) = delete;

    // Everything but the address; before Open. Open's own arguments then override the limits they name.
    void Configure(const CTcpSettings& settings);
    // Listens on address:port (the port the UDP side already holds). False when it cannot.
    bool Open(const sockaddr_in& address, USHORT port, unsigned maxConnections, size_t maxMessageSize);
    // The port listened on (the system's choice when Open was given 0).
    USHORT LocalPort() const;
    // Starts the acceptor and the workers; the workers count on stripes stripe, stripe + 1, ...
    bool Start(IInbound& inbound, unsigned stripe);
    void Stop();

    // Queues bytes for the registrar of run owner over the run's own connection, opening one first when it has
    // none. A connection that cannot be made or that breaks is reported through IInbound::OnConnectionLost.
    bool SendToServer(uint64_t owner, const sockaddr_in& server, const std::string& bytes);
    // Closes the run's connection, if any, without reporting it lost.
    void CloseOwned(uint64_t owner);

    CTcpStats Stats() const;
    // Has every worker check its deadlines against the clock now, and returns once they all have (false when one
    // did not within a few seconds, or the transport is not running). For tests on a virtual clock.
    bool Sweep();

    // The most one connection can hold under settings (its record and buffers), and what it holds at rest.
    static size_t MostHeld(const CTcpSettings& settings);
    static size_t RecordBytes();

private:
    void Accept();
    void AcceptLoop();
    void Hand(int fd, const sockaddr_in& from);

    CTcpSettings m_settings;
    IInbound* m_inbound = nullptr;
    CFd m_listener;
    CFd m_wake;   // the acceptor's
    CFd m_spare;  // given up to accept and refuse a connection when the process is out of descriptors
    std::atomic<bool> m_bStop{false};
    bool m_bStarted = false;
    std::thread m_acceptor;
    std::vector<std::unique_ptr<CTcpWorker>> m_workers;
    std::atomic<unsigned> m_nAccepted{0};
};

}  // namespace SoftAgent
