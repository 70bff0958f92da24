// The control port's book of strangers by address, on explicit times: refusals free up to a count, then waits that
// double up to a cap, counts halved by each quiet interval, and records dropped only when nothing is left in them.
#include "agentd/ControlSources.h"

#include <gtest/gtest.h>

#include <cstdint>

using Agentd::CControlLimits;
using Agentd::CSourceBook;

namespace {

constexpr uint32_t kAddress = 0x0100007f;  // 127.0.0.1 in network order
constexpr uint32_t kOther = 0x0200007f;

CControlLimits Limits()
{
    CControlLimits limits;
    limits.freeRefusals = 2;
    limits.backoffFirstMs = 100;
    limits.backoffMaxMs = 350;
    limits.backoffDecayMs = 10000;
    return limits;
}

TEST(SourceBook, RefusalsPastTheFreeOnesWaitLongerEachTimeUpToTheCap)
{
    const CControlLimits limits = Limits();
    CSourceBook book(limits);
    // Each row: one more refusal at `at`, then whether the address waits and for how long.
    struct {
        uint64_t at;
        bool blocked;
        uint64_t waitMs;
    } const rows[] = {
        {1000, false, 0},  // 1: free
        {1001, false, 0},  // 2: free
        {1002, true, 100},  // 3: the first wait
        {1003, true, 200},  // 4: doubled
        {1004, true, 350},  // 5: 400, capped
        {1005, true, 350},  // 6: stays at the cap
    };
    unsigned count = 0;
    for (const auto& row : rows) {
        book.Refused(kAddress, row.at);
        ++count;
        unsigned refusals = 0;
        uint64_t waitMs = 0;
        EXPECT_EQ(row.blocked, book.Blocked(kAddress, row.at, refusals, waitMs)) << "refusal " << count;
        if (row.blocked) {
            EXPECT_EQ(row.waitMs, waitMs) << "refusal " << count;
            EXPECT_EQ(count, refusals) << "refusal " << count;
        }
    }
    unsigned refusals = 0;
    uint64_t waitMs = 0;
    EXPECT_FALSE(book.Blocked(kAddress, 1005 + 350, refusals, waitMs)) << "the wait ends on time";
    EXPECT_FALSE(book.Blocked(kOther, 1005, refusals, waitMs)) << "another address owes nothing";
}

TEST(SourceBook, EachQuietIntervalHalvesTheCountOfRefusals)
{
    const CControlLimits limits = Limits();
    CSourceBook book(limits);
    for (uint64_t at = 0; at < 8; ++at)
        book.Refused(kAddress, at);  // 8 refusals; the last at 7
    // Two intervals later the count is 2, as free as the first two: the next refusal is the third, a first wait.
    book.Refused(kAddress, 7 + 2 * limits.backoffDecayMs);
    unsigned refusals = 0;
    uint64_t waitMs = 0;
    ASSERT_TRUE(book.Blocked(kAddress, 7 + 2 * limits.backoffDecayMs, refusals, waitMs));
    EXPECT_EQ(3u, refusals);
    EXPECT_EQ(limits.backoffFirstMs, waitMs);
}

TEST(SourceBook, PendingConnectionsAreCountedPerAddressAndTheirRecordGoesWithThem)
{
    const CControlLimits limits = Limits();
    CSourceBook book(limits);
    book.Reserve(kAddress, 0);
    book.AddPending(kAddress);
    book.Reserve(kAddress, 0);
    book.AddPending(kAddress);
    EXPECT_EQ(2u, book.Pending(kAddress));
    EXPECT_EQ(0u, book.Pending(kOther));
    book.Forget(kAddress, 0);
    EXPECT_EQ(2u, book.Pending(kAddress)) << "a record with connections in it stays";
    // A refusal keeps the record while its connections go, so that one removal too many would show.
    book.Refused(kAddress, 0);
    book.RemovePending(kAddress, 0);
    book.RemovePending(kAddress, 0);
    book.RemovePending(kAddress, 0);
    EXPECT_EQ(0u, book.Pending(kAddress)) << "the count does not wrap";

    // Refusals keep a record without connections until they decay, and its wait holds meanwhile.
    book.Refused(kAddress, 1);
    book.Refused(kAddress, 2);
    book.Forget(kAddress, 2);
    unsigned refusals = 0;
    uint64_t waitMs = 0;
    EXPECT_TRUE(book.Blocked(kAddress, 3, refusals, waitMs)) << "forgetting an address does not lift its wait";
    EXPECT_EQ(3u, refusals);
}

}  // namespace
