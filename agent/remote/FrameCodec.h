// The control channel's frames between a host's remote agent and vell-agentd, with no socket in sight: a writer
// that builds one frame, an incremental reader that cuts a byte stream into whole frames, a payload's reader, and
// the messages outside CALL/RESULT. The calls' own fields are in agent/remote/Protocol.h.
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
// Nothing here throws. Frame bytes live in wiped buffers on the seam heap, because a CALL of SipAgentAddCredential
// and a HELLO carry secrets.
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

}  // namespace Remote
