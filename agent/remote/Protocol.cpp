#include "agent/remote/Protocol.h"

#include <cstring>

namespace Remote {

namespace {

void StoreU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t LoadU32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t promotes to int, and a top byte of 0x80
    // or more shifted by 24 would not fit one.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t LoadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

// False does not mean that the slot is in use: 0 to 2 and numbers above 25 return false too, so
// the range has to be bounded with kFirstSlot and kLastSlot.
bool IsReservedSlot(uint32_t slot)
{
    switch (slot) {
    case 3: case 4: case 11: case 15: case 17: case 18: case 21: case 23: case 24:
        return true;
    default:
        return false;
    }
}

bool CBytes::Equals(const void* p, size_t n) const
{
    // Empty strings compare equal without memcmp, which must not be given a null pointer even for
    // zero bytes.
    return n == size && (n == 0 || std::memcmp(data, p, n) == 0);
}

// ---- CFrameWriter

void CFrameWriter::Begin(uint16_t type, uint32_t id)
{
    m_buffer.SetLength(0);
    m_hr = S_OK;
    uint8_t header[kHeaderSize] = {};
    header[4] = static_cast<uint8_t>(kProtocolVersion);
    header[5] = static_cast<uint8_t>(kProtocolVersion >> 8);
    header[6] = static_cast<uint8_t>(type);
    header[7] = static_cast<uint8_t>(type >> 8);
    StoreU32(header + 8, id);
    Append(header, sizeof header);
}

void CFrameWriter::Append(const void* data, size_t size)
{
    if (FAILED(m_hr) || size == 0)
        return;
    // The bound is on the whole frame, 4 + 65536 = 65540 bytes with the length field, so the
    // length Finish writes cannot exceed kMaxFrameLength.
    if (m_buffer.Length() + size > kLengthFieldSize + kMaxFrameLength) {
        m_hr = E_INVALIDARG;
        return;
    }
    if (!m_buffer.Append(static_cast<const uint8_t*>(data), size))
        m_hr = E_OUTOFMEMORY;
}

void CFrameWriter::Fail(HRESULT hr)
{
    if (SUCCEEDED(m_hr))
        m_hr = hr;
}

void CFrameWriter::PutU32(uint32_t value)
{
    uint8_t bytes[4];
    StoreU32(bytes, value);
    Append(bytes, sizeof bytes);
}

void CFrameWriter::PutBytes(const void* data, size_t size, size_t maxSize)
{
    if (SUCCEEDED(m_hr) && (size > maxSize || (size && !data))) {
        m_hr = E_INVALIDARG;
        return;
    }
    // After an earlier failure both calls do nothing, so the narrowing cast matters only for a
    // size already within maxSize.
    PutU32(static_cast<uint32_t>(size));
    Append(data, size);
}

HRESULT CFrameWriter::Finish()
{
    if (FAILED(m_hr))
        return m_hr;
    // The length field does not count itself: a HELLO_OK of 12 header bytes and one u32 is 16
    // bytes long and stores 12.
    StoreU32(m_buffer.Buffer(), static_cast<uint32_t>(m_buffer.Length() - kLengthFieldSize));
    return S_OK;
}

// ---- CFrameReader

bool CFrameReader::Feed(const void* data, size_t size)
{
    if (m_bBroken)
        return false;
    // Feeding more without taking the frames out would let the buffer grow without end.
    if (size > kMaxFeed || m_buffer.Length() > kLengthFieldSize + kMaxFrameLength) {
        Break(kErrorOversized);
        return false;
    }
    if (size == 0)
        return true;  // an empty append to a buffer without a block would write through a null pointer
    if (!m_buffer.Append(static_cast<const uint8_t*>(data), size)) {
        Break(0);
        return false;
    }
    return true;
}

// Drops all buffered bytes, since after a bad header there is no telling where the next frame
// starts.
CFrameReader::Status CFrameReader::Break(uint32_t error)
{
    m_bBroken = true;
    m_nError = error;
    m_buffer.Free();
    return kBroken;
}

CFrameReader::Status CFrameReader::Next(CFrame& frame)
{
    if (m_bBroken)
        return kBroken;
    const uint8_t* p = m_buffer.Data();
    size_t have = m_buffer.Length();
    // Each header field is judged as soon as it has arrived, so a bad stream is refused before it is buffered.
    if (have < kLengthFieldSize)
        return kNeedMore;
    uint32_t length = LoadU32(p);
    if (length > kMaxFrameLength)
        return Break(kErrorOversized);
    if (length < kMinFrameLength)
        return Break(kErrorMalformed);
    if (have < 6)
        return kNeedMore;
    if (LoadU16(p + 4) != kProtocolVersion)
        return Break(kErrorBadVersion);
    if (have < kLengthFieldSize + length)
        return kNeedMore;

    // Reserve first: assigning to a buffer that never held a block would wipe through a null pointer.
    CByteBuffer payload;
    if (!payload.Reserve(length - kMinFrameLength) || !payload.Assign(p + kHeaderSize, length - kMinFrameLength))
        return Break(0);
    // The caller's frame is written only once the copy has succeeded, so kNeedMore and kBroken
    // leave it as it was.
    frame.type = LoadU16(p + 6);
    frame.id = LoadU32(p + 8);
    frame.payload = static_cast<CByteBuffer&&>(payload);
    // Moving the rest to the front within the same block cannot fail, and the vacated tail is wiped.
    size_t used = kLengthFieldSize + length;
    // With 40 bytes held and a length of 12, used is 16 and 24 bytes stay for the next call.
    m_buffer.Assign(p + used, have - used);
    return kFrame;
}

// ---- CPayloadReader

void CPayloadReader::GetU32(uint32_t& value)
{
    if (!m_bOk || m_nLeft < 4) {
        m_bOk = false;
        return;
    }
    value = LoadU32(m_p);
    m_p += 4;
    m_nLeft -= 4;
}

void CPayloadReader::GetBytes(CBytes& bytes, size_t maxSize)
{
    uint32_t size = 0;
    GetU32(size);
    // m_nLeft no longer counts the prefix here: a length of 3 followed by two bytes fails because
    // 3 > 2. On failure bytes is left unchanged.
    if (!m_bOk || size > maxSize || size > m_nLeft) {
        m_bOk = false;
        return;
    }
    bytes = CBytes(m_p, size);
    m_p += size;
    m_nLeft -= size;
}

// ---- Field walkers

void CFieldWriter::Name(const char*, CBytes b)
{
    if (b.size % 2)
        writer.Fail(E_INVALIDARG);
    writer.PutBytes(b, kMaxNameBytes);
}

void CFieldReader::Name(const char*, CBytes& b)
{
    reader.GetBytes(b, kMaxNameBytes);
    if (b.size % 2)
        reader.Fail();
}

// ---- Messages

HRESULT EncodeHello(CFrameWriter& writer, uint32_t id, const CHello& hello)
{
    writer.Begin(kTypeHello, id);
    writer.PutBytes(hello.hostName, kMaxTextBytes);
    writer.PutBytes(hello.token, kMaxTextBytes);
    return writer.Finish();
}

bool DecodeHello(const CFrame& frame, CHello& hello)
{
    if (frame.type != kTypeHello)
        return false;
    CPayloadReader reader(frame);
    reader.GetBytes(hello.hostName, kMaxTextBytes);
    reader.GetBytes(hello.token, kMaxTextBytes);
    return reader.End();
}

HRESULT EncodeHelloOk(CFrameWriter& writer, uint32_t id, HRESULT result)
{
    writer.Begin(kTypeHelloOk, id);
    writer.PutU32(static_cast<uint32_t>(result));
    return writer.Finish();
}

bool DecodeHelloOk(const CFrame& frame, HRESULT& result)
{
    if (frame.type != kTypeHelloOk)
        return false;
    CPayloadReader reader(frame);
    uint32_t value = 0;
    reader.GetU32(value);
    // A short payload gives 0 here, which reads as S_OK, so the return value has to be checked
    // before result.
    result = static_cast<HRESULT>(value);
    return reader.End();
}

HRESULT EncodeError(CFrameWriter& writer, uint32_t id, const CErrorMessage& error)
{
    writer.Begin(kTypeError, id);
    writer.PutU32(error.code);
    writer.PutBytes(error.message, kMaxTextBytes);
    return writer.Finish();
}

bool DecodeError(const CFrame& frame, CErrorMessage& error)
{
    if (frame.type != kTypeError)
        return false;
    CPayloadReader reader(frame);
    reader.GetU32(error.code);
    reader.GetBytes(error.message, kMaxTextBytes);
    return reader.End();
}

bool PeekCallSlot(const CFrame& frame, uint32_t& slot)
{
    if (frame.type != kTypeCall)
        return false;
    CPayloadReader reader(frame);
    reader.GetU32(slot);
    // Ok and not End, because the arguments still follow the slot.
    return reader.Ok();
}

// hr must be a failure code: after a success DecodeResult goes on to read the out values, which
// are not sent here.
HRESULT EncodeFailedResult(CFrameWriter& writer, uint32_t id, HRESULT hr)
{
    writer.Begin(kTypeResult, id);
    writer.PutU32(static_cast<uint32_t>(hr));
    return writer.Finish();
}

}  // namespace Remote
