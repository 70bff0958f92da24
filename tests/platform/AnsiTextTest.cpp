// Code-page conversions and the 8-bit text owner, plain and secret.
#include "platform/AnsiText.h"

#include "platform/TraceSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks Win32 code-page conversion directly and then through CAnsiText, which holds converted
// 8-bit text and its length. ToUtf8 and FromUtf8 call the API twice, once without a buffer to
// learn the size and once to fill a string of that size; a size of 0 gives an empty string. Later
// tests arm the heap seam to make an allocation fail, and install an observer that copies each
// block as it is freed. Both are set through free functions, not on an object, so they are cleared
// again before other code runs.
std::string ToUtf8(const std::u16string& wide)
{
    const WCHAR* w = reinterpret_cast<const WCHAR*>(wide.data());
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        EXPECT_EQ(n, ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(wide.size()), &out[0], n, nullptr,
                                           nullptr));
    }
    return out;
}

std::u16string FromUtf8(const std::string& text)
{
    // The length is passed explicitly, so n counts no terminating zero. Empty text gives 0 here,
    // and the second call is skipped.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
    if (n > 0) {
        EXPECT_EQ(n, ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           reinterpret_cast<WCHAR*>(&out[0]), n));
    }
    return out;
}

struct RoundTrip {
    std::u16string wide;
    std::string utf8;
};

TEST(CodePage, Utf8RoundTrips)
{
    // The rows cover each UTF-8 length: U+07FF is the last two-byte character, U+0800 the first
    // three-byte one, and U+1F600 is two UTF-16 units but four bytes. The literal is split before
    // "b" because b is a hex digit and would otherwise be read as part of the \xB7 escape.
    const RoundTrip cases[] = {
        {u"", ""},
        {u"sip:alice@127.0.0.1", "sip:alice@127.0.0.1"},
        {u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
        {u"\u20ac 5", "\xE2\x82\xAC 5"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\U00010437b\U0010FFFF", "a\xF0\x90\x90\xB7" "b\xF4\x8F\xBF\xBF"},
        {u"\u07ff\u0800\uffee", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xAE"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(c.utf8, ToUtf8(c.wide));
        EXPECT_EQ(c.wide, FromUtf8(c.utf8));
    }
}

TEST(CodePage, MinusOneLengthCountsTheTerminatingZero)
{
    const WCHAR wide[] = {'a', 'b', 0};
    EXPECT_EQ(3, ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(3, ::MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0));
}

TEST(CodePage, ShortBufferFailsWithoutOverrun)
{
    // Each U+00E9 takes two bytes in UTF-8, so 6 are needed and only 3 are offered. What lands in
    // those 3 is left open; the rest must keep its '#'.
    const std::u16string wide = u"\u00e9\u00e9\u00e9";
    char out[8];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(0, ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(wide.data()), 3, out, 3, nullptr,
                                       nullptr));
    for (size_t i = 3; i < sizeof(out); ++i)
        EXPECT_EQ('#', out[i]);

    WCHAR back[6];
    for (WCHAR& c : back)
        c = '#';
    // Six units are needed and 3 offered. The array has room for all six, so an overrun would show
    // in its own tail.
    EXPECT_EQ(0, ::MultiByteToWideChar(CP_UTF8, 0, "abcdef", 6, back, 3));
    for (size_t i = 3; i < 6; ++i)
        EXPECT_EQ('#', back[i]);
}

// Malformed 8-bit input must come out as replacement characters; an overlong '/' must not come out as '/'.
TEST(CodePage, MalformedUtf8BecomesReplacementCharacters)
{
    // In order: '/' in overlong forms of two, three and four bytes, an overlong zero, a byte UTF-8
    // never uses, a lone continuation byte, a cut-off sequence, an encoded surrogate, and a code
    // point above U+10FFFF.
    const std::string cases[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xC0\x80", "\xFF",
                                 "\x80",     "\xE2\x82",     "\xED\xA0\x80",     "\xF4\x90\x80\x80"};
    for (const std::string& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        std::u16string wide = FromUtf8(c);
        // Without this check an empty result would pass, as the loop below would have nothing to
        // compare. How many replacement characters appear is left open.
        ASSERT_FALSE(wide.empty());
        for (char16_t unit : wide)
            EXPECT_EQ(0xFFFD, unit);
    }
    // The bad lead byte must not swallow the valid '/' after it.
    EXPECT_EQ(u"a\uFFFD/", FromUtf8("a\xC0/"));
}

TEST(AnsiText, ConvertsWideTextWithItsLength)
{
    CAnsiText text;
    EXPECT_EQ(S_OK, text.FromWide(CP_UTF8, OLESTR("h\u00e9llo")));
    EXPECT_EQ("h\xC3\xA9llo", std::string(text.Get()));
    EXPECT_EQ(6u, text.Length());
    // The third argument limits the conversion to the first 7 characters, so the text ends before
    // the '@'.
    EXPECT_EQ(S_OK, text.FromWide(CP_ACP, OLESTR("sip:bob@example.invalid"), 7));
    EXPECT_EQ("sip:bob", std::string(text.Get()));
    EXPECT_EQ(7u, text.Length());
    // Null text counts as success and replaces "sip:bob" with an empty string; Get must still
    // return a readable pointer.
    EXPECT_EQ(S_OK, text.FromWide(CP_ACP, nullptr));
    EXPECT_EQ("", std::string(text.Get()));
    EXPECT_EQ(0u, text.Length());
    EXPECT_EQ(S_OK, text.FromWide(CP_THREAD_ACP, OLESTR("")));
    EXPECT_EQ(0u, text.Length());
}

// A UTF-16 code unit without its partner has no 8-bit form in any code page the component uses.
TEST(AnsiText, UnpairedSurrogateBecomesQuestionMark)
{
    const OLECHAR lead[] = {'a', 0xD800, 'b', 0};
    const OLECHAR trail[] = {'a', 0xDC00, 'b', 0};
    const OLECHAR last[] = {'a', 'b', 0xD83D, 0};
    for (const OLECHAR* wide : {lead, trail, last}) {
        CAnsiText text;
        ASSERT_EQ(S_OK, text.FromWide(CP_ACP, wide));
        std::string got = text.Get();
        // One byte per code unit: a UTF-8 replacement character would take three bytes and make
        // the size 5.
        EXPECT_EQ(3u, got.size());
        EXPECT_EQ(1u, std::count(got.begin(), got.end(), '?')) << got;
    }
}

// Full-width look-alikes of the characters that give a SIP URI its shape: a code page that has no form for them
// must write '?', never the delimiter itself (best-fit mapping would).
TEST(AnsiText, LookAlikesNeverBecomeDelimiters)
{
    const struct {
        OLECHAR wide;
        char delimiter;
    } cases[] = {{0xFF1C, '<'}, {0xFF1E, '>'}, {0xFF1B, ';'}, {0xFF20, '@'}, {0xFF1A, ':'}, {0xFF0C, ','}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delimiter);
        // With 0xFF1C a UTF-8 code page gives 'a', three bytes and 'b', 5 in all; a code page
        // without the character gives "a?b".
        const OLECHAR wide[] = {'a', c.wide, 'b', 0};
        CAnsiText text;
        ASSERT_EQ(S_OK, text.FromWide(CP_ACP, wide));
        std::string got = text.Get();
        EXPECT_EQ(std::string::npos, got.find(c.delimiter)) << got;
        // Either the code page has the character (UTF-8 here: three bytes) or it stands as one '?'.
        if (got.size() == 3)
            EXPECT_EQ("a?b", got);
        else
            EXPECT_EQ(5u, got.size()) << got;
    }
}

TEST(AnsiText, AppendGrowsAndFailureKeepsTheText)
{
    CAnsiText text;
    ASSERT_EQ(S_OK, text.Assign("REGISTER", 8));
    ASSERT_EQ(S_OK, text.Append(" sip:", 5));
    ASSERT_EQ(S_OK, text.Append("127.0.0.1 SIP/2.0", 17));
    EXPECT_EQ("REGISTER sip:127.0.0.1 SIP/2.0", std::string(text.Get()));
    // 8 + 5 + 17 characters.
    EXPECT_EQ(30u, text.Length());

    // Heap allocations fail from the first one onward until the reset, so a second try inside
    // Append would fail as well.
    Platform::FailAllocations(Platform::kAllocHeap, 1, true);
    EXPECT_EQ(E_OUTOFMEMORY, text.Append(std::string(100, 'x').c_str(), 100));
    Platform::ResetAllocationFailures();
    EXPECT_EQ("REGISTER sip:127.0.0.1 SIP/2.0", std::string(text.Get()));

    Platform::FailAllocations(Platform::kAllocHeap, 1, true);
    // Even one character needs a new block here, though the text already held is longer.
    EXPECT_EQ(E_OUTOFMEMORY, text.FromWide(CP_ACP, OLESTR("x")));
    Platform::ResetAllocationFailures();
}

// Records every heap block as it is freed.
struct CFreed {
    std::vector<std::string> blocks;
    static void Observe(const void* block, size_t size, void* context)
    {
        // Copies by size, not up to a zero, so that text behind a wiped first byte would still be
        // seen. The copy must be made now, while the block is still there.
        static_cast<CFreed*>(context)->blocks.emplace_back(static_cast<const char*>(block), size);
    }
};

bool AllZero(const std::string& block)
{
    return block.find_first_not_of('\0') == std::string::npos;
}

TEST(AnsiText, SecretIsWipedBeforeEveryFree)
{
    CFreed freed;
    Platform::SetHeapFreeObserver(&CFreed::Observe, &freed);
    {
        // The inner scope makes the destructor free the third buffer while the observer is still
        // set.
        CAnsiText secret(CAnsiText::kSecret);
        ASSERT_EQ(S_OK, secret.Assign("hunter2", 7));
        ASSERT_EQ(S_OK, secret.Append("-and-more-to-regrow", 19));  // frees the first buffer
        ASSERT_EQ(S_OK, secret.FromWide(CP_ACP, OLESTR("p\u00e4ss")));  // frees the second
    }
    {
        CAnsiText plain;
        ASSERT_EQ(S_OK, plain.Assign("visible", 7));
    }
    Platform::SetHeapFreeObserver(nullptr, nullptr);
    // Three blocks come from the secret (Append, FromWide, destructor) and the last from the plain
    // text. The indexes below rely on that order.
    ASSERT_EQ(4u, freed.blocks.size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(AllZero(freed.blocks[i])) << i << ": " << testing::PrintToString(freed.blocks[i]);
    // The observer sees what a block held when nothing wipes it.
    EXPECT_EQ(0u, freed.blocks[3].find("visible"));
}

}  // namespace
