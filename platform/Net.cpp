/*
 * Turns a host name into dotted IPv4 text and reads the local host name, through Winsock on
 * Windows and the POSIX calls elsewhere. Both lookups hand the address bytes to WriteDotted, and
 * leave address untouched when they return false.
 */
#include "platform/Net.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace Platform {
namespace {

void WriteDotted(const unsigned char* octets, CDottedAddress& address)
{
    std::snprintf(address.text, sizeof(address.text), "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace

#ifdef _WIN32

// Winsock keeps the host entry per thread, so this lookup is safe on concurrent threads.
bool LookupIPv4(const char* name, CDottedAddress& address)
{
    hostent* host = ::gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0])
        return false;
    WriteDotted(reinterpret_cast<const unsigned char*>(host->h_addr_list[0]), address);
    return true;
}

bool GetLocalHostName(char* buffer, int size)
{
    return ::gethostname(buffer, size) == 0;
}

#else

bool LookupIPv4(const char* name, CDottedAddress& address)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    // The list may hold the address more than once, as no socket type was asked for; the first
    // match is enough.
    for (addrinfo* p = result; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr) {
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            WriteDotted(reinterpret_cast<const unsigned char*>(&in->sin_addr), address);
            found = true;
            // Leaves only the loop, so the list is still freed below.
            break;
        }
    }
    ::freeaddrinfo(result);
    return found;
}

bool GetLocalHostName(char* buffer, int size)
{
    // The size is checked before the cast, which would turn a negative one into a huge length.
    if (size <= 0 || ::gethostname(buffer, static_cast<size_t>(size)) != 0)
        return false;
    // POSIX does not promise a terminator when the name had to be cut short.
    buffer[size - 1] = '\0';
    return true;
}

#endif

}  // namespace Platform
