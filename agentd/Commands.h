// vell-agentd's command line: init, pair, unpair, hosts and serve.
#pragma once

namespace Agentd {

// Exit status: 0 done, 1 failed, 2 bad arguments (with the usage on standard error).
int AgentdMain(int argc, char** argv);

}  // namespace Agentd
