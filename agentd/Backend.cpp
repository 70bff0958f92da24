#include "agentd/Backend.h"

namespace Agentd {
namespace {

class CPerHostBackend : public IAgentBackend {
public:
    explicit CPerHostBackend(const SoftAgent::COptions& options) : m_options(options)
    {
        // One port cannot be shared by agents that each open their own sockets.
        m_options.localPort = 0;
    }

    INetAgent* CreateHostAgent(CEventCallback onEvent, HRESULT& hr) override
    {
        SoftAgent::COptions options = m_options;
        options.onEvent = std::move(onEvent);
        SoftAgent::CSoftNetAgent* agent = SoftAgent::CSoftNetAgent::Create(options);
        hr = agent ? S_OK : E_OUTOFMEMORY;
        return agent;
    }

    std::string Describe() const override
    {
        return "a software agent per host, each with its own sockets on " + m_options.bindAddress;
    }

private:
    SoftAgent::COptions m_options;
};

}  // namespace

std::unique_ptr<IAgentBackend> CreatePerHostBackend(const SoftAgent::COptions& options)
{
    return std::unique_ptr<IAgentBackend>(new CPerHostBackend(options));
}

}  // namespace Agentd
