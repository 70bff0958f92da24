// vellhost run: the main job on one machine. Loads the plug-in, binds it to our software offload agent as its
// realm, registers one SIP account, and shows what the agent does for the sleeping host: requests sent,
// challenges, registrations, keep-alives, INVITEs turned down, and the wake with the reason QueryVellStatus gives.
// On Ctrl-C, at the end of --for, or after a wake with --until-wake it unregisters and releases everything.
//
// The password comes from an environment variable or standard input, never from the command line, where every
// user of the machine could read it; it is never printed.
#include "agent/soft/SoftNetAgent.h"
#include "platform/Bstr.h"
#include "platform/TraceSession.h"
#include "plugin/IVell.h"
#include "tools/vellhost/Account.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

const char kUsage[] =
    "run [MODULE] --server HOST --user NAME (--password-env VAR | --password-stdin) [--port N] "
    "[--transport udp|tcp] [--uri-param PARAM] [--agent-name NAME] [--local-port N] [--for SECONDS] [--until-wake]";

// Prints the problem and the usage line to stderr and returns 2, so that a parser can report and
// leave in one statement. RunRun's own failures return 1, which lets a script tell a wrong command
// line from a run that failed.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost run: %s\nusage: vellhost %s\n", problem.c_str(), kUsage);
    return 2;
}

struct CRunOptions {
    // Empty when no module was named; RunRun then puts CHostModule::DefaultPath() here.
    std::string path;
    CAccountOptions account;
    unsigned localPort = 0;     // where the agent listens; 0 lets the system choose
    unsigned long seconds = 0;  // 0: until stopped
    bool untilWake = false;
};

// Accepts plain decimal digits only, so signs, spaces and hex are refused. Nine digits at most
// keep the value under 1,000,000,000, which fits a 32-bit unsigned long, so strtoul cannot
// overflow. The value is stored before the range test: "65536" with max 65535 returns false but
// leaves 65536 in value, so callers must look at the result first.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value <= max;
}

// Returns 0 when the run may go on, otherwise the exit code that Usage gave after printing the
// problem. Each argument is offered to the account parser first; what that does not take is tried
// as an option of this command, and last as the module path.
int ParseOptions(const std::vector<std::string>& args, CRunOptions& options)
{
    // Takes the argument after the option and moves i onto it, so that the loop does not read the
    // value again as an option. A missing or empty value fails and leaves i alone.
    auto value = [&](size_t& i, std::string& out) {
        if (i + 1 >= args.size() || args[i + 1].empty())
            return false;
        out = args[++i];
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        // Bound before i moves, so it still names the option after value() has stepped on to the
        // option's argument.
        const std::string& a = args[i];
        std::string problem;
        EAccountOption account = ParseAccountOption(args, i, options.account, problem);
        if (account == EAccountOption::kBad)
            return Usage(problem);
        if (account == EAccountOption::kTaken)
            continue;
        std::string v;
        unsigned long n = 0;
        if (a == "--local-port") {
            if (!value(i, v) || !ParseNumber(v, 65535, n) || n == 0)
                return Usage("--local-port takes 1 to 65535");
            options.localPort = static_cast<unsigned>(n);
        } else if (a == "--for") {
            if (!value(i, v) || !ParseNumber(v, 86400 * 365, n) || n == 0)
                return Usage("--for takes a number of seconds, at least 1");
            options.seconds = n;
        } else if (a == "--until-wake") {
            options.untilWake = true;
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (options.path.empty()) {
            options.path = a;
        } else {
            return Usage("only one module may be given");
        }
    }
    // Checked after the whole line has been read, because the account options may come in any
    // order.
    std::string missing = MissingAccountOption(options.account);
    if (!missing.empty())
        return Usage(missing);
    return 0;
}

// The plug-in fills in the number, so it may be none of the listed values; those end as "unknown"
// after the switch.
const char* ReasonName(ZUN_AGENT_VELL_REQUEST reason)
{
    switch (reason) {
    case ZUN_AGENT_NO_REQUEST: return "ZUN_AGENT_NO_REQUEST";
    case ZUN_AGENT_REQUEST_VELL_ON_AGENT: return "ZUN_AGENT_REQUEST_VELL_ON_AGENT";
    case ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR: return "ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR";
    case ZUN_AGENT_REQUEST_VELL_ON_FILTER_ERROR: return "ZUN_AGENT_REQUEST_VELL_ON_FILTER_ERROR";
    case ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH: return "ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH";
    }
    return "unknown";
}

// Texts that came from the network are shown with anything but printable ASCII replaced, so that a peer cannot
// write control sequences to the user's terminal.
std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            c = '?';
    }
    return out;
}

// What the agent reports, printed as it happens; the main thread waits here for a wake or the end.
class CRunMonitor {
public:
    void OnEvent(const SoftAgent::CEvent& event)
    {
        // Held while printing as well as while setting the flag, so lines of events from different
        // threads do not mix and WaitWake sees a consistent m_bWake.
        std::lock_guard<std::mutex> guard(m_lock);
        using SoftAgent::EventKind;
        unsigned v = static_cast<unsigned>(event.value);
        std::string detail = Printable(event.detail);
        switch (event.kind) {
        case EventKind::Started: std::printf("agent: listening on %s\n", detail.c_str()); break;
        case EventKind::RequestSent:
            std::printf("agent: REGISTER sent (CSeq %u) to %s\n", v, detail.c_str());
            break;
        case EventKind::RequestRetransmitted: std::printf("agent: REGISTER retransmitted (CSeq %u)\n", v); break;
        case EventKind::Challenged:
            std::printf("agent: challenged with %u, realm \"%s\"\n", v, detail.c_str());
            break;
        case EventKind::Registered: std::printf("agent: registered for %u s\n", v); break;
        case EventKind::KeepaliveSent: std::printf("agent: NAT keep-alive sent\n"); break;
        case EventKind::InviteAnswered:
            std::printf("agent: INVITE answered %u (Call-ID %s)\n", v, detail.c_str());
            break;
        case EventKind::InviteReanswered: std::printf("agent: INVITE retransmission answered %u again\n", v); break;
        case EventKind::WakeRequested:
            std::printf("agent: asks to wake the host, reason %u\n", v);
            // The flag keeps a wake that comes while nobody is waiting; the notification alone
            // would be lost. Several wakes before the next WaitWake count as one.
            m_bWake = true;
            m_changed.notify_all();
            break;
        case EventKind::RegistrationFailed: std::printf("agent: registration failed, error %u\n", v); break;
        case EventKind::RetryScheduled:
            std::printf("agent: registration failed again, error %u, retry %s\n", v, detail.c_str());
            break;
        case EventKind::Unregistered:
            std::printf("agent: binding %s\n", v ? "removed" : "removal not confirmed");
            break;
        case EventKind::Stopped: std::printf("agent: stopped\n"); break;
        }
        // Standard output to a pipe or file is buffered in blocks; without the flush the events
        // would show up late there.
        std::fflush(stdout);
    }
    // Waits up to ms for a wake; true once one has come (and clears it).
    bool WaitWake(unsigned ms)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate is tested before sleeping and after each wake-up, so an earlier wake
        // returns at once and a spurious wake-up does not end the wait.
        m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_bWake; });
        bool wake = m_bWake;
        m_bWake = false;
        return wake;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_bWake = false;
};

// Set by the signal handler and polled by the loop in RunRun. The type is one that the language
// lets a handler write, and volatile makes the loop read it afresh each time. Nothing sets it back
// to 0.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
}

// Asks the plug-in why the host was woken and prints the answer. The binding must already have
// succeeded, since Vell() is used without a test.
void QueryStatus(CPluginBinding& binding)
{
    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
    ULONG error = 0;
    BSTR data = nullptr;
    HRESULT hr = binding.Vell()->QueryVellStatus(&reason, &error, &data);
    ::SysFreeString(data);
    binding.Report("QueryVellStatus", hr);
    if (SUCCEEDED(hr))
        std::printf("wake reason: %d (%s), generator error 0x%08X\n", static_cast<int>(reason), ReasonName(reason),
                    static_cast<unsigned>(error));
    std::fflush(stdout);
}

// Builds things in the order agent, module, binding, registration, and takes them down in reverse.
// The exit code is 0 only when registering, unregistering and the final unload check all succeed
// and, with --until-wake, a wake came.
int RunRun(const std::vector<std::string>& args)
{
    CRunOptions options;
    if (int code = ParseOptions(args, options))
        return code;
    if (options.path.empty())
        options.path = CHostModule::DefaultPath();
    const CAccountOptions& account = options.account;

    // Read before the agent and the module exist, so a failure here has nothing to release.
    CSecretText password;
    if (!ReadPassword("run", account, password))
        return 1;

    CRunMonitor monitor;
    SoftAgent::COptions agentOptions;
    agentOptions.localPort = static_cast<USHORT>(options.localPort);
    // The agent calls this for each event and the lambda holds only a reference, so the monitor
    // must outlive the agent's events; it is declared first for that reason.
    agentOptions.onEvent = [&monitor](const SoftAgent::CEvent& event) { monitor.OnEvent(event); };
    SoftAgent::CSoftNetAgent* agent = SoftAgent::CSoftNetAgent::Create(agentOptions);
    if (!agent) {
        std::fprintf(stderr, "vellhost run: out of memory\n");
        return 1;
    }

    // Stays 1 when loading, binding or registering fails; a successful Register turns it to 0, and
    // later steps may turn it back.
    int exitCode = 1;
    {
        CHostModule module;
        std::string error;
        if (!module.Load(options.path, error)) {
            std::fprintf(stderr, "vellhost run: cannot load %s: %s\n", options.path.c_str(), error.c_str());
            agent->Release();
            return 1;
        }
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), account.agentName.c_str());
        {
            // Lives in a block of its own, so that the binding is gone before the counters are
            // read and the module is asked whether it can unload. After a failed Bind or Register
            // those closing steps still run.
            CPluginBinding binding(stdout);
            if (binding.Bind(module.Exports(), static_cast<INetAgent*>(agent), account.agentName)) {
                std::printf("account: %s:%u %s, user name \"%s\"\n", account.server.c_str(), account.port,
                            account.transport == ZUN_TCP ? "TCP" : "UDP", account.user.c_str());
                std::fflush(stdout);
                HRESULT hr = RegisterAccount(binding.Vell(), account, password);
                if (binding.Report("Register", hr)) {
                    exitCode = 0;
                    // From here a signal ends the loop instead of the process, so that the account
                    // is unregistered. Before this point there is no registration to remove.
                    void (*previousInt)(int) = std::signal(SIGINT, OnInterrupt);
                    void (*previousTerm)(int) = std::signal(SIGTERM, OnInterrupt);
                    // With seconds at 0 the deadline has already passed, but the loop tests it
                    // only when seconds is not 0. The steady clock keeps the run's length right
                    // when the system time is changed.
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
                    bool woke = false;
                    while (!g_interrupted) {
                        if (options.seconds && std::chrono::steady_clock::now() >= deadline)
                            break;
                        // Wakes up at least every 100 ms to look at the signal flag and the
                        // deadline, so `--for 5` ends between 5 and roughly 5.1 seconds. Without
                        // --until-wake the loop goes on after a wake and queries the status again
                        // for the next one.
                        if (monitor.WaitWake(100)) {
                            woke = true;
                            QueryStatus(binding);
                            if (options.untilWake)
                                break;
                        }
                    }
                    if (g_interrupted)
                        std::printf("interrupted\n");
                    // Also reached after Ctrl-C: stopping an --until-wake run before its wake
                    // gives exit code 1, while stopping a plain run leaves 0.
                    if (options.untilWake && !woke) {
                        std::printf("no wake came\n");
                        exitCode = 1;
                    }
                    // Put back before UnRegister, so that a second Ctrl-C during that call acts as
                    // it did before the run rather than just setting the flag again.
                    std::signal(SIGINT, previousInt);
                    std::signal(SIGTERM, previousTerm);
                    if (!binding.Report("UnRegister", binding.Vell()->UnRegister()))
                        exitCode = 1;
                }
            }
        }
        // Needs this function's own reference to the agent, so it comes before the Release below.
        SoftAgent::CCounters c = agent->Counters();
        std::printf("agent counters: %llu REGISTER sent, %llu retransmitted, %llu challenges, %llu registrations, "
                    "%llu keep-alives, %llu INVITE answered, %llu dropped\n",
                    static_cast<unsigned long long>(c.requestsSent),
                    static_cast<unsigned long long>(c.requestRetransmissions),
                    static_cast<unsigned long long>(c.challenges), static_cast<unsigned long long>(c.registrations),
                    static_cast<unsigned long long>(c.keepalivesSent),
                    static_cast<unsigned long long>(c.invitesAnswered), static_cast<unsigned long long>(c.dropped));
        agent->Release();
        agent = nullptr;
        // By COM convention S_OK means that no object or lock of the module is left. Anything else
        // here points to a reference still held after the binding ended, and makes the whole run
        // fail. It must be asked while the module is still loaded.
        HRESULT hr = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(hr).c_str());
        if (hr != S_OK)
            exitCode = 1;
    }
    if (agent)
        agent->Release();
    return exitCode;
}

const CCommand kRun({"run", kUsage,
                     "register an account through the plug-in with the software agent and show what it does",
                     RunRun});

}  // namespace
