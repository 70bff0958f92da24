// The host's side of the binding: IPlugin, the context it hands over, and the realm record.
#pragma once

#include "platform/Platform.h"

inline constexpr IID IID_IPlugin = {0x6D2A4EA4, 0x78F3, 0x4C9A, {0x90, 0x7E, 0x0A, 0x79, 0x58, 0x3C, 0x5F, 0xEA}};
inline constexpr GUID REALM_NetAgent = {0xEF0D1D9E, 0xAAA9, 0x45F5, {0x9C, 0x78, 0x5D, 0x78, 0xA0, 0xE9, 0x58, 0x39}};

// Only GetProperty is called; property 1 is the agent name.
struct IApplicationContext : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperty(LONG property, VARIANT* value) = 0;
};

struct PluginRealm {
    GUID guidRealm;
    IUnknown* pRealm;
};

struct IPlugin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IApplicationContext* context) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRealms(USHORT* count, GUID** realms) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRealms(USHORT count, PluginRealm* realms) = 0;
};

// 20 bytes on the shipped 32-bit build.
static_assert(sizeof(PluginRealm) == 16 + sizeof(void*) && offsetof(PluginRealm, pRealm) == 16, "PluginRealm layout");
