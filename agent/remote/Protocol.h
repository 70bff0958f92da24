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
// Nothing here throws but Own, whose std::string copies may throw std::bad_alloc. Frame bytes live in wiped
// buffers on the seam heap, because a CALL of SipAgentAddCredential and a HELLO carry secrets.
#pragma once

#include "platform/Platform.h"
#include "platform/Secret.h"

#include <cstddef>
#include <cstdint>
#include <string>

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
//
// A field list, Fields(Io&), names each field once, in wire order: io.U32(name, value), io.Text(name, bytes) (at
// most kMaxTextBytes) or io.Name(name, bytes) (UTF-16LE, at most kMaxNameBytes). The wire carries the order and
// the widths, never the names; the names are what the daemon's store calls its columns, so renaming one is a
// step of the store's schema.
//
// What an agent is given (a document, an agent, a generator, a credential, a filter) is one field list in two
// forms: the view, whose byte strings point into a frame or the caller's memory, and the owned copy the daemon
// keeps and stores.
struct CViewForm {
    using Text = CBytes;
    using Secret = CBytes;  // the frame holding it is wiped with the writer or the frame
};
struct COwnedForm {
    using Text = std::string;
    using Secret = CSecret;
};

struct CNoOutput {
    template <class Io>
    void Fields(Io&) {}
};
struct CHandleOutput {
    uint32_t handle = 0;
    template <class Io>
    void Fields(Io& io) { io.U32("handle", handle); }
};
struct CAgentStatusOutput {
    uint32_t words[6] = {};  // the AgentStatus record word by word
    template <class Io>
    void Fields(Io& io) { for (uint32_t& w : words) io.U32("word", w); }
};
struct CGeneratorStatusOutput {
    uint32_t words[3] = {};  // the GeneratorStatus record word by word
    template <class Io>
    void Fields(Io& io) { for (uint32_t& w : words) io.U32("word", w); }
};

// SipDocument.
template <class Form>
struct CDocumentFields {
    typename Form::Text text;
    uint32_t startLineLength = 0, headerLength = 0, bodyLength = 0;
    template <class Io>
    void Fields(Io& io)
    {
        io.Text("text", text); io.U32("start_line_length", startLineLength); io.U32("header_length", headerLength);
        io.U32("body_length", bodyLength);
    }
};

// AddNetAgent's arguments. The three words have no meaning to any agent of ours; they are kept and handed on as
// the plug-in gave them, under INetAgent's own names.
template <class Form>
struct CAgentFields {
    uint32_t arg0 = 0, arg1 = 0, arg2 = 0;
    typename Form::Text name;  // UTF-16LE, an even count of bytes, at most kMaxNameBytes
    template <class Io>
    void Fields(Io& io) { io.U32("arg0", arg0); io.U32("arg1", arg1); io.U32("arg2", arg2); io.Name("name", name); }
};

// SipAgentAddRegisterGenerator's RegisterTarget, RegisterMessage and arguments, after the agent handle. arg3, arg4
// and arg6 are handed on as given, like AddNetAgent's words.
template <class Form>
struct CGeneratorFields {
    typename Form::Text address;
    uint32_t reserved = 0, transport = 0, port = 0;
    typename Form::Text text;
    uint32_t retransmitInterval = 0, mode = 0, flag1 = 0, flag2 = 0, arg3 = 0, arg4 = 0, natKeepaliveInterval = 0,
             arg6 = 0;
    template <class Io>
    void Fields(Io& io)
    {
        io.Text("address", address); io.U32("reserved", reserved); io.U32("transport", transport);
        io.U32("port", port); io.Text("text", text); io.U32("retransmit_interval", retransmitInterval);
        io.U32("mode", mode); io.U32("flag1", flag1); io.U32("flag2", flag2); io.U32("arg3", arg3);
        io.U32("arg4", arg4); io.U32("nat_keepalive_interval", natKeepaliveInterval); io.U32("arg6", arg6);
    }
};

// SipCredential, after the agent handle.
template <class Form>
struct CCredentialFields {
    uint32_t credentialType = 0, partCount = 0, userNameLength = 0, passwordLength = 0, totalLength = 0;
    typename Form::Secret text;  // user name followed by password
    template <class Io>
    void Fields(Io& io)
    {
        io.U32("credential_type", credentialType); io.U32("part_count", partCount);
        io.U32("user_name_length", userNameLength); io.U32("password_length", passwordLength);
        io.U32("total_length", totalLength); io.Text("text", text);
    }
};

// SipAgentAddFilter's arguments and FilterAction, after the agent handle; arg1, arg2 and arg4 are handed on as
// given. The method's length is its text's.
template <class Form>
struct CFilterFields {
    uint32_t arg1 = 0, arg2 = 0, document = 0, action = 0, arg4 = 0;
    typename Form::Text method;
    template <class Io>
    void Fields(Io& io)
    {
        io.U32("arg1", arg1); io.U32("arg2", arg2); io.U32("document", document); io.U32("action", action);
        io.U32("arg4", arg4); io.Text("method", method);
    }
};

// Copies a view's byte strings into the owned form; false when a secret found no memory (a std::string that
// finds none throws std::bad_alloc).
template <template <class> class Fields>
bool Own(const Fields<CViewForm>& view, Fields<COwnedForm>& owned);

// An item added to one agent: the agent handle, then the item's fields.
template <uint32_t SlotNumber, template <class> class ItemFields>
struct CAddItemCall : ItemFields<CViewForm> {
    static constexpr uint32_t kSlot = SlotNumber;
    using Result = CHandleOutput;
    uint32_t hAgent = 0;
    template <class Io>
    void Fields(Io& io)
    {
        io.U32("agent", hAgent);
        ItemFields<CViewForm>::Fields(io);
    }
};

struct CAddSipDocumentCall : CDocumentFields<CViewForm> {
    static constexpr uint32_t kSlot = kSlotAddSipDocument;
    using Result = CHandleOutput;
};

struct CRemoveSipDocumentCall {
    static constexpr uint32_t kSlot = kSlotRemoveSipDocument;
    using Result = CNoOutput;
    uint32_t hDocument = 0;
    template <class Io>
    void Fields(Io& io) { io.U32("document", hDocument); }
};

struct CAddNetAgentCall : CAgentFields<CViewForm> {
    static constexpr uint32_t kSlot = kSlotAddNetAgent;
    using Result = CHandleOutput;
};

struct CStartAgentCall {
    static constexpr uint32_t kSlot = kSlotStartAgent;
    using Result = CNoOutput;
    uint32_t hAgent = 0, mode = 0;
    template <class Io>
    void Fields(Io& io) { io.U32("agent", hAgent); io.U32("mode", mode); }
};

// StopAgent and RemoveNetAgent: the agent handle only.
template <uint32_t SlotNumber>
struct CAgentCall {
    static constexpr uint32_t kSlot = SlotNumber;
    using Result = CNoOutput;
    uint32_t hAgent = 0;
    template <class Io>
    void Fields(Io& io) { io.U32("agent", hAgent); }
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
    void Fields(Io& io) { io.U32("agent", hAgent); io.U32("item", hItem); }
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
    void Fields(Io& io) { io.U32("agent", hAgent); }
};

using CSipAgentAddCredentialCall = CAddItemCall<kSlotSipAgentAddCredential, CCredentialFields>;
using CSipAgentAddFilterCall = CAddItemCall<kSlotSipAgentAddFilter, CFilterFields>;
using CSipAgentAddRegisterGeneratorCall = CAddItemCall<kSlotSipAgentAddRegisterGenerator, CGeneratorFields>;

// ---- Field walkers (used by the templates below; not needed by callers).

constexpr uint32_t kMaxCallerBytes = 512;  // a caller's URI or display name

struct CFieldWriter {
    CFrameWriter& writer;
    void U32(const char*, uint32_t v) { writer.PutU32(v); }
    // Low word first.
    void U64(const char*, uint64_t v)
    {
        writer.PutU32(static_cast<uint32_t>(v));
        writer.PutU32(static_cast<uint32_t>(v >> 32));
    }
    void Text(const char*, CBytes b) { writer.PutBytes(b, kMaxTextBytes); }
    void Name(const char*, CBytes b);
    void Caller(const char*, CBytes b) { writer.PutBytes(b, kMaxCallerBytes); }
};
struct CFieldReader {
    CPayloadReader& reader;
    void U32(const char*, uint32_t& v) { reader.GetU32(v); }
    void U64(const char*, uint64_t& v)
    {
        uint32_t low = 0, high = 0;
        reader.GetU32(low);
        reader.GetU32(high);
        v = static_cast<uint64_t>(high) << 32 | low;
    }
    void Text(const char*, CBytes& b) { reader.GetBytes(b, kMaxTextBytes); }
    void Name(const char*, CBytes& b);
    void Caller(const char*, CBytes& b) { reader.GetBytes(b, kMaxCallerBytes); }
};

// Own's two walks over one field list: the view's values in order, then the owned form filled from them.
class CFieldCopy {
public:
    struct CFrom {
        CFieldCopy& copy;
        void U32(const char*, const uint32_t& v) { copy.Push().word = v; }
        void Text(const char*, const CBytes& b) { copy.Push().bytes = b; }
        void Name(const char*, const CBytes& b) { copy.Push().bytes = b; }
    };
    struct CInto {
        CFieldCopy& copy;
        void U32(const char*, uint32_t& v) { v = copy.Pop().word; }
        void Text(const char*, std::string& s)
        {
            CBytes b = copy.Pop().bytes;
            s.assign(reinterpret_cast<const char*>(b.data), b.size);
        }
        void Text(const char*, CSecret& s)
        {
            CBytes b = copy.Pop().bytes;
            copy.m_bOk = s.Assign(reinterpret_cast<const char*>(b.data), b.size) && copy.m_bOk;
        }
        void Name(const char* name, std::string& s) { Text(name, s); }
    };
    bool Ok() const { return m_bOk && m_nTaken == m_nPushed; }

private:
    struct CValue {
        uint32_t word = 0;
        CBytes bytes;
    };
    // Far more than any call has: a longer list fails the copy rather than lose a field.
    static constexpr size_t kMaxFields = 16;
    CValue& Push()
    {
        if (m_nPushed < kMaxFields)
            return m_values[m_nPushed++];
        m_bOk = false;
        return m_values[kMaxFields] = CValue();
    }
    const CValue& Pop()
    {
        if (m_nTaken < m_nPushed)
            return m_values[m_nTaken++];
        m_bOk = false;
        return m_values[kMaxFields] = CValue();
    }

    CValue m_values[kMaxFields + 1];  // the last one takes what does not fit
    size_t m_nPushed = 0;
    size_t m_nTaken = 0;
    bool m_bOk = true;
};

template <template <class> class Fields>
bool Own(const Fields<CViewForm>& view, Fields<COwnedForm>& owned)
{
    CFieldCopy copy;
    CFieldCopy::CFrom from{copy};
    const_cast<Fields<CViewForm>&>(view).Fields(from);  // the walk only reads the fields
    CFieldCopy::CInto into{copy};
    owned.Fields(into);
    return copy.Ok();
}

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
