// The calls a host missed while it slept, as vell-agentd hands them over: one record per caller, paged out over
// the control channel and deleted only once the host has said it has them.
//
// The exchange: the host sends MISSED_CALLS with the mark of the last page it has taken in full (0 at first); the
// daemon deletes the calls up to that mark, then answers MISSED_CALLS_RESULT with the next page (at most
// kMaxMissedCallsPerPage records, oldest first) and its mark. A page without records ends the fetch; a fetch cut
// short (a lost connection) leaves what it did not confirm for the next one. A caller who calls again after its
// record went out in a page and before that page was confirmed is kept, with every attempt, and comes once more.
//
// Everything in a record comes from a caller's From header: untrusted text, to be shown escaped.
#pragma once

#include "agent/remote/Protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Remote {

constexpr uint32_t kMaxMissedCallsPerPage = 32;  // 32 records of the largest kind stay well within a frame
constexpr uint32_t kMaxMissedCallPages = 64;     // how many pages one fetch of the host takes at most

// One caller, as the host keeps and shows it.
struct CMissedCall {
    std::string uri;          // "sip:bob@example.com"; empty when the caller's From could not be read
    std::string displayName;  // unquoted; empty when the caller gave none
    int64_t first = 0;        // Unix seconds
    int64_t last = 0;
    uint32_t attempts = 0;    // calls (new transactions), at least 1
};

// One record on the wire; while reading, its texts are views into the frame.
struct CMissedCallEntry {
    CBytes uri;
    CBytes displayName;
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t attempts = 0;
    template <class Io>
    void Fields(Io& io)
    {
        io.Caller("uri", uri);
        io.Caller("display_name", displayName);
        io.U64("first", first);
        io.U64("last", last);
        io.U32("attempts", attempts);
    }
};

struct CMissedCallsPage {
    uint64_t mark = 0;  // names the newest record of the page for the next request; 0 with no records
    std::vector<CMissedCallEntry> calls;
};

HRESULT EncodeMissedCallsRequest(CFrameWriter& writer, uint32_t id, uint64_t taken);
bool DecodeMissedCallsRequest(const CFrame& frame, uint64_t& taken);

// A failure carries the hresult alone. E_INVALIDARG for a page over kMaxMissedCallsPerPage or a text over
// kMaxCallerBytes.
HRESULT EncodeMissedCallsResult(CFrameWriter& writer, uint32_t id, HRESULT hr, const CMissedCallsPage& page);
// False for another type, a short payload, more records than a page holds, an oversized text, a record without
// attempts or whose last call is before its first, records without a mark or a mark without records, and trailing
// bytes. Nothing throws: false as well when out of memory.
bool DecodeMissedCallsResult(const CFrame& frame, HRESULT& hr, CMissedCallsPage& page);

}  // namespace Remote
