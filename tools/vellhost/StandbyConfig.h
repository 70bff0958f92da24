// The configuration of `vellhost standby`: an INI file naming the account, the daemon and where the secrets are
// kept. The secrets themselves never appear in it: [secrets] names a systemd credential or a private file (Linux)
// or a Credential Manager target (Windows), read when the host starts.
//
//   [account]   server, port (5060), transport (udp|tcp), user, uri-param, agent-name
//   [agentd]    address, port, fingerprint (sha256:HEX), host-name; without this section the in-process software
//               agent is used (Linux builds, for trials)
//   [secrets]   password, token (the token only with [agentd])
//
// Lines are "key = value", "[section]", blank, or comments starting with '#' or ';'. Every error is one message
// "FILE:LINE: [section] key: what is wrong".
#pragma once

#include "tools/vellhost/Account.h"
#include "tools/vellhost/RunAgent.h"

#include <cstddef>
#include <string>

struct CStandbyConfig {
    CAccountOptions account;
    bool remote = false;  // an [agentd] section was given
    CAgentdOptions agentd;
    std::string passwordSource;  // a credential name or an absolute path (Linux), a target name (Windows)
    std::string tokenSource;
    // Their lines, for the messages of a secret that cannot be read.
    size_t passwordLine = 0;
    size_t tokenLine = 0;
};

// "FILE:LINE: [secrets] KEY: why", for what goes wrong with a secret the file names.
std::string StandbySecretMessage(const std::string& path, size_t line, const char* key, const std::string& why);

// Parses the text of the file named path (the name only used in messages). False with one message in error.
bool ParseStandbyConfig(const std::string& path, const std::string& text, CStandbyConfig& config,
                        std::string& error);

// Reads and parses the file.
bool LoadStandbyConfig(const std::string& path, CStandbyConfig& config, std::string& error);
