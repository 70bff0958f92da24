// The alphabet both SIP readers share: where its classes, numbers and case folds draw their lines.
#include "agent/soft/SipSyntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace SoftAgent;

namespace {

struct CNumberCase {
    const char* text;
    bool ok;
    uint32_t value;
};

TEST(SipSyntax, NumbersAreOneToTenDigitsUpToTheLargestSignedWord)
{
    const CNumberCase cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"5060", true, 5060},
        {"2147483647", true, 2147483647u},
        {"2147483648", false, 0},   // one past what the full parser reads
        {"4294967296", false, 0},   // would wrap a 32-bit word
        {"00000000001", false, 0},  // eleven digits, however small
        {"", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
    };
    for (const CNumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 12345;
        EXPECT_EQ(c.ok, ParseNumber(c.text, std::strlen(c.text), value));
        EXPECT_EQ(c.ok ? c.value : 12345u, value);  // a refused number leaves the value alone
        uint32_t fromCString = 12345;
        EXPECT_EQ(c.ok, ParseNumber(c.text, fromCString));
        EXPECT_EQ(value, fromCString);
    }
    uint32_t value = 0;
    EXPECT_FALSE(ParseNumber(nullptr, value));
    // A span ends where it says, whatever follows it.
    EXPECT_TRUE(ParseNumber("123;rport", 3, value));
    EXPECT_EQ(123u, value);
}

struct CClassCase {
    char byte;
    bool token, host, hostName;
};

TEST(SipSyntax, TokenAndHostBytes)
{
    const CClassCase cases[] = {
        {'a', true, true, true},   {'Z', true, true, true},   {'7', true, true, true},
        {'-', true, true, true},   {'.', true, true, true},   {'!', true, false, false},
        {'~', true, false, false}, {'`', true, false, false}, {'\'', true, false, false},
        {'_', true, false, false}, {':', false, true, false}, {'[', false, true, false},
        {']', false, true, false}, {';', false, false, false}, {'@', false, false, false},
        {' ', false, false, false}, {'"', false, false, false}, {'\0', false, false, false},
        {'\x7f', false, false, false}, {'\xe9', false, false, false},
    };
    for (const CClassCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
        unsigned char b = static_cast<unsigned char>(c.byte);
        EXPECT_EQ(c.token, IsTokenByte(b));
        EXPECT_EQ(c.host, IsHostByte(b));
        EXPECT_EQ(c.hostName, IsHostNameByte(b));
    }
    EXPECT_TRUE(IsToken("INVITE"));
    EXPECT_TRUE(IsToken("x-ob.1"));
    EXPECT_FALSE(IsToken(""));
    EXPECT_FALSE(IsToken("IN VITE"));
    EXPECT_FALSE(IsToken(std::string("INV\0TE", 6)));
}

TEST(SipSyntax, CaseFoldsAsciiLettersOnly)
{
    EXPECT_TRUE(EqualNoCase(std::string("Content-LENGTH"), "content-length"));
    EXPECT_TRUE(EqualNoCase("TLS", "tls"));
    EXPECT_FALSE(EqualNoCase(std::string("content-lengt"), "content-length"));
    EXPECT_FALSE(EqualNoCase(std::string("\xc9"), "\xe9"));
    EXPECT_FALSE(EqualNoCase(std::string("["), "{"));  // 0x5b and 0x7b differ by the case bit, not by case
    EXPECT_FALSE(EqualNoCase(nullptr, "sip"));
    EXPECT_FALSE(EqualNoCase("sip", nullptr));
    EXPECT_TRUE(EqualNoCase("", ""));
    EXPECT_EQ("sip:alice@example.com;transport=tcp", LowerCase("SIP:Alice@Example.COM;Transport=TCP"));
    EXPECT_EQ("", LowerCase(nullptr));
}

TEST(SipSyntax, FindNoCaseFindsTheFirstMatchFromWhereItStarts)
{
    const std::string via = "SIP/2.0/UDP h;BRANCH=z9;x=1;branch=z8";
    EXPECT_EQ(13u, FindNoCase(via, ";branch=", 0));
    EXPECT_EQ(27u, FindNoCase(via, ";branch=", 14));
    EXPECT_EQ(std::string::npos, FindNoCase(via, ";branch=", 28));
    EXPECT_EQ(std::string::npos, FindNoCase(via, ";rport", 0));
    EXPECT_EQ(std::string::npos, FindNoCase("ab", "abc", 0));  // a needle longer than the text
    EXPECT_EQ(std::string::npos, FindNoCase("abc", "c", 5));   // a start past the end
}

TEST(SipSyntax, HeaderNameIsTheWholeNameBeforeTheColon)
{
    const struct {
        const char* line;
        const char* name;
        bool is;
    } cases[] = {
        {"Content-Length: 5", "content-length", true},
        {"l:5", "l", true},
        {"L \t: 5", "l", true},
        {"Content-Length-X: 5", "content-length", false},
        {"Content-Lengt: 5", "content-length", false},
        {"Content-Length 5", "content-length", false},
        {" l: 5", "l", false},  // a folded line is no header of its own
        {"l", "l", false},
        {"", "l", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.is, HeaderNameIs(c.line, std::strlen(c.line), c.name));
    }
}

TEST(SipSyntax, ResponseTagTellsTransactionsAndAgentsApart)
{
    char tag[kResponseTagLength];
    WriteResponseTag(0x0123456789abcdefull, tag);
    EXPECT_EQ("0123456789abcdef", std::string(tag, sizeof(tag)));
    WriteResponseTag(0, tag);
    EXPECT_EQ("0000000000000000", std::string(tag, sizeof(tag)));

    EXPECT_EQ(ResponseTag(42, 7), ResponseTag(42, 7));
    EXPECT_NE(ResponseTag(42, 7), ResponseTag(43, 7));
    EXPECT_NE(ResponseTag(42, 7), ResponseTag(42, 8));
    // Without a salt the key itself must not show through.
    EXPECT_NE(42u, ResponseTag(42, 0));
}

TEST(SipSyntax, FieldHashKeepsFieldBoundaries)
{
    auto hash = [](const char* a, const char* b) {
        return HashField(HashField(kFieldHashSeed, a, std::strlen(a)), b, std::strlen(b));
    };
    EXPECT_EQ(hash("ab", "c"), hash("ab", "c"));
    EXPECT_NE(hash("ab", "c"), hash("a", "bc"));
    EXPECT_NE(hash("", "abc"), hash("abc", ""));
}

}  // namespace
