// vellhost run: the main job. Loads the plug-in, binds it to an offload agent as its realm, registers one SIP
// account, and shows what the agent does for the sleeping host. The agent is our software agent in this process
// (requests sent, challenges, registrations, keep-alives, INVITEs turned down, the wake), or, with --agentd, the
// remote agent, whose calls go to vell-agentd on an always-on machine that keeps the account while this one sleeps;
// the run then asks the plug-in for its status now and then, as a host woken from sleep does. On Ctrl-C, at the end
// of --for, or after a wake with --until-wake it prints who the daemon turned down meanwhile (with --agentd),
// unregisters and releases everything.
//
// The password and the daemon's token come from environment variables (or the password from standard input),
// never from the command line, where every user of the machine could read them; neither is ever printed.
#include "platform/Bstr.h"
#include "platform/TraceSession.h"
#include "plugin/IVell.h"
#include "tools/vellhost/Account.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/CommandLine.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"
#include "tools/vellhost/RunAgent.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

const char kUsage[] =
    "run [MODULE] --server HOST --user NAME (--password-env VAR | --password-stdin) [--port N] "
    "[--transport udp|tcp] [--uri-param PARAM] [--agent-name NAME] [--local-port N | --agentd ADDRESS:PORT "
    "--agentd-fingerprint sha256:HEX --agentd-token-env VAR [--agentd-host NAME]] [--for SECONDS] [--until-wake]";

// Prints the problem and the usage line to stderr and returns 2, so that a parser can report and
// leave in one statement. RunRun's own failures return 1, which lets a script tell a wrong command
// line from a run that failed.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost run: %s\nusage: vellhost %s\n", problem.c_str(), kUsage);
    return 2;
}

struct CRunOptions {
    std::string path;
    CAccountOptions account;
    unsigned localPort = 0;     // where the agent listens; 0 lets the system choose
    bool remote = false;        // --agentd given: the remote agent instead of the software agent
    CAgentdOptions agentd;
    unsigned long seconds = 0;  // 0: until stopped
    bool untilWake = false;
};

int ParseOptions(const std::vector<std::string>& args, CRunOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string problem;
        AccountOption account = ParseAccountOption(args, i, options.account, problem);
        if (account == AccountOption::kBad)
            return Usage(problem);
        if (account == AccountOption::kTaken)
            continue;
        std::string v;
        unsigned long n = 0;
        if (a == "--local-port") {
            if (!TakeValue(args, i, v) || !ParseNumber(v, 1, 65535, n))
                return Usage("--local-port takes 1 to 65535");
            options.localPort = static_cast<unsigned>(n);
        } else if (a == "--for") {
            if (!TakeValue(args, i, v) || !ParseNumber(v, 1, 86400 * 365, n))
                return Usage("--for takes a number of seconds, at least 1");
            options.seconds = n;
        } else if (a == "--until-wake") {
            options.untilWake = true;
        } else if (a == "--agentd") {
            size_t colon = 0;
            if (!TakeValue(args, i, v) || (colon = v.rfind(':')) == std::string::npos || colon == 0 ||
                !ParseNumber(v.substr(colon + 1), 1, 65535, n))
                return Usage("--agentd takes ADDRESS:PORT, the port 1 to 65535");
            options.remote = true;
            options.agentd.address = v.substr(0, colon);
            options.agentd.port = static_cast<unsigned>(n);
        } else if (a == "--agentd-fingerprint") {
            if (!TakeValue(args, i, options.agentd.fingerprint))
                return Usage("--agentd-fingerprint takes sha256: and 64 hex digits");
        } else if (a == "--agentd-token-env") {
            if (!TakeValue(args, i, options.agentd.tokenVariable))
                return Usage("--agentd-token-env takes the name of an environment variable");
        } else if (a == "--agentd-host") {
            if (!TakeValue(args, i, options.agentd.hostName))
                return Usage("--agentd-host takes a host name");
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (options.path.empty()) {
            options.path = a;
        } else {
            return Usage("only one module may be given");
        }
    }
    std::string missing = MissingAccountOption(options.account);
    if (!missing.empty())
        return Usage(missing);
    const CAgentdOptions& agentd = options.agentd;
    bool anyAgentd = !agentd.fingerprint.empty() || !agentd.tokenVariable.empty() || !agentd.hostName.empty();
    if (!options.remote && anyAgentd)
        return Usage("the --agentd-... options need --agentd ADDRESS:PORT");
    if (options.remote && agentd.fingerprint.empty())
        return Usage("--agentd needs --agentd-fingerprint sha256:HEX, the daemon's certificate");
    if (options.remote && agentd.tokenVariable.empty())
        return Usage("--agentd needs --agentd-token-env VAR, the variable holding the host's token");
    if (options.remote && options.localPort)
        return Usage("--local-port is the software agent's; the daemon listens for SIP itself");
    return 0;
}

// Set by the signal handler and polled by the loop in RunRun. The type is one that the language
// lets a handler write, and volatile makes the loop read it afresh each time. Nothing sets it back
// to 0.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
}

// Asks the plug-in why the agent wants the host awake and prints it; the reason, or ZUN_AGENT_NO_REQUEST when
// the call failed.
ZUN_AGENT_VELL_REQUEST QueryStatus(CPluginBinding& binding)
{
    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
    ULONG error = 0;
    CBstr data;
    HRESULT hr = binding.Vell()->QueryVellStatus(&reason, &error, data.Put());
    binding.Report("QueryVellStatus", hr);
    if (SUCCEEDED(hr))
        std::printf("wake reason: %d (%s), generator error 0x%08X\n", static_cast<int>(reason), WakeReasonName(reason),
                    static_cast<unsigned>(error));
    std::fflush(stdout);
    return SUCCEEDED(hr) ? reason : ZUN_AGENT_NO_REQUEST;
}

// The status asked for now and then when the agent does not report wakes itself; printed only when the result or
// the reason changed, so that a run shows the wake (or the daemon going away) once.
class CStatusWatch {
public:
    // True when the agent newly asks for a wake.
    bool Poll(CPluginBinding& binding)
    {
        ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
        ULONG error = 0;
        CBstr data;
        HRESULT hr = binding.Vell()->QueryVellStatus(&reason, &error, data.Put());
        if (FAILED(hr))
            reason = ZUN_AGENT_NO_REQUEST;
        if (hr == m_lastHr && reason == m_lastReason)
            return false;
        m_lastHr = hr;
        m_lastReason = reason;
        return QueryStatus(binding) != ZUN_AGENT_NO_REQUEST;
    }

private:
    HRESULT m_lastHr = S_OK;
    ZUN_AGENT_VELL_REQUEST m_lastReason = ZUN_AGENT_NO_REQUEST;
};

// How often a run with the remote agent asks the plug-in for its status.
constexpr unsigned kStatusPollMs = 1000;

int RunRun(const std::vector<std::string>& args)
{
    CRunOptions options;
    if (int code = ParseOptions(args, options))
        return code;
    if (options.path.empty())
        options.path = CHostModule::DefaultPath();
    const CAccountOptions& account = options.account;

    CSecretText password;
    if (!ReadPassword("run", account, password))
        return 1;

    std::string problem;
    std::unique_ptr<IRunAgent> agent = options.remote ? CreateRemoteRunAgent(options.agentd, problem)
                                                      : CreateSoftRunAgent(options.localPort, problem);
    if (!agent) {
        std::fprintf(stderr, "vellhost run: %s\n", problem.c_str());
        return 1;
    }

    int exitCode = 1;
    {
        CHostModule module;
        std::string error;
        if (!module.Load(options.path, error)) {
            std::fprintf(stderr, "vellhost run: cannot load %s: %s\n", options.path.c_str(), error.c_str());
            return 1;
        }
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), account.agentName.c_str());
        {
            CPluginBinding binding(stdout);
            if (binding.Bind(module.Exports(), agent->Agent(), account.agentName)) {
                std::printf("account: %s:%u %s, user name \"%s\"\n", account.server.c_str(), account.port,
                            account.transport == ZUN_TCP ? "TCP" : "UDP", account.user.c_str());
                std::fflush(stdout);
                HRESULT hr = RegisterAccount(binding.Vell(), account, password);
                if (binding.Report("Register", hr)) {
                    exitCode = 0;
                    void (*previousInt)(int) = std::signal(SIGINT, OnInterrupt);
                    void (*previousTerm)(int) = std::signal(SIGTERM, OnInterrupt);
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
                    auto nextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusPollMs);
                    bool woke = false;
                    CStatusWatch watch;
                    while (!g_interrupted) {
                        auto now = std::chrono::steady_clock::now();
                        if (options.seconds && now >= deadline)
                            break;
                        bool wake = false;
                        if (agent->ReportsWakes()) {
                            wake = agent->WaitWake(100);
                            if (wake)
                                QueryStatus(binding);
                        } else {
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                            if (std::chrono::steady_clock::now() >= nextPoll) {
                                nextPoll += std::chrono::milliseconds(kStatusPollMs);
                                wake = watch.Poll(binding);
                            }
                        }
                        if (wake) {
                            woke = true;
                            if (options.untilWake)
                                break;
                        }
                    }
                    if (g_interrupted)
                        std::printf("interrupted\n");
                    if (options.untilWake && !woke) {
                        std::printf("no wake came\n");
                        exitCode = 1;
                    }
                    std::signal(SIGINT, previousInt);
                    std::signal(SIGTERM, previousTerm);
                    // Who was turned down meanwhile (the caller that woke us, and any other), before UnRegister
                    // hands the account back to this host.
                    agent->ReportMissedCalls(stdout);
                    if (!binding.Report("UnRegister", binding.Vell()->UnRegister()))
                        exitCode = 1;
                }
            }
        }
        agent->PrintSummary();
        agent.reset();
        HRESULT hr = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(hr).c_str());
        if (hr != S_OK)
            exitCode = 1;
    }
    return exitCode;
}

const CCommand kRun({"run", kUsage,
                     "register an account through the plug-in with the software agent, or vell-agentd's, and show what it does",
                     RunRun});

}  // namespace
