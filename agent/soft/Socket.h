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

}  // namespace SoftAgent
