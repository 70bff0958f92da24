// The missed calls' frames: a page and its request on the wire and back, and the answers a hostile daemon could
// send, each refused.
#include "agent/remote/MissedCalls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Remote;

namespace {

std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string Le64(uint64_t v)
{
    return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}

std::string Text(const std::string& text)
{
    return Le32(static_cast<uint32_t>(text.size())) + text;
}

// A record as the wire has it.
std::string Entry(const std::string& uri, const std::string& name, uint64_t first, uint64_t last, uint32_t attempts)
{
    return Text(uri) + Text(name) + Le64(first) + Le64(last) + Le32(attempts);
}

CFrame FrameOf(uint16_t type, const std::string& payload)
{
    CFrame frame;
    frame.type = type;
    frame.id = 9;
    EXPECT_TRUE(frame.payload.Reserve(payload.size()));
    EXPECT_TRUE(frame.payload.Assign(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    return frame;
}

// The frame a writer built, read back as the peer would.
CFrame Reread(const CFrameWriter& writer)
{
    CFrameReader reader;
    EXPECT_TRUE(reader.Feed(writer.Data(), writer.Size()));
    CFrame frame;
    EXPECT_EQ(CFrameReader::kFrame, reader.Next(frame));
    return frame;
}

std::string Str(const CBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

TEST(MissedCallsFrames, RequestAndPageRoundTripInWireOrder)
{
    CFrameWriter writer;
    ASSERT_EQ(S_OK, EncodeMissedCallsRequest(writer, 5, 0x0000000100000002ull));
    CFrame request = Reread(writer);
    EXPECT_EQ(kTypeMissedCalls, request.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.payload.Data()), request.payload.Length()),
              Le64(0x0000000100000002ull));
    uint64_t taken = 0;
    ASSERT_TRUE(DecodeMissedCallsRequest(request, taken));
    EXPECT_EQ(0x0000000100000002ull, taken);

    const std::string uri = "sip:bob@example.com", name = "Bob \"the\" builder";
    CMissedCallsPage page;
    page.mark = 0x123456789ull;
    CMissedCallEntry entry;
    entry.uri = CBytes(uri.data(), static_cast<uint32_t>(uri.size()));
    entry.displayName = CBytes(name.data(), static_cast<uint32_t>(name.size()));
    entry.first = 1700000000;
    entry.last = 1700000300;
    entry.attempts = 2;
    page.calls = {entry, CMissedCallEntry{CBytes(), CBytes(), 5, 5, 1}};
    ASSERT_EQ(S_OK, EncodeMissedCallsResult(writer, 6, S_OK, page));
    CFrame answer = Reread(writer);
    EXPECT_EQ(kTypeMissedCallsResult, answer.type);
    EXPECT_EQ(Le32(0) + Le64(0x123456789ull) + Le32(2) + Entry(uri, name, 1700000000, 1700000300, 2) +
                  Entry("", "", 5, 5, 1),
              std::string(reinterpret_cast<const char*>(answer.payload.Data()), answer.payload.Length()));
    HRESULT hr = E_FAIL;
    CMissedCallsPage read;
    ASSERT_TRUE(DecodeMissedCallsResult(answer, hr, read));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0x123456789ull, read.mark);
    ASSERT_EQ(2u, read.calls.size());
    EXPECT_EQ(uri, Str(read.calls[0].uri));
    EXPECT_EQ(name, Str(read.calls[0].displayName));
    EXPECT_EQ(1700000300u, read.calls[0].last);
    EXPECT_EQ(2u, read.calls[0].attempts);
    EXPECT_EQ("", Str(read.calls[1].uri));

    // A failure is the hresult alone, and an empty page ends a fetch with mark 0.
    ASSERT_EQ(S_OK, EncodeMissedCallsResult(writer, 7, E_FAIL, page));
    ASSERT_TRUE(DecodeMissedCallsResult(Reread(writer), hr, read));
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_TRUE(read.calls.empty());
    ASSERT_EQ(S_OK, EncodeMissedCallsResult(writer, 8, S_OK, CMissedCallsPage()));
    ASSERT_TRUE(DecodeMissedCallsResult(Reread(writer), hr, read));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, read.mark);
    EXPECT_TRUE(read.calls.empty());
}

TEST(MissedCallsFrames, TheDaemonCannotSendAPageNoHostMayRead)
{
    CMissedCallsPage page;
    page.mark = 1;
    const std::string longText(kMaxCallerBytes + 1, 'a');
    CMissedCallEntry entry{CBytes(longText.data(), static_cast<uint32_t>(longText.size())), CBytes(), 1, 1, 1};
    page.calls = {entry};
    CFrameWriter writer;
    EXPECT_EQ(E_INVALIDARG, EncodeMissedCallsResult(writer, 1, S_OK, page)) << "a text over its bound";
    page.calls.assign(kMaxMissedCallsPerPage + 1, CMissedCallEntry{CBytes(), CBytes(), 1, 1, 1});
    EXPECT_EQ(E_INVALIDARG, EncodeMissedCallsResult(writer, 1, S_OK, page)) << "more records than a page holds";
}

TEST(MissedCallsFrames, RefusesHostileAnswersAndRequests)
{
    const std::string good = Entry("sip:bob@example.com", "Bob", 10, 20, 2);
    const std::string ok = Le32(0);
    struct CCase {
        const char* name;
        uint16_t type;
        std::string payload;
    } cases[] = {
        {"another frame type", kTypeResult, ok + Le64(1) + Le32(1) + good},
        {"no hresult", kTypeMissedCallsResult, ""},
        {"a success without its mark", kTypeMissedCallsResult, ok},
        {"a count but no records", kTypeMissedCallsResult, ok + Le64(1) + Le32(1)},
        {"one record short", kTypeMissedCallsResult, ok + Le64(1) + Le32(2) + good},
        {"a count past a page", kTypeMissedCallsResult, ok + Le64(1) + Le32(kMaxMissedCallsPerPage + 1) + good},
        {"a huge count", kTypeMissedCallsResult, ok + Le64(1) + Le32(0xFFFFFFFF) + good},
        {"records without a mark", kTypeMissedCallsResult, ok + Le64(0) + Le32(1) + good},
        {"a mark without records", kTypeMissedCallsResult, ok + Le64(4) + Le32(0)},
        {"a URI past its bound", kTypeMissedCallsResult,
         ok + Le64(1) + Le32(1) + Entry(std::string(kMaxCallerBytes + 1, 'u'), "", 1, 1, 1)},
        {"a name past its bound", kTypeMissedCallsResult,
         ok + Le64(1) + Le32(1) + Entry("sip:x@y", std::string(kMaxCallerBytes + 1, 'n'), 1, 1, 1)},
        {"a text longer than the frame", kTypeMissedCallsResult, ok + Le64(1) + Le32(1) + Le32(200) + "sip:"},
        {"a record without attempts", kTypeMissedCallsResult, ok + Le64(1) + Le32(1) + Entry("sip:x@y", "", 1, 1, 0)},
        {"its last call before its first", kTypeMissedCallsResult,
         ok + Le64(1) + Le32(1) + Entry("sip:x@y", "", 20, 10, 1)},
        {"trailing bytes", kTypeMissedCallsResult, ok + Le64(1) + Le32(1) + good + "x"},
        {"trailing bytes after a failure", kTypeMissedCallsResult, Le32(static_cast<uint32_t>(E_FAIL)) + "x"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT hr = S_OK;
        CMissedCallsPage page;
        EXPECT_FALSE(DecodeMissedCallsResult(FrameOf(c.type, c.payload), hr, page));
    }
    // The daemon's side: a request is the mark alone.
    uint64_t taken = 0;
    for (const std::string& payload : {std::string(), Le32(1), Le64(1) + "x"}) {
        SCOPED_TRACE(payload.size());
        EXPECT_FALSE(DecodeMissedCallsRequest(FrameOf(kTypeMissedCalls, payload), taken));
    }
    EXPECT_FALSE(DecodeMissedCallsRequest(FrameOf(kTypeCall, Le64(1)), taken));
}

}  // namespace
