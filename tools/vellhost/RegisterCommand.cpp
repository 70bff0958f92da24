// vellhost register --dry-run: binds the plug-in to a recording agent, registers one SIP account with it, and prints
// what the plug-in handed the agent: the 486 and REGISTER texts, the target, the intervals, the filter and the
// credential with its password masked. The account is then unregistered and the plug-in released.
//
// The password is taken from an environment variable or from standard input, never from the command line, where
// every user of the machine could read it; it is never printed.
#include "agent/recording/RecordingAgent.h"
#include "platform/Bstr.h"
#include "platform/TraceSession.h"
#include "plugin/IVell.h"
#include "tools/vellhost/Account.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/CommandLine.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kUsage[] =
    "register --dry-run [MODULE] --server ADDRESS --user NAME (--password-env VAR | --password-stdin) "
    "[--port N] [--transport udp|tcp] [--uri-param PARAM] [--agent-name NAME] [--trace LEVEL]";
// A fixed length, so the output does not show how long the password is.
const char kMask[] = "********";

// Returns 2 for a wrong command line, which RunRegister passes on; failures after parsing return
// 1.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost register: %s\nusage: vellhost %s\n", problem.c_str(), kUsage);
    return 2;
}

// The defaults mean "not given": an empty path is later replaced by CHostModule::DefaultPath(),
// and trace level 0 captures nothing, since the parser accepts only 1 to 5.
struct CRegisterOptions {
    bool dryRun = false;
    std::string path;
    CAccountOptions account;
    int traceLevel = 0;
};

// Control characters are shown as escapes, so that a line of the output is a line of the text.
std::string Visible(const std::string& text)
{
    std::string out;
    // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative and count
    // as below 0x20. As it is they are copied unchanged, while 0x1B becomes the four characters
    // \x1B.
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A SIP text, one line of output for each of its lines, with each line end shown.
void PrintText(const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // Stepping over the CRLF keeps it in the piece printed and moves start forward on each
        // pass. For "A\r\nB" the pieces are bytes 0 to 2 and byte 3; the last has no line end, so
        // it stops at the text's size. A lone \n does not split a line.
        end = end == std::string::npos ? text.size() : end + 2;
        std::printf("    %s\n", Visible(text.substr(start, end - start)).c_str());
        start = end;
    }
}

const char* TransportName(ULONG transport)
{
    return transport == ZUN_UDP ? "UDP" : transport == ZUN_TCP ? "TCP" : "?";
}

// ULONG is long on one build and int on the other: printed through unsigned.
unsigned U(ULONG value)
{
    return static_cast<unsigned>(value);
}

// The numbers come from call.args by position, so the indexes here must match the order in which
// the recording agent stores them for each operation. Where a line ends in an arrow, the value
// after it is the last argument that case reads.
void PrintCall(const CRecordingAgent::CCall& call)
{
    const std::vector<ULONG>& a = call.args;
    // An index past the recorded arguments reads as 0, so a call with fewer of them prints zeros
    // instead of reading beyond the vector.
    auto arg = [&](size_t i) { return i < a.size() ? static_cast<unsigned>(a[i]) : 0u; };
    switch (call.op) {
    case CRecordingAgent::kAddNetAgent:
        std::printf("agent: AddNetAgent(%u, %u, %u, \"%s\") -> 0x%X\n", arg(0), arg(1), arg(2),
                    Visible(call.text).c_str(), arg(3));
        break;
    case CRecordingAgent::kAddSipDocument:
        // The total is measured on the recorded text, while the three parts are the lengths in the
        // document structure, so a mismatch between them can be seen here.
        std::printf("486 document: %u bytes (start line %u, headers %u, body %u) -> 0x%X\n",
                    static_cast<unsigned>(call.text.size()), U(call.document.StartLineLength),
                    U(call.document.HeaderLength), U(call.document.BodyLength), arg(0));
        PrintText(call.text);
        break;
    case CRecordingAgent::kSipAgentAddRegisterGenerator:
        std::printf("register generator: SipAgentAddRegisterGenerator(agent 0x%X, target, message, %u, %u, %u, %u)"
                    " -> 0x%X\n",
                    arg(0), arg(1), arg(2), arg(3), arg(4), arg(5));
        std::printf("target: %s (%u bytes), transport %u (%s), port %u\n", Visible(call.address).c_str(),
                    U(call.target.AddressLength), U(call.target.Transport), TransportName(U(call.target.Transport)),
                    U(call.target.Port));
        std::printf("intervals: NAT keep-alive %u, retransmit %u\n", arg(3), U(call.message.RetransmitInterval));
        std::printf("REGISTER text: %u bytes (mode %u, flags %u %u)\n", U(call.message.Length), U(call.message.Mode),
                    U(call.message.Flag1), U(call.message.Flag2));
        PrintText(call.text);
        break;
    case CRecordingAgent::kSipAgentAddCredential: {
        // The log's text of a credential is its user name part; the password stays in the call's secret.
        std::printf("credential: type %u, %u parts, user name \"%s\" (%u bytes), password %s -> 0x%X\n",
                    U(call.credential.CredentialType), U(call.credential.PartCount), Visible(call.text).c_str(),
                    U(call.credential.UserNameLength), kMask, arg(1));
        break;
    }
    case CRecordingAgent::kSipAgentAddFilter:
        std::printf("filter: SipAgentAddFilter(agent 0x%X, %u, %u, action {document 0x%X, %u}, %u, %u, \"%s\")"
                    " -> 0x%X\n",
                    arg(0), arg(1), arg(2), U(call.action.Document), U(call.action.Action), arg(3), arg(4),
                    Visible(call.text).c_str(), arg(5));
        break;
    case CRecordingAgent::kStartAgent:
        std::printf("start: StartAgent(agent 0x%X, %u)\n", arg(0), arg(1));
        break;
    default:
        std::printf("%s\n", CRecordingAgent::OpName(call.op));
        break;
    }
    if (FAILED(call.result))
        std::printf("  (the agent answered %s)\n", HResultText(call.result).c_str());
}

int ParseOptions(const std::vector<std::string>& args, CRegisterOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string problem;
        // Account options are tried first; only an argument that ParseAccountOption neither takes
        // nor rejects reaches the tests below.
        AccountOption account = ParseAccountOption(args, i, options.account, problem);
        if (account == AccountOption::kBad)
            return Usage(problem);
        if (account == AccountOption::kTaken)
            continue;
        if (a == "--dry-run") {
            options.dryRun = true;
        } else if (a == "--trace") {
            std::string v;
            unsigned long level = 0;
            if (!TakeValue(args, i, v))
                return Usage("--trace needs a level");
            if (!ParseNumber(v, 1, 5, level))
                return Usage("the trace level must be 1 to 5");
            options.traceLevel = static_cast<int>(level);
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (options.path.empty()) {
            options.path = a;
        } else {
            return Usage("only one module may be given");
        }
    }
    // Tested after the loop, so the options may come in any order. A missing --dry-run is reported
    // before a missing account option.
    if (!options.dryRun)
        return Usage("only --dry-run is supported: vellhost has no offload agent to program");
    std::string missing = MissingAccountOption(options.account);
    if (!missing.empty())
        return Usage(missing);
    return 0;
}

// The nested blocks set the order of teardown: the binding goes first, then the agent, then the
// module, and the trace is read last. Returns 0 only when Register succeeded and the module then
// said it can be unloaded.
int RunRegister(const std::vector<std::string>& args)
{
    CRegisterOptions options;
    if (int code = ParseOptions(args, options))
        return code;
    if (options.path.empty())
        options.path = CHostModule::DefaultPath();
    const CAccountOptions& account = options.account;

    CSecretText password;
    if (!ReadPassword("register", account, password))
        return 1;

    CTraceCapture trace;
    // Started before the module is loaded and finished after the block that holds it, so the
    // capture spans both. With level 0 Start is not called.
    if (options.traceLevel && !trace.Start(options.traceLevel)) {
        std::fprintf(stderr, "vellhost register: cannot make a file for the trace\n");
        return 1;
    }

    int exitCode = 1;
    {
        CHostModule module;
        std::string error;
        if (!module.Load(options.path, error)) {
            std::fprintf(stderr, "vellhost register: cannot load %s: %s\n", options.path.c_str(), error.c_str());
            return 1;
        }
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), account.agentName.c_str());

        CComPtr<CRecordingAgent> agent;
        agent.Attach(new CRecordingAgent);
        {
            CPluginBinding binding(stdout);
            if (binding.Bind(module.Exports(), agent.Get(), account.agentName)) {
                // The quoted URI parameter is a temporary string that lives until the whole printf
                // call ends, so its c_str() stays valid. An empty parameter prints as "", a
                // missing one as (none).
                std::printf("account: %s:%u %s, user name \"%s\", URI parameter %s, password %s\n",
                            Visible(account.server).c_str(), account.port, TransportName(account.transport),
                            Visible(account.user).c_str(),
                            account.hasUriParam ? ("\"" + Visible(account.uriParam) + "\"").c_str() : "(none)",
                            kMask);
                HRESULT hr = RegisterAccount(binding.Vell(), account, password);
                binding.Report("Register", hr);
                std::printf("the agent was given:\n");
                // Runs whether or not Register succeeded, so the calls made before a failure are
                // shown too.
                for (const CRecordingAgent::CCall& call : agent->Calls())
                    PrintCall(call);
                // The recorded credential holds the password; it goes as soon as it has been shown masked.
                agent->ClearCalls();
                if (SUCCEEDED(hr)) {
                    binding.Report("UnRegister", binding.Vell()->UnRegister());
                    std::printf("agent items left: %u\n", static_cast<unsigned>(agent->Held().Items()));
                    exitCode = 0;
                }
                // Drops whatever was recorded since the first clear, which includes any calls made
                // during UnRegister; these are not printed.
                agent->ClearCalls();
            }
        }
        // Dropped here rather than at the end of the block, so that neither the binding nor this
        // reference is left when the module is asked whether it can unload.
        agent.Release();
        HRESULT hr = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(hr).c_str());
        // Compared with S_OK because a module still in use answers S_FALSE, which is a success
        // code that SUCCEEDED would let through.
        if (hr != S_OK)
            exitCode = 1;
    }

    if (options.traceLevel) {
        std::vector<std::pair<int, std::string>> lines = trace.Finish();
        std::printf("trace at level %d: %u line(s)\n", options.traceLevel, static_cast<unsigned>(lines.size()));
        for (const auto& line : lines)
            std::printf("  %d  %s\n", line.first, line.second.c_str());
    }
    return exitCode;
}

// Constructed during static initialization, with no call from elsewhere in this file. kUsage is
// constant data, so it is ready by then.
const CCommand kRegister({"register", kUsage,
                          "register an account against a recording agent and show what the agent was given",
                          RunRegister});

}  // namespace
