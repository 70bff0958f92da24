// The standby configuration: what it accepts, and one message naming the file, the line and the key for each
// thing it refuses.
#include "tools/vellhost/StandbyConfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kFingerprint[] = "sha256:5f0c00112233445566778899aabbccddeeff00112233445566778899aabbccdd";

std::string Remote(const std::string& extra = std::string())
{
    return "[account]\nserver = sip.example.com\nuser = alice\n"
           "[agentd]\naddress = proxy.lan\nport = 5070\nfingerprint = " +
           std::string(kFingerprint) + "\n[secrets]\npassword = vell-password\ntoken = /etc/vell/token\n" + extra;
}

// The remote configuration with one piece of it replaced.
std::string Edit(const std::string& text, const std::string& from, const std::string& to)
{
    std::string edited = text;
    size_t at = edited.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        edited.replace(at, from.size(), to);
    return edited;
}

TEST(StandbyConfig, TakesEveryKey)
{
    const std::string text = "# the PC in the study\n"
                             "[account]\n"
                             "  server = sip.example.com  \n"
                             "port=5080\n"
                             "transport = TCP\r\n"
                             "user = alice\n"
                             "uri-param = line=1\n"
                             "agent-name = study\n"
                             "; the always-on box\n"
                             "[ agentd ]\n"
                             "address = 192.168.1.2\n"
                             "port = 5070\n"
                             "fingerprint = " + std::string(kFingerprint) + "\n"
                             "host-name = alice-pc\n"
                             "[secrets]\n"
                             "password = vell-password\n"
                             "token = /home/alice/.config/vell/token\n";
    CStandbyConfig config;
    std::string error;
    ASSERT_TRUE(ParseStandbyConfig("standby.conf", text, config, error)) << error;
    EXPECT_EQ("sip.example.com", config.account.server);
    EXPECT_EQ(5080u, config.account.port);
    EXPECT_EQ(ZUN_TCP, config.account.transport);
    EXPECT_EQ("alice", config.account.user);
    EXPECT_TRUE(config.account.hasUriParam);
    EXPECT_EQ("line=1", config.account.uriParam);
    EXPECT_EQ("study", config.account.agentName);
    EXPECT_TRUE(config.remote);
    EXPECT_EQ("192.168.1.2", config.agentd.address);
    EXPECT_EQ(5070u, config.agentd.port);
    EXPECT_EQ(kFingerprint, config.agentd.fingerprint);
    EXPECT_EQ("alice-pc", config.agentd.hostName);
    EXPECT_EQ("vell-password", config.passwordSource);
    EXPECT_EQ(16u, config.passwordLine);
    EXPECT_EQ("/home/alice/.config/vell/token", config.tokenSource);
    EXPECT_EQ(17u, config.tokenLine);
}

TEST(StandbyConfig, DefaultsAndTheInProcessAgent)
{
    CStandbyConfig config;
    std::string error;
    ASSERT_TRUE(ParseStandbyConfig("c", "\xEF\xBB\xBF[account]\nserver=s\nuser=u\n[secrets]\npassword=/p\n", config,
                                   error))
        << error;
    EXPECT_EQ(5060u, config.account.port);
    EXPECT_EQ(ZUN_UDP, config.account.transport);
    EXPECT_FALSE(config.account.hasUriParam);
    EXPECT_FALSE(config.remote);
    EXPECT_TRUE(config.tokenSource.empty());
}

struct CRefusal {
    const char* what;
    std::string text;
    const char* message;  // the whole message
};

TEST(StandbyConfig, RefusesWithOneMessageNamingFileLineAndKey)
{
    const CRefusal cases[] = {
        {"bad port", "[account]\nserver=s\nport=70000\n", "my.conf:3: [account] port: takes 1 to 65535"},
        {"port with a sign", "[account]\nport=+5060\n", "my.conf:2: [account] port: takes 1 to 65535"},
        {"bad transport", "[account]\ntransport = sctp\n",
         "my.conf:2: [account] transport: the transport must be udp or tcp"},
        {"empty server", "[account]\nserver =\n", "my.conf:2: [account] server: needs a value"},
        {"unknown account key", "[account]\npassword = hunter2\n",
         "my.conf:2: [account] password: unknown key (server, port, transport, user, uri-param, agent-name)"},
        {"key twice", "[account]\nuser=a\nuser = b\n", "my.conf:3: [account] user: given twice"},
        {"section twice", "[account]\n[secrets]\n[account]\n",
         "my.conf:3: [account] given twice (first at line 1)"},
        {"unknown section", "[acount]\n", "my.conf:1: [acount] unknown section (account, agentd, secrets)"},
        {"unclosed header", "[account\n", "my.conf:1: a section header ends with ']'"},
        {"key before any section", "server = s\n", "my.conf:1: server: comes before any section"},
        {"no equals sign", "[account]\nserver s\n", "my.conf:2: [account] not \"key = value\""},
        {"no key", "[account]\n= s\n", "my.conf:2: [account] a key is missing before '='"},
        {"bad agentd port", Edit(Remote(), "port = 5070", "port = 0"),
         "my.conf:6: [agentd] port: takes 1 to 65535"},
        {"bad fingerprint", Edit(Remote(), kFingerprint, "sha256:12"),
         "my.conf:7: [agentd] fingerprint: takes sha256: and 64 hex digits, as vell-agentd init printed it"},
        {"unknown agentd key", Edit(Remote(), "port = 5070", "token = x"),
         "my.conf:6: [agentd] token: unknown key (address, port, fingerprint, host-name)"},
        {"unknown secrets key", Remote("secret = x\n"), "my.conf:11: [secrets] secret: unknown key (password, token)"},
        {"empty secret place", "[secrets]\npassword =\n",
         "my.conf:2: [secrets] password: needs where the secret is kept"},
        {"empty file", "", "my.conf:1: [account] the section is missing: the SIP account to register"},
        {"no server", "[account]\nuser=u\n[secrets]\npassword=p\n",
         "my.conf:1: [account] server: missing: the SIP registrar (host name or address)"},
        {"no user", "[account]\nserver=s\n", "my.conf:1: [account] user: missing: the account's user name"},
        {"no password", "[account]\nserver=s\nuser=u\n",
         "my.conf:3: [secrets] password: missing: where the SIP password is kept"},
        {"no agentd address", Edit(Remote(), "address = proxy.lan\n", ""),
         "my.conf:4: [agentd] address: missing: vell-agentd's host name or address"},
        {"no agentd fingerprint", Edit(Remote(), "fingerprint = " + std::string(kFingerprint) + "\n", ""),
         "my.conf:4: [agentd] fingerprint: missing: vell-agentd's certificate fingerprint"},
        {"no token with agentd", Edit(Remote(), "token = /etc/vell/token\n", ""),
         "my.conf:8: [secrets] token: missing: where the host's token is kept"},
        {"token without agentd", "[account]\nserver=s\nuser=u\n[secrets]\npassword=p\ntoken=t\n",
         "my.conf:4: [secrets] token: only used with an [agentd] section"},
    };
    for (const CRefusal& c : cases) {
        SCOPED_TRACE(c.what);
        CStandbyConfig config;
        std::string error;
        EXPECT_FALSE(ParseStandbyConfig("my.conf", c.text, config, error));
        EXPECT_EQ(c.message, error);
    }
}

TEST(StandbyConfig, AFileThatCannotBeReadIsNamed)
{
    CStandbyConfig config;
    std::string error;
    EXPECT_FALSE(LoadStandbyConfig("/nonexistent/vell/standby.conf", config, error));
    EXPECT_EQ("/nonexistent/vell/standby.conf: cannot be read", error);
}

TEST(StandbyConfig, ASecretsMessageNamesItsLine)
{
    EXPECT_EQ("my.conf:9: [secrets] token: /t: mode 0644 lets others read it",
              StandbySecretMessage("my.conf", 9, "token", "/t: mode 0644 lets others read it"));
}

}  // namespace
