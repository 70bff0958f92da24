#include "agent/soft/Socket.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace SoftAgent {

CFd& CFd::operator=(CFd&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

void CFd::Reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool MakeAddress(const std::string& address, USHORT port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

CPeer PeerOf(const sockaddr_in& address)
{
    CPeer peer;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    peer.address = text;
    peer.port = ntohs(address.sin_port);
    return peer;
}

const CPeer& CPeerText::Of(const sockaddr_in& address)
{
    if (!m_bKnown || address.sin_addr.s_addr != m_nAddress) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
        m_peer.address = text;
        m_nAddress = address.sin_addr.s_addr;
        m_bKnown = true;
    }
    m_peer.port = ntohs(address.sin_port);
    return m_peer;
}

CFd MakeSignal()
{
    return CFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void Signal(const CFd& fd)
{
    uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can go wrong with a valid eventfd.
    if (fd.Valid() && ::write(fd.Get(), &one, sizeof(one)) < 0)
        return;
}

void Drain(const CFd& fd)
{
    uint64_t value = 0;
    if (fd.Valid() && ::read(fd.Get(), &value, sizeof(value)) < 0)
        return;
}

}  // namespace SoftAgent
