/*
 * Puts a SIP engine behind IAgentBackend. CreateEngineBackend makes the engine first and wraps it
 * only on success; each CreateHostAgent call then adds a tenant to that one engine, with its own
 * event callback and the same queue limit.
 */
#include "agentd/Backend.h"

namespace Agentd {
namespace {

class CEngineBackend : public IAgentBackend {
public:
    explicit CEngineBackend(std::shared_ptr<SoftAgent::CEngine> engine, size_t eventQueueLimit)
        : m_engine(std::move(engine)), m_nEventQueueLimit(eventQueueLimit)
    {
    }
    // The engine is shared, so dropping this pointer alone need not end it; Shutdown is called
    // outright.
    ~CEngineBackend() override { m_engine->Shutdown(); }

    HRESULT CreateHostAgent(CEventCallback onEvent, CComPtr<INetAgent>& agent) override
    {
        SoftAgent::CTenantOptions tenant;
        tenant.onEvent = std::move(onEvent);
        tenant.eventQueueLimit = m_nEventQueueLimit;
        CComPtr<SoftAgent::CSoftNetAgent> created;
        HRESULT hr = SoftAgent::CSoftNetAgent::Create(m_engine, tenant, created);
        // Detach and Attach hand over the one reference, so its count stays as it was.
        if (SUCCEEDED(hr))
            agent.Attach(created.Detach());
        return hr;
    }

    std::string Describe() const override
    {
        return "one engine for every host, SIP over UDP and TCP on " + m_engine->LocalAddress() + ":" +
               std::to_string(m_engine->LocalPort());
    }

    SoftAgent::CCounters Counters() const override { return m_engine->Counters(); }

private:
    std::shared_ptr<SoftAgent::CEngine> m_engine;
    size_t m_nEventQueueLimit;
};

}  // namespace

HRESULT CreateEngineBackend(const SoftAgent::COptions& options, std::unique_ptr<IAgentBackend>& backend)
{
    std::shared_ptr<SoftAgent::CEngine> engine;
    HRESULT hr = SoftAgent::CEngine::Create(options, engine);
    if (FAILED(hr))
        return hr;
    backend.reset(new CEngineBackend(std::move(engine), options.eventQueueLimit));
    return S_OK;
}

}  // namespace Agentd
