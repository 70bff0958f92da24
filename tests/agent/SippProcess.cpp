#include "tests/agent/SippProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

bool CSippProcess::Start(const std::vector<std::string>& args, const std::string& program)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return m_child.Start(argv);
}

namespace {

bool BindsOnLoopback(int type, unsigned short port)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// The lowest port the kernel hands out on its own, for connect() and bind(0).
unsigned EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return range >> low && low > 0 && low <= 65535 ? low : 32768;
}

} // namespace

unsigned short FreeLoopbackPort()
{
    // A port checked free and then let go is taken back by whatever test runs beside us the moment it connects
    // or binds port 0, if it is one the kernel hands out itself: choose below that range, where only tests that
    // name their ports go, and start each process somewhere else in it.
    constexpr unsigned kFirst = 10000;
    const unsigned low = EphemeralLow();
    if (low > kFirst + 1000) {
        static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
        const unsigned span = low - kFirst;
        for (unsigned attempt = 0; attempt < span; ++attempt) {
            unsigned short port = static_cast<unsigned short>(kFirst + next++ % span);
            if (BindsOnLoopback(SOCK_DGRAM, port) && BindsOnLoopback(SOCK_STREAM, port))
                return port;
        }
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (udp < 0)
            return 0;
        bool named = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        ::close(udp);
        if (named && BindsOnLoopback(SOCK_STREAM, ntohs(address.sin_port)))
            return ntohs(address.sin_port);
    }
    return 0;
}

bool SippAvailable()
{
    return std::system("command -v sipp >/dev/null 2>&1") == 0;
}
