// BSTR layout and the owner of COM strings.
#include "platform/Bstr.h"

#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Reads the length stored in front of a BSTR and holds it against what SysStringLen and
// SysStringByteLen report, for zero-terminated text, counted text and counted bytes. The prefix
// counts bytes without the terminator, so "abc" stores 6. CBstr owns the strings, and later tests
// refuse it an allocation and pass a string through Put, Detach and Attach. Prefix needs a
// non-null BSTR, since it reads the four bytes before the pointer.
uint32_t Prefix(BSTR s)
{
    uint32_t length = 0;
    std::memcpy(&length, reinterpret_cast<const BYTE*>(s) - sizeof(length), sizeof(length));
    return length;
}

TEST(Bstr, CarriesItsByteLengthInFrontAndEndsInAZero)
{
    struct Case {
        const OLECHAR* text;
        UINT length;  // characters handed over
    };
    // "a\0b" shows that the given length counts, not the first zero: all three characters are kept
    // and the prefix is 6.
    const Case cases[] = {{OLESTR(""), 0}, {OLESTR("abc"), 3}, {OLESTR("a\0b"), 3}, {OLESTR("sip:alice"), 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CBstr s(::SysAllocStringLen(c.text, c.length));
        ASSERT_TRUE(s);
        EXPECT_EQ(2 * c.length, Prefix(s.Get()));
        EXPECT_EQ(c.length, ::SysStringLen(s.Get()));
        EXPECT_EQ(2 * c.length, ::SysStringByteLen(s.Get()));
        EXPECT_EQ(0, std::memcmp(c.text, s.Get(), 2 * c.length));
        EXPECT_EQ(0, s.Get()[c.length]);
    }
}

TEST(Bstr, SysAllocStringStopsAtTheFirstZero)
{
    CBstr s(::SysAllocString(OLESTR("abc")));
    ASSERT_TRUE(s);
    EXPECT_EQ(3u, s.Length());
    EXPECT_EQ(6u, Prefix(s.Get()));
    EXPECT_EQ(nullptr, ::SysAllocString(nullptr));
    EXPECT_EQ(0u, ::SysStringLen(nullptr));
    EXPECT_EQ(0u, ::SysStringByteLen(nullptr));
}

TEST(Bstr, ByteLengthStringsKeepOddLengths)
{
    for (UINT length : {0u, 1u, 3u, 4u, 7u}) {
        SCOPED_TRACE(length);
        const char bytes[] = "ABCDEFGH";
        CBstr s(::SysAllocStringByteLen(bytes, length));
        ASSERT_TRUE(s);
        EXPECT_EQ(length, ::SysStringByteLen(s.Get()));
        // Half characters are dropped: 7 bytes count as 3 characters.
        EXPECT_EQ(length / 2, ::SysStringLen(s.Get()));
        const BYTE* raw = reinterpret_cast<const BYTE*>(s.Get());
        EXPECT_EQ(0, std::memcmp(bytes, raw, length));
        // A zero follows the bytes, so that even an odd-length string reads as terminated.
        EXPECT_EQ(0, raw[length]);
    }
    // With no source the content is unspecified, so only the length is checked.
    CBstr blank(::SysAllocStringByteLen(nullptr, 5));
    ASSERT_TRUE(blank);
    EXPECT_EQ(5u, ::SysStringByteLen(blank.Get()));
}

TEST(Bstr, LengthWithoutTextGivesRoomOfThatLength)
{
    CBstr s(::SysAllocStringLen(nullptr, 4));
    ASSERT_TRUE(s);
    EXPECT_EQ(4u, s.Length());
    EXPECT_EQ(0, s.Get()[4]);
}

TEST(Bstr, SeamFailsAllocationOnRequest)
{
    // The three functions share one count, so the second call fails whichever function makes it;
    // the third passes because onward is false.
    Platform::FailAllocations(Platform::kAllocBstr, 2, false);
    CBstr first(Platform::SysAllocStringLen(OLESTR("a"), 1));
    CBstr second(Platform::SysAllocString(OLESTR("b")));
    CBstr third(Platform::SysAllocStringByteLen("c", 1));
    Platform::ResetAllocationFailures();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(third);
}

TEST(BstrOwner, PutFreesTheOldStringAndDetachHandsItOver)
{
    CBstr s(::SysAllocString(OLESTR("old")));
    // The slot is the owner's own field, so a string written through it belongs to s.
    BSTR* slot = s.Put();  // a leak here shows under the address sanitizer
    EXPECT_EQ(nullptr, *slot);
    *slot = ::SysAllocString(OLESTR("new"));
    EXPECT_EQ("new", FromBstr(s.Get()));
    BSTR out = s.Detach();
    EXPECT_FALSE(s);
    EXPECT_EQ(0u, s.Length());
    // Ownership returns to s with the same pointer, so out must not be freed separately.
    s.Attach(out);
    EXPECT_EQ(3u, s.Length());
    s.Attach(::SysAllocString(OLESTR("other")));
    EXPECT_EQ("other", FromBstr(s.Get()));
}

}  // namespace
