// The host's side of binding a loaded plug-in: a context whose property 1 is the agent name, and the steps a host
// takes (class object, CreateInstance, Initialize, GetRealms, SetRealms) with each result printed.
#pragma once

#include "com/RefCounted.h"
#include "platform/ComPtr.h"
#include "plugin/IPlugin.h"
#include "plugin/IVell.h"
#include "tools/vellhost/HostModule.h"

#include <cstdio>
#include <string>

// The context vellhost hands the plug-in. Property 1 is the agent name; nothing else is offered.
class CHostContext : public CRefCounted<IApplicationContext> {
public:
    explicit CHostContext(const std::string& agentName) : m_agentName(agentName) {}

    HRESULT STDMETHODCALLTYPE GetProperty(LONG property, VARIANT* value) override;

private:
    std::string m_agentName;
};

// The local host name, the default agent name; "vellhost" when the system has none.
std::string DefaultAgentName();
// The name of a wake reason QueryVellStatus gives, as the plug-in's header spells it; "unknown" for others.
const char* WakeReasonName(ZUN_AGENT_VELL_REQUEST reason);

// One plug-in object bound to a realm. Each step prints "<step>: <result name> (0x........)" to out.
class CPluginBinding {
public:
    explicit CPluginBinding(FILE* out) : m_out(out) {}
    ~CPluginBinding() { Release(); }
    CPluginBinding(const CPluginBinding&) = delete;
    CPluginBinding& operator=(const CPluginBinding&) = delete;

    // Creates the object through the module's class object and binds it; false (after printing why) when a step
    // fails.
    bool Bind(const CPluginExports& exports, IUnknown* realm, const std::string& agentName);
    // Uninitialize, then the last references; prints each.
    void Release();

    IPlugin* Plugin() const { return m_spPlugin.Get(); }
    IVell* Vell() const { return m_spVell.Get(); }
    // Prints one result line and returns whether it is a success.
    bool Report(const char* step, HRESULT hr);

private:
    FILE* m_out;
    CComPtr<IPlugin> m_spPlugin;
    CComPtr<IVell> m_spVell;
};
