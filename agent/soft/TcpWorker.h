// One thread of the TCP transport: it serves the connections handed to it from its own epoll set, and the
// connections its runs open to their registrars. Other threads only hand it accepted descriptors, post it commands
// and read what it last published; everything else is its thread's own.
#pragma once

#include "agent/soft/Socket.h"
#include "agent/soft/TcpConnection.h"
#include "agent/soft/TcpTransport.h"
#include "agent/soft/Transport.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace SoftAgent {

// What a worker last published, for CTcpTransport::Stats.
struct CTcpWorkerStats {
    unsigned connections = 0;
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;
    uint64_t heldBytes = 0;
    uint64_t mostHeld = 0;
};

// For the registrar connection of run owner: bytes to send to server (opening the connection first when there is
// none), or with close, the end of that connection.
struct CTcpCommand {
    bool close = false;
    uint64_t owner = 0;
    sockaddr_in server{};
    std::string bytes;
};

class CTcpWorker {
public:
    // What one recv takes; the kernel keeps the rest for the next round, so one busy peer cannot starve the others.
    static constexpr size_t kReadChunk = 16384;

    // onAcceptedClosed is called on the worker's thread for each accepted connection it gives up (closed, or never
    // taken on), so that the acceptor's count of them stays true.
    CTcpWorker(const CTcpSettings& settings, IInbound& inbound, unsigned stripe,
               std::function<void()> onAcceptedClosed);
    ~CTcpWorker();
    CTcpWorker(const CTcpWorker&) = delete;
    CTcpWorker& operator=(const CTcpWorker&) = delete;

    bool Open();
    void Start();
    // Ends the thread soon; Join waits for it and then closes every connection without a word, and what was
    // handed over for it.
    void Stop();
    void Join();

    unsigned Stripe() const { return m_nStripe; }
    // Accepted connections handed here and not yet closed: the acceptor's measure of the load.
    unsigned Assigned() const { return m_nAssigned.load(); }
    // Takes an accepted descriptor over; false (the descriptor still the caller's) when memory runs out. Wake
    // makes the thread look.
    bool Adopt(int fd, const sockaddr_in& from);
    void Wake();
    void Post(CTcpCommand&& command);

    // Asks the thread to check its deadlines against the clock now; WaitSwept waits until it has, up to deadline.
    uint64_t AskSweep();
    bool WaitSwept(uint64_t ticket, std::chrono::steady_clock::time_point deadline);

    CTcpWorkerStats Published() const;

private:
    enum Reason { kByPeer, kIdle, kSlow, kNotMade, kByRun };
    struct CIncoming {
        int fd;
        sockaddr_in from;
    };

    void Run();
    TcpTimePoint Now() const;
    void Handle(uint64_t id, uint32_t revents, TcpTimePoint now);
    void TakeIncoming(TcpTimePoint now);
    void RunCommands(TcpTimePoint now);
    // Opens the run's connection to its registrar; its id, or 0 when it could not be opened (reported lost).
    uint64_t ConnectToServer(const CTcpCommand& command);
    // Reads what is there and answers it; false when the connection is to be closed.
    bool Read(CTcpConnection& connection, TcpTimePoint now);
    // Answers the whole messages the framer holds while the output has room; false when the stream is broken.
    bool Process(CTcpConnection& connection, TcpTimePoint now);
    // The connection's Queue and Flush, a failure counted as a send error.
    bool Queue(CTcpConnection& connection, const std::string& bytes);
    bool Flush(CTcpConnection& connection, TcpTimePoint now);
    // Brings the interest set, the totals and the next sweep up to the connection's state.
    void Update(uint64_t id, CTcpConnection& connection);
    void Sweep(TcpTimePoint now);
    void Close(uint64_t id, Reason reason);
    void Publish();

    const CTcpSettings m_settings;
    IInbound& m_inbound;
    const unsigned m_nStripe;
    const std::function<void()> m_onAcceptedClosed;
    CFd m_epoll;
    CFd m_wake;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};

    // Handed over by other threads.
    std::mutex m_lock;
    std::vector<CIncoming> m_incoming;
    std::vector<CTcpCommand> m_commands;
    std::atomic<unsigned> m_nAssigned{0};

    std::atomic<uint64_t> m_nSweepAsked{0};
    std::mutex m_sweepLock;
    std::condition_variable m_sweepDone;
    uint64_t m_nSweepDone = 0;  // under m_sweepLock

    // Published after each round.
    std::atomic<unsigned> m_nPublishedConnections{0};
    std::atomic<uint64_t> m_nPublishedInput{0};
    std::atomic<uint64_t> m_nPublishedOutput{0};
    std::atomic<uint64_t> m_nPublishedHeld{0};
    std::atomic<uint64_t> m_nPublishedMost{0};

    // The thread's own.
    uint64_t m_nNextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<CTcpConnection>> m_connections;
    std::unordered_map<uint64_t, uint64_t> m_byOwner;  // run id to connection id
    TcpTimePoint m_nextSweep = kTcpNever;
    TcpTimePoint m_lastSweep{};
    uint64_t m_nSwept = 0;  // the last sweep asked for that this worker did
    std::vector<char> m_buffer;
    std::string m_item;
    std::string m_reply;
    CTcpTotals m_totals;
};

}  // namespace SoftAgent
