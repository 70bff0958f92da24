// The two IPv4 lookups that fill the REGISTER text and the generator's target: the SIP server's address and the
// local host's. Each starts and cleans up the sockets layer itself and keeps nothing between calls.
#pragma once

#include "platform/Net.h"
#include "platform/Platform.h"

// Looks the server's host name or dotted address up as an IPv4 host. S_OK with *address a new UTF-16 string of the
// dotted address, owned by the caller; E_ADDRESS_RESOLUTION when the sockets layer cannot start or the name does
// not resolve; E_OUTOFMEMORY when a text cannot be had. *address is null on every failure.
HRESULT ResolveServerAddress(const OLECHAR* name, BSTR* address);

// The local host's dotted IPv4 address; empty text on any failure.
Platform::CDottedAddress GetLocalAddress();
