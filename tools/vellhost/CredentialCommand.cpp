// vellhost credential set NAME: stores a secret for `vellhost standby` in the system's credential store (Windows'
// Credential Manager, a generic credential of that target name), read from one line of standard input so that it
// is on no command line. Linux keeps these secrets in files or systemd credentials, so there it only says so.
#include "tools/vellhost/Account.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/HostOs.h"

#include <cstdio>

namespace {

const char kUsage[] = "credential set NAME   (the secret on one line of standard input)";

int RunCredential(const std::vector<std::string>& args)
{
    if (args.size() != 2 || args[0] != "set" || args[1].empty()) {
        std::fprintf(stderr, "vellhost credential: give set and the credential's name\nusage: vellhost %s\n", kUsage);
        return 2;
    }
    CAccountOptions input;
    input.passwordFromStdin = true;
    CSecretText secret;
    if (!ReadPassword("credential", input, secret))
        return 1;
    std::string why;
    if (!HostOs::StoreCredential(args[1], secret.Utf8(), why)) {
        std::fprintf(stderr, "vellhost credential: %s\n", why.c_str());
        return 1;
    }
    std::printf("credential %s stored\n", args[1].c_str());
    return 0;
}

const CCommand kCredential({"credential", kUsage,
                            "store a secret that vellhost standby reads (Windows' Credential Manager)",
                            RunCredential});

}  // namespace
