// The control channel's frame codec: the bytes on the wire, cutting streams into frames, the refusals of hostile
// frames, and every slot's CALL and RESULT against the wire order both sides build to.
#include "agent/NetAgent.h"
#include "agent/remote/Protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace Remote;

namespace {

// Returns a copy, so the bytes stay usable after the writer has been used for another frame.
std::string Bytes(const CFrameWriter& writer)
{
    return std::string(reinterpret_cast<const char*>(writer.Data()), writer.Size());
}

// Built by shifting, so the result does not depend on the byte order of the host: 0x01020304 gives
// the bytes 04 03 02 01.
std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Builds the 12 header bytes without the codec, so that a mistake in the writer cannot hide in the
// expected bytes. The length counts the 8 bytes of version, type and id plus the payload, but not
// itself; an empty payload has length 8. It is passed in by hand so that tests can also give a
// wrong one.
std::string Header(uint32_t length, uint16_t version, uint16_t type, uint32_t id)
{
    std::string s = Le32(length);
    s += static_cast<char>(version);
    s += static_cast<char>(version >> 8);
    s += static_cast<char>(type);
    s += static_cast<char>(type >> 8);
    return s + Le32(id);
}

// Every frame the reader yields from a stream fed in chunks of the given size; fails the test if it breaks.
std::vector<CFrame> ReadAll(const std::string& stream, size_t chunk)
{
    std::vector<CFrame> frames;
    CFrameReader reader;
    // Frames are taken out after each feed, because the reader limits how much it will buffer. One
    // chunk may complete several frames or none.
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
        size_t n = std::min(chunk, stream.size() - pos);
        EXPECT_TRUE(reader.Feed(stream.data() + pos, n));
        for (;;) {
            CFrame frame;
            CFrameReader::Status status = reader.Next(frame);
            EXPECT_NE(CFrameReader::kBroken, status) << reader.Error();
            if (status != CFrameReader::kFrame)
                break;
            // The cast moves the frame into the list. The next round declares a new one, so the
            // moved-from frame is not used again.
            frames.push_back(static_cast<CFrame&&>(frame));
        }
    }
    // Holds only for a stream that ends exactly at the end of a frame.
    EXPECT_EQ(0u, reader.Buffered());
    return frames;
}

// Hands a payload straight to a decoder, past writer and reader, so that it can be malformed in
// ways the writer would refuse.
CFrame FrameOf(uint16_t type, const std::string& payload, uint32_t id = 7)
{
    CFrame frame;
    frame.type = type;
    frame.id = id;
    EXPECT_TRUE(frame.payload.Reserve(payload.size()));
    EXPECT_TRUE(frame.payload.Assign(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    return frame;
}

TEST(ProtocolWire, FrameBytesAreLittleEndianWithTheLengthOfWhatFollows)
{
    CFrameWriter writer;
    CStartAgentCall call;
    call.hAgent = 0x01020304;
    call.mode = 1;
    ASSERT_EQ(S_OK, EncodeCall(writer, 0xA1B2C3D4, call));
    // Length 20 is 8 for the rest of the header and 12 for three u32 fields: slot 8, then the
    // agent, then the mode. Type 16 is a CALL, and the slot is the first field of its payload.
    std::string expected = Header(8 + 12, 1, 16, 0xA1B2C3D4) + Le32(8) + Le32(0x01020304) + Le32(1);
    EXPECT_EQ(expected, Bytes(writer));

    CHello hello;
    hello.hostName = CBytes("pc", 2);
    hello.token = CBytes("tok", 3);
    ASSERT_EQ(S_OK, EncodeHello(writer, 1, hello));
    // A text is a u32 byte count followed by its bytes, with no terminator. The length is 8 + 4 +
    // 2 + 4 + 3 = 21. The comparison also shows that a second encode replaces the earlier frame in
    // the writer instead of adding to it.
    EXPECT_EQ(Header(8 + 4 + 2 + 4 + 3, 1, 1, 1) + Le32(2) + "pc" + Le32(3) + "tok", Bytes(writer));
}

TEST(ProtocolReader, CutsFramesWhateverTheChunks)
{
    CFrameWriter writer;
    std::string stream;
    ASSERT_EQ(S_OK, EncodeHelloOk(writer, 1, S_OK));
    stream += Bytes(writer);
    CErrorMessage error;
    error.code = kErrorIdleTimeout;
    error.message = CBytes("idle", 4);
    ASSERT_EQ(S_OK, EncodeError(writer, 2, error));
    stream += Bytes(writer);
    // The largest frame allowed: a payload of exactly 65528 bytes.
    stream += Header(kMaxFrameLength, 1, 99, 3) + std::string(kMaxPayload, 'x');
    stream += Header(8, 1, 17, 4);  // an empty payload

    // kMaxFeed is the most one Feed accepts, 1 splits the stream at each byte, and 5 cuts inside
    // the 12-byte headers. The frames must come out the same for all of them.
    for (size_t chunk : {CFrameReader::kMaxFeed, size_t(1), size_t(5), size_t(4096)}) {
        SCOPED_TRACE(chunk);
        std::vector<CFrame> frames = ReadAll(stream, chunk);
        // An assertion rather than an expectation, because the lines below index the list.
        ASSERT_EQ(4u, frames.size());
        // Starts as a failure, so that S_OK can only have come from the payload.
        HRESULT hr = E_FAIL;
        EXPECT_TRUE(DecodeHelloOk(frames[0], hr));
        EXPECT_EQ(S_OK, hr);
        CErrorMessage read;
        ASSERT_TRUE(DecodeError(frames[1], read));
        EXPECT_EQ(kErrorIdleTimeout, read.code);
        EXPECT_TRUE(read.message.Equals("idle", 4));
        // The reader only cuts frames and passes on a type such as 99; judging the type is left to
        // the decoders.
        EXPECT_EQ(99, frames[2].type);
        EXPECT_EQ(kMaxPayload, frames[2].payload.Length());
        EXPECT_EQ(4u, frames[3].id);
        EXPECT_EQ(0u, frames[3].payload.Length());
    }
}

struct CBrokenCase {
    const char* name;
    std::string bytes;
    // The code that Error() must report once the reader is broken.
    uint32_t error;
};

// None of the bad headers here is complete, so a reader that waited for all 12 bytes would answer
// kNeedMore instead. A length of 7 is malformed because the 8 header bytes after the length field
// must fit in it. The version bytes 1 and 1 make 257, which shows that the high byte is compared
// too.
TEST(ProtocolReader, RefusesBadHeadersAsSoonAsTheyArrive)
{
    const CBrokenCase cases[] = {
        // Judged on the length field alone: nothing after it needs to arrive.
        {"Oversized", Le32(kMaxFrameLength + 1), kErrorOversized},
        {"HugeLength", Le32(0xFFFFFFFFu), kErrorOversized},
        {"LengthZero", Le32(0), kErrorMalformed},
        {"LengthUnderHeader", Le32(7), kErrorMalformed},
        // Judged on the version, before the rest of the frame.
        {"VersionZero", Le32(8) + std::string("\0\0", 2), kErrorBadVersion},
        {"VersionTwo", Le32(100) + std::string("\2\0", 2), kErrorBadVersion},
        {"VersionHighByte", Le32(8) + std::string("\1\1", 2), kErrorBadVersion},
        // A good frame first does not excuse a bad one after it.
        {"AfterAGoodFrame", Header(8, 1, 2, 1) + Le32(70000), kErrorOversized},
    };
    for (const CBrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFrameReader reader;
        ASSERT_TRUE(reader.Feed(c.bytes.data(), c.bytes.size()));
        CFrame frame;
        CFrameReader::Status status;
        // Takes out the good frames and stops at the first other status. In the last case one
        // frame comes out before the reader breaks.
        while ((status = reader.Next(frame)) == CFrameReader::kFrame) {
        }
        EXPECT_EQ(CFrameReader::kBroken, status);
        EXPECT_EQ(c.error, reader.Error());
        // Broken for good: nothing more is taken or given.
        EXPECT_FALSE(reader.Feed(Header(8, 1, 2, 1).data(), 12));
        EXPECT_EQ(CFrameReader::kBroken, reader.Next(frame));
        // Breaking also drops the bytes that were still waiting.
        EXPECT_EQ(0u, reader.Buffered());
    }
}

TEST(ProtocolReader, WaitsForTheRestOfATruncatedFrame)
{
    std::string frame = Header(8 + 5, 1, 17, 9) + "hello";
    // The frame has 17 bytes, so the cuts run from 0 to 16 and fall in each header field and in
    // the payload. A cut of 0 also shows that an empty feed is accepted.
    for (size_t cut = 0; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        CFrameReader reader;
        ASSERT_TRUE(reader.Feed(frame.data(), cut));
        CFrame taken;
        // Asking too early must not use up what has arrived: the second feed adds only the
        // remaining bytes, and the frame still has to come out whole.
        EXPECT_EQ(CFrameReader::kNeedMore, reader.Next(taken));
        ASSERT_TRUE(reader.Feed(frame.data() + cut, frame.size() - cut));
        ASSERT_EQ(CFrameReader::kFrame, reader.Next(taken));
        EXPECT_EQ(9u, taken.id);
        EXPECT_EQ(5u, taken.payload.Length());
    }
}

TEST(ProtocolReader, RefusesToBufferWithoutEnd)
{
    CFrameReader reader;
    // One byte over the limit for a single feed. The reader does not take part of it, but refuses
    // it and is broken from then on.
    std::string tooMuch(CFrameReader::kMaxFeed + 1, 'x');
    EXPECT_FALSE(reader.Feed(tooMuch.data(), tooMuch.size()));
    EXPECT_TRUE(reader.Broken());

    // Feeding without taking frames out: the second chunk past a whole frame's worth is refused.
    CFrameReader greedy;
    // The length field and what it counts come to 65540 bytes. The loop reads kMaxFeed bytes from
    // this string each time, so kMaxFeed must not be larger than that.
    std::string frame = Header(kMaxFrameLength, 1, 1, 1) + std::string(kMaxPayload, 'y');
    bool refused = false;
    // Next is not called, so nothing leaves the buffer, and the refusal has to come within four
    // feeds.
    for (int i = 0; i < 4 && !refused; ++i)
        refused = !greedy.Feed(frame.data(), CFrameReader::kMaxFeed);
    EXPECT_TRUE(refused);
    EXPECT_EQ(kErrorOversized, greedy.Error());
}

TEST(ProtocolWriter, RefusesFieldsAndFramesOverTheirBounds)
{
    CFrameWriter writer;
    std::string text(kMaxTextBytes, 't');
    CAddSipDocumentCall document;
    document.text = CBytes(text.data(), kMaxTextBytes);
    // The bound itself is still allowed; one byte more is refused. The writer is usable again
    // after a refusal, as the next successful encode shows.
    EXPECT_EQ(S_OK, EncodeCall(writer, 1, document));
    std::string longer = text + "!";
    document.text = CBytes(longer.data(), static_cast<uint32_t>(longer.size()));
    EXPECT_EQ(E_INVALIDARG, EncodeCall(writer, 1, document));

    std::u16string name(kMaxNameUnits, u'n');
    CAddNetAgentCall agent;
    // The bound for a name is given in bytes, two for each UTF-16 unit, although the data comes
    // from a char16_t string.
    agent.name = CBytes(name.data(), kMaxNameBytes);
    EXPECT_EQ(S_OK, EncodeCall(writer, 1, agent));
    agent.name = CBytes(name.data(), kMaxNameBytes - 1);  // half a UTF-16 unit
    EXPECT_EQ(E_INVALIDARG, EncodeCall(writer, 1, agent));

    std::string big(kMaxPayload, 'b');
    writer.Begin(kTypeError, 1);
    // The length prefix takes 4 bytes, so a field of kMaxPayload - 4 bytes fills the payload
    // exactly. The last argument is the field's own bound, set high enough that only the limit on
    // the whole frame can refuse.
    writer.PutBytes(big.data(), big.size() - 4, big.size());
    EXPECT_EQ(S_OK, writer.Finish());
    writer.Begin(kTypeError, 1);
    // With its prefix this is one byte over the largest payload. The refusal is read from Finish.
    writer.PutBytes(big.data(), big.size() - 3, big.size());
    EXPECT_EQ(E_INVALIDARG, writer.Finish());

    // A writer that was never begun has no frame to give.
    CFrameWriter fresh;
    EXPECT_TRUE(FAILED(fresh.Finish()));
}

// ---- Every slot against the wire order: 'u' a u32, 't' a text (at most 4096 bytes), 'n' a UTF-16LE name.

// Gives every field a distinct value, and notes the kind of each field in order.
struct CFiller {
    std::string kinds;
    uint32_t next = 0x11110000;
    std::deque<std::string> storage;
    void U32(const char*, uint32_t& v)
    {
        kinds += 'u';
        v = next++;
    }
    void Text(const char*, CBytes& b)
    {
        kinds += 't';
        storage.push_back("text-" + std::to_string(next++));
        b = CBytes(storage.back().data(), static_cast<uint32_t>(storage.back().size()));
    }
    void Name(const char*, CBytes& b)
    {
        kinds += 'n';
        storage.push_back(std::string("n\0a\0m\0e\0", 8));
        b = CBytes(storage.back().data(), 8);
    }
};

// Flattens the fields to text, to compare what was written with what was read.
struct CCollector {
    std::vector<std::string> values;
    void U32(const char*, uint32_t& v) { values.push_back(std::to_string(v)); }
    void Text(const char*, CBytes& b) { values.push_back("t:" + AsString(b)); }
    void Name(const char*, CBytes& b) { values.push_back("n:" + AsString(b)); }
    static std::string AsString(const CBytes& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }
};

// Takes a non-const reference because the visitors receive the fields by reference, the filler
// writing to them and the collector only reading.
template <class T>
std::vector<std::string> Collect(T& fields)
{
    CCollector c;
    fields.Fields(c);
    return c.values;
}

// Takes one slot through encoding, cutting and decoding. The kinds strings leave out what is not a
// field: the slot number of a CALL and the hresult of a RESULT.
template <class Call>
void CheckSlot(const char* callKinds, const char* outKinds)
{
    SCOPED_TRACE(Call::kSlot);
    EXPECT_FALSE(IsReservedSlot(Call::kSlot));
    Call call;
    CFiller filler;
    call.Fields(filler);
    EXPECT_EQ(callKinds, filler.kinds);

    CFrameWriter writer;
    ASSERT_EQ(S_OK, EncodeCall(writer, 42, call));
    // Chunks of 3 bytes make the frame arrive in pieces.
    std::vector<CFrame> frames = ReadAll(Bytes(writer), 3);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(42u, frames[0].id);
    uint32_t slot = 0;
    ASSERT_TRUE(PeekCallSlot(frames[0], slot));
    EXPECT_EQ(Call::kSlot, slot);
    Call read;
    ASSERT_TRUE(DecodeCall(frames[0], read));
    // The numbers in the filler keep counting up, so two u32 fields swapped between writing and
    // reading would show here.
    EXPECT_EQ(Collect(call), Collect(read));

    // Every cut of the payload is malformed, and so is one byte more.
    const std::string payload(reinterpret_cast<const char*>(frames[0].payload.Data()), frames[0].payload.Length());
    // Starts at 0, so the empty payload, without even a slot number, is covered too.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        Call partial;
        EXPECT_FALSE(DecodeCall(FrameOf(kTypeCall, payload.substr(0, cut)), partial)) << cut;
    }
    Call longer;
    EXPECT_FALSE(DecodeCall(FrameOf(kTypeCall, payload + '\0'), longer));
    // The same payload under the wrong frame type: the decoder must check the type as well as the
    // bytes.
    EXPECT_FALSE(DecodeCall(FrameOf(kTypeResult, payload), longer));

    // The RESULT of a success carries the out values; of a failure, the hresult alone.
    typename Call::Result output;
    CFiller outFiller;
    output.Fields(outFiller);
    EXPECT_EQ(outKinds, outFiller.kinds);
    // S_FALSE is a success code other than S_OK. It has to arrive unchanged and still bring the
    // out values with it.
    ASSERT_EQ(S_OK, EncodeResult(writer, 42, S_FALSE, output));
    frames = ReadAll(Bytes(writer), 1);
    ASSERT_EQ(1u, frames.size());
    HRESULT hr = E_FAIL;
    typename Call::Result outRead;
    ASSERT_TRUE(DecodeResult(frames[0], hr, outRead));
    EXPECT_EQ(S_FALSE, hr);
    EXPECT_EQ(Collect(output), Collect(outRead));
    const std::string resultPayload(reinterpret_cast<const char*>(frames[0].payload.Data()),
                                    frames[0].payload.Length());
    // 4 bytes for the hresult and 4 for each out value, which are all u32. The six values of
    // CAgentGetStatusCall give 4 + 24 = 28.
    EXPECT_EQ(4 + 4 * std::string(outKinds).size(), resultPayload.size());
    // Without out values the payload is the hresult alone, and there is no out value to cut short.
    if (*outKinds) {
        EXPECT_FALSE(DecodeResult(FrameOf(kTypeResult, resultPayload.substr(0, resultPayload.size() - 1)), hr,
                                  outRead));
    }
    EXPECT_FALSE(DecodeResult(FrameOf(kTypeResult, resultPayload + '\0'), hr, outRead));

    ASSERT_EQ(S_OK, EncodeResult(writer, 43, AGENT_E_BAD_HANDLE, output));
    // The output is still filled, yet the length is 12: 8 for the header and 4 for the hresult.
    // The encoder leaves the out values away on a failure.
    EXPECT_EQ(Header(12, 1, kTypeResult, 43) + Le32(0x80042009u), Bytes(writer));
    frames = ReadAll(Bytes(writer), 64);
    ASSERT_EQ(1u, frames.size());
    ASSERT_TRUE(DecodeResult(frames[0], hr, outRead));
    EXPECT_EQ(AGENT_E_BAD_HANDLE, hr);
    // A failure followed by out values is malformed.
    EXPECT_FALSE(DecodeResult(FrameOf(kTypeResult, Le32(0x80004005u) + Le32(1)), hr, outRead));
}

// The strings are the wire order itself. Both ends depend on it, so adding, removing or moving a
// field in a call has to be matched here.
TEST(ProtocolSlots, EachCallAndResultRoundTripsInWireOrder)
{
    CheckSlot<CAddSipDocumentCall>("tuuu", "u");
    CheckSlot<CRemoveSipDocumentCall>("u", "");
    CheckSlot<CAddNetAgentCall>("uuun", "u");
    CheckSlot<CStartAgentCall>("uu", "");
    CheckSlot<CStopAgentCall>("u", "");
    CheckSlot<CRemoveNetAgentCall>("u", "");
    CheckSlot<CNetAgentRemoveGeneratorCall>("uu", "");
    CheckSlot<CSipAgentRemoveFilterCall>("uu", "");
    CheckSlot<CAgentGetStatusCall>("u", "uuuuuu");
    CheckSlot<CNetAgentGetGeneratorStatusCall>("uu", "uuu");
    CheckSlot<CSipAgentAddCredentialCall>("uuuuuut", "u");
    CheckSlot<CSipAgentRemoveCredentialCall>("uu", "");
    CheckSlot<CSipAgentAddFilterCall>("uuuuuut", "u");
    // The longest call, with 14 fields; its two texts stand second and sixth among the numbers.
    CheckSlot<CSipAgentAddRegisterGeneratorCall>("utuuutuuuuuuuu", "u");
}

// Flattens an owned form's fields, as CCollector does a view's.
struct COwnedCollector {
    std::vector<std::string> values;
    void U32(const char*, uint32_t& v) { values.push_back(std::to_string(v)); }
    void Text(const char*, std::string& s) { values.push_back("t:" + s); }
    void Text(const char*, CSecret& s) { values.push_back("t:" + std::string(s.Data(), s.Length())); }
    void Name(const char*, std::string& s) { values.push_back("n:" + s); }
};

template <template <class> class Fields>
void CheckOwn()
{
    Fields<CViewForm> view;
    CFiller filler;
    view.Fields(filler);
    Fields<COwnedForm> owned;
    ASSERT_TRUE(Own(view, owned));
    COwnedCollector collector;
    owned.Fields(collector);
    EXPECT_EQ(Collect(view), collector.values);
}

// Longer than any call: the copy fails rather than leave fields behind.
template <class Form>
struct CSeventeenWords {
    uint32_t words[17] = {};
    template <class Io>
    void Fields(Io& io) { for (uint32_t& w : words) io.U32("word", w); }
};

TEST(ProtocolFields, TheOwnedFormHoldsEveryFieldOfTheView)
{
    CheckOwn<CDocumentFields>();
    CheckOwn<CAgentFields>();
    CheckOwn<CGeneratorFields>();
    CheckOwn<CCredentialFields>();
    CheckOwn<CFilterFields>();

    CSeventeenWords<CViewForm> view;
    CSeventeenWords<COwnedForm> owned;
    EXPECT_FALSE(Own(view, owned));
}

TEST(ProtocolSlots, TheReservedSlotsAreTheOnesThePlugInNeverCalls)
{
    std::vector<uint32_t> reserved;
    // The range goes well past 24, the highest reserved slot, so that a slot wrongly reserved up
    // to 39 would show as well.
    for (uint32_t slot = 0; slot < 40; ++slot) {
        if (IsReservedSlot(slot))
            reserved.push_back(slot);
    }
    EXPECT_EQ((std::vector<uint32_t>{3, 4, 11, 15, 17, 18, 21, 23, 24}), reserved);
}

TEST(ProtocolSlots, RefusesHostileFieldsInACall)
{
    struct CCase {
        const char* name;
        std::string payload;
    };
    // Slot 5 is the document call and slot 7 the agent call. TextOverBound brings all the bytes it
    // announces, so its length cannot be refused for missing data, only for exceeding the bound.
    // NameOdd fits its payload too, but 3 bytes are not a whole number of UTF-16 units.
    const CCase cases[] = {
        {"TextOverBound", Le32(5) + Le32(kMaxTextBytes + 1) + std::string(kMaxTextBytes + 1, 'x') + Le32(0) +
                              Le32(0) + Le32(0)},
        {"TextLongerThanPayload", Le32(5) + Le32(100) + "short" + Le32(0) + Le32(0) + Le32(0)},
        {"TextLengthHuge", Le32(5) + Le32(0xFFFFFFF0u) + Le32(0) + Le32(0) + Le32(0)},
        {"NameOdd", Le32(7) + Le32(0) + Le32(0) + Le32(3) + Le32(3) + "abc"},
        {"NameOverBound", Le32(7) + Le32(0) + Le32(0) + Le32(3) + Le32(kMaxNameBytes + 2) +
                              std::string(kMaxNameBytes + 2, 'x')},
        {"OtherSlot", Le32(6) + Le32(0) + Le32(0) + Le32(0) + Le32(0)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFrame frame = FrameOf(kTypeCall, c.payload);
        CAddSipDocumentCall document;
        CAddNetAgentCall agent;
        // Both decoders get each payload. One of them is given a foreign slot number and must
        // refuse for that reason alone; in OtherSlot this holds for both.
        EXPECT_FALSE(DecodeCall(frame, document));
        EXPECT_FALSE(DecodeCall(frame, agent));
    }
    uint32_t slot = 0;
    // Three bytes are too few for the slot number. The next check has a complete one, but in a
    // RESULT frame.
    EXPECT_FALSE(PeekCallSlot(FrameOf(kTypeCall, "abc"), slot));
    EXPECT_FALSE(PeekCallSlot(FrameOf(kTypeResult, Le32(5)), slot));
}

TEST(ProtocolMessages, HelloAndErrorRefuseMalformedPayloads)
{
    CHello hello;
    CFrame good = FrameOf(kTypeHello, Le32(2) + "pc" + Le32(0));  // the views point into it
    EXPECT_TRUE(DecodeHello(good, hello));
    EXPECT_TRUE(hello.hostName.Equals("pc", 2));
    // An empty token is well formed: its length field must be there, but may be 0.
    EXPECT_EQ(0u, hello.token.size);
    // The token's length field is missing here; the following checks have a byte too many, the
    // wrong type and a host name over its bound.
    EXPECT_FALSE(DecodeHello(FrameOf(kTypeHello, Le32(2) + "pc"), hello));
    EXPECT_FALSE(DecodeHello(FrameOf(kTypeHello, Le32(2) + "pc" + Le32(0) + "x"), hello));
    EXPECT_FALSE(DecodeHello(FrameOf(kTypeCall, Le32(2) + "pc" + Le32(0)), hello));
    EXPECT_FALSE(DecodeHello(FrameOf(kTypeHello, Le32(kMaxTextBytes + 1) + std::string(kMaxTextBytes + 1, 'h') +
                                                     Le32(0)),
                             hello));

    HRESULT hr = S_OK;
    // The return value tells whether the payload was well formed, and hr carries the answer in it.
    // A refused hello therefore still decodes, with E_ACCESSDENIED in hr.
    EXPECT_TRUE(DecodeHelloOk(FrameOf(kTypeHelloOk, Le32(0x80070005u)), hr));
    EXPECT_EQ(E_ACCESSDENIED, hr);
    EXPECT_FALSE(DecodeHelloOk(FrameOf(kTypeHelloOk, ""), hr));
    EXPECT_FALSE(DecodeHelloOk(FrameOf(kTypeHelloOk, Le32(0) + "x"), hr));

    CErrorMessage error;
    // The code alone is not enough, as the message needs its length field. In the next check that
    // field announces 5 bytes and only 3 follow.
    EXPECT_FALSE(DecodeError(FrameOf(kTypeError, Le32(2)), error));
    EXPECT_FALSE(DecodeError(FrameOf(kTypeError, Le32(2) + Le32(5) + "abc"), error));
}

}  // namespace
