// The engine's UDP side: a group of sockets on the port (SO_REUSEPORT) with a steering program of our own, threads
// that read batches of datagrams with recvmmsg, hand each to the engine and send the answers back with sendmmsg.
//
// The answering threads read either a socket each (the program deals every datagram to one of them at random, so
// that even one sender's flow is spread over all of them, which the kernel's own choice by flow never does) or one
// shared socket. One more socket, read by a thread of its own, takes every datagram from a registrar's address: a
// flood from other sources fills the answering sockets' queues, never the one the registrar's calls wait in.
#pragma once

#include "agent/soft/Socket.h"
#include "agent/soft/Transport.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace SoftAgent {

// The steering program for a group of answering sockets followed by the registrars' socket: a datagram whose
// source is one of registrars (IPv4, network order) goes to the socket after the answering ones, any other to one
// of the answering sockets at random. At most kMaxSteeredSources addresses are steered; the rest go unsteered.
struct CSteering {
    static constexpr size_t kMaxSteeredSources = 256;
    struct CInstruction {
        uint16_t code;
        uint8_t jumpTrue;
        uint8_t jumpFalse;
        uint32_t k;
    };
    static std::vector<CInstruction> Program(unsigned answeringSockets, const std::vector<uint32_t>& registrars);
};

class CUdpTransport {
public:
    CUdpTransport() = default;
    ~CUdpTransport() { Stop(); }
    CUdpTransport(const CUdpTransport&) = delete;
    CUdpTransport& operator=(const CUdpTransport&) = delete;

    // Binds to address:port (port 0: the system chooses; port tells which). False when the port cannot be had,
    // which includes one that another socket holds, with or without SO_REUSEPORT.
    bool Open(const sockaddr_in& address, unsigned threads, bool socketPerThread, size_t maxMessageSize,
              USHORT& port);
    // Starts the reading threads; false when they cannot be started (none then runs).
    bool Start(IInbound& inbound);
    void Stop();
    // Sends one datagram from the engine's port; false when it could not go.
    bool SendTo(const sockaddr_in& to, const std::string& bytes);
    // The sources whose datagrams the registrars' socket takes (IPv4, network order; duplicates are fine). False
    // when the system refused the program: every datagram then goes where the kernel's own choice sends it.
    bool SteerSources(const std::vector<uint32_t>& registrars);
    unsigned Threads() const { return m_nThreads; }
    // Counter stripes the reading threads use: 0 .. Threads()-1 the answering threads, Threads() the registrars'.
    unsigned Stripes() const { return m_nThreads + 1; }

private:
    void Run(unsigned index, int fd, bool shared);

    IInbound* m_inbound = nullptr;
    std::vector<CFd> m_sockets;  // the answering sockets, then the registrars'
    unsigned m_nThreads = 1;
    size_t m_nMaxMessage = 16384;
    CFd m_stop;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_steerLock;
};

}  // namespace SoftAgent
