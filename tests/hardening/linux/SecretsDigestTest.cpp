// The software agent's Digest answer under the secrets test's watch: a 401 read and answered for both passwords,
// with no password, and no HA1 (which stands for the password towards that realm), left in a freed block. Built
// where the software agent is, the Linux build.
#include "agent/soft/Digest.h"
#include "agent/soft/SipMessages.h"
#include "platform/Seams.h"
#include "platform/Secret.h"
#include "platform/Utf.h"
#include "tests/hardening/Hardening.h"
#include "tests/hardening/SecretWatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kRealm[] = "secrets.test";
const char kUri[] = "sip:127.0.0.1";

// Made before any test runs and kept to the end, so that the test's own copies are never freed under the watch.
struct CDigestAccount {
    std::string password;
    std::string ha1;  // MD5 of "user:realm:password", as hex
};

CDigestAccount MakeAccount(const std::string& password)
{
    CDigestAccount account{password, std::string()};
    std::string joined = std::string(Hardening::kUser) + ":" + kRealm + ":" + password;
    account.ha1 = SoftAgent::Md5Hex(joined);
    Platform::SecureZero(&joined[0], joined.size());
    return account;
}

const CDigestAccount kAccounts[] = {
    MakeAccount(Hardening::kPassword),
    MakeAccount(Platform::Utf16ToUtf8(u"S\u00e9cr\u00e8t-\u20ac-7Qx")),
};

const std::string kChallenge =
    std::string("SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
                "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>;tag=2\r\nCall-ID: c1\r\n"
                "CSeq: 3 REGISTER\r\nWWW-Authenticate: Digest realm=\"") +
    kRealm + "\", nonce=\"4f2b9c0e\", qop=\"auth\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";

// One exchange: the challenge read, the answer's header line made for the account.
void Answer(const CDigestAccount& account)
{
    SoftAgent::InitSipParser();
    SoftAgent::CSipMessage response;
    ASSERT_TRUE(response.Parse(kChallenge.data(), kChallenge.size()));
    SoftAgent::CDigestChallenge challenge;
    ASSERT_TRUE(SoftAgent::ReadChallenge(response, challenge));
    CSecret password;
    ASSERT_TRUE(password.Assign(account.password.data(), account.password.size()));
    std::string line =
        SoftAgent::AuthorizationLine(challenge, Hardening::kUser, password, "REGISTER", kUri, 1, "0a4f113b");
    EXPECT_NE(std::string::npos, line.find("response=\"")) << line;
    EXPECT_EQ(std::string::npos, line.find(account.password)) << line;
    EXPECT_EQ(std::string::npos, line.find(account.ha1)) << line;
}

TEST(SecretsDigest, TheAnswerLeavesNoPasswordBehind)
{
    for (const CDigestAccount& account : kAccounts) {
        SCOPED_TRACE(&account == kAccounts ? "ASCII password" : "non-ASCII password");
        Answer(account);
    }
}

TEST(SecretsDigest, TheAnswerLeavesNoHa1Behind)
{
    for (const CDigestAccount& account : kAccounts) {
        SCOPED_TRACE(&account == kAccounts ? "ASCII password" : "non-ASCII password");
        Hardening::WatchAlso("HA1", account.ha1.data(), account.ha1.size());
        Answer(account);
    }
}

}  // namespace
