#include "agentd/Backend.h"

namespace Agentd {
namespace {

class CEngineBackend : public IAgentBackend {
public:
    explicit CEngineBackend(std::shared_ptr<SoftAgent::CEngine> engine, size_t eventQueueLimit)
        : m_engine(std::move(engine)), m_nEventQueueLimit(eventQueueLimit)
    {
    }
    ~CEngineBackend() override { m_engine->Shutdown(); }

    INetAgent* CreateHostAgent(CEventCallback onEvent, HRESULT& hr) override
    {
        SoftAgent::CTenantOptions tenant;
        tenant.onEvent = std::move(onEvent);
        tenant.eventQueueLimit = m_nEventQueueLimit;
        CComPtr<SoftAgent::CSoftNetAgent> agent;
        hr = SoftAgent::CSoftNetAgent::Create(m_engine, tenant, agent);
        return agent.Detach();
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

std::unique_ptr<IAgentBackend> CreateEngineBackend(const SoftAgent::COptions& options, HRESULT& hr)
{
    std::shared_ptr<SoftAgent::CEngine> engine = SoftAgent::CEngine::Create(options, hr);
    if (!engine)
        return nullptr;
    return std::unique_ptr<IAgentBackend>(new CEngineBackend(std::move(engine), options.eventQueueLimit));
}

}  // namespace Agentd
