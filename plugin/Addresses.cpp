#include "plugin/Addresses.h"

#include "platform/AnsiText.h"
#include "platform/Bstr.h"
#include "platform/Seams.h"
#include "platform/SocketsStartup.h"
#include "plugin/ResultCodes.h"

#include <cstring>

namespace {

// Windows Sockets 2.0.
constexpr WORD kSocketsVersion = 0x0002;
// What the host name is read into.
constexpr int kHostNameBufferSize = 256;

}  // namespace

HRESULT ResolveServerAddress(const OLECHAR* name, BSTR* address)
{
    if (!address)
        return E_POINTER;
    *address = nullptr;
    CSocketsStartup sockets(kSocketsVersion);
    if (!sockets.Started())
        return E_ADDRESS_RESOLUTION;

    // The name is the caller's text, so it goes out in the code page of the caller's thread.
    CAnsiText name8;
    HRESULT hr = name8.FromWide(CP_THREAD_ACP, name);
    if (FAILED(hr))
        return hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_ADDRESS_RESOLUTION;

    Platform::CDottedAddress dotted;
    if (!Platform::LookupIPv4(name8.Get(), dotted))
        return E_ADDRESS_RESOLUTION;

    // Dotted decimal text is plain ASCII, the same in every code page, so it widens character by character.
    UINT length = static_cast<UINT>(std::strlen(dotted.text));
    CBstr wide(Platform::SysAllocStringLen(nullptr, length));
    if (!wide)
        return E_OUTOFMEMORY;
    for (UINT i = 0; i < length; ++i)
        wide.Get()[i] = static_cast<OLECHAR>(static_cast<unsigned char>(dotted.text[i]));
    wide.Get()[length] = 0;
    *address = wide.Detach();
    return S_OK;
}

Platform::CDottedAddress GetLocalAddress()
{
    Platform::CDottedAddress local;
    CSocketsStartup sockets(kSocketsVersion);
    if (!sockets.Started())
        return local;
    char hostName[kHostNameBufferSize] = {};
    Platform::CDottedAddress found;
    if (Platform::GetLocalHostName(hostName, sizeof(hostName)) && Platform::LookupIPv4(hostName, found))
        local = found;
    return local;
}
