// The three timer values: where they are read from, their bounds and defaults, and every line the read traces.
#include "platform/TraceSession.h"
#include "plugin/TimerSettings.h"
#include "tests/support/TestRegistry.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The same three names are spelled again as UTF-16 literals in ReadsTheThreeValuesInOrderByName,
// so a renamed value has to be changed in both places.
const char kExpireName[] = "Expire_Header_Value";
const char kNatName[] = "NAT_Keepalive_Interval";
const char kRetransmitName[] = "Register_Retransmit_Interval";

// These are the lines a read ends with, whether the key was opened or not. They carry the final
// values, after defaults and bounds have been applied.
Lines SetLines(int expires, int nat, int retransmit)
{
    return {{4, "Expire Timer set to " + std::to_string(expires)},
            {4, "NAT Timer set to " + std::to_string(nat)},
            {4, "Retransmit Timer set to " + std::to_string(retransmit)}};
}

// The lines of a read whose open succeeds and in which no value throws. The numbers are what the
// fields hold before the bounds are applied: a stored 179 appears here as 179 and only later in
// SetLines as 3600.
Lines FoundLines(int expires, int nat, int retransmit)
{
    return {{4, "Found Registry Key"},
            {4, "Found Expire Timer " + std::to_string(expires)},
            {4, "Found NAT Timer " + std::to_string(nat)},
            {4, "Found Registry Retransmit Timer " + std::to_string(retransmit)}};
}

// The first list is taken by value so that it can be extended in place and returned, which also
// lets a braced list be passed for it.
Lines Join(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TimerSettingsRead : public ::testing::Test {
protected:
    // ASSERT_TRUE returns only from this helper. After a failed write the calling test still goes
    // on, with its failure already recorded.
    void Write(const std::vector<CTestRegistryValue>& values)
    {
        std::string error;
        ASSERT_TRUE(m_registry.WriteKey(values, error)) << error;
    }
    // GoogleTest builds a new fixture object for each test, so a test that needs a key has to
    // write it itself.
    CTestRegistry m_registry;
};

TEST_F(TimerSettingsRead, NoKeyGivesTheDefaultsWithTheOpenFailure)
{
    // The session has to be open before the read, because Lines() is compared with the whole trace
    // of the read, in order.
    Platform::CTraceSession session(GUID_TraceControl, 5);
    CTimerSettings settings = ReadTimerSettings();
    EXPECT_EQ(3600u, settings.Expires);
    EXPECT_EQ(30u, settings.NatKeepaliveInterval);
    EXPECT_EQ(30u, settings.RetransmitInterval);
    // 2: the system's code for a key that is not there.
    EXPECT_EQ(Join({{4, "RegKey.Open() returns 0x2"}}, SetLines(3600, 30, 30)), session.Lines());
}

// Both arrays run in the order expire, NAT, retransmit, the same order in which the lines are
// traced.
struct BoundsCase {
    const char* what;
    DWORD stored[3];
    DWORD expected[3];
    Lines outOfBounds;  // the level-3 lines, in order
};

// The limits are inclusive: 180 to 7200 for expire, 20 to 120 for NAT and 20 to 1200 for
// retransmit. A value outside them becomes the default and not the nearest limit, so 7201 gives
// 3600 rather than 7200.
const BoundsCase kBoundsCases[] = {
    {"lower bounds kept", {180, 20, 20}, {180, 20, 20}, {}},
    {"upper bounds kept", {7200, 120, 1200}, {7200, 120, 1200}, {}},
    {"inside kept", {600, 45, 300}, {600, 45, 300}, {}},
    {"just below replaced",
     {179, 19, 19},
     {3600, 30, 30},
     {{3, "Expire Registry is out of bounds 179: Resetting to default 3600"},
      {3, "NAT Registry is out of bounds 19: Resetting to default 30"},
      {3, "Retransmit Registry is out of bounds 19: Resetting to default 30"}}},
    {"just above replaced",
     {7201, 121, 1201},
     {3600, 30, 30},
     {{3, "Expire Registry is out of bounds 7201: Resetting to default 3600"},
      {3, "NAT Registry is out of bounds 121: Resetting to default 30"},
      {3, "Retransmit Registry is out of bounds 1201: Resetting to default 30"}}},
    {"zero replaced",
     {0, 0, 0},
     {3600, 30, 30},
     {{3, "Expire Registry is out of bounds 0: Resetting to default 3600"},
      {3, "NAT Registry is out of bounds 0: Resetting to default 30"},
      {3, "Retransmit Registry is out of bounds 0: Resetting to default 30"}}},
    // Compared unsigned, so it is out of bounds; printed signed.
    {"all ones replaced",
     {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
     {3600, 30, 30},
     {{3, "Expire Registry is out of bounds -1: Resetting to default 3600"},
      {3, "NAT Registry is out of bounds -1: Resetting to default 30"},
      {3, "Retransmit Registry is out of bounds -1: Resetting to default 30"}}},
    {"only one out of bounds",
     {7200, 200, 20},
     {7200, 30, 20},
     {{3, "NAT Registry is out of bounds 200: Resetting to default 30"}}},
    // Each value has its own bounds: what suits one is out for another.
    {"bounds not shared",
     {120, 1200, 7200},
     {3600, 30, 30},
     {{3, "Expire Registry is out of bounds 120: Resetting to default 3600"},
      {3, "NAT Registry is out of bounds 1200: Resetting to default 30"},
      {3, "Retransmit Registry is out of bounds 7200: Resetting to default 30"}}},
};

TEST_F(TimerSettingsRead, StoredValuesAreBoundedOneByOne)
{
    for (const BoundsCase& c : kBoundsCases) {
        SCOPED_TRACE(c.what);
        // Each case stores all three values, so nothing from the case before it can show through.
        Write({DwordValue(kExpireName, c.stored[0]), DwordValue(kNatName, c.stored[1]),
               DwordValue(kRetransmitName, c.stored[2])});
        // Opened inside the loop so that the lines of one case are not compared together with
        // those of another.
        Platform::CTraceSession session(GUID_TraceControl, 5);
        CTimerSettings settings = ReadTimerSettings();
        EXPECT_EQ(c.expected[0], settings.Expires);
        EXPECT_EQ(c.expected[1], settings.NatKeepaliveInterval);
        EXPECT_EQ(c.expected[2], settings.RetransmitInterval);
        // The casts give the signed form in which the lines print the values: a stored 0xFFFFFFFF
        // becomes -1.
        Lines expected = FoundLines(static_cast<int>(c.stored[0]), static_cast<int>(c.stored[1]),
                                    static_cast<int>(c.stored[2]));
        // The order of the joins is part of the check. All three values are read first, then the
        // bounds are applied, and the final values come last. With 7200, 200 and 20 stored, that
        // makes four found lines, one level-3 line and three set lines.
        expected = Join(Join(expected, c.outOfBounds), SetLines(static_cast<int>(c.expected[0]),
                                                                static_cast<int>(c.expected[1]),
                                                                static_cast<int>(c.expected[2])));
        EXPECT_EQ(expected, session.Lines());
    }
}

// A value that is absent still gets its found line, showing the default already in the field. That
// default lies within the bounds, so no level-3 line follows.
TEST_F(TimerSettingsRead, MissingValueShowsItsDefaultInItsLine)
{
    Write({DwordValue(kNatName, 60)});
    Platform::CTraceSession session(GUID_TraceControl, 5);
    CTimerSettings settings = ReadTimerSettings();
    EXPECT_EQ(3600u, settings.Expires);
    EXPECT_EQ(60u, settings.NatKeepaliveInterval);
    EXPECT_EQ(30u, settings.RetransmitInterval);
    EXPECT_EQ(Join(FoundLines(3600, 60, 30), SetLines(3600, 60, 30)), session.Lines());
}

TEST_F(TimerSettingsRead, ValueOfAnotherTypeKeepsTheDefault)
{
    // The text "900" would be within the bounds if it were converted to a number. Getting 3600
    // back shows that the stored type decides, and that the text is not parsed.
    Write({TextValue(kExpireName, "900"), DwordValue(kNatName, 25), DwordValue(kRetransmitName, 40)});
    Platform::CTraceSession session(GUID_TraceControl, 5);
    CTimerSettings settings = ReadTimerSettings();
    EXPECT_EQ(3600u, settings.Expires);
    EXPECT_EQ(25u, settings.NatKeepaliveInterval);
    EXPECT_EQ(40u, settings.RetransmitInterval);
    EXPECT_EQ(Join(FoundLines(3600, 25, 40), SetLines(3600, 25, 40)), session.Lines());
}

TEST_F(TimerSettingsRead, EveryReadGoesToTheRegistryAfresh)
{
    // Both stored numbers are within bounds and differ from the default, so a result kept from an
    // earlier call would show. After RemoveKey a remembered 1800 would fail the last check.
    Write({DwordValue(kExpireName, 900)});
    EXPECT_EQ(900u, ReadTimerSettings().Expires);
    Write({DwordValue(kExpireName, 1800)});
    EXPECT_EQ(1800u, ReadTimerSettings().Expires);
    m_registry.RemoveKey();
    EXPECT_EQ(3600u, ReadTimerSettings().Expires);
}

// A key whose operations misbehave on cue, to reach the guards that the real registry never triggers.
class CScriptedKey : public ITimerSettingsKey {
public:
    // kFirst, kSecond and kThird must stay consecutive and in this order, because QueryDWORDValue
    // finds the step by adding the index of the read to kFirst.
    enum Step { kNone, kOpen, kFirst, kSecond, kThird };
    LONG openStatus = ERROR_SUCCESS;
    Step throwAt = kNone;
    // All three are within their bounds and differ from the defaults 3600, 30 and 30, so a result
    // shows whether the read or the default supplied it.
    DWORD values[3] = {900, 60, 300};
    bool writeBeforeThrow = false;  // the failing read leaves its value in the field before it throws
    // Besides recording the names, its size tells which read comes next. A key therefore serves
    // one ReadTimerSettings call; a second would start at index 3.
    std::vector<std::u16string> asked;

    // A scripted throw takes precedence over openStatus.
    LONG Open() override
    {
        if (throwAt == kOpen)
            throw std::runtime_error("open");
        return openStatus;
    }
    LONG QueryDWORDValue(const WCHAR* name, DWORD& value) override
    {
        // Taken before the name is added, so the first read has index 0. With throwAt at kSecond,
        // the second read has index 1, kFirst + 1 equals kSecond, and it throws.
        size_t index = asked.size();
        // Recorded before a possible throw, so a failing read counts as asked. The cast relies on
        // WCHAR being a 16-bit unit, as it is on Windows.
        asked.push_back(reinterpret_cast<const char16_t*>(name));
        if (index < 3 && throwAt == static_cast<Step>(kFirst + index)) {
            if (writeBeforeThrow)
                value = values[index];
            throw std::runtime_error("read");
        }
        // A read past the third would succeed and leave the caller's value untouched.
        if (index < 3)
            value = values[index];
        return ERROR_SUCCESS;
    }
};

// The scripted key answers by position and ignores the name, so the names and their order are
// compared separately from the values.
TEST(TimerSettingsGuards, ReadsTheThreeValuesInOrderByName)
{
    CScriptedKey key;
    CTimerSettings settings = ReadTimerSettings(key);
    std::vector<std::u16string> expected = {u"Expire_Header_Value", u"NAT_Keepalive_Interval",
                                            u"Register_Retransmit_Interval"};
    EXPECT_EQ(expected, key.asked);
    EXPECT_EQ(900u, settings.Expires);
    EXPECT_EQ(60u, settings.NatKeepaliveInterval);
    EXPECT_EQ(300u, settings.RetransmitInterval);
}

TEST(TimerSettingsGuards, ThrowingReadDefaultsThatValueAndGoesOn)
{
    // The expected lines hold the whole trace, so they also prove that the two values which did
    // not throw are kept.
    struct GuardCase {
        CScriptedKey::Step step;
        bool writeBeforeThrow;
        Lines expected;
    };
    const GuardCase cases[] = {
        {CScriptedKey::kFirst, false,
         Join({{4, "Found Registry Key"},
               {4, "Expire Timer Throws - defaulting 3600"},
               {4, "Found NAT Timer 60"},
               {4, "Found Registry Retransmit Timer 300"}},
              SetLines(3600, 60, 300))},
        {CScriptedKey::kSecond, false,
         Join({{4, "Found Registry Key"},
               {4, "Found Expire Timer 900"},
               {4, "NAT Timer Throws - defaulting 30"},
               {4, "Found Registry Retransmit Timer 300"}},
              SetLines(900, 30, 300))},
        {CScriptedKey::kThird, false,
         Join({{4, "Found Registry Key"},
               {4, "Found Expire Timer 900"},
               {4, "Found NAT Timer 60"},
               {4, "Registry Retransmit Timer Throws - defaulting 30"}},
              SetLines(900, 60, 30))},
        // The line shows what the field holds, and the bounds still apply to it.
        {CScriptedKey::kSecond, true,
         Join({{4, "Found Registry Key"},
               {4, "Found Expire Timer 900"},
               {4, "NAT Timer Throws - defaulting 5"},
               {4, "Found Registry Retransmit Timer 300"},
               {3, "NAT Registry is out of bounds 5: Resetting to default 30"}},
              SetLines(900, 30, 300))},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        CScriptedKey key;
        key.throwAt = c.step;
        key.writeBeforeThrow = c.writeBeforeThrow;
        // 5 is below the NAT minimum of 20. In the case that writes before throwing, the field
        // therefore holds 5 when the exception is caught, and the bounds check afterwards turns it
        // into 30. The other cases keep the ordinary 60.
        key.values[1] = c.writeBeforeThrow ? 5 : 60;
        Platform::CTraceSession session(GUID_TraceControl, 5);
        ReadTimerSettings(key);
        EXPECT_EQ(3u, key.asked.size()) << "the values after a throwing one are still read";
        EXPECT_EQ(c.expected, session.Lines());
    }
}

// The exception must not leave ReadTimerSettings. It has its own line, without a status, and no
// value is asked for.
TEST(TimerSettingsGuards, ThrowingOpenGivesTheDefaults)
{
    CScriptedKey key;
    key.throwAt = CScriptedKey::kOpen;
    Platform::CTraceSession session(GUID_TraceControl, 5);
    CTimerSettings settings = ReadTimerSettings(key);
    EXPECT_EQ(3600u, settings.Expires);
    EXPECT_EQ(30u, settings.NatKeepaliveInterval);
    EXPECT_EQ(30u, settings.RetransmitInterval);
    EXPECT_TRUE(key.asked.empty());
    EXPECT_EQ(Join({{4, "Registry Open Throws"}}, SetLines(3600, 30, 30)), session.Lines());
}

TEST(TimerSettingsGuards, FailedOpenReadsNothing)
{
    CScriptedKey key;
    // Unlike a throw, a returned status is printed in hexadecimal in the open line, and the
    // defaults follow.
    key.openStatus = 5;  // access denied
    Platform::CTraceSession session(GUID_TraceControl, 5);
    ReadTimerSettings(key);
    EXPECT_TRUE(key.asked.empty());
    EXPECT_EQ(Join({{4, "RegKey.Open() returns 0x5"}}, SetLines(3600, 30, 30)), session.Lines());
}

}  // namespace
