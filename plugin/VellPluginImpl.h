// CVellPluginImpl: the component's one COM class. The host binds it through IPlugin; clients drive the offload
// agent through IVell. The IUnknown side comes from the wrappers in com/ComObject.h.
#pragma once

#include "agent/NetAgent.h"
#include "com/ComObject.h"
#include "platform/Bstr.h"
#include "platform/ComPtr.h"
#include "plugin/IPlugin.h"
#include "plugin/IVell.h"
#include "plugin/ResultCodes.h"

class CVellPluginImpl : public Platform::CComObjectRoot, public IPlugin, public IVell {
public:
    CVellPluginImpl() = default;
    CVellPluginImpl(const CVellPluginImpl&) = delete;
    CVellPluginImpl& operator=(const CVellPluginImpl&) = delete;

    // The interface table: IPlugin (also the identity, IID_IUnknown), then IVell. Null for anything else.
    IUnknown* _InternalQueryInterface(REFIID riid);

    HRESULT FinalConstruct();
    void FinalRelease();

    // IPlugin
    HRESULT STDMETHODCALLTYPE Initialize(IApplicationContext* context) override;
    HRESULT STDMETHODCALLTYPE Uninitialize() override;
    HRESULT STDMETHODCALLTYPE GetRealms(USHORT* count, GUID** realms) override;
    HRESULT STDMETHODCALLTYPE SetRealms(USHORT count, PluginRealm* realms) override;

    // IVell. Calls on one object are serialised with the object's own lock, so that two threads can neither lose
    // the agent's configuration nor register it twice; the lock is recursive, so the UnRegister that FinalRelease
    // makes cannot deadlock.
    HRESULT STDMETHODCALLTYPE Register(BSTR SIPSvrAddress, unsigned short SIPSvrPort,
                                       ZUN_TRANSPORT_TYPE SIPSvrTransportType, ZUN_CREDENTIAL_TYPE SIPCredType,
                                       BSTR URIParam, BSTR SIPUserName, BSTR SIPPassword,
                                       BSTR ClientSpecificData) override;
    HRESULT STDMETHODCALLTYPE ReRegister() override;
    HRESULT STDMETHODCALLTYPE UnRegister() override;
    HRESULT STDMETHODCALLTYPE QueryVellStatus(ZUN_AGENT_VELL_REQUEST* VellReason, ULONG* GenErrorCode,
                                              BSTR* NotificationData) override;

    // Read-only views of the state, for tests and diagnostics.
    bool IsRegistered() const { return m_bRegistered; }
    bool IsAgentAdded() const { return m_bAgentAdded; }
    bool HasAgent() const { return static_cast<bool>(m_spAgent); }
    IApplicationContext* Context() const { return m_spContext.Get(); }

protected:
    // The mode every start of the agent asks for, by Register and ReRegister alike.
    static constexpr ULONG kStartMode = 1;

    // Registration steps (plugin/Register.cpp). Each adds one item to the agent and marks it in addedMask, so that
    // Rollback can undo exactly what this call added; the plan holds what they share.
    struct CRegisterPlan;
    HRESULT ConfigureAgent(const CRegisterPlan& plan, unsigned& addedMask);
    HRESULT GetAgentName(CBstr& name);
    HRESULT AddAgent(BSTR name, unsigned& addedMask);
    HRESULT AddBusyDocument(unsigned& addedMask);
    HRESULT AddRegisterGenerator(const CRegisterPlan& plan, unsigned& addedMask);
    HRESULT AddCredential(const CRegisterPlan& plan, unsigned& addedMask);
    HRESULT AddInviteFilter(unsigned& addedMask);
    HRESULT StartConfiguredAgent();
    void Rollback(unsigned addedMask);

    // Teardown helpers (plugin/Teardown.cpp).
    // How a wait for the agent's stop ended: the state last reported and the time slept, or a bad handle.
    struct CStopWait {
        bool badHandle = false;
        ULONG lastState = 0;
        DWORD sleptMs = 0;
    };
    CStopWait WaitForStop();
    CStopWait StopAndWait();
    HRESULT BadHandleExit();

    // Fields in the object's documented declaration order, which is part of its layout: keep it. The handles keep
    // their last values after UnRegister.
    CComPtr<INetAgent> m_spAgent;
    bool m_bAgentAdded = false;
    bool m_bRegistered = false;
    CComPtr<IApplicationContext> m_spContext;
    AgentHandle m_hAgent = 0;
    AgentHandle m_hDocument = 0;
    AgentHandle m_hGenerator = 0;
    AgentHandle m_hCredential = 0;
    AgentHandle m_hFilter = 0;
};
