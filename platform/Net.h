// IPv4 host lookups over the sockets layer; callers start and clean it up with CSocketsStartup.
#pragma once

#include "platform/Platform.h"

namespace Platform {

// Dotted IPv4 text: at most 15 characters and a NUL.
struct CDottedAddress {
    char text[16] = {};
};

// Looks the name up as an IPv4 host (a dotted address comes back as itself) and gives the first address. Thread-safe.
bool LookupIPv4(const char* name, CDottedAddress& address);

// The local host name, NUL-terminated, in a buffer of size bytes.
bool GetLocalHostName(char* buffer, int size);

}  // namespace Platform
