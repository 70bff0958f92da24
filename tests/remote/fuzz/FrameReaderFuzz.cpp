// Any byte stream from the other end of the control channel, cut into chunks by its first byte, through the frame
// reader; every frame it yields is decoded as each message it could be. Whatever decodes must encode back to the
// very same payload, so the reader and the writer agree on every field and bound.
#include "agent/remote/MissedCalls.h"
#include "agent/remote/Protocol.h"

#include <cstdint>
#include <cstring>

using namespace Remote;

namespace {

// Traps rather than asserting, so a broken rule stops the fuzzer on that input even in a build
// with NDEBUG.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The sizes are compared first, so memcmp never reads past the shorter payload. The header is
// skipped: a difference in type or id goes unnoticed here.
bool SamePayload(const CFrameWriter& writer, const CFrame& frame)
{
    return writer.Size() == kHeaderSize + frame.payload.Length() &&
           std::memcmp(writer.Data() + kHeaderSize, frame.payload.Data(), frame.payload.Length()) == 0;
}

// Tries the frame both as a call of this type and as its result, and encodes back whatever
// decodes.
template <class Call>
void TryCall(const CFrame& frame, uint32_t slot)
{
    Call call;
    bool decoded = DecodeCall(frame, call);
    // A call may fail to decode under its own slot, but must not decode under another type's.
    Check(!decoded || slot == Call::kSlot);
    if (decoded) {
        CFrameWriter writer;
        Check(EncodeCall(writer, frame.id, call) == S_OK && SamePayload(writer, frame));
    }
    // The result is not held to the slot: each Result type that accepts the frame must reproduce
    // the same bytes, hr included.
    HRESULT hr = S_OK;
    typename Call::Result output;
    if (DecodeResult(frame, hr, output)) {
        CFrameWriter writer;
        Check(EncodeResult(writer, frame.id, hr, output) == S_OK && SamePayload(writer, frame));
    }
}

void TryFrame(const CFrame& frame)
{
    Check(frame.payload.Length() <= kMaxPayload);
    uint32_t slot = 0;
    bool isCall = PeekCallSlot(frame, slot);
    // The slot takes four bytes, so a call frame with a payload of 3 has none to peek at and one
    // of 4 does.
    Check(isCall == (frame.type == kTypeCall && frame.payload.Length() >= 4));
    TryCall<CAddSipDocumentCall>(frame, slot);
    TryCall<CRemoveSipDocumentCall>(frame, slot);
    TryCall<CAddNetAgentCall>(frame, slot);
    TryCall<CStartAgentCall>(frame, slot);
    TryCall<CStopAgentCall>(frame, slot);
    TryCall<CRemoveNetAgentCall>(frame, slot);
    TryCall<CNetAgentRemoveGeneratorCall>(frame, slot);
    TryCall<CSipAgentRemoveFilterCall>(frame, slot);
    TryCall<CAgentGetStatusCall>(frame, slot);
    TryCall<CNetAgentGetGeneratorStatusCall>(frame, slot);
    TryCall<CSipAgentAddCredentialCall>(frame, slot);
    TryCall<CSipAgentRemoveCredentialCall>(frame, slot);
    TryCall<CSipAgentAddFilterCall>(frame, slot);
    TryCall<CSipAgentAddRegisterGeneratorCall>(frame, slot);

    // Shared by the checks below. SamePayload measures all the writer holds, so a second
    // successful decode of one frame passes only if its encode starts the writer afresh.
    CFrameWriter writer;
    CHello hello;
    if (DecodeHello(frame, hello)) {
        Check(hello.hostName.size <= kMaxTextBytes && hello.token.size <= kMaxTextBytes);
        Check(EncodeHello(writer, frame.id, hello) == S_OK && SamePayload(writer, frame));
    }
    HRESULT result = S_OK;
    if (DecodeHelloOk(frame, result))
        Check(EncodeHelloOk(writer, frame.id, result) == S_OK && SamePayload(writer, frame));
    CErrorMessage error;
    if (DecodeError(frame, error))
        Check(EncodeError(writer, frame.id, error) == S_OK && SamePayload(writer, frame));
    uint64_t taken = 0;
    if (DecodeMissedCallsRequest(frame, taken))
        Check(EncodeMissedCallsRequest(writer, frame.id, taken) == S_OK && SamePayload(writer, frame));
    CMissedCallsPage page;
    if (DecodeMissedCallsResult(frame, result, page)) {
        Check(page.calls.size() <= kMaxMissedCallsPerPage);
        for (const CMissedCallEntry& entry : page.calls)
            Check(entry.attempts > 0 && entry.last >= entry.first && entry.uri.size <= kMaxCallerBytes &&
                  entry.displayName.size <= kMaxCallerBytes);
        Check(EncodeMissedCallsResult(writer, frame.id, result, page) == S_OK && SamePayload(writer, frame));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Never zero, so the loop always advances: a first byte of 0 feeds single bytes, 255 feeds
    // 16321 at a time.
    size_t chunk = 1 + data[0] * 64;
    CFrameReader reader;
    size_t appended = 0, taken = 0;
    for (size_t pos = 1; pos < size; pos += chunk) {
        // The last chunk is cut to what remains: 100 bytes of input starting with 1 are fed as 65
        // and then 34.
        size_t n = chunk < size - pos ? chunk : size - pos;
        // Feed may refuse bytes only once the reader is broken; refused bytes are not counted in
        // appended.
        if (!reader.Feed(data + pos, n)) {
            Check(reader.Broken());
            break;
        }
        appended += n;
        // One chunk can complete several frames, so the reader is drained before the next feed.
        for (;;) {
            CFrame frame;
            CFrameReader::Status status = reader.Next(frame);
            if (status != CFrameReader::kFrame) {
                Check(status == CFrameReader::kNeedMore || reader.Error() != 0);
                break;
            }
            taken += kHeaderSize + frame.payload.Length();
            TryFrame(frame);
        }
        // Leaves before the byte count below, which is required only of a stream that is still
        // intact.
        if (reader.Broken())
            break;
        // What was fed is either taken as frames or still buffered, never more and never lost.
        Check(taken + reader.Buffered() == appended);
    }
    return 0;
}
