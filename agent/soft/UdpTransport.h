// The engine's UDP side: one socket on the port (or one per thread with SO_REUSEPORT), threads that read batches
// of datagrams with recvmmsg, hand each to the engine and send the answers back with sendmmsg.
#pragma once

#include "agent/soft/Socket.h"
#include "agent/soft/Transport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace SoftAgent {

class CUdpTransport {
public:
    CUdpTransport() = default;
    ~CUdpTransport() { Stop(); }
    CUdpTransport(const CUdpTransport&) = delete;
    CUdpTransport& operator=(const CUdpTransport&) = delete;

    // Binds to address:port (port 0: the system chooses; port tells which). False when the port cannot be had.
    bool Open(const sockaddr_in& address, unsigned threads, bool socketPerThread, size_t maxMessageSize,
              USHORT& port);
    // Starts the reading threads; false when they cannot be started (none then runs).
    bool Start(IInbound& inbound);
    void Stop();
    // Sends one datagram from the engine's port; false when it could not go.
    bool SendTo(const sockaddr_in& to, const std::string& bytes);
    unsigned Threads() const { return m_nThreads; }

private:
    void Run(unsigned index);

    IInbound* m_inbound = nullptr;
    std::vector<CFd> m_sockets;
    unsigned m_nThreads = 1;
    size_t m_nMaxMessage = 16384;
    CFd m_stop;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace SoftAgent
