#include "plugin/VellPluginImpl.h"

#include "trace/Trace.h"

// Registration is being built; until then a new object answers only the refusals.
HRESULT STDMETHODCALLTYPE CVellPluginImpl::Register(BSTR SIPSvrAddress, unsigned short SIPSvrPort,
                                                    ZUN_TRANSPORT_TYPE SIPSvrTransportType,
                                                    ZUN_CREDENTIAL_TYPE SIPCredType, BSTR URIParam,
                                                    BSTR SIPUserName, BSTR SIPPassword, BSTR ClientSpecificData)
{
    CLockGuard lock(m_critsec);
    if (m_bRegistered)
        return E_ALREADY_REGISTERED;
    if (!m_spAgent)
        return E_NO_REALM_INTERFACE;
    return E_NOTIMPL;
}
