// The trace formatter: what each conversion prints, that measuring agrees with writing, and that a short buffer
// is never overrun.
#include "trace/Format.h"

#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using Trace::CFormatArg;
using Trace::CFormatResult;

namespace {

// Both string pointers stay null, so %s meeting this argument has no text and prints "(null)".
CFormatArg I(int32_t n)
{
    return CFormatArg{CFormatArg::kInt, n, nullptr, nullptr};
}
// The number stays 0, which is also what the table expects %d to print for a wide argument.
CFormatArg W(const OLECHAR* s)
{
    return CFormatArg{CFormatArg::kWide, 0, s, nullptr};
}
CFormatArg N(const char* s)
{
    return CFormatArg{CFormatArg::kNarrow, 0, nullptr, s};
}

struct FormatCase {
    const OLECHAR* format;
    std::vector<CFormatArg> args;
    const char* expected;  // UTF-8
    // Counts the arguments the format asks for, not those supplied: "%d %d" with one argument
    // expects 2, and "%.3s" with one expects 0.
    size_t consumed;
};

// Two tests walk this table. The short-buffer test cuts the expected text by bytes and compares
// byte counts with UTF-16 lengths, so every row must stay plain ASCII.
const FormatCase kCases[] = {
    {OLESTR(""), {}, "", 0},
    {OLESTR("plain text"), {}, "plain text", 0},
    {OLESTR("%s"), {W(OLESTR("wide"))}, "wide", 1},
    {OLESTR("[%s]"), {W(OLESTR(""))}, "[]", 1},
    {OLESTR("%S - E_OUTOFMEMORY"), {N("Register")}, "Register - E_OUTOFMEMORY", 1},
    {OLESTR("%s|%S"), {W(nullptr), N(nullptr)}, "(null)|(null)", 2},
    {OLESTR("%ls %hs"), {W(OLESTR("w")), N("n")}, "w n", 2},
    {OLESTR("%d"), {I(0)}, "0", 1},
    {OLESTR("%d"), {I(-5)}, "-5", 1},
    {OLESTR("%i"), {I(INT_MIN)}, "-2147483648", 1},
    {OLESTR("%d"), {I(INT_MAX)}, "2147483647", 1},
    {OLESTR("%ld"), {I(-7)}, "-7", 1},
    {OLESTR("%u"), {I(-1)}, "4294967295", 1},
    {OLESTR("%x"), {I(0)}, "0", 1},
    {OLESTR("%x"), {I(static_cast<int32_t>(0xDEADBEEFu))}, "deadbeef", 1},
    {OLESTR("%X"), {I(static_cast<int32_t>(0xDEADBEEFu))}, "DEADBEEF", 1},
    {OLESTR("StartAgent returns %X"), {I(static_cast<int32_t>(0x80070057u))}, "StartAgent returns 80070057", 1},
    {OLESTR("0x%08x"), {I(0x57)}, "0x00000057", 1},
    {OLESTR("0x%08x"), {I(static_cast<int32_t>(0x80070057u))}, "0x80070057", 1},
    {OLESTR("%04i"), {I(105)}, "0105", 1},
    {OLESTR("%04i"), {I(12345)}, "12345", 1},
    {OLESTR("%04i"), {I(-5)}, "-005", 1},
    {OLESTR("%5d|"), {I(42)}, "   42|", 1},
    {OLESTR("%-5d|"), {I(42)}, "42   |", 1},
    {OLESTR("%-05d|"), {I(42)}, "42   |", 1},
    {OLESTR("%5d|"), {I(-42)}, "  -42|", 1},
    {OLESTR("%6s|%-6s|"), {W(OLESTR("ab")), W(OLESTR("cd"))}, "    ab|cd    |", 2},
    {OLESTR("%06s|"), {W(OLESTR("ab"))}, "    ab|", 1},
    {OLESTR("%4S|"), {N("ab")}, "  ab|", 1},
    {OLESTR("%c%c"), {I('o'), I('k')}, "ok", 2},
    {OLESTR("%3c|"), {I('z')}, "  z|", 1},
    {OLESTR("%%"), {}, "%", 0},
    {OLESTR("100%% sure %d%%"), {I(3)}, "100% sure 3%", 1},
    {OLESTR("Logging failed %d\n"), {I(120)}, "Logging failed 120\n", 1},
    {OLESTR("HRESULT: 0x%08x (%s) @ LINE %04i [%s]"),
     {I(static_cast<int32_t>(0x80070057u)), W(OLESTR("text")), I(105), W(OLESTR(".\\VellPluginImpl"))},
     "HRESULT: 0x80070057 (text) @ LINE 0105 [.\\VellPluginImpl]",
     4},
    // Not conversions of ours: written as they stand, taking no argument.
    {OLESTR("%q"), {}, "%q", 0},
    {OLESTR("%5q %d"), {I(7)}, "%5q 7", 1},
    {OLESTR("%.3s"), {W(OLESTR("abcdef"))}, "%.3s", 0},
    {OLESTR("%lld"), {I(1)}, "%lld", 0},
    {OLESTR("%I64d"), {I(1)}, "%I64d", 0},
    {OLESTR("%+d"), {I(1)}, "%+d", 0},
    {OLESTR("end %"), {}, "end %", 0},
    {OLESTR("end %-0"), {}, "end %-0", 0},
    {OLESTR("end %12"), {}, "end %12", 0},
    // Arguments of the wrong kind or missing read as zero or a null string.
    {OLESTR("%d %d"), {I(5)}, "5 0", 2},
    {OLESTR("%s"), {I(5)}, "(null)", 1},
    {OLESTR("%d"), {W(OLESTR("x"))}, "0", 1},
};

// Runs one formatting pass and checks the guard characters after it. Capacity 0 passes a null
// buffer, which only measures, and gives back an empty string.
std::string Format(const FormatCase& c, size_t capacity, CFormatResult* result)
{
    std::vector<OLECHAR> buffer(capacity + 4, OLESTR('#'));
    *result = Trace::FormatWithArgs(capacity ? buffer.data() : nullptr, capacity, c.format, c.args.data(),
                                    c.args.size());
    // Nothing past the capacity is touched.
    for (size_t i = capacity; i < buffer.size(); ++i)
        EXPECT_EQ(OLESTR('#'), buffer[i]) << "overrun at " << i;
    // Only a pointer is passed on, so the end of the text is found by the terminating zero that
    // the formatter must have written.
    return capacity ? FromWide(buffer.data()) : std::string();
}

TEST(TraceFormat, ConversionsPrintAsExpected)
{
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(FromWide(c.format));
        // Lengths are counted in UTF-16 units, so the UTF-8 expectation is converted before its
        // size is compared.
        std::u16string expected = Platform::Utf8ToUtf16(c.expected);
        CFormatResult measured;
        Format(c, 0, &measured);
        EXPECT_EQ(expected.size(), measured.length);
        EXPECT_EQ(0u, measured.written);

        CFormatResult written;
        // One more than the measured length is the smallest buffer that holds the whole text and
        // its zero.
        EXPECT_EQ(c.expected, Format(c, measured.length + 1, &written));
        EXPECT_EQ(measured.length, written.length);
        EXPECT_EQ(measured.length, written.written);
        EXPECT_EQ(c.consumed, written.consumed);
    }
}

TEST(TraceFormat, ShortBufferKeepsAPrefixAndTheZero)
{
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(FromWide(c.format));
        std::string full = c.expected;
        // Capacity 1 has room for the zero alone, and the last capacity is one short of a full
        // fit. "plain text" has 10 characters, so capacity 10 keeps 9 of them. Rows that print
        // nothing skip the loop.
        for (size_t capacity = 1; capacity <= full.size(); ++capacity) {
            CFormatResult result;
            std::string text = Format(c, capacity, &result);
            EXPECT_EQ(full.substr(0, capacity - 1), text);
            EXPECT_EQ(capacity - 1, result.written);
            // The reported length is that of the whole text however little of it fitted.
            EXPECT_EQ(full.size(), result.length);
        }
    }
}

TEST(TraceFormat, NarrowTextCutShortThroughEitherScratch)
{
    std::string longText(700, 'n');
    for (const std::string& text : {std::string("narrow"), longText}) {
        // The argument points into text, which lives as long as the loop body. The null
        // expectation is never read, because Format does not use it.
        FormatCase c{OLESTR("<%S>"), {N(text.c_str())}, nullptr, 1};
        std::string expected = "<" + text + ">";
        // For "narrow" the whole output is the 8 characters "<narrow>": capacity 2 keeps "<", 6
        // keeps "<narr", 8 loses just the closing bracket and 9 fits everything.
        for (size_t capacity : {size_t(2), size_t(5), text.size(), text.size() + 2, text.size() + 3}) {
            CFormatResult result;
            EXPECT_EQ(expected.substr(0, capacity - 1), Format(c, capacity, &result)) << capacity;
            EXPECT_EQ(expected.size(), result.length);
        }
    }
}

#ifndef _WIN32
// On Linux the system code page is UTF-8: a multi-byte character is one UTF-16 unit, and one outside the BMP two.
TEST(TraceFormat, NarrowTextIsConvertedFromTheSystemCodePage)
{
    // Width counts UTF-16 units: the character outside the BMP takes two of the five, so three
    // spaces go before it.
    FormatCase c{OLESTR("%S|%5S|"), {N("\xC3\xA9t\xC3\xA9"), N("\xF0\x9F\x98\x80")}, "\xC3\xA9t\xC3\xA9|   \xF0\x9F\x98\x80|",
                 2};
    CFormatResult result;
    EXPECT_EQ(c.expected, Format(c, 64, &result));
    // Three units of text, a bar, the padded field of five and a bar make 10.
    EXPECT_EQ(3u + 1 + 5 + 1, result.length);
}
#endif

TEST(TraceFormat, WidthIsBounded)
{
    // The width has twelve digits, more than 32 bits can hold. It must be capped rather than wrap
    // round, and the single digit is padded up to the cap.
    FormatCase c{OLESTR("%999999999999d"), {I(1)}, nullptr, 1};
    CFormatResult result;
    Format(c, 0, &result);
    EXPECT_EQ(Trace::kMaxFormatWidth, result.length);
}

TEST(TraceFormat, NullFormatIsEmpty)
{
    // Filled with x, so that a zero in the first place can only come from the call.
    OLECHAR buffer[4] = {OLESTR('x'), OLESTR('x'), OLESTR('x'), OLESTR('x')};
    CFormatResult result = Trace::FormatWithArgs(buffer, 4, nullptr, nullptr, 0);
    EXPECT_EQ(0u, result.length);
    EXPECT_EQ(0, buffer[0]);
}

// Measures, then writes from the same va_list, as the provider does: the measurement must not use it up.
std::string MeasureThenWrite(size_t* measured, const OLECHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    *measured = Trace::FormatLength(format, args);
    std::vector<OLECHAR> buffer(*measured + 1, OLESTR('#'));
    size_t written = Trace::FormatTextV(buffer.data(), buffer.size(), format, args);
    va_end(args);
    EXPECT_EQ(*measured, written);
    return FromWide(buffer.data());
}

TEST(TraceFormat, VaListIsCopiedForEachPass)
{
    size_t measured = 0;
    EXPECT_EQ("vell.dll 1.0.296.0 ", MeasureThenWrite(&measured, OLESTR("vell.dll %s "), OLESTR("1.0.296.0")));
    EXPECT_EQ(19u, measured);
    EXPECT_EQ("Register - E_OUTOFMEMORY -12 ffffffff (null)",
              MeasureThenWrite(&measured, OLESTR("%S - E_OUTOFMEMORY %d %x %s"), "Register", -12, -1,
                               static_cast<const OLECHAR*>(nullptr)));
    // A conversion that is not ours leaves the argument for the next one.
    EXPECT_EQ("%y 5", MeasureThenWrite(&measured, OLESTR("%y %d"), 5));

    OLECHAR small[6];
    EXPECT_EQ(5u, Trace::FormatText(small, 6, OLESTR("%d-%d"), 1234, 5678));
    EXPECT_EQ("1234-", FromWide(small));
}

// One pass both writes what fits and tells the whole length, so that a caller with too small a buffer learns the
// size it needs, and one with a large enough buffer has the text at once.
size_t WriteOnce(OLECHAR* buffer, size_t capacity, const OLECHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is the whole length even when the buffer was too small, unlike the written count
    // that FormatTextV returns.
    size_t length = Trace::FormatInto(buffer, capacity, format, args);
    va_end(args);
    return length;
}

TEST(TraceFormat, OnePassWritesWhatFitsAndTellsTheWholeLength)
{
    const OLECHAR* format = OLESTR("%S returns 0x%08x for %s");
    const char* name = "SipAgentAddRegisterGenerator";
    const OLECHAR* uri = OLESTR("sip:1234");
    const std::string whole = "SipAgentAddRegisterGenerator returns 0x80004005 for sip:1234";
    // The whole text has 60 characters, so capacity 60 loses the last one and 61 is the first to
    // hold it all with its zero.
    for (size_t capacity : {0u, 1u, 2u, 30u, 60u, 61u, 200u}) {
        // The extra character is a guard at index capacity, checked at the end of the loop body.
        std::vector<OLECHAR> buffer(capacity + 1, OLESTR('#'));
        EXPECT_EQ(whole.size(), WriteOnce(capacity ? buffer.data() : nullptr, capacity, format, name, 0x80004005, uri))
            << capacity;
        // The call got a null buffer, so there is no text to compare.
        if (capacity == 0)
            continue;
        EXPECT_EQ(whole.substr(0, capacity - 1), FromWide(buffer.data())) << capacity;
        EXPECT_EQ(OLESTR('#'), buffer[capacity]) << "written past the capacity " << capacity;
    }
}

}  // namespace
