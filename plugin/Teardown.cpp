// IVell::ReRegister, UnRegister and QueryVellStatus: restart, tear down and report on what Register left.
#include "plugin/VellPluginImpl.h"

#include "platform/Seams.h"
#include "trace/Trace.h"

namespace {

// Both waits sleep in these steps. The stop wait gives the agent a minute of sleep, the generator removal
// 32 seconds more: at most 240 polls and 128 attempts.
constexpr DWORD kPollIntervalMs = 250;
constexpr DWORD kStopWaitBoundMs = 60000;
constexpr DWORD kGeneratorRemovalBoundMs = 32000;

constexpr ULONG kGeneratorErrorBits = 0x80040000u;

}  // namespace

// The first poll is made at once, so an agent that has stopped already costs no sleep. A wait that runs out ends
// as if the agent had stopped: the caller goes on either way.
CVellPluginImpl::CStopWait CVellPluginImpl::WaitForStop()
{
    CStopWait wait;
    for (;;) {
        AgentStatus status{};
        HRESULT hr = m_spAgent->AgentGetStatus(m_hAgent, &status);
        wait.lastState = status.State;
        if (SUCCEEDED(hr) && status.State != 0)
            return wait;
        if (hr == AGENT_E_BAD_HANDLE) {
            wait.badHandle = true;
            return wait;
        }
        Platform::Sleep(kPollIntervalMs);
        wait.sleptMs += kPollIntervalMs;
        TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("AgentGetStatus returns %d"), status.State);
        if (wait.sleptMs >= kStopWaitBoundMs)
            return wait;
    }
}

// A failed stop other than a bad handle is traced and waited out all the same: the agent may still stop.
CVellPluginImpl::CStopWait CVellPluginImpl::StopAndWait()
{
    HRESULT hr = m_spAgent->StopAgent(m_hAgent);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Can not stop agent"));
        if (hr == AGENT_E_BAD_HANDLE) {
            CStopWait wait;
            wait.badHandle = true;
            return wait;
        }
    }
    return WaitForStop();
}

// The agent no longer knows its handle, so nothing hanging off it can be removed; only the document, which
// belongs to no agent, is given back.
HRESULT CVellPluginImpl::BadHandleExit()
{
    TraceMessage(TRACE_LEVEL_CRITICAL, OLESTR("Can not unregister Agent - Agent handle invalid"));
    HRESULT hr = m_spAgent->RemoveSipDocument(m_hDocument);
    if (FAILED(hr))
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Error - can not remove Document 0 0x%x"), hr);
    return E_AGENT_HANDLE_INVALID;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::ReRegister()
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __stdcall CVellPluginImpl::ReRegister(void)"));
    CLockGuard lock(m_critsec);

    if (!m_spAgent) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("NULL Realm Pointer"));
        return E_NO_REALM_INTERFACE;
    }
    if (!m_bRegistered) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("No registered agent"));
        return E_NO_REGISTERED_AGENT;
    }

    if (StopAndWait().badHandle)
        return BadHandleExit();

    HRESULT hr = m_spAgent->StartAgent(m_hAgent, kStartMode);
    if (hr == AGENT_E_BAD_HANDLE) {
        // Unlike BadHandleExit this exit writes no trace line: the restart's trace stays as it has always been.
        m_spAgent->RemoveSipDocument(m_hDocument);
        return E_AGENT_HANDLE_INVALID;
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::UnRegister()
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __stdcall CVellPluginImpl::UnRegister(void)"));
    CLockGuard lock(m_critsec);

    if (!m_bRegistered) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Agent is not registered"));
        return S_FALSE;
    }
    if (!m_spAgent) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("NULL Realm Pointer - Can not initialize"));
        return E_NO_REALM_INTERFACE;
    }

    // Whatever the agent answers from here on, the object is unregistered and Register may run again.
    m_bRegistered = false;
    m_bAgentAdded = false;

    CStopWait stop = StopAndWait();
    if (stop.badHandle)
        return BadHandleExit();
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("UnRegister StopAgent state %d took %d milliseconds"),
                 stop.lastState, stop.sleptMs);

    // A failed removal is traced and the teardown goes on: each item is removed or left to the agent.
    if (FAILED(m_spAgent->SipAgentRemoveFilter(m_hAgent, m_hFilter)))
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Error - can not remove Filter"));
    if (FAILED(m_spAgent->SipAgentRemoveCredential(m_hAgent, m_hCredential)))
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Error - can not remove Credential"));

    // An agent that has just stopped may refuse the generator's removal for a while.
    DWORD generatorSleptMs = 0;
    while (FAILED(m_spAgent->NetAgentRemoveGenerator(m_hAgent, m_hGenerator))) {
        Platform::Sleep(kPollIntervalMs);
        generatorSleptMs += kPollIntervalMs;
        if (generatorSleptMs >= kGeneratorRemovalBoundMs)
            break;
    }
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("UnRegister NetAgentRemoveGenerator %d milliseconds"),
                 generatorSleptMs);

    if (FAILED(m_spAgent->RemoveNetAgent(m_hAgent)))
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Error - can not remove agent"));
    // Cleared once more where the agent is gone for good; nothing since the start of the teardown has set it.
    m_bAgentAdded = false;

    // The document goes last, since the filter referred to it; its removal is what the caller learns.
    HRESULT hr = m_spAgent->RemoveSipDocument(m_hDocument);
    if (FAILED(hr))
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Error - can not remove Document 0"));
    return hr;
}

HRESULT STDMETHODCALLTYPE CVellPluginImpl::QueryVellStatus(ZUN_AGENT_VELL_REQUEST* VellReason, ULONG* GenErrorCode,
                                                           BSTR* NotificationData)
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __stdcall CVellPluginImpl::QueryVellStatus(enum "
                                             "ZUN_AGENT_VELL_REQUEST *,unsigned long *,wchar_t **)"));
    CLockGuard lock(m_critsec);

    if (!m_spAgent) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("NULL Realm Pointer - Can not initialize"));
        return E_NO_REALM_INTERFACE;
    }
    if (!VellReason || !GenErrorCode || !NotificationData) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Invalid parameters.  NULL"));
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("0x%x 0x%x 0x%x"), PtrArg(VellReason), PtrArg(GenErrorCode),
                     PtrArg(NotificationData));
        return E_INVALID_PARAMETERS;
    }

    *GenErrorCode = 0;
    if (!m_bRegistered) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Agent is not currently registered"));
        return E_AGENT_NOT_REGISTERED;
    }

    *VellReason = ZUN_AGENT_NO_REQUEST;
    AgentStatus status{};
    HRESULT hr = m_spAgent->AgentGetStatus(m_hAgent, &status);
    if (FAILED(hr)) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Error getting Agent Status %x"), hr);
        return hr;
    }
    // Passed on as the agent gave it: a reason this build does not know still tells the caller something.
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("GetVellReason %d"), status.Reason);
    *VellReason = static_cast<ZUN_AGENT_VELL_REQUEST>(status.Reason);

    if (status.Reason == static_cast<ULONG>(ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR)) {
        GeneratorStatus generator{};
        hr = m_spAgent->NetAgentGetGeneratorStatus(m_hAgent, m_hGenerator, &generator);
        if (FAILED(hr)) {
            TraceMessage(TRACE_LEVEL_ERROR, OLESTR("Can not get GeneratorStatus 0x%x"), hr);
            return hr;
        }
        *GenErrorCode = generator.ErrorCode | kGeneratorErrorBits;
    }

    *NotificationData = nullptr;
    return S_OK;
}
