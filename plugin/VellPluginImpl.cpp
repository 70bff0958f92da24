#include "plugin/VellPluginImpl.h"

#include "platform/TaskMem.h"
#include "trace/Trace.h"

namespace {

const char kGetRealmsName[] = "CVellPluginImpl::GetRealms";
const char kSetRealmsName[] = "CVellPluginImpl::SetRealms";

}  // namespace

IUnknown* CVellPluginImpl::_InternalQueryInterface(REFIID riid)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPlugin))
        return static_cast<IPlugin*>(this);
    if (IsEqualGUID(riid, IID_IVell))
        return static_cast<IVell*>(this);
    return nullptr;
}

HRESULT CVellPluginImpl::FinalConstruct()
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __thiscall CVellPluginImpl::FinalConstruct(void)"));
    return S_OK;
}

void CVellPluginImpl::FinalRelease()
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("void __thiscall CVellPluginImpl::FinalRelease(void)"));
    if (m_bRegistered) {
        TraceMessage(TRACE_LEVEL_WARNING, OLESTR("Agent not unregistered first"));
        static_cast<IVell*>(this)->UnRegister();
    }
    m_spAgent.Release();
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::Initialize(IApplicationContext* context)
{
    TraceMessage(TRACE_LEVEL_VERBOSE,
                 OLESTR("long __stdcall CVellPluginImpl::Initialize(struct IApplicationContext *)"));
    if (!context) {
        // The line number and source name are those the trace's readers know this failure by, not this file's.
        TraceHResult(E_INVALIDARG, 105, OLESTR(".\\VellPluginImpl"));
        return E_INVALIDARG;
    }
    // Register reads the context under the object's lock, and two hosts' threads may swap it at once: without the
    // lock a reference could be released twice, or Register could see the field empty half-way through the swap.
    CLockGuard lock(m_critsec);
    if (context != m_spContext.Get())
        m_spContext.Reset(context);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::Uninitialize()
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __stdcall CVellPluginImpl::Uninitialize(void)"));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::GetRealms(USHORT* count, GUID** realms)
{
    TraceMessage(TRACE_LEVEL_VERBOSE,
                 OLESTR("long __stdcall CVellPluginImpl::GetRealms(unsigned short *,struct _GUID **)"));
    if (!count || !realms) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("%S - E_POINTER %X %X"), kGetRealmsName, PtrArg(count),
                     PtrArg(realms));
        return E_POINTER;
    }
    *count = 1;
    CTaskMem<GUID> block;
    if (!block.Allocate(1)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("%S - E_OUTOFMEMORY"), kGetRealmsName);
        return E_OUTOFMEMORY;
    }
    *block.Get() = REALM_NetAgent;
    *realms = block.Detach();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::SetRealms(USHORT count, PluginRealm* realms)
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __stdcall CVellPluginImpl::SetRealms(unsigned short,struct "
                                             "__MIDL___MIDL_itf_Plugin_0000_0001 [])"));
    if (!realms) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("%S - E_POINTER - Realms pointer did not exist"), kSetRealmsName);
        return E_POINTER;
    }
    if (count > 1) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("E_UNEXPECTED_REALM_ID - Too many realms passed"));
        return E_UNEXPECTED_REALM_ID;
    }
    if (count == 0) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("E_MISSING_REALM_ID - Zero realms passed"));
        return E_MISSING_REALM_ID;
    }
    if (!realms[0].pRealm) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("E_POINTER - Realms pointer is NULL"));
        return E_POINTER;
    }
    if (!IsEqualGUID(realms[0].guidRealm, REALM_NetAgent)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("%S - E_UNEXPECTED"), kSetRealmsName);
        return E_UNEXPECTED;
    }
    CLockGuard lock(m_critsec);
    CComPtr<INetAgent> agent;
    HRESULT hr = realms[0].pRealm->QueryInterface(IID_INetAgent, agent.PutVoid());
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("%S - QueryInterface failed %d"), kSetRealmsName, hr);
        // A failed binding leaves the object without an agent, except that the agent which holds this object's
        // configuration stays: without it UnRegister could never remove what Register added.
        if (!m_bRegistered && !m_bAgentAdded)
            m_spAgent.Release();
        return hr;
    }
    // A second binding must not leak the agent reference it replaces.
    m_spAgent.Attach(agent.Detach());
    return hr;
}
