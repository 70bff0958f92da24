/*
 * Tests whether an IPv4 endpoint can be bound now, by binding a throwaway socket to it, and turns
 * the errno of a failed bind into advice. A result of ProbeBind other than 0 is what BindProblem
 * takes; neither holds the port, so it can still be taken before the real bind.
 */
#include "agentd/Address.h"

#include "agentd/Log.h"
#include "agentd/Wake.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Agentd {

int ProbeBind(const sockaddr_in& address, int type)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // As the listeners themselves are set up: a TCP port whose last connections linger in TIME_WAIT is free.
    int on = 1;
    // TCP alone: on Linux, UDP sockets that all set SO_REUSEADDR can share a port, so a UDP probe
    // with it could pass on a port in use.
    if (type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // errno is saved here because close may overwrite it.
    int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

std::string BindProblem(const sockaddr_in& address, int error)
{
    std::string endpoint = EndpointText(address);
    std::string host = endpoint.substr(0, endpoint.rfind(':'));
    std::string port = std::to_string(ntohs(address.sin_port));
    switch (error) {
    case EADDRNOTAVAIL:
        return "address not available: no interface of this machine has " + host +
               " (yet); configure it first, or serve on 0.0.0.0:" + port;
    case EADDRINUSE:
        return "address in use: another program (another vell-agentd?) has " + endpoint +
               " already; stop it, or choose another port";
    case EACCES:
        // Port 0 lets the system choose, so it is kept out of the advice on low ports.
        if (ntohs(address.sin_port) != 0 && ntohs(address.sin_port) < 1024)
            return "permission denied: port " + port +
                   " is below 1024, which takes CAP_NET_BIND_SERVICE (AmbientCapabilities= in the unit); grant it, "
                   "or choose a port from 1024 up";
        return "permission denied: this user may not serve on " + endpoint;
    default:
        return ErrnoText(error);
    }
}

}  // namespace Agentd
