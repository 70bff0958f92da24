#include "agent/soft/Socket.h"

#include <arpa/inet.h>

#include <cstring>

namespace SoftAgent {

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
    // Zeroed, so a failed inet_ntop leaves an empty address.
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

}  // namespace SoftAgent
