// Small POSIX socket helpers shared by the transports: an owned descriptor, IPv4 address text, and the eventfd
// signal the threads are woken with.
#pragma once

#include "agent/soft/SipMessages.h"

#include <netinet/in.h>

#include <string>

namespace SoftAgent {

class CFd {
public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(CFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFd& operator=(CFd&& other) noexcept;
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    void Reset();
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// False when address is not dotted IPv4.
bool MakeAddress(const std::string& address, USHORT port, sockaddr_in& out);
CPeer PeerOf(const sockaddr_in& address);

// PeerOf for one reading thread, which sees the same few senders again and again: the text of the address it
// formatted last is kept, so that a datagram from the same address is not formatted anew.
class CPeerText {
public:
    const CPeer& Of(const sockaddr_in& address);

private:
    uint32_t m_nAddress = 0;
    bool m_bKnown = false;
    CPeer m_peer;
};

// An eventfd that wakes a thread's poll; Signal never blocks, Drain resets it.
CFd MakeSignal();
void Signal(const CFd& fd);
void Drain(const CFd& fd);

}  // namespace SoftAgent
