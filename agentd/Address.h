// The local addresses the daemon serves on: whether this machine can have one now and, when it cannot, what is
// wrong and what to do about it, in words an administrator can act on.
#pragma once

#include <netinet/in.h>

#include <string>

namespace Agentd {

// 0 when a socket of this type (SOCK_DGRAM or SOCK_STREAM) can be bound to address now, else the bind's errno.
// The socket is closed at once: its owner binds its own, so that a daemon that cannot serve says why before it
// has set anything up.
int ProbeBind(const sockaddr_in& address, int type);
// What a bind's errno means for this address: "address not available: no interface of this machine has
// 10.77.0.3 (yet); configure it first, or serve on 0.0.0.0:5060", and so on.
std::string BindProblem(const sockaddr_in& address, int error);

}  // namespace Agentd
