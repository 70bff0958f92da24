// The in-process trace session as a provider sees it: registration, enable and disable requests, events and the
// debugger output.
#include "platform/TraceSession.h"

#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Platform::CTraceSession;

namespace {

// The two control GUIDs differ in their first field alone, by one, so a request sent to the wrong
// provider cannot hide behind a partial comparison.
const GUID kControl = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
const GUID kOtherControl = {0x0BADF00E, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
const GUID kEventClass = {0xC1A55000, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// One call of the provider's callback. For anything but an enable request the logger and the level
// stay 0.
struct Request {
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    UCHAR level;
};

// A provider that records what the session asks of it, as the system would call it.
struct CFakeProvider {
    std::vector<Request> requests;
    TRACEHANDLE registration = 0;

    // The context is the provider itself, as passed in Register. The level is not in the buffer
    // directly: the buffer gives the logger handle, and the handle gives the level. It can run
    // before Register has returned, when a session already exists.
    static ULONG WINAPI Callback(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer)
    {
        CFakeProvider* self = static_cast<CFakeProvider*>(context);
        Request r{code, 0, 0};
        if (code == WMI_ENABLE_EVENTS) {
            r.logger = Platform::GetTraceLoggerHandle(buffer);
            r.level = Platform::GetTraceEnableLevel(r.logger);
        }
        self->requests.push_back(r);
        return ERROR_SUCCESS;
    }
    ULONG Register(const GUID& control)
    {
        TRACE_GUID_REGISTRATION reg{&kEventClass, nullptr};
        // The context is the raw this pointer, so the provider must stay at its address until it
        // is unregistered.
        return Platform::RegisterTraceGuidsW(&CFakeProvider::Callback, this, &control, 1, &reg, nullptr, nullptr,
                                             &registration);
    }
    // Ends the registration before the object goes, since the session would otherwise call back
    // into a dead provider. A handle of 0 means there is nothing to undo, which is why a test that
    // unregisters by itself sets it to 0.
    ~CFakeProvider()
    {
        if (registration)
            Platform::UnregisterTraceGuids(registration);
    }
};

// One event as a provider builds it: header, one data descriptor, the data.
ULONG SendEvent(TRACEHANDLE session, UCHAR level, const std::vector<BYTE>& data)
{
    // The descriptor must follow the header without a gap, because the receiver finds it by its
    // place. 48 bytes of header and 16 of descriptor give the size of 64 that a test below
    // expects.
    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD field;
    } event;
    std::memset(&event, 0, sizeof(event));
    event.header.Size = sizeof(event);
    event.header.Class.Type = 32;
    event.header.Class.Level = level;
    event.header.GuidPtr = reinterpret_cast<uintptr_t>(&kEventClass);
    // These flags say how to read the rest: the class GUID is given by pointer instead of by
    // value, and what follows the header is a descriptor pointing to the data, not the data
    // itself.
    event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_GUID_PTR | WNODE_FLAG_USE_MOF_PTR;
    // Only the address is passed on. Callers hand in temporaries, so the session has to copy the
    // bytes during the call to be able to show them later.
    event.field.DataPtr = reinterpret_cast<uintptr_t>(data.data());
    event.field.Length = static_cast<ULONG>(data.size());
    return Platform::TraceEvent(session, &event.header);
}

// A message record: header of 40 bytes, UTF-16 text, a zero.
std::vector<BYTE> Record(const std::u16string& text)
{
    std::vector<BYTE> data(40, 0);
    // The offset of the text, stored low byte first at position 4. A record of "abc" is 40 + 6 + 2
    // = 48 bytes long.
    data[4] = 40;
    for (char16_t c : text) {
        // Low byte first: U+00E9 becomes E9 00.
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

TEST(TraceSession, SessionThatExistsEnablesDuringRegistration)
{
    // The session comes first on purpose: the enable request must then arrive from within
    // Register, with no further call.
    CTraceSession session(kControl, 4);
    // The number of providers is shared by the whole process, so the tests compare against a
    // starting value and not against zero.
    unsigned before = Platform::RegisteredTraceProviders();
    CFakeProvider provider;
    ASSERT_EQ(ERROR_SUCCESS, provider.Register(kControl));
    EXPECT_NE(0u, provider.registration);
    EXPECT_EQ(before + 1, Platform::RegisteredTraceProviders());
    ASSERT_EQ(1u, provider.requests.size());
    EXPECT_EQ(WMI_ENABLE_EVENTS, provider.requests[0].code);
    EXPECT_EQ(session.Handle(), provider.requests[0].logger);
    EXPECT_EQ(4, provider.requests[0].level);
}

TEST(TraceSession, StartLevelChangeAndEndReachOnlyItsProviders)
{
    CFakeProvider mine;
    CFakeProvider other;
    ASSERT_EQ(ERROR_SUCCESS, mine.Register(kControl));
    ASSERT_EQ(ERROR_SUCCESS, other.Register(kOtherControl));
    TRACEHANDLE handle = 0;
    {
        // The inner scope ends the session before the checks, so the request sent by its
        // destructor is among those counted. The handle is saved because the session is gone by
        // then.
        CTraceSession session(kControl, 5);
        handle = session.Handle();
        // Level 0 is still an enable request, not a disable.
        session.Enable(0);
        session.Enable(9);
        session.Disable();
    }
    // Start at 5, Enable(0), Enable(9), Disable and the end of the session make five. The end
    // sends its own disable even though the session was disabled already.
    ASSERT_EQ(5u, mine.requests.size());
    const UCHAR levels[] = {5, 0, 9};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(WMI_ENABLE_EVENTS, mine.requests[i].code);
        EXPECT_EQ(handle, mine.requests[i].logger);
        EXPECT_EQ(levels[i], mine.requests[i].level);
    }
    EXPECT_EQ(WMI_DISABLE_EVENTS, mine.requests[3].code);
    EXPECT_EQ(WMI_DISABLE_EVENTS, mine.requests[4].code);  // the session's end
    EXPECT_TRUE(other.requests.empty());
}

TEST(TraceSession, UnregisteredProviderHearsNothingMore)
{
    CTraceSession session(kControl, 5);
    CFakeProvider provider;
    ASSERT_EQ(ERROR_SUCCESS, provider.Register(kControl));
    unsigned registered = Platform::RegisteredTraceProviders();
    EXPECT_EQ(ERROR_SUCCESS, Platform::UnregisterTraceGuids(provider.registration));
    EXPECT_EQ(registered - 1, Platform::RegisteredTraceProviders());
    // The handle is used up by the first call; a second one with it is an error and not silently
    // accepted.
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), Platform::UnregisterTraceGuids(provider.registration));
    // Keeps the destructor from unregistering the same handle again.
    provider.registration = 0;
    session.Enable(3);
    // The one request is the enable that came with the registration; Enable(3) added none.
    EXPECT_EQ(1u, provider.requests.size());
}

TEST(TraceSession, RefusedRegistrationRegistersNothing)
{
    unsigned before = Platform::RegisteredTraceProviders();
    // The given code is what registration returns until 0 switches the refusal off again. It has
    // to be switched off here, or later tests could not register.
    Platform::RefuseTraceRegistrations(1450);
    CFakeProvider provider;
    EXPECT_EQ(1450u, provider.Register(kControl));
    Platform::RefuseTraceRegistrations(0);
    // The handle stays 0 after a refusal, and so the destructor has nothing to unregister.
    EXPECT_EQ(0u, provider.registration);
    EXPECT_EQ(before, Platform::RegisteredTraceProviders());
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
              Platform::RegisterTraceGuidsW(nullptr, nullptr, &kControl, 0, nullptr, nullptr, nullptr,
                                            &provider.registration));
}

TEST(TraceSession, UnknownSessionHandleIsInvalid)
{
    // A well-formed enable buffer around a handle that belongs to no session.
    WNODE_HEADER buffer = CTraceSession::MakeEnableBuffer(0x56454C4C0000FFFFull);
    ::SetLastError(0);
    TRACEHANDLE logger = Platform::GetTraceLoggerHandle(&buffer);
    // Compares the low 32 bits, so the check holds for an all-ones handle of either pointer width.
    EXPECT_EQ(0xFFFFFFFFu, static_cast<ULONG>(logger));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), ::GetLastError());
    EXPECT_EQ(0, Platform::GetTraceEnableLevel(0x56454C4C0000FFFFull));
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), SendEvent(0x56454C4C0000FFFFull, 1, Record(u"x")));
}

TEST(TraceSession, CapturesEventsUntilTakenAndRefusesOnRequest)
{
    CTraceSession session(kControl, 5);
    ASSERT_EQ(ERROR_SUCCESS, SendEvent(session.Handle(), 2, Record(u"first")));
    ASSERT_EQ(ERROR_SUCCESS, SendEvent(session.Handle(), 5, Record(u"second \u00e9")));
    // Events() leaves the events in the session, while TakeEvents() below returns the same two and
    // empties it.
    std::vector<Platform::CTraceEvent> events = session.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(64, events[0].header.Size);
    EXPECT_EQ(1u, events[0].mofCount);
    EXPECT_EQ(GuidText(kEventClass), GuidText(events[0].eventClass));
    EXPECT_EQ(Record(u"first"), events[0].data);
    EXPECT_EQ(u"first", events[0].Text());
    // Lines() pairs the level with the text in UTF-8: U+00E9 comes out as the two bytes C3 A9.
    std::vector<std::pair<int, std::string>> expected = {{2, "first"}, {5, "second \xC3\xA9"}};
    EXPECT_EQ(expected, session.Lines());

    EXPECT_EQ(2u, session.TakeEvents().size());
    EXPECT_TRUE(session.Events().empty());

    session.RefuseEvents(8);
    // The sender gets the code set by RefuseEvents, and the refused event is not kept either.
    EXPECT_EQ(8u, SendEvent(session.Handle(), 1, Record(u"refused")));
    session.RefuseEvents(0);
    EXPECT_TRUE(session.Events().empty());
}

TEST(TraceSession, TextOfAShortOrUnterminatedRecordStaysInsideIt)
{
    Platform::CTraceEvent event{};
    // Three bytes end before position 4, where the text offset stands.
    event.data = {1, 2, 3};
    EXPECT_EQ(u"", event.Text());
    event.data = Record(u"abc");
    // 48 - 3 = 45 bytes leave 5 after the header: 'a', 'b' and one byte of 'c'. A half character
    // is dropped and not read past the end.
    event.data.resize(event.data.size() - 3);  // the zero and half of 'c' cut off
    EXPECT_EQ(u"ab", event.Text());
    event.data = std::vector<BYTE>(8, 0);
    // The field itself is within the 8 bytes, but it points to 255.
    event.data[4] = 0xFF;  // text offset beyond the data
    EXPECT_EQ(u"", event.Text());
}

TEST(TraceSession, DebugLinesAreKeptForTheTest)
{
    // Throws away lines that earlier tests in this process may have left.
    Platform::TakeDebugLines();
    Platform::OutputDebugStringW(OLESTR("Logging failed 8\n"));
    // A null text is kept as an empty line.
    Platform::OutputDebugStringW(nullptr);
    EXPECT_EQ((std::vector<std::u16string>{u"Logging failed 8\n", u""}), Platform::TakeDebugLines());
    EXPECT_TRUE(Platform::TakeDebugLines().empty());
    // More lines than are kept: of 1100 the store holds 1024, so a program that never takes them
    // cannot grow it without end.
    for (int i = 0; i < 1100; ++i)
        Platform::OutputDebugStringW(OLESTR("line"));
    EXPECT_EQ(1024u, Platform::TakeDebugLines().size());
}

TEST(TraceSession, FormatMessageGivesSystemTextToFree)
{
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that receives the new block, hence the cast.
    DWORD length = Platform::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                            static_cast<DWORD>(E_OUTOFMEMORY), LANG_USER_DEFAULT,
                                            reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_NE(nullptr, text);
    // Guards the two index computations below; it also means there is text before the line end.
    ASSERT_GT(length, 2u);
    EXPECT_EQ(u'\r', text[length - 2]);
    EXPECT_EQ(u'\n', text[length - 1]);
    EXPECT_EQ(0, text[length]);
    // LocalFree returns null on success.
    EXPECT_EQ(nullptr, Platform::LocalFree(text));
}

}  // namespace
