// The control channel's frames between a host's remote agent and vell-agentd, with no socket in sight: a writer
// that builds one frame, an incremental reader that cuts a byte stream into whole frames, and for every INetAgent
// call the fields of its CALL and of its RESULT, in wire order, written and read by the same field list so that
// the two sides cannot drift apart. Used by the client and by the daemon.
//
// Frame, little-endian: u32 length (bytes after it, 8..65536), u16 version (1), u16 type, u32 id, payload.
// A payload is a sequence of u32 numbers and byte strings (u32 n, n bytes); trailing bytes are malformed.
//
// Versions: a frame of another version is refused (ERROR "bad version", then close). A call added later gets a
// frame type of its own under the same version, so that peers of either age keep working: a daemon that does not
// know a type answers an authenticated host's frame of it with ERROR "unknown type" and closes, which the host
// takes as "this daemon has no such call" and connects afresh for its next call; a host only sends the types of its
// own age, so a daemon never has to tell an older host's frames apart.
//
// Nothing here throws. Frame bytes live in wiped buffers on the seam heap, because a CALL of
// SipAgentAddCredential and a HELLO carry secrets.
#pragma once

#include "platform/Platform.h"
#include "platform/Secret.h"

#include <cstddef>
#include <cstdint>

namespace Remote {

constexpr uint16_t kProtocolVersion = 1;
constexpr size_t kLengthFieldSize = 4;
constexpr size_t kHeaderSize = 12;           // length, version, type, id
constexpr uint32_t kMinFrameLength = 8;      // the length field counts version, type and id too
constexpr uint32_t kMaxFrameLength = 65536;
constexpr uint32_t kMaxPayload = kMaxFrameLength - kMinFrameLength;
constexpr uint32_t kMaxTextBytes = 4096;     // every 8-bit text: SIP texts, host name, token, message
constexpr uint32_t kMaxNameUnits = 512;      // the agent name, UTF-16 units, sent as UTF-16LE bytes
constexpr uint32_t kMaxNameBytes = kMaxNameUnits * 2;

enum FrameType : uint16_t {
    kTypeHello = 1,     // client: string host name, string token
    kTypeHelloOk = 2,   // daemon: u32 result (S_OK or E_ACCESSDENIED, then close)
    kTypeCall = 16,     // client: u32 slot, the call's arguments
    kTypeResult = 17,   // daemon: u32 hresult, the call's out values when it succeeded
    // Added after the first release, with the rules above: the calls a host missed while it slept
    // (agent/remote/MissedCalls.h). An older daemon answers ERROR kErrorUnknownType; an older host never asks.
    kTypeMissedCalls = 18,        // client: u64 the mark of the last page it has taken
    kTypeMissedCallsResult = 19,  // daemon: u32 hresult; on success u64 mark, u32 count, the records
    kTypeError = 32,    // daemon: u32 code, string message, then close
};

enum ErrorCode : uint32_t {
    kErrorBadVersion = 1,
    kErrorMalformed = 2,
    kErrorOversized = 3,
    kErrorNotAuthenticated = 4,
    kErrorIdleTimeout = 5,
    kErrorUnknownType = 6,
};

// INetAgent vtable slots.
enum Slot : uint32_t {
    kSlotAddSipDocument = 5,
    kSlotRemoveSipDocument = 6,
    kSlotAddNetAgent = 7,
    kSlotStartAgent = 8,
    kSlotStopAgent = 9,
    kSlotRemoveNetAgent = 10,
    kSlotNetAgentRemoveGenerator = 12,
    kSlotSipAgentRemoveFilter = 13,
    kSlotAgentGetStatus = 14,
    kSlotNetAgentGetGeneratorStatus = 16,
    kSlotSipAgentAddCredential = 19,
    kSlotSipAgentRemoveCredential = 20,
    kSlotSipAgentAddFilter = 22,
    kSlotSipAgentAddRegisterGenerator = 25,
};
constexpr uint32_t kFirstSlot = 5;
constexpr uint32_t kLastSlot = 25;
// The slots the plug-in never calls: answered E_NOTIMPL without a frame.
bool IsReservedSlot(uint32_t slot);

using CByteBuffer = CSecretBuffer<uint8_t>;

// A byte string of a payload: on the writing side the caller's bytes, on the reading side a view into the frame
// it was read from (valid while that frame lives; copy what you keep).
struct CBytes {
    const uint8_t* data = nullptr;
    uint32_t size = 0;

    CBytes() = default;
    CBytes(const void* p, uint32_t n) : data(static_cast<const uint8_t*>(p)), size(n) {}
    bool Equals(const void* p, size_t n) const;
};

// Builds one frame. Errors are sticky: after a failed Put the frame is unusable and Finish says why.
class CFrameWriter {
public:
    // Starts a new frame, dropping (and wiping) any previous one.
    void Begin(uint16_t type, uint32_t id);
    void PutU32(uint32_t value);
    // u32 length, then the bytes; a string longer than maxSize fails the frame with E_INVALIDARG.
    void PutBytes(const void* data, size_t size, size_t maxSize);
    void PutBytes(CBytes bytes, size_t maxSize) { PutBytes(bytes.data, bytes.size, maxSize); }
    // Writes the length field. S_OK; E_OUTOFMEMORY; E_INVALIDARG for a field or frame over its bound.
    HRESULT Finish();
    // Fails the frame (keeps the first failure).
    void Fail(HRESULT hr);

    const uint8_t* Data() const { return m_buffer.Data(); }
    size_t Size() const { return m_buffer.Length(); }
    void Wipe() { m_buffer.Free(); }

private:
    void Append(const void* data, size_t size);

    CByteBuffer m_buffer;
    HRESULT m_hr = E_UNEXPECTED;
};

// One whole frame taken from a stream; the payload is a wiped copy.
struct CFrame {
    uint16_t type = 0;
    uint32_t id = 0;
    CByteBuffer payload;
};

// Cuts a byte stream into frames. Feed what arrived, then call Next until it says kNeedMore: the buffer then holds
// at most one partial frame plus one fed chunk. A broken stream stays broken.
class CFrameReader {
public:
    enum Status { kNeedMore, kFrame, kBroken };
    static constexpr size_t kMaxFeed = 65536;

    // False when out of memory, when size exceeds kMaxFeed or when frames were left untaken; the stream is then
    // broken with kErrorMalformed (or kErrorOversized for an over-full buffer).
    bool Feed(const void* data, size_t size);
    // kFrame fills frame; kBroken sets Error() to kErrorOversized, kErrorBadVersion or kErrorMalformed (a
    // length under 8), or leaves it 0 when copying the frame ran out of memory.
    Status Next(CFrame& frame);
    uint32_t Error() const { return m_nError; }
    bool Broken() const { return m_bBroken; }
    size_t Buffered() const { return m_buffer.Length(); }

private:
    Status Break(uint32_t error);

    CByteBuffer m_buffer;
    bool m_bBroken = false;
    uint32_t m_nError = 0;
};

// Reads the fields of a payload in order; any short read, oversized string or trailing byte is sticky failure.
class CPayloadReader {
public:
    CPayloadReader(const uint8_t* data, size_t size) : m_p(data), m_nLeft(size) {}
    explicit CPayloadReader(const CFrame& frame) : CPayloadReader(frame.payload.Data(), frame.payload.Length()) {}

    void GetU32(uint32_t& value);
    void GetBytes(CBytes& bytes, size_t maxSize);
    // True when every read succeeded and nothing is left.
    bool End() const { return m_bOk && m_nLeft == 0; }
    bool Ok() const { return m_bOk; }
    void Fail() { m_bOk = false; }

private:
    const uint8_t* m_p;
    size_t m_nLeft;
    bool m_bOk = true;
};

// ---- Messages outside CALL/RESULT.

struct CHello {
    CBytes hostName;  // at most kMaxTextBytes
    CBytes token;     // a secret: the frame holding it is wiped with the writer or the frame
};
HRESULT EncodeHello(CFrameWriter& writer, uint32_t id, const CHello& hello);
bool DecodeHello(const CFrame& frame, CHello& hello);

HRESULT EncodeHelloOk(CFrameWriter& writer, uint32_t id, HRESULT result);
bool DecodeHelloOk(const CFrame& frame, HRESULT& result);

struct CErrorMessage {
    uint32_t code = 0;
    CBytes message;  // at most kMaxTextBytes
};
HRESULT EncodeError(CFrameWriter& writer, uint32_t id, const CErrorMessage& error);
bool DecodeError(const CFrame& frame, CErrorMessage& error);

// ---- The CALL arguments and RESULT out values of every slot. Each call type names its slot and its Result type.

struct CNoOutput {
    template <class Io>
    void Fields(Io&) {}
};
struct CHandleOutput {
    uint32_t handle = 0;
    template <class Io>
    void Fields(Io& io) { io.U32(handle); }
};
struct CAgentStatusOutput {
    uint32_t words[6] = {};  // the AgentStatus record word by word
    template <class Io>
    void Fields(Io& io) { for (uint32_t& w : words) io.U32(w); }
};
struct CGeneratorStatusOutput {
    uint32_t words[3] = {};  // the GeneratorStatus record word by word
    template <class Io>
    void Fields(Io& io) { for (uint32_t& w : words) io.U32(w); }
};

struct CAddSipDocumentCall {
    static constexpr uint32_t kSlot = kSlotAddSipDocument;
    using Result = CHandleOutput;
    CBytes text;
    uint32_t startLineLength = 0, headerLength = 0, bodyLength = 0;
    template <class Io>
    void Fields(Io& io) { io.Text(text); io.U32(startLineLength); io.U32(headerLength); io.U32(bodyLength); }
};

struct CRemoveSipDocumentCall {
    static constexpr uint32_t kSlot = kSlotRemoveSipDocument;
    using Result = CNoOutput;
    uint32_t hDocument = 0;
    template <class Io>
    void Fields(Io& io) { io.U32(hDocument); }
};

struct CAddNetAgentCall {
    static constexpr uint32_t kSlot = kSlotAddNetAgent;
    using Result = CHandleOutput;
    uint32_t arg0 = 0, arg1 = 0, arg2 = 0;
    CBytes name;  // UTF-16LE, an even count of bytes, at most kMaxNameBytes
    template <class Io>
    void Fields(Io& io) { io.U32(arg0); io.U32(arg1); io.U32(arg2); io.Name(name); }
};

struct CStartAgentCall {
    static constexpr uint32_t kSlot = kSlotStartAgent;
    using Result = CNoOutput;
    uint32_t hAgent = 0, mode = 0;
    template <class Io>
    void Fields(Io& io) { io.U32(hAgent); io.U32(mode); }
};

// StopAgent and RemoveNetAgent: the agent handle only.
template <uint32_t SlotNumber>
struct CAgentCall {
    static constexpr uint32_t kSlot = SlotNumber;
    using Result = CNoOutput;
    uint32_t hAgent = 0;
    template <class Io>
    void Fields(Io& io) { io.U32(hAgent); }
};
using CStopAgentCall = CAgentCall<kSlotStopAgent>;
using CRemoveNetAgentCall = CAgentCall<kSlotRemoveNetAgent>;

// The agent handle and one handle of an item of that agent.
template <uint32_t SlotNumber, class Output>
struct CAgentItemCall {
    static constexpr uint32_t kSlot = SlotNumber;
    using Result = Output;
    uint32_t hAgent = 0, hItem = 0;
    template <class Io>
    void Fields(Io& io) { io.U32(hAgent); io.U32(hItem); }
};
using CNetAgentRemoveGeneratorCall = CAgentItemCall<kSlotNetAgentRemoveGenerator, CNoOutput>;
using CSipAgentRemoveFilterCall = CAgentItemCall<kSlotSipAgentRemoveFilter, CNoOutput>;
using CNetAgentGetGeneratorStatusCall = CAgentItemCall<kSlotNetAgentGetGeneratorStatus, CGeneratorStatusOutput>;
using CSipAgentRemoveCredentialCall = CAgentItemCall<kSlotSipAgentRemoveCredential, CNoOutput>;

struct CAgentGetStatusCall {
    static constexpr uint32_t kSlot = kSlotAgentGetStatus;
    using Result = CAgentStatusOutput;
    uint32_t hAgent = 0;
    template <class Io>
    void Fields(Io& io) { io.U32(hAgent); }
};

struct CSipAgentAddCredentialCall {
    static constexpr uint32_t kSlot = kSlotSipAgentAddCredential;
    using Result = CHandleOutput;
    uint32_t hAgent = 0, credentialType = 0, partCount = 0, userNameLength = 0, passwordLength = 0,
             totalLength = 0;
    CBytes text;  // user name followed by password: a secret
    template <class Io>
    void Fields(Io& io)
    {
        io.U32(hAgent); io.U32(credentialType); io.U32(partCount); io.U32(userNameLength);
        io.U32(passwordLength); io.U32(totalLength); io.Text(text);
    }
};

struct CSipAgentAddFilterCall {
    static constexpr uint32_t kSlot = kSlotSipAgentAddFilter;
    using Result = CHandleOutput;
    uint32_t hAgent = 0, arg1 = 0, arg2 = 0, actionDocument = 0, actionWord1 = 0, arg4 = 0;
    CBytes method;
    template <class Io>
    void Fields(Io& io)
    {
        io.U32(hAgent); io.U32(arg1); io.U32(arg2); io.U32(actionDocument); io.U32(actionWord1); io.U32(arg4);
        io.Text(method);
    }
};

struct CSipAgentAddRegisterGeneratorCall {
    static constexpr uint32_t kSlot = kSlotSipAgentAddRegisterGenerator;
    using Result = CHandleOutput;
    uint32_t hAgent = 0;
    CBytes address;
    uint32_t targetWord1 = 0, transport = 0, port = 0;
    CBytes text;
    uint32_t retransmitInterval = 0, messageWord3 = 0, messageByte16 = 0, messageByte17 = 0, arg3 = 0, arg4 = 0,
             natKeepaliveInterval = 0, arg6 = 0;
    template <class Io>
    void Fields(Io& io)
    {
        io.U32(hAgent); io.Text(address); io.U32(targetWord1); io.U32(transport); io.U32(port); io.Text(text);
        io.U32(retransmitInterval); io.U32(messageWord3); io.U32(messageByte16); io.U32(messageByte17);
        io.U32(arg3); io.U32(arg4); io.U32(natKeepaliveInterval); io.U32(arg6);
    }
};

// ---- Field walkers (used by the templates below; not needed by callers).

constexpr uint32_t kMaxCallerBytes = 512;  // a caller's URI or display name

struct CFieldWriter {
    CFrameWriter& writer;
    void U32(uint32_t v) { writer.PutU32(v); }
    // Low word first.
    void U64(uint64_t v) { writer.PutU32(static_cast<uint32_t>(v)); writer.PutU32(static_cast<uint32_t>(v >> 32)); }
    void Text(CBytes b) { writer.PutBytes(b, kMaxTextBytes); }
    void Name(CBytes b);
    void Caller(CBytes b) { writer.PutBytes(b, kMaxCallerBytes); }
};
struct CFieldReader {
    CPayloadReader& reader;
    void U32(uint32_t& v) { reader.GetU32(v); }
    void U64(uint64_t& v)
    {
        uint32_t low = 0, high = 0;
        reader.GetU32(low);
        reader.GetU32(high);
        v = static_cast<uint64_t>(high) << 32 | low;
    }
    void Text(CBytes& b) { reader.GetBytes(b, kMaxTextBytes); }
    void Name(CBytes& b);
    void Caller(CBytes& b) { reader.GetBytes(b, kMaxCallerBytes); }
};

// Reads the slot at the head of a CALL frame (so that the daemon can pick the call type); false if the frame is
// no CALL or too short.
bool PeekCallSlot(const CFrame& frame, uint32_t& slot);

// CALL: u32 slot, then the arguments.
template <class Call>
HRESULT EncodeCall(CFrameWriter& writer, uint32_t id, const Call& call)
{
    writer.Begin(kTypeCall, id);
    writer.PutU32(Call::kSlot);
    CFieldWriter io{writer};
    const_cast<Call&>(call).Fields(io);  // the writer only reads the fields
    return writer.Finish();
}

// False for another type or slot, a short or oversized field, an odd-length name or trailing bytes.
template <class Call>
bool DecodeCall(const CFrame& frame, Call& call)
{
    if (frame.type != kTypeCall)
        return false;
    CPayloadReader reader(frame);
    uint32_t slot = 0;
    reader.GetU32(slot);
    if (!reader.Ok() || slot != Call::kSlot)
        return false;
    CFieldReader io{reader};
    call.Fields(io);
    return reader.End();
}

// RESULT: u32 hresult, then the out values when the call succeeded; a failure carries the hresult only.
template <class Output>
HRESULT EncodeResult(CFrameWriter& writer, uint32_t id, HRESULT hr, const Output& output)
{
    writer.Begin(kTypeResult, id);
    writer.PutU32(static_cast<uint32_t>(hr));
    if (SUCCEEDED(hr)) {
        CFieldWriter io{writer};
        const_cast<Output&>(output).Fields(io);
    }
    return writer.Finish();
}
// The RESULT of an unknown slot or any failure: the hresult alone.
HRESULT EncodeFailedResult(CFrameWriter& writer, uint32_t id, HRESULT hr);

// False for another type, a short payload, a success without its out values, or trailing bytes.
template <class Output>
bool DecodeResult(const CFrame& frame, HRESULT& hr, Output& output)
{
    if (frame.type != kTypeResult)
        return false;
    CPayloadReader reader(frame);
    uint32_t value = 0;
    reader.GetU32(value);
    if (!reader.Ok())
        return false;
    hr = static_cast<HRESULT>(value);
    if (SUCCEEDED(hr)) {
        CFieldReader io{reader};
        output.Fields(io);
    }
    return reader.End();
}

}  // namespace Remote
