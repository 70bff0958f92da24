// For every INetAgent call the remote agent forwards, the fields of its CALL and of its RESULT, in wire order,
// written and read by the same field list so that the two sides cannot drift apart, and the daemon stores what
// it keeps under the same names. Used by the client and by the daemon; the frames they travel in are
// agent/remote/FrameCodec.h.
//
// Nothing here throws but Own, whose std::string copies may throw std::bad_alloc.
#pragma once

#include "agent/remote/FrameCodec.h"

namespace Remote {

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
