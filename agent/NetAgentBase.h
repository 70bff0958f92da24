// What every INetAgent of ours shares: the reference count and QueryInterface (IUnknown and INetAgent), and the
// reserved slots, which the plug-in never calls and which answer E_NOTIMPL.
#pragma once

#include "agent/NetAgent.h"
#include "com/RefCounted.h"

class CNetAgentBase : public CRefCounted<INetAgent, &IID_INetAgent> {
public:
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved18() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved21() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved23() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved24() override { return E_NOTIMPL; }

protected:
    CNetAgentBase() = default;
};
