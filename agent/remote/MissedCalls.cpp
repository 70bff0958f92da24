/*
 * Turns the missed-call request and its reply into frames and back. The encoders need no check
 * after each field, because the writer keeps its first failure and Finish returns it. The decoders
 * test the frame type first and accept a payload only when it is read to its last byte. Both
 * directions run the same Fields routine per record, so the wire order cannot drift apart.
 */
#include "agent/remote/MissedCalls.h"

#include <new>

namespace Remote {

HRESULT EncodeMissedCallsRequest(CFrameWriter& writer, uint32_t id, uint64_t taken)
{
    writer.Begin(kTypeMissedCalls, id);
    CFieldWriter io{writer};
    io.U64("taken", taken);
    return writer.Finish();
}

bool DecodeMissedCallsRequest(const CFrame& frame, uint64_t& taken)
{
    if (frame.type != kTypeMissedCalls)
        return false;
    CPayloadReader reader(frame);
    CFieldReader io{reader};
    io.U64("taken", taken);
    return reader.End();
}

HRESULT EncodeMissedCallsResult(CFrameWriter& writer, uint32_t id, HRESULT hr, const CMissedCallsPage& page)
{
    writer.Begin(kTypeMissedCallsResult, id);
    writer.PutU32(static_cast<uint32_t>(hr));
    if (FAILED(hr))
        return writer.Finish();
    if (page.calls.size() > kMaxMissedCallsPerPage)
        writer.Fail(E_INVALIDARG);
    CFieldWriter io{writer};
    io.U64("mark", page.mark);
    writer.PutU32(static_cast<uint32_t>(page.calls.size()));
    for (const CMissedCallEntry& entry : page.calls)
        const_cast<CMissedCallEntry&>(entry).Fields(io);  // the writer only reads the fields
    return writer.Finish();
}

bool DecodeMissedCallsResult(const CFrame& frame, HRESULT& hr, CMissedCallsPage& page)
{
    if (frame.type != kTypeMissedCallsResult)
        return false;
    CPayloadReader reader(frame);
    uint32_t value = 0;
    reader.GetU32(value);
    if (!reader.Ok())
        return false;
    // From here a false return can leave hr set and page partly filled, so use them only after
    // true; the texts in page point into frame.
    hr = static_cast<HRESULT>(value);
    page.mark = 0;
    page.calls.clear();
    if (FAILED(hr))
        return reader.End();
    CFieldReader io{reader};
    io.U64("mark", page.mark);
    uint32_t count = 0;
    reader.GetU32(count);
    // Bounding count first limits what the reserve below may allocate. Count 0 with mark 7 is
    // refused, as is count 3 with mark 0.
    if (!reader.Ok() || count > kMaxMissedCallsPerPage || (count == 0) != (page.mark == 0))
        return false;
    try {
        page.calls.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        CMissedCallEntry entry;
        entry.Fields(io);
        if (!reader.Ok() || entry.attempts == 0 || entry.last < entry.first)
            return false;
        page.calls.push_back(entry);  // within the reserved room: cannot throw
    }
    return reader.End();
}

}  // namespace Remote
