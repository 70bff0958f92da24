// The deadlines and holdings of one TCP connection, as values: what the worker's sweeps and totals are made of.
#include "agent/soft/TcpConnection.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>

using namespace SoftAgent;

namespace {

using std::chrono::milliseconds;

const TcpTimePoint kStart = TcpTimePoint() + std::chrono::hours(1);

CTcpSettings Settings(unsigned idleMs, unsigned slowMs)
{
    CTcpSettings settings;
    settings.idleMs = idleMs;
    settings.slowMs = slowMs;
    return settings;
}

TEST(TcpDeadlines, EachRuleRunsFromItsOwnMarkAndOnlyWhenSet)
{
    const CTcpSettings settings = Settings(300, 50);
    CTcpDeadlines d;
    EXPECT_EQ(kTcpNever, d.Earliest(settings, false));  // nothing marked: nothing to close for

    d.lastInput = kStart;
    EXPECT_EQ(kStart + milliseconds(300), d.Idle(settings, false));
    EXPECT_EQ(kTcpNever, d.Idle(settings, true));  // a run's own connection is never idle
    EXPECT_EQ(kTcpNever, d.Slow(settings));

    d.outputSince = kStart + milliseconds(100);
    d.messageSince = kStart + milliseconds(20);
    EXPECT_EQ(kStart + milliseconds(70), d.Slow(settings));  // the earlier of message and output
    EXPECT_EQ(kStart + milliseconds(70), d.Earliest(settings, false));
    d.messageSince = kTcpNever;
    EXPECT_EQ(kStart + milliseconds(150), d.Earliest(settings, true));

    // A setting of 0 switches its rule off, however long ago its mark.
    EXPECT_EQ(kTcpNever, d.Idle(Settings(0, 50), false));
    EXPECT_EQ(kTcpNever, d.Slow(Settings(300, 0)));
}

TEST(TcpDeadlines, GranularityIsASixteenthOfTheShortestSettingWithinBounds)
{
    const struct {
        unsigned idleMs, slowMs;
        long long expected;
    } cases[] = {
        {300000, 32000, 1000},  // capped at a second
        {3200, 1600, 100},
        {0, 1600, 100},         // a rule switched off does not count
        {1600, 0, 100},
        {10, 20, 1},            // never below a millisecond
        {0, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.idleMs) + "/" + std::to_string(c.slowMs));
        EXPECT_EQ(c.expected, DeadlineGranularity(Settings(c.idleMs, c.slowMs)).count());
    }
}

TEST(TcpTotals, FollowEachConnectionsChangeAndKeepTheMost)
{
    CTcpTotals totals;
    CTcpHoldings a{100, 10, 0}, b{300, 0, 40};
    totals.Replace(CTcpHoldings(), a);
    totals.Replace(CTcpHoldings(), b);
    EXPECT_EQ(400u, totals.held);
    EXPECT_EQ(10u, totals.input);
    EXPECT_EQ(40u, totals.output);
    CTcpHoldings smaller{120, 0, 0};
    totals.Replace(b, smaller);  // shrinks: the totals follow, the most does not
    EXPECT_EQ(220u, totals.held);
    EXPECT_EQ(0u, totals.output);
    EXPECT_EQ(300u, totals.most);
    totals.Remove(a);
    totals.Remove(smaller);
    EXPECT_EQ(0u, totals.held);
    EXPECT_EQ(0u, totals.input);
    EXPECT_EQ(0u, totals.output);
}

TEST(TcpConnectionOutput, StaysBelowTwiceTheLimit)
{
    CTcpConnection connection(-1, CPeer{"127.0.0.1", 5060}, 1024, 0);
    const std::string chunk(60, 'x');
    EXPECT_FALSE(connection.Queue(std::string(101, 'x'), 100));  // more than the limit at once
    EXPECT_TRUE(connection.Queue(chunk, 100));
    EXPECT_TRUE(connection.Queue(chunk, 100));                    // below the limit before: taken
    EXPECT_FALSE(connection.Queue(chunk, 100));                   // at or past it: refused
    EXPECT_EQ(120u, connection.out.size());
    EXPECT_EQ(static_cast<uint32_t>(EPOLLOUT), connection.WantedEvents(100));  // full: no more reading
    CTcpHoldings held = connection.Holdings();
    EXPECT_EQ(120u, held.output);
    EXPECT_GE(held.held, CTcpConnection::RecordBytes() + 120);
}

}  // namespace
