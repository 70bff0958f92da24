#include "plugin/VellPluginImpl.h"

#include "trace/Trace.h"

// Restart, teardown and status are being built; until then a new object answers only the refusals.
HRESULT STDMETHODCALLTYPE CVellPluginImpl::ReRegister()
{
    CLockGuard lock(m_critsec);
    if (!m_spAgent)
        return E_NO_REALM_INTERFACE;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::UnRegister()
{
    CLockGuard lock(m_critsec);
    if (!m_bRegistered)
        return S_FALSE;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::QueryVellStatus(ZUN_AGENT_VELL_REQUEST* VellReason, ULONG* GenErrorCode,
                                                           BSTR* NotificationData)
{
    CLockGuard lock(m_critsec);
    if (!m_spAgent)
        return E_NO_REALM_INTERFACE;
    return E_NOTIMPL;
}
