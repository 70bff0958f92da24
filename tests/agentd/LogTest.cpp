// The log's limiter for lines a stranger can repeat at will: one line per key and interval, the lines held back
// counted into the next one, and a bound on the keys that a stranger with many addresses cannot grow past.
#include "agentd/Log.h"

#include <gtest/gtest.h>

#include <string>

using Agentd::CLineLimiter;

namespace {

TEST(LineLimiter, AllowsOneLineAKeyAndIntervalAndCountsTheRest)
{
    CLineLimiter limiter(1000, 16);
    struct {
        const char* key;
        uint64_t at;
        bool allowed;
        uint64_t held;  // what an allowed line reports
    } steps[] = {
        {"a", 0, true, 0},    {"a", 10, false, 0},  {"a", 999, false, 0}, {"b", 999, true, 0},
        {"a", 1000, true, 2}, {"a", 1500, false, 0}, {"a", 5000, true, 1}, {"a", 6001, true, 0},
        {"b", 1200, false, 0}, {"b", 2000, true, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at));
        uint64_t held = 12345;
        bool allowed = limiter.Allow(s.key, s.at, held);
        EXPECT_EQ(s.allowed, allowed);
        if (allowed) {
            EXPECT_EQ(s.held, held);
        }
    }
}

TEST(LineLimiter, KeysPastTheBoundShareOneEntryUntilQuietOnesLeave)
{
    CLineLimiter limiter(1000, 2);
    uint64_t held = 0;
    ASSERT_TRUE(limiter.Allow("a", 0, held));
    ASSERT_TRUE(limiter.Allow("b", 0, held));
    // Full: a third and a fourth key share the overflow entry, so only one line between them.
    EXPECT_TRUE(limiter.Allow("c", 10, held));
    EXPECT_FALSE(limiter.Allow("d", 20, held));
    EXPECT_FALSE(limiter.Allow("c", 30, held));
    // Once a and b have been quiet for an interval with nothing held, their places go to new keys.
    EXPECT_TRUE(limiter.Allow("d", 1500, held));
    EXPECT_EQ(0u, held);
    EXPECT_TRUE(limiter.Allow("e", 1600, held));
    EXPECT_FALSE(limiter.Allow("e", 1700, held));
    // Full again, and d and e not quiet: the next new key shares the overflow, whose held lines it reports.
    EXPECT_TRUE(limiter.Allow("f", 1800, held));
    EXPECT_EQ(2u, held);
}

}  // namespace
