// vellhost lifecycle: binds the plug-in to a recording agent and runs one registration's whole life in order:
// Register, QueryVellStatus, ReRegister, UnRegister, release. Each call prints its result by name and value, and
// every poll the plug-in makes while it waits for the agent to stop prints a line, since such a wait may take up to
// a minute.
//
// As with vellhost register, the password comes from an environment variable or from standard input, never from
// the command line, and is never printed.
#include "agent/recording/RecordingAgent.h"
#include "platform/Bstr.h"
#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "plugin/IVell.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kUsage[] =
    "usage: vellhost lifecycle [MODULE] --server HOST --user NAME (--password-env VAR | --password-stdin)\n"
    "                          [--port N] [--transport udp|tcp] [--uri TEXT] [--agent-name NAME]\n"
    "                          [--stop-polls N] [--reason N] [--generator-error N] [--trace LEVEL]\n"
    "  --stop-polls N       the recording agent reports 'not stopped yet' for N polls after each stop\n"
    "  --reason N           the rouse reason it reports to QueryVellStatus\n"
    "  --generator-error N  the generator error it reports\n";

// The recording agent, telling the user about each poll of a stop wait as it arrives.
class CProgressAgent : public CRecordingAgent {
protected:
    void OnCall(Op op) override
    {
        if (op == kStopAgent) {
            m_bWaiting = true;
            m_polls = 0;
            std::printf("  StopAgent: waiting for the agent to stop\n");
        } else if (op == kAgentGetStatus && m_bWaiting) {
            ++m_polls;
            std::printf("  waiting for the agent to stop: poll %u\n", m_polls);
        } else if (m_bWaiting) {
            m_bWaiting = false;
            std::printf("  the stop wait ended after %u poll(s)\n", m_polls);
        }
        std::fflush(stdout);
    }

private:
    bool m_bWaiting = false;
    unsigned m_polls = 0;
};

struct CLifecycleOptions {
    std::string path;
    std::string server;
    std::string user;
    std::string uri;
    std::string agentName = DefaultAgentName();
    unsigned long port = 5060;
    ZUN_TRANSPORT_TYPE transport = ZUN_UDP;
    std::string passwordVariable;
    bool passwordFromStdin = false;
    unsigned long stopPolls = 0;
    unsigned long reason = 0;
    unsigned long generatorError = 0;
    unsigned long traceLevel = 0;
};

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost lifecycle: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end || parsed < low || parsed > high)
        return false;
    value = static_cast<unsigned long>(parsed);
    return true;
}

// 0 when the options are complete, else the exit code of the usage message already printed.
int ParseOptions(const std::vector<std::string>& args, CLifecycleOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return false;
            out = args[++i];
            return true;
        };
        auto number = [&](unsigned long low, unsigned long high, unsigned long& out) {
            std::string text;
            return value(text) && ParseNumber(text, low, high, out);
        };
        std::string text;
        if (option == "--server") {
            if (!value(options.server))
                return Usage("--server needs a host name or dotted address");
        } else if (option == "--user") {
            if (!value(options.user))
                return Usage("--user needs a name");
        } else if (option == "--uri") {
            if (!value(options.uri))
                return Usage("--uri needs a text");
        } else if (option == "--agent-name") {
            if (!value(options.agentName))
                return Usage("--agent-name needs a name");
        } else if (option == "--port") {
            if (!number(1, 65535, options.port))
                return Usage("the port must be 1 to 65535");
        } else if (option == "--transport") {
            if (!value(text) || (text != "udp" && text != "tcp"))
                return Usage("the transport must be udp or tcp");
            options.transport = text == "tcp" ? ZUN_TCP : ZUN_UDP;
        } else if (option == "--password" || option.rfind("--password=", 0) == 0) {
            return Usage("a password is not taken from the command line: use --password-env VAR or "
                         "--password-stdin");
        } else if (option == "--password-env") {
            if (!value(options.passwordVariable))
                return Usage("--password-env needs a variable name");
        } else if (option == "--password-stdin") {
            options.passwordFromStdin = true;
        } else if (option == "--stop-polls") {
            if (!number(0, 1000, options.stopPolls))
                return Usage("--stop-polls must be 0 to 1000");
        } else if (option == "--reason") {
            if (!number(0, ULONG_MAX, options.reason))
                return Usage("--reason needs a number");
        } else if (option == "--generator-error") {
            if (!number(0, ULONG_MAX, options.generatorError))
                return Usage("--generator-error needs a number");
        } else if (option == "--trace") {
            if (!number(1, 5, options.traceLevel))
                return Usage("the trace level must be 1 to 5");
        } else if (!option.empty() && option[0] == '-') {
            return Usage("unknown option " + option);
        } else if (options.path.empty()) {
            options.path = option;
        } else {
            return Usage("only one module may be given");
        }
    }
    if (options.server.empty())
        return Usage("--server is required");
    if (options.user.empty())
        return Usage("--user is required");
    if (options.passwordVariable.empty() == !options.passwordFromStdin)
        return Usage("give the password with exactly one of --password-env VAR and --password-stdin");
    if (options.path.empty())
        options.path = CHostModule::DefaultPath();
    return 0;
}

void Wipe(std::string& text)
{
    if (!text.empty())
        Platform::SecureZero(&text[0], text.size());
    text.clear();
}

// One line of standard input, its line end not part of the password; or the variable's value.
bool ReadPassword(const CLifecycleOptions& options, std::string& password)
{
    if (!options.passwordVariable.empty()) {
        const char* text = std::getenv(options.passwordVariable.c_str());
        if (!text) {
            std::fprintf(stderr, "vellhost lifecycle: the variable %s is not set\n", options.passwordVariable.c_str());
            return false;
        }
        password = text;
        return true;
    }
    char line[1024];
    if (!std::fgets(line, sizeof(line), stdin)) {
        std::fprintf(stderr, "vellhost lifecycle: no password on standard input\n");
        return false;
    }
    password = line;
    Platform::SecureZero(line, sizeof(line));
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return true;
}

BSTR Wide(const std::string& utf8)
{
    std::u16string text = Platform::Utf8ToUtf16(utf8);
    BSTR result =
        ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.c_str()), static_cast<UINT>(text.size()));
    if (!text.empty())
        Platform::SecureZero(&text[0], text.size() * sizeof(char16_t));
    return result;
}

// The password's BSTR, wiped before it is freed.
class CSecretBstr {
public:
    explicit CSecretBstr(const std::string& utf8) : m_text(Wide(utf8)) {}
    ~CSecretBstr()
    {
        if (m_text) {
            Platform::SecureZero(m_text, ::SysStringByteLen(m_text));
            ::SysFreeString(m_text);
        }
    }
    CSecretBstr(const CSecretBstr&) = delete;
    CSecretBstr& operator=(const CSecretBstr&) = delete;
    BSTR Get() const { return m_text; }

private:
    BSTR m_text;
};

void PrintHeld(const char* when, const CRecordingAgent& agent)
{
    CRecordingAgent::CLedger held = agent.Held();
    if (held.Empty()) {
        std::printf("%s, the agent holds nothing\n", when);
        return;
    }
    std::printf("%s, the agent holds %u agent(s), %u document(s), %u generator(s), %u credential(s), %u filter(s); "
                "%u started\n",
                when, static_cast<unsigned>(held.agents.size()), static_cast<unsigned>(held.documents.size()),
                static_cast<unsigned>(held.generators.size()), static_cast<unsigned>(held.credentials.size()),
                static_cast<unsigned>(held.filters.size()), static_cast<unsigned>(held.started.size()));
}

// Runs the four calls on a bound object; true when each succeeded and nothing is left with the agent.
bool RunCalls(CPluginBinding& binding, CProgressAgent& agent, const CLifecycleOptions& options,
              std::string& password)
{
    IVell* vell = binding.Vell();
    CBstr server(Wide(options.server));
    CBstr user(Wide(options.user));
    CSecretBstr secret(password);
    Wipe(password);
    CBstr uri(options.uri.empty() ? nullptr : Wide(options.uri));
    if (!server || !user || !secret.Get() || (!options.uri.empty() && !uri)) {
        std::printf("out of memory for the account's texts\n");
        return false;
    }

    std::printf("Register %s:%lu %s as %s\n", options.server.c_str(), options.port,
                options.transport == ZUN_TCP ? "TCP" : "UDP", options.user.c_str());
    HRESULT hr = vell->Register(server.Get(), static_cast<unsigned short>(options.port), options.transport,
                                ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(), secret.Get(), nullptr);
    bool ok = binding.Report("Register", hr);
    // The recorded credential holds the password: the log of calls goes at once.
    agent.ClearCalls();
    PrintHeld("after Register", agent);
    if (!ok)
        return false;

    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
    ULONG generatorError = 0;
    BSTR notification = nullptr;
    hr = vell->QueryVellStatus(&reason, &generatorError, &notification);
    ok = binding.Report("QueryVellStatus", hr) && ok;
    if (SUCCEEDED(hr)) {
        std::printf("  VellReason %d, GenErrorCode 0x%08X, NotificationData %s\n", static_cast<int>(reason),
                    static_cast<unsigned>(generatorError), notification ? BstrToUtf8(notification).c_str() : "null");
    }
    ::SysFreeString(notification);

    std::printf("ReRegister: stop, wait, start\n");
    std::fflush(stdout);
    ok = binding.Report("ReRegister", vell->ReRegister()) && ok;

    std::printf("UnRegister: stop, wait, remove everything\n");
    std::fflush(stdout);
    ok = binding.Report("UnRegister", vell->UnRegister()) && ok;
    PrintHeld("after UnRegister", agent);
    return ok && agent.Held().Empty();
}

int RunLifecycle(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
    }
    CLifecycleOptions options;
    if (int code = ParseOptions(args, options))
        return code;
    std::string password;
    if (!ReadPassword(options, password))
        return 1;

    CTraceCapture trace;
    if (options.traceLevel && !trace.Start(static_cast<int>(options.traceLevel))) {
        std::fprintf(stderr, "vellhost lifecycle: cannot make a file for the trace\n");
        return 1;
    }

    bool ok = false;
    HRESULT unload = E_FAIL;
    {
        CHostModule module;
        std::string error;
        if (!module.Load(options.path, error)) {
            std::fprintf(stderr, "vellhost lifecycle: cannot load %s: %s\n", options.path.c_str(), error.c_str());
            return 1;
        }
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), options.agentName.c_str());

        CProgressAgent* agent = new CProgressAgent;
        agent->SetPollsUntilStopped(static_cast<unsigned>(options.stopPolls));
        agent->SetReason(static_cast<ULONG>(options.reason));
        agent->SetGeneratorError(static_cast<ULONG>(options.generatorError));
        {
            CPluginBinding binding(stdout);
            if (binding.Bind(module.Exports(), static_cast<INetAgent*>(agent), options.agentName))
                ok = RunCalls(binding, *agent, options, password);
            // A registration left behind by a failed call is torn down by the release itself.
        }
        PrintHeld("after the release", *agent);
        ok = ok && agent->Held().Empty();
        agent->Release();
        unload = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(unload).c_str());
    }
    Wipe(password);

    if (options.traceLevel) {
        std::vector<std::pair<int, std::string>> lines = trace.Finish();
        std::printf("trace at level %lu: %u line(s)\n", options.traceLevel, static_cast<unsigned>(lines.size()));
        for (const auto& line : lines)
            std::printf("  %d  %s\n", line.first, line.second.c_str());
    }
    return ok && unload == S_OK ? 0 : 1;
}

const CCommand kLifecycle({"lifecycle", "lifecycle [MODULE] --server HOST --user NAME (--password-env VAR | "
                           "--password-stdin) [--stop-polls N] ... (--help for all)",
                           "run Register, QueryVellStatus, ReRegister and UnRegister against a recording agent",
                           RunLifecycle});

}  // namespace
