// vellhost's one number parser, which every command's numbers go through: decimal only, within the command's
// bounds, and never a long text that wraps round to a small number.
#include "tools/vellhost/CommandLine.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct CNumberCase {
    const char* text;
    unsigned long low, high;
    bool accepted;
    unsigned long value;  // when accepted
};

TEST(ParseNumber, TakesDecimalDigitsWithinTheBoundsOnly)
{
    const CNumberCase cases[] = {
        {"5060", 1, 65535, true, 5060},
        {"1", 1, 65535, true, 1},
        {"65535", 1, 65535, true, 65535},
        {"010", 0, 100, true, 10},  // a leading zero is not octal
        {"0", 0, 5, true, 0},
        {"0", 1, 65535, false, 0},
        {"65536", 1, 65535, false, 0},
        {"7", 1, 5, false, 0},  // one digit above a bound below ten
        {"", 0, 5, false, 0},
        {"0x10", 0, 100, false, 0},
        {"-1", 0, ULONG_MAX, false, 0},
        {"+1", 0, 5, false, 0},
        {" 1", 0, 5, false, 0},
        {"1 ", 0, 5, false, 0},
        {"1e3", 0, 5000, false, 0},
        {"4294967295", 0, 4294967295ul, true, 4294967295ul},
        {"4294967296", 0, 4294967295ul, false, 0},
        // Wraps to 0 in 64 bits, to 0 in 32: refused whatever the width of unsigned long.
        {"18446744073709551616", 0, ULONG_MAX, false, 0},
        {"99999999999999999999999", 0, ULONG_MAX, false, 0},
    };
    for (const CNumberCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" in " + std::to_string(c.low) + ".." + std::to_string(c.high));
        unsigned long value = 12345;
        ASSERT_EQ(c.accepted, ParseNumber(c.text, c.low, c.high, value));
        EXPECT_EQ(c.accepted ? c.value : 12345ul, value) << "a refused text leaves the value as it was";
    }
}

TEST(TakeValue, ConsumesTheNextArgumentUnlessItIsMissingOrEmpty)
{
    const std::vector<std::string> args = {"--port", "5060", "--user", "", "--trace"};
    std::string value;
    size_t i = 0;
    ASSERT_TRUE(TakeValue(args, i, value));
    EXPECT_EQ("5060", value);
    EXPECT_EQ(1u, i);
    i = 2;
    EXPECT_FALSE(TakeValue(args, i, value)) << "an empty value";
    EXPECT_EQ(2u, i);
    i = 4;
    EXPECT_FALSE(TakeValue(args, i, value)) << "no value at the end";
    EXPECT_EQ(4u, i);
    EXPECT_EQ("5060", value);
}

}  // namespace
