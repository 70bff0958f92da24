// vellhost standby: the host that follows the system's sleep and wake. It loads the plug-in once and binds it to
// vell-agentd's remote agent (or, without an [agentd] section, the in-process software agent, for trials); when the
// system goes to sleep it registers the account, and when it wakes it reports why, the calls missed meanwhile, and
// unregisters. Standby.h holds what it does; this file gives it the plug-in, the configuration and the system.
//
// The password and the token are read where the configuration says they are kept (a systemd credential, a private
// file, Credential Manager), never from the file itself or the command line, and are never printed.
#include "platform/Bstr.h"
#include "tools/vellhost/Account.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"
#include "tools/vellhost/HostOs.h"
#include "tools/vellhost/RunAgent.h"
#include "tools/vellhost/Standby.h"
#include "tools/vellhost/StandbyConfig.h"
#include "tools/vellhost/StandbyPower.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

namespace {

const char kUsage[] = "standby --config FILE [MODULE]";

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost standby: %s\nusage: vellhost %s\n", problem.c_str(), kUsage);
    return 2;
}

// The plug-in bound to its agent. The agent is made, and the plug-in bound, when first needed: a daemon that is
// down when the host starts is tried again at the next sleep.
class CStandbyHost : public IStandbyHost {
public:
    CStandbyHost(const CHostModule& module, const CStandbyConfig& config, const std::string& configPath)
        : m_module(module), m_config(config), m_configPath(configPath), m_binding(stdout)
    {
    }

    bool Bind()
    {
        if (m_binding.Vell())
            return true;
        std::string problem;
        if (!m_agent) {
            if (m_config.remote) {
                CSecret token;
                if (!ReadSecretOf("token", m_config.tokenSource, m_config.tokenLine, token))
                    return false;
                CAgentdOptions agentd = m_config.agentd;
                agentd.token = &token;
                m_agent = CreateRemoteRunAgent(agentd, problem);
            } else {
                m_agent = CreateSoftRunAgent(0, problem);
            }
            if (!m_agent) {
                std::printf("standby: no agent: %s\n", problem.c_str());
                std::fflush(stdout);
                return false;
            }
        }
        bool bound = m_binding.Bind(m_module.Exports(), m_agent->Agent(), m_config.account.agentName);
        std::fflush(stdout);
        return bound;
    }

    bool Register() override
    {
        if (!Bind())
            return false;
        CSecretText password;
        if (!ReadSecretOf("password", m_config.passwordSource, m_config.passwordLine, password.Utf8()))
            return false;
        const CAccountOptions& account = m_config.account;
        std::printf("account: %s:%u %s, user name \"%s\"\n", account.server.c_str(), account.port,
                    account.transport == ZUN_TCP ? "TCP" : "UDP", account.user.c_str());
        bool registered = m_binding.Report("Register", RegisterAccount(m_binding.Vell(), account, password));
        std::fflush(stdout);
        return registered;
    }

    void ReportWake() override
    {
        ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
        ULONG error = 0;
        CBstr data;
        HRESULT hr = m_binding.Vell()->QueryVellStatus(&reason, &error, data.Put());
        m_binding.Report("QueryVellStatus", hr);
        if (SUCCEEDED(hr))
            std::printf("wake reason: %d (%s), generator error 0x%08X\n", static_cast<int>(reason),
                        WakeReasonName(reason), static_cast<unsigned>(error));
        m_agent->ReportMissedCalls(stdout);
        std::fflush(stdout);
    }

    bool UnRegister() override
    {
        bool done = m_binding.Report("UnRegister", m_binding.Vell()->UnRegister());
        std::fflush(stdout);
        return done;
    }

    // The plug-in's object, then the agent, before the module goes.
    void Close()
    {
        m_binding.Release();
        if (m_agent)
            m_agent->PrintSummary();
        m_agent.reset();
        std::fflush(stdout);
    }

private:
    // A secret where the configuration says it is; the failure names the configuration's line.
    bool ReadSecretOf(const char* key, const std::string& source, size_t line, CSecret& secret)
    {
        std::string why;
        if (HostOs::ReadSecret(source, secret, why))
            return true;
        std::printf("standby: %s\n", StandbySecretMessage(m_configPath, line, key, why).c_str());
        std::fflush(stdout);
        return false;
    }

    const CHostModule& m_module;
    const CStandbyConfig& m_config;
    std::string m_configPath;
    std::unique_ptr<IRunAgent> m_agent;
    CPluginBinding m_binding;
};

CSystemPowerSource* g_source = nullptr;

void OnStopSignal(int)
{
    if (g_source)
        g_source->Interrupt();
}

int RunStandby(const std::vector<std::string>& args)
{
    std::string configPath, modulePath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--config") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return Usage("--config needs the configuration file");
            configPath = args[++i];
        } else if (a == "--password" || a.rfind("--password", 0) == 0 || a.rfind("--token", 0) == 0) {
            return Usage("secrets are not taken from the command line: name where they are kept in [secrets]");
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (modulePath.empty()) {
            modulePath = a;
        } else {
            return Usage("only one module may be given");
        }
    }
    if (configPath.empty())
        return Usage("--config FILE is required");
    CStandbyConfig config;
    std::string error;
    if (!LoadStandbyConfig(configPath, config, error)) {
        std::fprintf(stderr, "vellhost standby: %s\n", error.c_str());
        return 1;
    }
    // The secrets are checked now, so that a wrong place or mode shows at the start and not at the first sleep;
    // they are read again when needed and not kept meanwhile.
    {
        CSecret check;
        std::string why;
        if (!HostOs::ReadSecret(config.passwordSource, check, why)) {
            std::fprintf(stderr, "vellhost standby: %s\n",
                         StandbySecretMessage(configPath, config.passwordLine, "password", why).c_str());
            return 1;
        }
        if (config.remote && !HostOs::ReadSecret(config.tokenSource, check, why)) {
            std::fprintf(stderr, "vellhost standby: %s\n",
                         StandbySecretMessage(configPath, config.tokenLine, "token", why).c_str());
            return 1;
        }
    }
    if (modulePath.empty())
        modulePath = CHostModule::DefaultPath();

    std::unique_ptr<CSystemPowerSource> source = CreateSystemPowerSource(error);
    if (!source) {
        std::fprintf(stderr, "vellhost standby: %s\n", error.c_str());
        return 1;
    }

    int exitCode = 1;
    {
        CHostModule module;
        if (!module.Load(modulePath, error)) {
            std::fprintf(stderr, "vellhost standby: cannot load %s: %s\n", modulePath.c_str(), error.c_str());
            return 1;
        }
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), config.account.agentName.c_str());
        if (config.remote)
            std::printf("standby: through vell-agentd at %s:%u\n", config.agentd.address.c_str(),
                        config.agentd.port);
        else
            std::printf("standby: through the in-process software agent (it sleeps with this machine: for trials)\n");
        std::fflush(stdout);
        CStandbyHost host(module, config, configPath);
        host.Bind();
        {
            CThreadWorker worker;
            CStandby standby(*source, host, worker, stdout);
            g_source = source.get();
            void (*previousInt)(int) = std::signal(SIGINT, OnStopSignal);
            void (*previousTerm)(int) = std::signal(SIGTERM, OnStopSignal);
            exitCode = standby.Run();
            std::signal(SIGINT, previousInt);
            std::signal(SIGTERM, previousTerm);
            g_source = nullptr;
        }
        host.Close();
        HRESULT hr = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(hr).c_str());
        std::fflush(stdout);
        if (hr != S_OK)
            exitCode = 1;
    }
    return exitCode;
}

const CCommand kStandby({"standby", kUsage,
                         "follow the system's sleep and wake: register through vell-agentd before each sleep, "
                         "report the wake and unregister after it",
                         RunStandby});

}  // namespace
