// The SIP account that the vellhost commands register: its options, the password read from the environment or
// standard input (never from the command line, where every user of the machine could read it), and the Register
// call made with them.
#pragma once

#include "platform/Bstr.h"
#include "platform/Secret.h"
#include "plugin/IVell.h"
#include "tools/vellhost/HostBinding.h"

#include <string>
#include <vector>

struct CAccountOptions {
    std::string server;
    unsigned port = 5060;
    ZUN_TRANSPORT_TYPE transport = ZUN_UDP;
    std::string user;
    std::string uriParam;
    bool hasUriParam = false;  // an empty --uri-param is still handed over, as an empty text
    std::string agentName = DefaultAgentName();
    std::string passwordVariable;
    bool passwordFromStdin = false;
};

enum class AccountOption {
    kNotAccount,  // args[i] is some other option or argument
    kTaken,       // args[i] (and its value, if it takes one) went into the account
    kBad,         // args[i] is an account option used wrongly; problem says how
};

// Looks at args[i]; on kTaken, i is left on the last argument consumed.
AccountOption ParseAccountOption(const std::vector<std::string>& args, size_t& i, CAccountOptions& account,
                                  std::string& problem);

// The problem with the first required option that is missing, or empty when the account is complete.
std::string MissingAccountOption(const CAccountOptions& account);

// The password and the BSTR made from it; both are wiped before their memory goes.
class CSecretText {
public:
    CSecretText() = default;
    ~CSecretText() { Wipe(); }
    CSecretText(const CSecretText&) = delete;
    CSecretText& operator=(const CSecretText&) = delete;

    CSecret& Utf8() { return m_utf8; }
    const CSecret& Utf8() const { return m_utf8; }
    // A BSTR of the text, decoded straight into it on first use; wiped and freed with this object. Null when out of
    // memory.
    BSTR Bstr();
    void Wipe();

private:
    CSecret m_utf8;
    CSecretBstr m_bstr;
};

// The password from the account's variable or one line of standard input (its line end not part of it). False,
// after a message that starts "vellhost <commandName>:", when there is none or no memory for it.
bool ReadPassword(const char* commandName, const CAccountOptions& account, CSecretText& secret);

// IVell::Register with the account and the password, which is wiped once the call has returned; Register's result,
// or E_OUTOFMEMORY when the texts could not be made.
HRESULT RegisterAccount(IVell* vell, const CAccountOptions& account, CSecretText& secret);
