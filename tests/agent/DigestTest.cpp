// Digest answers against the published examples, and the reading of challenges that a server may send.
#include "agent/soft/Digest.h"
#include "agent/soft/SipMessages.h"

#include <gtest/gtest.h>

using namespace SoftAgent;

namespace {

// EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. A failed
// Assign marks the test failed, yet the caller still gets a secret to go on with.
CSecret Secret(const std::string& text)
{
    CSecret secret;
    EXPECT_TRUE(secret.Assign(text.data(), text.size()));
    return secret;
}

// The inputs are an empty text, a short one and one of 80 characters, which is longer than MD5's
// 64-byte block and so takes the hash through more than one block. The expected digests also fix
// the output as lower-case hex, which matters because the digest is hashed again as text.
TEST(Md5, MatchesRfc1321Vectors)
{
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5Hex(""));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5Hex("abc"));
    EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a",
              Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"));
}

TEST(DigestResponse, MatchesTheRfc2617Example)
{
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              DigestResponse("Mufasa", "testrealm@host.com", Secret("Circle Of Life"), "GET", "/dir/index.html",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth", "00000001", "0a4f113b", false));
}

// An empty qop selects the short form, MD5 of HA1:nonce:HA2, in which count and client nonce have
// no part. The password is written without spaces here, unlike in the test above, and the expected
// value depends on that.
TEST(DigestResponse, MatchesTheRfc2069FormWithoutQop)
{
    EXPECT_EQ("1949323746fe6a43ef61f9606e7febea",
              DigestResponse("Mufasa", "testrealm@host.com", Secret("CircleOfLife"), "GET", "/dir/index.html",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", "", false));
}

// MD5-sess (RFC 2617 3.2.2.2): HA1 is hashed again with the nonce and client nonce before it is used.
TEST(DigestResponse, HashesTheHa1AgainForSess)
{
    // The inner hash goes into the outer one as its 32 hex digits, not as 16 raw bytes. The
    // expected value is built from Md5Hex alone, so it does not lean on the function under test.
    std::string ha1 = Md5Hex(Md5Hex("Mufasa:testrealm@host.com:Circle Of Life") + ":n0nce:0a4f113b");
    std::string ha2 = Md5Hex("REGISTER:sip:127.0.0.1");
    EXPECT_EQ(Md5Hex(ha1 + ":n0nce:00000001:0a4f113b:auth:" + ha2),
              DigestResponse("Mufasa", "testrealm@host.com", Secret("Circle Of Life"), "REGISTER", "sip:127.0.0.1",
                             "n0nce", "auth", "00000001", "0a4f113b", true));
    // An empty password is a password too.
    EXPECT_EQ(Md5Hex(Md5Hex("Mufasa:r:") + ":n:" + ha2),
              DigestResponse("Mufasa", "r", CSecret(), "REGISTER", "sip:127.0.0.1", "n", "", "", "", false));
}

// Wraps one header line in a complete response, so that the parser accepts it and only the
// challenge itself decides the outcome. The header comes without its line end, which is added
// here. The reason phrase stays "Unauthorized" for 407 too; the cases differ by the number.
std::string Challenge(int status, const std::string& header)
{
    return "SIP/2.0 " + std::to_string(status) +
           " Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
           "To: <sip:a@b>;tag=2\r\nCall-ID: c1\r\nCSeq: 3 REGISTER\r\n" +
           header + "\r\nContent-Length: 0\r\n\r\n";
}

struct CChallengeCase {
    const char* name;
    int status;
    const char* header;
    // When this is false the row ends here, leaving the later flags false and realm null. The test
    // must therefore return before it compares them.
    bool readable;
    bool qopAuth;
    bool sess;
    bool proxy;
    const char* realm;
};

// The name of each row becomes part of a test name, so it must be unique and hold only letters,
// digits or underscores.
const CChallengeCase kChallenges[] = {
    {"QopAuth", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", true, true, false, false, "r"},
    {"QopList", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\"", true, true, false,
     false, "r"},
    {"NoQop", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5", true, false, false, false, "r"},
    {"Sess", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=\"auth\"", true, true,
     true, false, "r"},
    {"Proxy", 407, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"", true, false, false, true, "p"},
    {"EscapedQuote", 401, "WWW-Authenticate: Digest realm=\"a\\\"b\", nonce=\"n\"", true, false, false, false, "a\"b"},
    {"OnlyAuthInt", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false},
    {"OtherAlgorithm", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", false},
    {"Basic", 401, "WWW-Authenticate: Basic realm=\"r\"", false},
    {"NoNonce", 401, "WWW-Authenticate: Digest realm=\"r\"", false},
    {"ControlCharacter", 401, "WWW-Authenticate: Digest realm=\"r\x01\", nonce=\"n\"", false},
    {"WrongHeaderForStatus", 407, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", false},
};

class ReadChallengeTest : public ::testing::TestWithParam<CChallengeCase> {};

TEST_P(ReadChallengeTest, ReadsWhatItCanAnswerAndNothingElse)
{
    const CChallengeCase& c = GetParam();
    std::string text = Challenge(c.status, c.header);
    CSipMessage response;
    // Every row has to parse, the refused ones too: otherwise a false from ReadChallenge could
    // come from a broken message instead of the challenge.
    ASSERT_TRUE(response.Parse(text.data(), text.size()));
    CDigestChallenge challenge;
    ASSERT_EQ(c.readable, ReadChallenge(response, challenge));
    // Going on would compare a std::string with the null realm of a refused row.
    if (!c.readable)
        return;
    EXPECT_EQ(c.qopAuth, challenge.qopAuth);
    EXPECT_EQ(c.sess, challenge.sess);
    EXPECT_EQ(c.proxy, challenge.proxy);
    EXPECT_EQ(c.realm, challenge.realm);
    EXPECT_EQ("n", challenge.nonce);
}

INSTANTIATE_TEST_SUITE_P(Challenges, ReadChallengeTest, ::testing::ValuesIn(kChallenges),
                         [](const ::testing::TestParamInfo<CChallengeCase>& info) { return info.param.name; });

TEST(AuthorizationLine, CarriesTheDigestAndQuotesServerValuesSafely)
{
    CDigestChallenge challenge;
    // The realm is a"b\c in memory. The line must carry it as a\"b\\c, while the digest is
    // computed over the unescaped value.
    challenge.realm = "a\"b\\c";
    challenge.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    challenge.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    challenge.hasOpaque = true;
    challenge.qopAuth = true;
    std::string line = AuthorizationLine(challenge, "Mufasa", Secret("Circle Of Life"), "REGISTER", "sip:127.0.0.1", 2,
                                         "0a4f113b");
    std::string expected = DigestResponse("Mufasa", challenge.realm, Secret("Circle Of Life"), "REGISTER",
                                          "sip:127.0.0.1", challenge.nonce, "auth", "00000002", "0a4f113b", false);
    EXPECT_EQ(0u, line.find("Authorization: Digest username=\"Mufasa\", realm=\"a\\\"b\\\\c\", "));
    EXPECT_NE(std::string::npos, line.find("response=\"" + expected + "\""));
    EXPECT_NE(std::string::npos, line.find("qop=auth, nc=00000002, cnonce=\"0a4f113b\""));
    EXPECT_NE(std::string::npos, line.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    // The first line break found is also the last two characters, so the result is one complete
    // header line with nothing after it.
    EXPECT_EQ(line.size() - 2, line.find("\r\n"));
    EXPECT_EQ(std::string::npos, line.find("Circle Of Life"));

    // Without qop the client nonce "x" is still passed in, but neither it nor the count may reach
    // the line.
    challenge.qopAuth = false;
    challenge.proxy = true;
    line = AuthorizationLine(challenge, "Mufasa", Secret("Circle Of Life"), "REGISTER", "sip:127.0.0.1", 1, "x");
    EXPECT_EQ(0u, line.find("Proxy-Authorization: Digest "));
    EXPECT_EQ(std::string::npos, line.find("qop="));
    EXPECT_EQ(std::string::npos, line.find("cnonce="));
}

// RFC 2617 3.2.2: nc is the count in 8 hex digits, in the line and in the digest alike; a decimal writer agrees up
// to 9 only.
TEST(AuthorizationLine, WritesTheNonceCountInEightHexDigits)
{
    CDigestChallenge challenge;
    challenge.realm = "r";
    challenge.nonce = "n0nce";
    challenge.qopAuth = true;
    // 10 is the first count where hex and decimal part ways (0000000a), 16 must give 00000010, and
    // the largest 32-bit value fills all eight digits.
    const struct {
        uint32_t count;
        const char* nc;
    } cases[] = {
        {1, "00000001"}, {9, "00000009"}, {10, "0000000a"}, {16, "00000010"}, {255, "000000ff"},
        {0x10000, "00010000"}, {0xffffffffu, "ffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nc);
        std::string line = AuthorizationLine(challenge, "alice", Secret("pw"), "REGISTER", "sip:127.0.0.1", c.count,
                                             "c0ffee");
        // The comma on either side pins the exact width and the absence of quotes: nc=a or
        // nc="0000000a" would not match.
        EXPECT_NE(std::string::npos, line.find(std::string(", nc=") + c.nc + ", ")) << line;
        std::string expected = DigestResponse("alice", "r", Secret("pw"), "REGISTER", "sip:127.0.0.1", "n0nce", "auth",
                                              c.nc, "c0ffee", false);
        EXPECT_NE(std::string::npos, line.find("response=\"" + expected + "\"")) << line;
    }
}

TEST(Unquote, ResolvesEscapesAndRefusesBrokenStrings)
{
    std::string value;
    // Past the C++ escaping the input is "a\\b\"c" in quotes, and each backslash pair yields one
    // character: a\b"c.
    EXPECT_TRUE(Unquote("\"a\\\\b\\\"c\"", value));
    EXPECT_EQ("a\\b\"c", value);
    EXPECT_TRUE(Unquote("token", value));
    EXPECT_EQ("token", value);
    // Refused in turn: no closing quote, a bare quote in the middle, a final quote that is itself
    // escaped and so closes nothing, and a DEL control character. The value left behind by a
    // refusal is not checked.
    EXPECT_FALSE(Unquote("\"open", value));
    EXPECT_FALSE(Unquote("\"a\"b\"", value));
    EXPECT_FALSE(Unquote("\"ends in escape\\\"", value));
    EXPECT_FALSE(Unquote("\"del \x7f\"", value));
}

}  // namespace
