// The trace provider against the in-process trace session: enabling, levels, the record and event layout, the
// holder's life cycle and every failure path.
#include "trace/TraceProvider.h"

#include "platform/Seams.h"
#include "platform/TraceSession.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Platform::CTraceEvent;
using Platform::CTraceSession;

namespace {

// A pointer that faults when read: a filtered-out message that formatted anything would crash on it.
const OLECHAR* const kUnreadable = reinterpret_cast<const OLECHAR*>(static_cast<uintptr_t>(8));

// A second control GUID, different from GUID_TraceControl, so a session and a provider built on it
// can enable and disable each other without involving the process's provider.
const GUID kOtherControl = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The provider, the armed allocation failures, the registration refusal and the collected debug
// lines all belong to the process, not to a test. Resetting them both before and after keeps a
// test that stopped at a failed ASSERT from affecting the next one.
class TraceProviderTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset()
    {
        // Works with no provider held too, which is the case when a test never traced. The next
        // trace call then builds and registers a new one.
        ReleaseTraceProvider();
        Platform::ResetAllocationFailures();
        Platform::RefuseTraceRegistrations(0);
        // Taking the lines also empties the store; the result is dropped on purpose, so a test
        // that expects no debug output starts from nothing.
        Platform::TakeDebugLines();
    }

    // Writes one message at every level from 1 to 6 and returns the levels that were reported written.
    static std::vector<int> WriteAllLevels()
    {
        std::vector<int> written;
        // Going up to 6 makes the upper edge visible: a session at level 5 stops one short of the
        // loop's end, while one at level 8 lets all six through.
        for (LONG level = 1; level <= 6; ++level) {
            HRESULT hr = TraceMessage(level, OLESTR("level %d"), static_cast<int>(level));
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
            if (hr == S_OK)
                written.push_back(static_cast<int>(level));
        }
        return written;
    }

    // Returns the session's lines as levels, in the order they were written, and checks that each
    // text names the level its event carries. It therefore suits only sessions whose messages all
    // read "level N". The events stay in the session, so a second call sees them again unless
    // TakeEvents comes between.
    static std::vector<int> Levels(const CTraceSession& session)
    {
        std::vector<int> levels;
        for (const auto& line : session.Lines()) {
            EXPECT_EQ("level " + std::to_string(line.first), line.second);
            levels.push_back(line.first);
        }
        return levels;
    }
};

// WriteMessage takes a va_list, so this wraps the arguments for it. Calling the provider directly
// goes round the checks in TraceMessage and WriteTraceMessage and leaves the provider's own level
// test to decide.
HRESULT WriteThrough(CTraceProvider* provider, LONG level, const OLECHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    HRESULT hr = provider->WriteMessage(level, format, args);
    va_end(args);
    return hr;
}

// Copies instead of casting, since a byte vector promises no ULONG alignment at an arbitrary
// offset. There is no bounds check: the caller must know that offset + 4 lies within the data.
uint32_t ReadUlong(const std::vector<BYTE>& data, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, data.data() + offset, sizeof(value));
    return value;
}

// Calls the control callback directly, with the provider as its context and a buffer naming the
// given session. This lets a test send codes and handles that CTraceSession's Enable and Disable
// would not, and see the status returned.
ULONG SendRequest(CTraceProvider* provider, WMIDPREQUESTCODE code, TRACEHANDLE session)
{
    WNODE_HEADER buffer = CTraceSession::MakeEnableBuffer(session);
    ULONG size = sizeof(buffer);
    return CTraceProvider::ControlCallback(code, provider, &size, &buffer);
}

TEST_F(TraceProviderTest, WritesNothingBeforeASessionEnablesIt)
{
    CTraceProvider* provider = AcquireTraceProvider();
    ASSERT_NE(nullptr, provider);
    EXPECT_FALSE(provider->Enabled());
    EXPECT_EQ(3, provider->Level());
    EXPECT_EQ(0u, provider->Logger());
    // The lowest values would pass any comparison with a level, so only the missing enable can
    // refuse them. The unreadable argument shows that the refusal comes before any formatting.
    for (LONG level : {INT_MIN, -1, 0, 1, 2, 3, 4, 5, 6, INT_MAX})
        EXPECT_EQ(S_FALSE, TraceMessage(level, OLESTR("%s"), kUnreadable)) << level;
    // Started only after the messages, to show that refused ones were not kept back and delivered
    // once a session enabled the provider.
    CTraceSession session(GUID_TraceControl, 5);
    EXPECT_TRUE(session.Events().empty());
}

// The level a session asks for, and the levels out of WriteAllLevels' 1 to 6 that must then get
// through.
struct LevelCase {
    UCHAR sessionLevel;
    std::vector<int> written;
};

TEST_F(TraceProviderTest, SessionLevelDecidesWhatIsWritten)
{
    // Requests of 1, 2, 5 and 8 are taken as given. Requests of 0, 9 and 255 end at the default
    // level 3, so they write 1, 2 and 3; a 9 taken literally would have written all six.
    const LevelCase cases[] = {
        {5, {1, 2, 3, 4, 5}}, {2, {1, 2}},    {1, {1}},        {8, {1, 2, 3, 4, 5, 6}},
        {0, {1, 2, 3}},       {9, {1, 2, 3}}, {255, {1, 2, 3}},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sessionLevel));
        // A new provider for each case starts at the default level, so a level left by the case
        // before cannot pass for the result of this one. It is registered before its session
        // starts, so the enable reaches an existing provider.
        ReleaseTraceProvider();
        ASSERT_NE(nullptr, AcquireTraceProvider());
        CTraceSession session(GUID_TraceControl, c.sessionLevel);
        EXPECT_TRUE(AcquireTraceProvider()->Enabled());
        // The return codes and the delivered events are compared separately: a message reported as
        // written must also have arrived, and a refused one must not.
        EXPECT_EQ(c.written, WriteAllLevels());
        EXPECT_EQ(c.written, Levels(session));
    }
}

TEST_F(TraceProviderTest, SessionThatExistsBeforeRegistrationEnablesDuringIt)
{
    CTraceSession session(GUID_TraceControl, 4);
    // The first message creates the provider; the session's enable arrives while it registers, so the message
    // itself is written.
    EXPECT_EQ(S_OK, TraceMessage(4, OLESTR("level %d"), 4));
    EXPECT_EQ(session.Handle(), AcquireTraceProvider()->Logger());
    EXPECT_EQ(std::vector<int>{4}, Levels(session));
}

TEST_F(TraceProviderTest, DisableRestoresTheDefaultLevelForTheNextEnable)
{
    CTraceSession session(GUID_TraceControl, 5);
    CTraceProvider* provider = AcquireTraceProvider();
    EXPECT_EQ(5, provider->Level());
    session.Disable();
    EXPECT_FALSE(provider->Enabled());
    EXPECT_EQ(0u, provider->Logger());
    EXPECT_EQ(3, provider->Level());
    for (LONG level = 1; level <= 5; ++level)
        EXPECT_EQ(S_FALSE, TraceMessage(level, OLESTR("%s"), kUnreadable));
    session.TakeEvents();
    // Asks for level 0, which names no level of its own. Had the earlier 5 survived the disable
    // and stayed in force, levels 4 and 5 would be written here as well.
    session.Enable(0);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), WriteAllLevels());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Levels(session));
}

TEST_F(TraceProviderTest, LaterSessionTakesOverHandleAndLevel)
{
    CTraceSession first(GUID_TraceControl, 5);
    // Both sessions use the same control GUID, and the provider holds one logger handle and one
    // level. The second enable replaces both, so the first session receives nothing, even at
    // levels it asked for.
    CTraceSession second(GUID_TraceControl, 2);
    EXPECT_EQ(second.Handle(), AcquireTraceProvider()->Logger());
    EXPECT_EQ((std::vector<int>{1, 2}), WriteAllLevels());
    EXPECT_TRUE(first.Events().empty());
    EXPECT_EQ((std::vector<int>{1, 2}), Levels(second));
}

TEST_F(TraceProviderTest, RecordAndEventHaveTheFixedLayout)
{
    CTraceSession session(GUID_TraceControl, 5);
    CTraceProvider* provider = AcquireTraceProvider();
    struct RecordCase {
        const OLECHAR* text;
        size_t characters;
        LONG level;
        size_t size;
    };
    // The size is 40 bytes ahead of the text, two per character and two for the terminating zero:
    // 40 + 0 + 2 = 42, 40 + 20 + 2 = 62 and 40 + 2 + 2 = 44.
    const RecordCase cases[] = {{OLESTR(""), 0, 1, 42}, {OLESTR("0123456789"), 10, 5, 62}, {OLESTR("x"), 1, 3, 44}};
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(FromWide(c.text));
        ASSERT_EQ(S_OK, TraceMessage(c.level, OLESTR("%s"), c.text));
        // Taking the events empties the session, so each case finds exactly its own.
        std::vector<CTraceEvent> events = session.TakeEvents();
        ASSERT_EQ(1u, events.size());
        const CTraceEvent& e = events[0];

        EXPECT_EQ(64, e.header.Size);
        EXPECT_EQ(1u, e.mofCount);
        EXPECT_EQ(0, e.header.FieldTypeFlags);
        EXPECT_EQ(32, e.header.Class.Type);
        EXPECT_EQ(c.level, e.header.Class.Level);
        EXPECT_EQ(0, e.header.Class.Version);
        EXPECT_EQ(0u, e.header.ThreadId);
        EXPECT_EQ(0u, e.header.ProcessId);
        EXPECT_EQ(0, e.header.TimeStamp.QuadPart);
        EXPECT_EQ(0x001A0000u, e.header.Flags);
        EXPECT_EQ(0u, e.header.ClientContext);
        // The header carries the address of the provider's event class, not a copy of the GUID, so
        // that member must stay alive and in place while the event is written. The next check
        // compares the GUID found for the event.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&provider->EventClass()), e.header.GuidPtr);
        EXPECT_EQ(GuidText(GUID_TraceEventClass), GuidText(e.eventClass));

        const std::vector<BYTE>& d = e.data;
        size_t size = c.size;
        // Has to be fatal: the reads below use fixed offsets up to byte 39 and offsets counted
        // back from the end, without bounds checks of their own.
        ASSERT_EQ(size, d.size());
        EXPECT_EQ(1u, ReadUlong(d, 0));
        EXPECT_EQ(40u, ReadUlong(d, 4));
        EXPECT_EQ(1u, ReadUlong(d, 8));
        EXPECT_EQ(2u, ReadUlong(d, 12));
        // The record states its own full size, text and terminating zero included, so it equals
        // the length of the event data.
        EXPECT_EQ(size, ReadUlong(d, 16));
        // These 16 bytes fill offsets 20 to 35; one more ULONG at 36 ends the fixed part, and the
        // text starts at 40.
        const BYTE control[16] = {0xF4, 0x82, 0xFF, 0x2C, 0xAC, 0xE7, 0x38, 0x4D,
                                  0x94, 0xEC, 0xE5, 0x08, 0x92, 0x9D, 0x9C, 0x5B};
        EXPECT_EQ(0, std::memcmp(control, d.data() + 20, sizeof(control)));
        EXPECT_EQ(0x00564300u, ReadUlong(d, 36));
        for (size_t i = 0; i < c.characters; ++i) {
            // Low byte first, then a zero high byte. In the ten-character case the last character
            // lies at offsets 58 and 59 and the terminator at 60 and 61.
            EXPECT_EQ(static_cast<BYTE>(c.text[i]), d[40 + 2 * i]);
            EXPECT_EQ(0, d[41 + 2 * i]);
        }
        EXPECT_EQ(0, d[size - 2]);
        EXPECT_EQ(0, d[size - 1]);
    }
}

TEST_F(TraceProviderTest, OtherRequestCodesAreRefusedAndChangeNothing)
{
    CTraceSession session(GUID_TraceControl, 5);
    CTraceProvider* provider = AcquireTraceProvider();
    for (WMIDPREQUESTCODE code : {WMI_GET_ALL_DATA, WMI_GET_SINGLE_INSTANCE, WMI_SET_SINGLE_INSTANCE,
                                  WMI_SET_SINGLE_ITEM, WMI_ENABLE_COLLECTION, WMI_DISABLE_COLLECTION, WMI_REGINFO,
                                  WMI_EXECUTE_METHOD}) {
        // The request carries the handle of the session that is really enabled, so it is the code
        // alone that gets it refused. Handle, level and state are read again after each code, to
        // catch one that changed something before failing.
        EXPECT_EQ(87u, SendRequest(provider, code, session.Handle())) << code;
        EXPECT_TRUE(provider->Enabled());
        EXPECT_EQ(5, provider->Level());
        EXPECT_EQ(session.Handle(), provider->Logger());
    }
    EXPECT_EQ(S_OK, TraceMessage(5, OLESTR("level 5")));
}

TEST_F(TraceProviderTest, EnableWithUnknownSessionIsRefusedAndKeepsTheState)
{
    const TRACEHANDLE unknown = 0x56454C4C0000FFFFull;
    {
        // Not yet enabled: stays disabled.
        CTraceProvider* provider = AcquireTraceProvider();
        // The request code is a valid one here, so the refusal comes from the handle. The provider
        // must not take over a level or a logger before the handle has proved good.
        EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), SendRequest(provider, WMI_ENABLE_EVENTS, unknown));
        EXPECT_FALSE(provider->Enabled());
        EXPECT_EQ(3, provider->Level());
        EXPECT_EQ(S_FALSE, TraceMessage(1, OLESTR("%s"), kUnreadable));
    }
    {
        // Enabled: goes on writing to the session that enabled it.
        CTraceSession session(GUID_TraceControl, 5);
        // The same provider as in the block above, since nothing released it; the session's
        // constructor has enabled it in the meantime.
        CTraceProvider* provider = AcquireTraceProvider();
        EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), SendRequest(provider, WMI_ENABLE_EVENTS, unknown));
        EXPECT_TRUE(provider->Enabled());
        EXPECT_EQ(5, provider->Level());
        EXPECT_EQ(session.Handle(), provider->Logger());
        EXPECT_EQ(S_OK, TraceMessage(5, OLESTR("level 5")));
        EXPECT_EQ(std::vector<int>{5}, Levels(session));
        EXPECT_TRUE(Platform::TakeDebugLines().empty());
    }
}

TEST_F(TraceProviderTest, ProviderIsCreatedOnceAndReleasedOnRequest)
{
    ASSERT_EQ(0u, Platform::RegisteredTraceProviders());
    CTraceProvider* first = AcquireTraceProvider();
    ASSERT_NE(nullptr, first);
    EXPECT_NE(0u, first->Registration());
    EXPECT_EQ(first, AcquireTraceProvider());
    EXPECT_EQ(1u, Platform::RegisteredTraceProviders());

    ReleaseTraceProvider();
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());
    // Releasing with nothing held must do nothing, as the fixture's Reset relies on that.
    ReleaseTraceProvider();
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());

    // The next message builds a fresh provider, which a session then enables.
    CTraceSession session(GUID_TraceControl, 5);
    EXPECT_EQ(S_OK, TraceMessage(5, OLESTR("level 5")));
    EXPECT_EQ(1u, Platform::RegisteredTraceProviders());
    EXPECT_TRUE(AcquireTraceProvider()->Enabled());
}

TEST_F(TraceProviderTest, RefusedRegistrationLeavesAProviderThatNeverWrites)
{
    CTraceSession session(GUID_TraceControl, 5);
    Platform::RefuseTraceRegistrations(5);
    CTraceProvider* provider = AcquireTraceProvider();
    ASSERT_NE(nullptr, provider);
    // A registration handle of zero marks the refused registration. The object is still created
    // and held, unlike after a failed allocation, where the holder stays empty and the next
    // message tries again.
    EXPECT_EQ(0u, provider->Registration());
    EXPECT_FALSE(provider->Enabled());
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());
    Platform::RefuseTraceRegistrations(0);
    // Not retried: the provider exists and stays unregistered.
    session.Enable(5);
    for (LONG level = 1; level <= 5; ++level)
        EXPECT_EQ(S_FALSE, TraceMessage(level, OLESTR("%s"), kUnreadable));
    // The same pointer proves that the holder kept the unregistered provider, although
    // registrations would succeed again by now. Only ReleaseTraceProvider clears the way for a new
    // attempt.
    EXPECT_EQ(provider, AcquireTraceProvider());
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());
    EXPECT_TRUE(session.Events().empty());
    ReleaseTraceProvider();
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());
}

TEST_F(TraceProviderTest, RefusedEventGoesToTheDebuggerAndStillCountsAsWritten)
{
    CTraceSession session(GUID_TraceControl, 5);
    session.RefuseEvents(1450);
    // S_OK means that the message passed the filter and was handed over, not that a session stored
    // it. The status of the refusal shows up only in the debug line.
    EXPECT_EQ(S_OK, TraceMessage(2, OLESTR("level 2")));
    EXPECT_TRUE(session.Events().empty());
    std::vector<std::u16string> lines = Platform::TakeDebugLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(u"Logging failed 1450\n", lines[0]);

    session.RefuseEvents(0);
    EXPECT_EQ(S_OK, TraceMessage(2, OLESTR("level 2")));
    EXPECT_EQ(std::vector<int>{2}, Levels(session));
    EXPECT_TRUE(Platform::TakeDebugLines().empty());
}

TEST_F(TraceProviderTest, WriteEventReturnsTheSystemStatus)
{
    CTraceSession session(GUID_TraceControl, 5);
    CTraceProvider* provider = AcquireTraceProvider();
    const BYTE data[4] = {1, 2, 3, 4};
    // WriteEvent sends the caller's bytes as they are: four go in and the same four arrive,
    // without the 40-byte head that a message record has.
    EXPECT_EQ(0u, provider->WriteEvent(4, data, sizeof(data)));
    std::vector<CTraceEvent> events = session.TakeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<BYTE>(data, data + 4), events[0].data);
    session.RefuseEvents(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(static_cast<ULONG>(ERROR_NOT_ENOUGH_MEMORY), provider->WriteEvent(4, data, sizeof(data)));
    // ERROR_NOT_ENOUGH_MEMORY is 8, printed in decimal. The debug line therefore comes from
    // WriteEvent itself and not from the message path above it.
    EXPECT_EQ(std::vector<std::u16string>{u"Logging failed 8\n"}, Platform::TakeDebugLines());
}

// A message too long for the record on the stack needs one of its own; when that cannot be had, nothing is written.
TEST_F(TraceProviderTest, RecordAllocationFailureWritesNothing)
{
    CTraceSession session(GUID_TraceControl, 5);
    // The provider has to exist before the failure is armed; otherwise its own allocation would
    // use up the single failure and the message would return S_FALSE, not E_OUTOFMEMORY.
    ASSERT_NE(nullptr, AcquireTraceProvider());
    const std::u16string longText(300, u'x');
    const OLECHAR* text = reinterpret_cast<const OLECHAR*>(longText.c_str());
    // Refuses the first heap allocation only. The false lets later ones through, which is why the
    // same message succeeds a few lines down.
    Platform::FailAllocations(Platform::kAllocHeap, 1, false);
    EXPECT_EQ(E_OUTOFMEMORY, TraceMessage(1, OLESTR("long %s"), text));
    EXPECT_EQ(1u, Platform::AllocationsFailed());
    EXPECT_TRUE(session.Events().empty());
    EXPECT_TRUE(Platform::TakeDebugLines().empty());
    EXPECT_EQ(S_OK, TraceMessage(1, OLESTR("long %s"), text));
    std::vector<std::pair<int, std::string>> lines = session.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("long " + std::string(300, 'x'), lines[0].second);
}

// The stack record ends at 255 characters and a terminating zero: the lengths around that edge are written whole,
// from the stack up to 255 and from a record of their own above.
TEST_F(TraceProviderTest, MessagesAroundTheStackRecordSizeAreWrittenWhole)
{
    CTraceSession session(GUID_TraceControl, 5);
    ASSERT_NE(nullptr, AcquireTraceProvider());
    // With the terminating zero, 255 characters fill 256 places and still fit on the stack; 256
    // characters need 257 and so cost one allocation.
    for (size_t length : {0u, 60u, 254u, 255u, 256u, 257u, 1000u}) {
        const std::string expected(length, 'y');
        // Armed on the second allocation, so that the first is counted and not refused.
        Platform::FailAllocations(Platform::kAllocHeap, 2, false);
        EXPECT_EQ(S_OK, TraceMessage(1, OLESTR("%S"), expected.c_str())) << length;
        EXPECT_EQ(length > 255 ? 1u : 0u, Platform::AllocationsAttempted()) << length;
        Platform::ResetAllocationFailures();
        std::vector<std::pair<int, std::string>> lines = session.Lines();
        // Lines leaves the events in place, so they are removed here; otherwise the next length
        // would find two lines.
        session.TakeEvents();
        ASSERT_EQ(1u, lines.size()) << length;
        EXPECT_EQ(expected, lines[0].second) << length;
    }
}

TEST_F(TraceProviderTest, ProviderAllocationFailureIsRetriedByTheNextMessage)
{
    CTraceSession session(GUID_TraceControl, 5);
    // No provider exists yet, so the failure hits its creation. The message then returns S_FALSE,
    // the same as for a filtered one, and the caller cannot tell the two apart.
    Platform::FailAllocations(Platform::kAllocHeap, 1, false);
    EXPECT_EQ(S_FALSE, TraceMessage(1, OLESTR("level 1")));
    EXPECT_EQ(1u, Platform::AllocationsFailed());
    EXPECT_EQ(0u, Platform::RegisteredTraceProviders());
    EXPECT_TRUE(session.Events().empty());
    EXPECT_EQ(S_OK, TraceMessage(1, OLESTR("level 1")));
    EXPECT_EQ(1u, Platform::RegisteredTraceProviders());
    EXPECT_EQ(std::vector<int>{1}, Levels(session));
}

TEST_F(TraceProviderTest, FilteredOutMessageNeitherFormatsNorAllocates)
{
    CTraceSession session(GUID_TraceControl, 2);
    CTraceProvider* provider = AcquireTraceProvider();
    // From here on each allocation of any kind is counted and refused. The provider was acquired
    // first, because creating it allocates.
    Platform::FailAllocations(Platform::kAllocAll, 1, true);
    EXPECT_EQ(S_FALSE, TraceMessage(3, OLESTR("%s %S"), kUnreadable, "x"));
    // Past the inline check, the function's own test holds the same promise, and so does the provider's.
    EXPECT_EQ(S_FALSE, WriteTraceMessage(3, OLESTR("%s %S"), kUnreadable, "x"));
    EXPECT_EQ(S_FALSE, WriteThrough(provider, 3, OLESTR("%s"), kUnreadable));
    // Level 1 would pass the session's level of 2, so from here it is the disabled state that must
    // stop the message at all three entry points.
    session.Disable();
    EXPECT_EQ(S_FALSE, TraceMessage(1, OLESTR("%s"), kUnreadable));
    EXPECT_EQ(S_FALSE, WriteTraceMessage(1, OLESTR("%s"), kUnreadable));
    EXPECT_EQ(S_FALSE, WriteThrough(provider, 1, OLESTR("%s"), kUnreadable));
    // One count covers all six calls above, three stopped by level and three by state.
    EXPECT_EQ(0u, Platform::AllocationsAttempted());
}

TEST_F(TraceProviderTest, AnotherProvidersRequestsLeaveTheProcessProviderAlone)
{
    CTraceSession session(GUID_TraceControl, 5);
    ASSERT_NE(nullptr, AcquireTraceProvider());
    {
        CTraceSession other(kOtherControl, 1);
        // Built outside the holder and after its session, so it is enabled while its constructor
        // registers it. Being declared last, it is also destroyed first, while that session still
        // exists.
        CTraceProvider own(kOtherControl);
        EXPECT_TRUE(own.Enabled());
        EXPECT_EQ(1, own.Level());
        other.Disable();
        EXPECT_FALSE(own.Enabled());
        EXPECT_EQ(S_OK, TraceMessage(5, OLESTR("level 5")));
        // Enables it again so that its destruction happens in the enabled state; the level 4
        // message after the block shows that the process's provider did not lose its session with
        // it.
        other.Enable(1);
    }
    EXPECT_EQ(S_OK, TraceMessage(4, OLESTR("level 4")));
    EXPECT_EQ((std::vector<int>{5, 4}), Levels(session));
}

TEST_F(TraceProviderTest, TraceHResultWritesTheSystemTextLineAndSource)
{
    CTraceSession session(GUID_TraceControl, 5);
    LPWSTR system = nullptr;
    // Fetches the expected text from the same system table, so the test does not depend on the
    // wording. The call allocates the buffer itself, hence the pointer to a pointer and the
    // LocalFree.
    DWORD length = Platform::FormatMessageW(0x1100, nullptr, static_cast<DWORD>(E_INVALIDARG), 0x400,
                                            reinterpret_cast<LPWSTR>(&system), 0, nullptr);
    ASSERT_GT(length, 2u);
    ASSERT_NE(nullptr, system);
    std::u16string text(reinterpret_cast<const char16_t*>(system), length);
    Platform::LocalFree(system);
    // System messages end in a line break that must not reach the trace line, so it is cut from
    // the expected text. The length check above keeps size() - 2 from wrapping round.
    ASSERT_EQ(u"\r\n", text.substr(text.size() - 2));
    text.resize(text.size() - 2);

    TraceHResult(E_INVALIDARG, 105, OLESTR(".\\VellPluginImpl"));
    std::vector<std::pair<int, std::string>> lines = session.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].first);
    // The line number is padded to four digits, 105 becoming 0105, and the event carries level 2.
    EXPECT_EQ("HRESULT: 0x80070057 (" + Platform::Utf16ToUtf8(text) + ") @ LINE 0105 [.\\VellPluginImpl]",
              lines[0].second);
}

TEST_F(TraceProviderTest, TraceHResultWithoutSystemTextPrintsTheNullMarker)
{
    const HRESULT unknown = static_cast<HRESULT>(0xA0E1C0DEu);
    LPWSTR system = nullptr;
    // Makes sure that this code really has no system text; if it had one, the marker expected
    // below would be wrong.
    ASSERT_EQ(0u, Platform::FormatMessageW(0x1100, nullptr, static_cast<DWORD>(unknown), 0x400,
                                           reinterpret_cast<LPWSTR>(&system), 0, nullptr));
    ASSERT_EQ(nullptr, system);

    CTraceSession session(GUID_TraceControl, 5);
    TraceHResult(unknown, 7, OLESTR(".\\Vell"));
    std::vector<std::pair<int, std::string>> lines = session.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].first);
    // The doubled parentheses are right: the outer pair belongs to the line's format, the inner
    // one to the marker printed for a null string.
    EXPECT_EQ("HRESULT: 0xa0e1c0de ((null)) @ LINE 0007 [.\\Vell]", lines[0].second);
}

TEST_F(TraceProviderTest, TraceHResultBelowTheSessionLevelWritesNothing)
{
    // TraceHResult writes at level 2, one above what this session accepts.
    CTraceSession session(GUID_TraceControl, 1);
    TraceHResult(E_OUTOFMEMORY, 148, OLESTR(".\\Vell"));
    EXPECT_TRUE(session.Events().empty());
}

// Writers on many threads while the session's level and state change underneath: every event must carry a level
// that some session state allowed, and once the changes stop the gate must follow the final state.
TEST_F(TraceProviderTest, WritersAndControlRequestsRunConcurrently)
{
    CTraceSession session(GUID_TraceControl, 5);
    ASSERT_NE(nullptr, AcquireTraceProvider());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&stop, t] {
            for (int i = 0; i < 2000 && !stop.load(); ++i) {
                // The thread number shifts the start, so the threads are at different levels at
                // any one step: thread 0 begins at 1, thread 5 at 6, and each goes round 1 to 6.
                LONG level = 1 + (i + t) % 6;
                HRESULT hr = TraceMessage(level, OLESTR("level %d"), static_cast<int>(level));
                EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
            }
        });
    }
    // No entry exceeds 5, and 0 means the default 3, so a level 6 event could come only from a
    // broken gate. That is what the check after the join looks for.
    const UCHAR levels[] = {5, 2, 0, 4, 1};
    for (int round = 0; round < 200; ++round) {
        // Each third round disables. The rounds begin with level 5, level 2, disable, level 4,
        // level 1, disable, so enables follow both enables and disables.
        if (round % 3 == 2)
            session.Disable();
        else
            session.Enable(levels[round % 5]);
        // Taking events while the writers add new ones puts the removal into the race too, and
        // keeps the session from growing through 200 rounds.
        session.TakeEvents();
    }
    // The writers refer to stop on this stack and must be joined before it goes. Only with them
    // finished can the checks below expect exact results.
    stop.store(true);
    for (std::thread& w : writers)
        w.join();
    for (const CTraceEvent& e : session.TakeEvents())
        EXPECT_LE(e.Level(), 5);

    session.Disable();
    EXPECT_EQ(S_FALSE, TraceMessage(1, OLESTR("%s"), kUnreadable));
    session.Enable(2);
    EXPECT_EQ((std::vector<int>{1, 2}), WriteAllLevels());
}

// Creation by a first message races an enable from a session being started on another thread.
TEST_F(TraceProviderTest, EnableRacingCreationIsNotLost)
{
    for (int round = 0; round < 200; ++round) {
        ReleaseTraceProvider();
        std::atomic<bool> started{false};
        std::thread writer([&started] {
            started.store(true);
            // The result is ignored because both are right: S_OK if the session was there in time,
            // S_FALSE if the message came before it.
            TraceMessage(5, OLESTR("level %d"), 5);
        });
        // A varying head start sweeps the session's enable across the creation.
        while (!started.load()) {
        }
        // The delay runs from 0 steps in round 0 to 980 in round 49 and then starts over, four
        // sweeps in 200 rounds. The volatile counter keeps the empty loop from being optimized
        // away.
        for (volatile int spin = 0; spin < (round % 50) * 20; ++spin) {
        }
        // The enable can reach the provider in two ways: during its registration, if the session
        // is there first, or from the session's start, if the provider is. No interleaving may
        // miss both.
        CTraceSession session(GUID_TraceControl, 5);
        // Comes before the ASSERTs, since they return from the test on failure and destroying a
        // thread not yet joined would end the process.
        writer.join();
        ASSERT_EQ(S_OK, TraceMessage(5, OLESTR("level %d"), 5)) << round;
        // Level 6 must still be refused, which shows that the session's level of 5 arrived along
        // with the enable.
        ASSERT_EQ(S_FALSE, TraceMessage(6, OLESTR("%s"), kUnreadable)) << round;
    }
}

}  // namespace
