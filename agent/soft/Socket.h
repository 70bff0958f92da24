// Small POSIX socket helpers shared by the transports: IPv4 address text, with the descriptor owner and the
// eventfd signal the threads are woken with (platform/Fd.h).
#pragma once

#include "agent/soft/Peer.h"
#include "platform/Fd.h"

#include <netinet/in.h>

#include <string>

namespace SoftAgent {

using Platform::Drain;
using Platform::MakeSignal;
using Platform::Signal;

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

}  // namespace SoftAgent
