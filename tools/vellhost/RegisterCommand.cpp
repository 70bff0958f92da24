// vellhost register --dry-run: binds the plug-in to a recording agent, registers one SIP account with it, and prints
// what the plug-in handed the agent: the 486 and REGISTER texts, the target, the intervals, the filter and the
// credential with its password masked. The account is then unregistered and the plug-in released.
//
// The password is taken from an environment variable or from standard input, never from the command line, where
// every user of the machine could read it; it is never printed.
#include "agent/recording/RecordingAgent.h"
#include "platform/Bstr.h"
#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "plugin/IVell.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char kUsage[] =
    "register --dry-run [MODULE] --server ADDRESS --user NAME (--password-env VAR | --password-stdin) "
    "[--port N] [--transport udp|tcp] [--uri PARAM] [--agent-name NAME] [--trace LEVEL]";
const char kMask[] = "********";

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost register: %s\nusage: vellhost %s\n", problem.c_str(), kUsage);
    return 2;
}

// A text whose memory is wiped before it goes, for the password and everything made from it.
class CSecretText {
public:
    CSecretText() = default;
    ~CSecretText() { Wipe(); }
    CSecretText(const CSecretText&) = delete;
    CSecretText& operator=(const CSecretText&) = delete;

    std::string& Utf8() { return m_utf8; }
    // A BSTR of the text; wiped and freed with this object.
    BSTR Bstr()
    {
        if (!m_bstr) {
            std::u16string wide = Platform::Utf8ToUtf16(m_utf8);
            m_bstr = ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.c_str()),
                                         static_cast<UINT>(wide.size()));
            Platform::SecureZero(&wide[0], wide.size() * sizeof(char16_t));
        }
        return m_bstr;
    }
    void Wipe()
    {
        if (!m_utf8.empty())
            Platform::SecureZero(&m_utf8[0], m_utf8.size());
        m_utf8.clear();
        if (m_bstr) {
            Platform::SecureZero(m_bstr, ::SysStringByteLen(m_bstr));
            ::SysFreeString(m_bstr);
            m_bstr = nullptr;
        }
    }

private:
    std::string m_utf8;
    BSTR m_bstr = nullptr;
};

struct CRegisterOptions {
    bool dryRun = false;
    std::string path;
    std::string server;
    unsigned port = 5060;
    ZUN_TRANSPORT_TYPE transport = ZUN_UDP;
    std::string user;
    std::string uri;
    bool hasUri = false;
    std::string passwordVariable;
    bool passwordFromStdin = false;
    std::string agentName;
    int traceLevel = 0;
};

// Control characters are shown as escapes, so that a line of the output is a line of the text.
std::string Visible(const std::string& text)
{
    std::string out;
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

void PrintCall(const CRecordingAgent::CCall& call)
{
    const std::vector<ULONG>& a = call.args;
    auto arg = [&](size_t i) { return i < a.size() ? static_cast<unsigned>(a[i]) : 0u; };
    switch (call.op) {
    case CRecordingAgent::kAddNetAgent:
        std::printf("agent: AddNetAgent(%u, %u, %u, \"%s\") -> 0x%X\n", arg(0), arg(1), arg(2),
                    Visible(call.text).c_str(), arg(3));
        break;
    case CRecordingAgent::kAddSipDocument:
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
        // Only the user name part of the recorded text is ever looked at.
        size_t userLength = U(call.credential.UserNameLength);
        std::string user = call.text.substr(0, userLength <= call.text.size() ? userLength : call.text.size());
        std::printf("credential: type %u, %u parts, user name \"%s\" (%u bytes), password %s -> 0x%X\n",
                    U(call.credential.CredentialType), U(call.credential.PartCount), Visible(user).c_str(),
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
    auto value = [&](size_t& i, const char* name, std::string& out) {
        if (i + 1 >= args.size() || args[i + 1].empty())
            return false;
        out = args[++i];
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        if (a == "--dry-run") {
            options.dryRun = true;
        } else if (a == "--password" || a.rfind("--password=", 0) == 0) {
            return Usage("a password is not taken from the command line: use --password-env VAR or "
                         "--password-stdin");
        } else if (a == "--server") {
            if (!value(i, "--server", options.server))
                return Usage("--server needs an address");
        } else if (a == "--user") {
            if (!value(i, "--user", options.user))
                return Usage("--user needs a name");
        } else if (a == "--uri") {
            if (i + 1 >= args.size())
                return Usage("--uri needs a parameter");
            options.uri = args[++i];
            options.hasUri = true;
        } else if (a == "--password-env") {
            if (!value(i, "--password-env", options.passwordVariable))
                return Usage("--password-env needs a variable name");
        } else if (a == "--password-stdin") {
            options.passwordFromStdin = true;
        } else if (a == "--agent-name") {
            if (!value(i, "--agent-name", options.agentName))
                return Usage("--agent-name needs a name");
        } else if (a == "--port") {
            if (!value(i, "--port", v))
                return Usage("--port needs a number");
            char* end = nullptr;
            unsigned long port = std::strtoul(v.c_str(), &end, 10);
            if (!end || *end || port > 65535)
                return Usage("the port must be 0 to 65535");
            options.port = static_cast<unsigned>(port);
        } else if (a == "--transport") {
            if (!value(i, "--transport", v))
                return Usage("--transport needs udp or tcp");
            if (v == "udp" || v == "UDP")
                options.transport = ZUN_UDP;
            else if (v == "tcp" || v == "TCP")
                options.transport = ZUN_TCP;
            else
                return Usage("the transport must be udp or tcp");
        } else if (a == "--trace") {
            if (!value(i, "--trace", v))
                return Usage("--trace needs a level");
            char* end = nullptr;
            long level = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || level < 1 || level > 5)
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
    if (!options.dryRun)
        return Usage("only --dry-run is supported: vellhost has no offload agent to program");
    if (options.server.empty())
        return Usage("--server is required");
    if (options.user.empty())
        return Usage("--user is required");
    if (options.passwordVariable.empty() == !options.passwordFromStdin)
        return Usage("give the password with exactly one of --password-env VAR and --password-stdin");
    return 0;
}

bool ReadPassword(const CRegisterOptions& options, CSecretText& password)
{
    if (!options.passwordVariable.empty()) {
        const char* text = std::getenv(options.passwordVariable.c_str());
        if (!text) {
            std::fprintf(stderr, "vellhost register: the variable %s is not set\n", options.passwordVariable.c_str());
            return false;
        }
        password.Utf8() = text;
        return true;
    }
    // One line; its line end is not part of the password.
    if (!std::getline(std::cin, password.Utf8()) && password.Utf8().empty()) {
        std::fprintf(stderr, "vellhost register: no password on standard input\n");
        return false;
    }
    if (!password.Utf8().empty() && password.Utf8().back() == '\r')
        password.Utf8().pop_back();
    return true;
}

BSTR MakeBstr(const std::string& utf8)
{
    std::u16string wide = Platform::Utf8ToUtf16(utf8);
    return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.c_str()), static_cast<UINT>(wide.size()));
}

int RunRegister(const std::vector<std::string>& args)
{
    CRegisterOptions options;
    if (int code = ParseOptions(args, options))
        return code;
    if (options.path.empty())
        options.path = CHostModule::DefaultPath();
    if (options.agentName.empty())
        options.agentName = DefaultAgentName();

    CSecretText password;
    if (!ReadPassword(options, password))
        return 1;

    CTraceCapture trace;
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
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), options.agentName.c_str());

        CRecordingAgent* agent = new CRecordingAgent;
        {
            CPluginBinding binding(stdout);
            if (binding.Bind(module.Exports(), static_cast<INetAgent*>(agent), options.agentName)) {
                CBstr server(MakeBstr(options.server));
                CBstr user(MakeBstr(options.user));
                CBstr uri(options.hasUri ? MakeBstr(options.uri) : nullptr);
                std::printf("account: %s:%u %s, user name \"%s\", URI parameter %s, password %s\n",
                            Visible(options.server).c_str(), options.port, TransportName(options.transport),
                            Visible(options.user).c_str(),
                            options.hasUri ? ("\"" + Visible(options.uri) + "\"").c_str() : "(none)", kMask);
                HRESULT hr = binding.Vell()->Register(server.Get(), static_cast<unsigned short>(options.port),
                                                      options.transport, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(),
                                                      password.Bstr(), nullptr);
                binding.Report("Register", hr);
                password.Wipe();
                std::printf("the agent was given:\n");
                for (const CRecordingAgent::CCall& call : agent->Calls())
                    PrintCall(call);
                // The recorded credential holds the password; it goes as soon as it has been shown masked.
                agent->ClearCalls();
                if (SUCCEEDED(hr)) {
                    binding.Report("UnRegister", binding.Vell()->UnRegister());
                    std::printf("agent items left: %u\n", static_cast<unsigned>(agent->Held().Items()));
                    exitCode = 0;
                }
                agent->ClearCalls();
            }
        }
        agent->Release();
        HRESULT hr = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(hr).c_str());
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

const CCommand kRegister({"register", kUsage,
                          "register an account against a recording agent and show what the agent was given",
                          RunRegister});

}  // namespace
