// The builds without our software agent (win32): `vellhost run` works through vell-agentd only.
#include "tools/vellhost/RunAgent.h"

std::unique_ptr<IRunAgent> CreateSoftRunAgent(unsigned, std::string& error)
{
    error = "this build has no software agent: give the daemon with --agentd ADDRESS:PORT";
    return nullptr;
}
