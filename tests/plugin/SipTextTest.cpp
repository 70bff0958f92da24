// The two SIP texts as the agent receives them, byte for byte, and the REGISTER text's one limit.
#include "platform/Seams.h"
#include "plugin/ResultCodes.h"
#include "plugin/SipText.h"
#include "tests/support/ExpectedSip.h"

#include "tests/support/AllocationSweep.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes the characters by length, not up to the first NUL, so a stray NUL inside the built text
// would show up as a difference.
std::string Text(const CRegisterText& text)
{
    return std::string(text.text, text.length);
}

std::u16string Repeat(char16_t c, size_t n)
{
    return std::u16string(n, c);
}

// Hands out a pointer into s itself, so s must outlive the call and stay unchanged meanwhile.
// Callers therefore keep the string in a named local.
const OLECHAR* W(const std::u16string& s)
{
    return reinterpret_cast<const OLECHAR*>(s.c_str());
}

std::string ExpectedRegister(const std::string& server, const std::string& transport, const std::string& local,
                             const std::string& user, const std::string& uri, const std::string& expires)
{
    return ExpectedRegisterText(server, transport, local, user, uri, expires);
}

TEST(AgentUserAgentText, IsTheProductText)
{
    EXPECT_EQ(34u, std::strlen(AgentUserAgent));
    EXPECT_STREQ("Varno(R) Lumetra Vell Plugin Agent", AgentUserAgent);
}

TEST(BusyDocument, IsTheStatusLineAndTheUserAgentLine)
{
    CBusyDocument document;
    ASSERT_EQ(S_OK, BuildBusyDocument(document));
    const std::string expected = ExpectedBusyText();
    ASSERT_EQ(71u, expected.size());
    EXPECT_EQ(expected, std::string(document.text.Get(), document.text.Length()));
    EXPECT_EQ('\0', document.text.Get()[71]) << "NUL-terminated";
    EXPECT_EQ(BusyDocument::kStartLineLength, document.startLineLength);
    EXPECT_EQ(BusyDocument::kHeaderLength, document.headerLength);
    EXPECT_EQ(BusyDocument::kBodyLength, document.bodyLength);
}

// Fails the first allocation, then on the next pass the second, and so on, so that each allocation
// the builder makes gets its turn to fail. The sweep ends with the first pass in which no
// allocation failed.
TEST(BusyDocument, FailedAllocationGivesOutOfMemory)
{
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        CBusyDocument document;
        HRESULT hr;
        unsigned failed;
        {
            // The inner scope confines the armed failure to the call under test, so that the
            // checks below can allocate. Failed() has to be read before the scope ends.
            CArmedAllocations armed(Platform::kAllocHeap, nth);
            hr = BuildBusyDocument(document);
            failed = armed.Failed();
        }
        // The call made fewer than nth allocations, so none was refused. It must then have
        // succeeded in full, and a higher nth would reach nothing new.
        if (!failed) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(71u, document.text.Length());
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(0u, document.text.Length());
        // Ends the test if the builder keeps failing, since the loop has no other bound.
        ASSERT_LT(nth, 20u);
    }
}

struct RegisterCase {
    const char* what;
    const char16_t* server;
    const char* transport;
    const char* local;
    const char16_t* user;
    const char16_t* uri;
    ULONG expires;
    std::string expected;
};

TEST(RegisterText, IsTheTemplateFilledByteForByte)
{
    // In the last case the literal is split after \xD800 because a hex escape takes in every hex
    // digit that follows, and the c and e of "ce" are hex digits. Each lone surrogate is expected
    // to become exactly one question mark.
    const RegisterCase cases[] = {
        {"UDP", u"192.0.2.7", "UDP", "10.1.2.3", u"alice", u"rinstance=7f3a", 3600,
         ExpectedRegister("192.0.2.7", "UDP", "10.1.2.3", "alice", "rinstance=7f3a", "3600")},
        {"TCP", u"192.0.2.7", "TCP", "10.1.2.3", u"alice", u"rinstance=7f3a", 3600,
         ExpectedRegister("192.0.2.7", "TCP", "10.1.2.3", "alice", "rinstance=7f3a", "3600")},
        {"bounds of Expires", u"198.51.100.200", "UDP", "127.0.0.1", u"bob.smith", u"ob", 7200,
         ExpectedRegister("198.51.100.200", "UDP", "127.0.0.1", "bob.smith", "ob", "7200")},
        {"empty URI parameter", u"192.0.2.7", "UDP", "10.1.2.3", u"alice", u"", 180,
         ExpectedRegister("192.0.2.7", "UDP", "10.1.2.3", "alice", "", "180")},
        {"NULL URI parameter is empty text", u"192.0.2.7", "UDP", "10.1.2.3", u"alice", nullptr, 180,
         ExpectedRegister("192.0.2.7", "UDP", "10.1.2.3", "alice", "", "180")},
        {"empty local address", u"192.0.2.7", "UDP", "", u"alice", u"x=1", 3600,
         ExpectedRegister("192.0.2.7", "UDP", "", "alice", "x=1", "3600")},
        // A lone surrogate has no 8-bit form in any code page.
        {"character without an 8-bit form", u"192.0.2.7", "UDP", "10.1.2.3", u"al\xD800" u"ce", u"k=\xDC01", 3600,
         ExpectedRegister("192.0.2.7", "UDP", "10.1.2.3", "al?ce", "k=?", "3600")},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.what);
        CRegisterText text;
        ASSERT_EQ(S_OK, BuildRegisterText(reinterpret_cast<const OLECHAR*>(c.server), c.transport, c.local,
                                          reinterpret_cast<const OLECHAR*>(c.user),
                                          reinterpret_cast<const OLECHAR*>(c.uri), c.expires, AgentUserAgent, text));
        EXPECT_EQ(c.expected, Text(text));
        EXPECT_EQ(c.expected.size(), text.length);
        EXPECT_EQ('\0', text.text[text.length]);
    }
}

// Compares with literals written out here instead of ExpectedRegisterText, so that an error in
// that helper cannot hide an error in the text.
TEST(RegisterText, ShapeOfTheLinesThatCarryArguments)
{
    CRegisterText text;
    ASSERT_EQ(S_OK, BuildRegisterText(OLESTR("192.0.2.7"), "TCP", "10.1.2.3", OLESTR("alice"), OLESTR(""), 3600,
                                      AgentUserAgent, text));
    std::string s = Text(text);
    EXPECT_EQ(0u, s.find("REGISTER sip:192.0.2.7 SIP/2.0\r\n"));
    EXPECT_NE(std::string::npos, s.find("\r\nVia: SIP/2.0/TCP 10.1.2.3:0;branch="));
    EXPECT_NE(std::string::npos, s.find("\r\nExpires: 3600\r\n"));
    EXPECT_NE(std::string::npos, s.find("transport=TCP;>\r\n"));
    // rfind gives the last empty line; its position at size - 4 means that nothing follows it.
    EXPECT_EQ(s.size() - 4, s.rfind("\r\n\r\n")) << "ends with the empty line";
    size_t lineEnds = 0;
    // Steps over both characters of each pair. The closing empty line contributes the last of the
    // 13 line ends.
    for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at + 2))
        ++lineEnds;
    EXPECT_EQ(13u, lineEnds);
}

TEST(RegisterText, FitsUpTo1023CharactersAndIsNeverCut)
{
    CRegisterText base;
    ASSERT_EQ(S_OK, BuildRegisterText(OLESTR("192.0.2.7"), "UDP", "10.1.2.3", OLESTR("u"), OLESTR(""), 3600,
                                      AgentUserAgent, base));
    // What the limit leaves after a text with a one-letter user and no URI parameter. If that text
    // had 400 characters, room would be 623.
    const size_t room = 1023 - base.length;

    // The URI parameter appears once, so its length moves the text's length one for one.
    std::u16string fits = Repeat(u'p', room);
    CRegisterText full;
    ASSERT_EQ(S_OK, BuildRegisterText(OLESTR("192.0.2.7"), "UDP", "10.1.2.3", OLESTR("u"), W(fits), 3600,
                                      AgentUserAgent, full));
    EXPECT_EQ(1023u, full.length);
    EXPECT_EQ('\0', full.text[1023]);
    // 1019 + 4 = 1023, so the closing line ends are still the last characters and the longest text
    // has lost nothing.
    EXPECT_EQ(std::string("\r\n\r\n"), std::string(full.text + 1019, 4));

    // One character too many is the exact edge. 5000 goes far past the buffer, where the needed
    // length must still be counted right.
    for (size_t extra : {size_t(1), size_t(2), size_t(5000)}) {
        SCOPED_TRACE(extra);
        std::u16string over = Repeat(u'p', room + extra);
        CRegisterText text;
        // Filled with a visible character, so that an empty string afterwards can only come from
        // the builder and not from a fresh object.
        std::memset(text.text, 'Z', sizeof(text.text));
        EXPECT_EQ(E_INVALID_PARAMETERS, BuildRegisterText(OLESTR("192.0.2.7"), "UDP", "10.1.2.3", OLESTR("u"),
                                                          W(over), 3600, AgentUserAgent, text));
        EXPECT_EQ(0u, text.length);
        EXPECT_EQ('\0', text.text[0]) << "nothing usable is left";
        // The caller learns the full length the text would have had, even though none of it is
        // kept.
        EXPECT_EQ(1023u + extra, text.neededLength);
    }

    // The user name appears three times (Contact, To, From): each character counts thrice.
    std::u16string longUser = Repeat(u'n', 1 + room / 3);
    CRegisterText longest;
    EXPECT_EQ(S_OK, BuildRegisterText(OLESTR("192.0.2.7"), "UDP", "10.1.2.3", W(longUser), OLESTR(""), 3600,
                                      AgentUserAgent, longest));
    longUser += u'n';
    CRegisterText text;
    EXPECT_EQ(E_INVALID_PARAMETERS, BuildRegisterText(OLESTR("192.0.2.7"), "UDP", "10.1.2.3", W(longUser),
                                                      OLESTR(""), 3600, AgentUserAgent, text));
}

// The same sweep as for the busy document, here over the allocations made while the wide arguments
// are turned into 8-bit text.
TEST(RegisterText, FailedConversionGivesOutOfMemory)
{
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        CRegisterText text;
        HRESULT hr;
        unsigned failed;
        {
            CArmedAllocations armed(Platform::kAllocHeap, nth);
            // Server, user and URI parameter are all non-empty, so each of them has characters to
            // convert.
            hr = BuildRegisterText(OLESTR("192.0.2.7"), "UDP", "10.1.2.3", OLESTR("alice"), OLESTR("x=1"), 3600,
                                   AgentUserAgent, text);
            failed = armed.Failed();
        }
        if (!failed) {
            EXPECT_EQ(S_OK, hr);
            break;
        }
        // Running out of memory must stay distinct from a text that is too long, which gives
        // E_INVALID_PARAMETERS.
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(0u, text.length);
        ASSERT_LT(nth, 20u);
    }
}

}  // namespace
