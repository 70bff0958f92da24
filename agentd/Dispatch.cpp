/*
 * Turns one request frame from a host's plug-in into a call on its CHostAgents and writes the
 * answer. DispatchCall reads the slot number and picks the call type; Serve decodes the frame as
 * that type, runs the given lambda and encodes the result under the frame's id. Added and Words
 * sit inside those lambdas and adapt records and status structs to the wire types. A false return
 * means the frame could not be read and nothing was written; a call that merely fails is answered
 * with its HRESULT and returns true.
 */
#include "agentd/Dispatch.h"

#include <cstring>
#include <new>

namespace Agentd {
namespace {

using namespace Remote;

// Decodes one call, runs it, encodes its result; a call that runs out of memory answers E_OUTOFMEMORY.
template <class Call, class Run>
bool Serve(const CFrame& frame, CFrameWriter& writer, Run run)
{
    Call call;
    // Returns before anything is written, so the caller gets false and no answer to send.
    if (!DecodeCall(frame, call))
        return false;
    typename Call::Result result;
    HRESULT hr;
    // Turns an allocation failure inside the host into an ordinary answer, so one call too big for
    // memory does not unwind through the caller.
    try {
        hr = run(call, result);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // The result itself may not fit in memory even though the call succeeded; the caller then gets
    // a bare failure under the same id instead of no answer.
    if (FAILED(EncodeResult(writer, frame.id, hr, result)))
        EncodeFailedResult(writer, frame.id, E_OUTOFMEMORY);
    return true;
}

// An addition: the call's fields become the record, which comes back with the handle the store gave it.
template <class Record, class Call, class Add>
HRESULT Added(const Call& call, CHandleOutput& out, Add add)
{
    Record record;
    // The record gets the call's fields before the host sees it. If that fails, add is not run and
    // nothing has changed in the host.
    if (!Own(call, record))
        return E_OUTOFMEMORY;
    HRESULT hr = add(record);
    out.handle = record.handle;
    return hr;
}

// The six words of AgentStatus, the three of GeneratorStatus.
template <class Status, size_t N>
HRESULT Words(HRESULT hr, const Status& status, uint32_t (&words)[N])
{
    // The size check makes the copy exact: six 32-bit words need a struct of 24 bytes. A field
    // added to the struct alone stops the build here instead of sending a cut record.
    static_assert(sizeof(Status) == sizeof(words), "a status record is its words");
    std::memcpy(words, &status, sizeof(words));
    return hr;
}

}  // namespace

bool DispatchCall(CHostAgents& host, const CFrame& frame, CFrameWriter& writer)
{
    // Noted before the frame is examined, so a call that turns out unreadable or unknown also
    // shows that the host is awake.
    host.NoteBack("a call of its plug-in");
    uint32_t slot = 0;
    if (!PeekCallSlot(frame, slot))
        return false;
    // Zeroed because Words copies the struct whatever the HRESULT: what a failing status call
    // leaves unwritten goes out as zeros, not as old stack contents.
    AgentStatus agentStatus{};
    GeneratorStatus generatorStatus{};
    switch (slot) {
    case kSlotAddSipDocument:
        return Serve<CAddSipDocumentCall>(frame, writer, [&](auto& c, auto& out) {
            return Added<CDocumentRecord>(c, out, [&](auto& r) { return host.AddSipDocument(r); });
        });
    case kSlotRemoveSipDocument:
        return Serve<CRemoveSipDocumentCall>(frame, writer, [&](auto& c, auto&) {
            return host.RemoveSipDocument(c.hDocument);
        });
    case kSlotAddNetAgent:
        return Serve<CAddNetAgentCall>(frame, writer, [&](auto& c, auto& out) {
            return Added<CAgentRecord>(c, out, [&](auto& r) { return host.AddNetAgent(r); });
        });
    case kSlotStartAgent:
        return Serve<CStartAgentCall>(frame, writer, [&](auto& c, auto&) { return host.StartAgent(c.hAgent, c.mode); });
    case kSlotStopAgent:
        return Serve<CStopAgentCall>(frame, writer, [&](auto& c, auto&) { return host.StopAgent(c.hAgent); });
    case kSlotRemoveNetAgent:
        return Serve<CRemoveNetAgentCall>(frame, writer, [&](auto& c, auto&) { return host.RemoveNetAgent(c.hAgent); });
    case kSlotNetAgentRemoveGenerator:
        return Serve<CNetAgentRemoveGeneratorCall>(frame, writer, [&](auto& c, auto&) {
            return host.RemoveGenerator(c.hAgent, c.hItem);
        });
    case kSlotSipAgentRemoveFilter:
        return Serve<CSipAgentRemoveFilterCall>(frame, writer, [&](auto& c, auto&) {
            return host.RemoveFilter(c.hAgent, c.hItem);
        });
    case kSlotAgentGetStatus:
        return Serve<CAgentGetStatusCall>(frame, writer, [&](auto& c, auto& out) {
            // The status is passed by reference, so Words reads it only after GetStatus has filled
            // it. Taken by value, it might be copied before the call ran, since C++ does not fix
            // the order of arguments.
            return Words(host.GetStatus(c.hAgent, agentStatus), agentStatus, out.words);
        });
    case kSlotNetAgentGetGeneratorStatus:
        return Serve<CNetAgentGetGeneratorStatusCall>(frame, writer, [&](auto& c, auto& out) {
            return Words(host.GetGeneratorStatus(c.hAgent, c.hItem, generatorStatus), generatorStatus, out.words);
        });
    case kSlotSipAgentAddCredential:
        return Serve<CSipAgentAddCredentialCall>(frame, writer, [&](auto& c, auto& out) {
            // The new record comes from the call's fields, while the agent it belongs to goes to
            // the host as a separate argument, c.hAgent. The filter and generator additions below
            // work the same way.
            return Added<CCredentialRecord>(c, out, [&](auto& r) { return host.AddCredential(c.hAgent, r); });
        });
    case kSlotSipAgentRemoveCredential:
        return Serve<CSipAgentRemoveCredentialCall>(frame, writer, [&](auto& c, auto&) {
            return host.RemoveCredential(c.hAgent, c.hItem);
        });
    case kSlotSipAgentAddFilter:
        return Serve<CSipAgentAddFilterCall>(frame, writer, [&](auto& c, auto& out) {
            return Added<CFilterRecord>(c, out, [&](auto& r) { return host.AddFilter(c.hAgent, r); });
        });
    case kSlotSipAgentAddRegisterGenerator:
        return Serve<CSipAgentAddRegisterGeneratorCall>(frame, writer, [&](auto& c, auto& out) {
            return Added<CGeneratorRecord>(c, out, [&](auto& r) { return host.AddGenerator(c.hAgent, r); });
        });
    default:
        // An unknown slot still gets an answer under its id, so the plug-in's call ends with
        // E_NOTIMPL and the frame counts as served.
        EncodeFailedResult(writer, frame.id, E_NOTIMPL);
        return true;
    }
}

}  // namespace Agentd
