// vellhost bind: creates the plug-in object through the module's class object, binds it to a recording agent the
// way a host does, and prints each result.
#include "agent/recording/RecordingAgent.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"

#include <cstdio>

namespace {

// Returns the exit code 2 for wrong usage, so that RunBind can return it directly; a failed load
// or bind gives 1.
int Usage(const char* problem)
{
    std::fprintf(stderr, "vellhost bind: %s\nusage: vellhost bind [MODULE] [--agent-name NAME]\n", problem);
    return 2;
}

int RunBind(const std::vector<std::string>& args)
{
    std::string path;
    std::string agentName = DefaultAgentName();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--agent-name") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return Usage("--agent-name needs a name");
            agentName = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            // Reached only after --agent-name has been ruled out. A lone "-" is refused here as
            // well, while an empty argument goes to the branch below and leaves path empty, so the
            // default is used.
            return Usage(("unknown option " + args[i]).c_str());
        } else if (path.empty()) {
            path = args[i];
        } else {
            return Usage("only one module may be given");
        }
    }
    if (path.empty())
        path = CHostModule::DefaultPath();

    // Declared before the agent and the binding so that it is destroyed after them: the plug-in's
    // code must stay loaded until its object has been released.
    CHostModule module;
    std::string error;
    if (!module.Load(path, error)) {
        std::fprintf(stderr, "vellhost bind: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), agentName.c_str());

    CComPtr<CRecordingAgent> agent;
    agent.Attach(new CRecordingAgent);
    bool bound;
    {
        // The inner scope ends the binding, and with it the plug-in object, before DllCanUnloadNow
        // is asked. The call count printed next therefore includes what Uninitialize caused.
        CPluginBinding binding(stdout);
        bound = binding.Bind(module.Exports(), agent.Get(), agentName);
    }
    std::printf("agent calls while bound: %u\n", static_cast<unsigned>(agent->Calls().size()));
    agent.Release();
    // S_FALSE here means the module still counts something as in use, which makes the command fail
    // even after a good bind.
    HRESULT hr = module.Exports().DllCanUnloadNow();
    std::printf("DllCanUnloadNow: %s\n", HResultText(hr).c_str());
    return bound && hr == S_OK ? 0 : 1;
}

const CCommand kBind({"bind", "bind [MODULE] [--agent-name NAME]",
                      "create the plug-in object, bind it to a recording agent and release it", RunBind});

}  // namespace
