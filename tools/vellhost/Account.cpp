#include "tools/vellhost/Account.h"
#include "tools/vellhost/CommandLine.h"

#include "platform/Seams.h"
#include "platform/Utf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool ParsePort(const std::string& text, unsigned& port)
{
    unsigned long value = 0;
    if (!ParseNumber(text, 1, 65535, value))
        return false;
    port = static_cast<unsigned>(value);
    return true;
}

// One line of standard input into the secret, which wipes every block it outgrows; false when the input has
// nothing at all or there is no memory for it.
bool ReadSecretLine(CSecret& secret, bool& outOfMemory)
{
    // Append only adds to the end, so text left from an earlier read would otherwise become the
    // start of this password.
    secret.Free();
    outOfMemory = false;
    bool any = false;
    for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
        // Set before the newline test, so an empty line counts as input and gives an empty secret
        // with true; only an immediate end of input gives false.
        any = true;
        if (c == '\n')
            break;
        char unit = static_cast<char>(c);
        bool appended = secret.Append(&unit, 1);
        unit = 0;
        if (!appended) {
            secret.Free();
            outOfMemory = true;
            return false;
        }
    }
    // Input with CRLF line ends leaves the '\r' behind: "abc\r\n" arrives here as "abc\r" and
    // becomes "abc". Just one is removed.
    if (secret.Length() && secret.Data()[secret.Length() - 1] == '\r')
        secret.SetLength(secret.Length() - 1);
    return any;
}

}  // namespace

AccountOption ParseAccountOption(const std::vector<std::string>& args, size_t& i, CAccountOptions& account,
                                  std::string& problem)
{
    const std::string& option = args[i];
    std::string text;
    auto bad = [&](const char* why) {
        problem = why;
        return AccountOption::kBad;
    };
    if (option == "--password" || option.rfind("--password=", 0) == 0) {
        // The refusal names the option only: its value is the password.
        return bad("a password is not taken from the command line: use --password-env VAR or --password-stdin");
    } else if (option == "--server") {
        if (!TakeValue(args, i, account.server))
            return bad("--server needs the registrar's host name or address");
    } else if (option == "--port") {
        if (!TakeValue(args, i, text) || !ParsePort(text, account.port))
            return bad("--port takes 1 to 65535");
    } else if (option == "--transport") {
        if (!TakeValue(args, i, text))
            return bad("--transport needs udp or tcp");
        if (text == "udp" || text == "UDP")
            account.transport = ZUN_UDP;
        else if (text == "tcp" || text == "TCP")
            account.transport = ZUN_TCP;
        else
            return bad("the transport must be udp or tcp");
    } else if (option == "--user") {
        if (!TakeValue(args, i, account.user))
            return bad("--user needs a name");
    } else if (option == "--uri-param") {
        if (i + 1 >= args.size())
            return bad("--uri-param needs a parameter");
        account.uriParam = args[++i];
        account.hasUriParam = true;
    } else if (option == "--agent-name") {
        if (!TakeValue(args, i, account.agentName))
            return bad("--agent-name needs a name");
    } else if (option == "--password-env") {
        if (!TakeValue(args, i, account.passwordVariable))
            return bad("--password-env needs a variable name");
    } else if (option == "--password-stdin") {
        account.passwordFromStdin = true;
    } else {
        return AccountOption::kNotAccount;
    }
    return AccountOption::kTaken;
}

std::string MissingAccountOption(const CAccountOptions& account)
{
    if (account.server.empty())
        return "--server is required: the SIP registrar to register with (host name or dotted address), with "
               "--port, --transport and --user for the account";
    if (account.user.empty())
        return "--user is required";
    // Equal sides mean none or both. With neither given it compares true with true, with both
    // false with false; with only --password-env it is false against true, which passes.
    if (account.passwordVariable.empty() == !account.passwordFromStdin)
        return "give the password with exactly one of --password-env VAR and --password-stdin";
    return std::string();
}

BSTR CSecretText::Bstr()
{
    // Made once and kept: text put into Utf8() after the first call does not reach a BSTR that
    // already exists.
    if (!m_bstr)
        m_bstr.Attach(Platform::BstrFromUtf8(m_utf8.Data(), m_utf8.Length()));
    return m_bstr.Get();
}

void CSecretText::Wipe()
{
    m_utf8.Free();
    m_bstr.Free();
}

bool ReadPassword(const char* commandName, const CAccountOptions& account, CSecretText& secret)
{
    if (!account.passwordVariable.empty()) {
        // Null means the variable is not set; one that is set but empty goes on to Assign with
        // length 0.
        const char* text = std::getenv(account.passwordVariable.c_str());
        if (!text) {
            std::fprintf(stderr, "vellhost %s: the variable %s is not set\n", commandName,
                         account.passwordVariable.c_str());
            return false;
        }
        if (!secret.Utf8().Assign(text, std::strlen(text))) {
            std::fprintf(stderr, "vellhost %s: out of memory\n", commandName);
            return false;
        }
        return true;
    }
    bool outOfMemory = false;
    if (!ReadSecretLine(secret.Utf8(), outOfMemory)) {
        std::fprintf(stderr,
                     outOfMemory ? "vellhost %s: out of memory\n" : "vellhost %s: no password on standard input\n",
                     commandName);
        return false;
    }
    return true;
}

HRESULT RegisterAccount(IVell* vell, const CAccountOptions& account, CSecretText& secret)
{
    CBstr server(Platform::BstrFromUtf8(account.server));
    CBstr user(Platform::BstrFromUtf8(account.user));
    // A null uri means that --uri-param was not given, while an empty value still becomes a BSTR.
    CBstr uri(account.hasUriParam ? Platform::BstrFromUtf8(account.uriParam) : nullptr);
    BSTR password = secret.Bstr();
    HRESULT hr = E_OUTOFMEMORY;
    // A null uri counts as a failed allocation only when a parameter was given. If any needed text
    // is missing, Register is not called and E_OUTOFMEMORY stands.
    if (server && user && password && (uri || !account.hasUriParam))
        hr = vell->Register(server.Get(), static_cast<unsigned short>(account.port), account.transport,
                            ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(), password, nullptr);
    // The plug-in has its own copy by now, if it kept one.
    secret.Wipe();
    return hr;
}
