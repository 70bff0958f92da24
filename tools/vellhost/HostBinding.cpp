#include "tools/vellhost/HostBinding.h"

#include "platform/Net.h"
#include "platform/Utf.h"

HRESULT STDMETHODCALLTYPE CHostContext::GetProperty(LONG property, VARIANT* value)
{
    if (!value)
        return E_POINTER;
    if (property != 1)
        return E_INVALIDARG;
    BSTR text = Platform::BstrFromUtf8(m_agentName);
    if (!text)
        return E_OUTOFMEMORY;
    // The VARIANT is written only on success, and the caller then owns the string.
    value->vt = VT_BSTR;
    value->bstrVal = text;
    return S_OK;
}

std::string DefaultAgentName()
{
    char name[256] = {};
    if (Platform::GetLocalHostName(name, sizeof(name)) && name[0])
        return name;
    return "vellhost";
}

bool CPluginBinding::Report(const char* step, HRESULT hr)
{
    std::fprintf(m_out, "%s: %s\n", step, HResultText(hr).c_str());
    // Flushed at each step, so the line is already out if the next call into the plug-in crashes.
    std::fflush(m_out);
    return SUCCEEDED(hr);
}

bool CPluginBinding::Bind(const CPluginExports& exports, IUnknown* realm, const std::string& agentName)
{
    CComPtr<IClassFactory> factory;
    if (!Report("DllGetClassObject", exports.DllGetClassObject(CLSID_VellImpl, IID_IClassFactory,
                                                               factory.PutVoid())))
        return false;
    if (!Report("CreateInstance", factory->CreateInstance(nullptr, IID_IPlugin, m_spPlugin.PutVoid())))
        return false;
    if (!Report("QueryInterface(IVell)", m_spPlugin->QueryInterface(IID_IVell, m_spVell.PutVoid())))
        return false;

    CComPtr<CHostContext> context;
    context.Attach(new CHostContext(agentName));
    HRESULT hr = m_spPlugin->Initialize(context.Get());
    if (!Report("Initialize", hr))
        return false;

    USHORT count = 0;
    GUID* realms = nullptr;
    hr = m_spPlugin->GetRealms(&count, &realms);
    Report("GetRealms", hr);
    if (FAILED(hr))
        return false;
    // Decided before the array is freed, and realms[0] is read only once the count and the pointer
    // have been checked.
    bool wantsAgent = count == 1 && realms && IsEqualGUID(realms[0], REALM_NetAgent);
    ::CoTaskMemFree(realms);
    std::fprintf(m_out, "realms asked for: %u%s\n", count, wantsAgent ? " (the network agent)" : "");
    if (!wantsAgent)
        return false;

    PluginRealm realm1{REALM_NetAgent, realm};
    return Report("SetRealms", m_spPlugin->SetRealms(1, &realm1));
}

void CPluginBinding::Release()
{
    if (m_spPlugin)
        Report("Uninitialize", m_spPlugin->Uninitialize());
    // The IVell reference goes first, so the release below gives up the last one held here. A
    // second call finds both pointers null and prints nothing.
    m_spVell.Release();
    if (m_spPlugin) {
        m_spPlugin.Release();
        std::fprintf(m_out, "released the plug-in object\n");
    }
}

const char* WakeReasonName(ZUN_AGENT_VELL_REQUEST reason)
{
    switch (reason) {
    case ZUN_AGENT_NO_REQUEST: return "ZUN_AGENT_NO_REQUEST";
    case ZUN_AGENT_REQUEST_VELL_ON_AGENT: return "ZUN_AGENT_REQUEST_VELL_ON_AGENT";
    case ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR: return "ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR";
    case ZUN_AGENT_REQUEST_VELL_ON_FILTER_ERROR: return "ZUN_AGENT_REQUEST_VELL_ON_FILTER_ERROR";
    case ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH: return "ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH";
    }
    return "unknown";
}
