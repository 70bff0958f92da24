#include "agentd/Dispatch.h"

#include <cstring>
#include <new>

namespace Agentd {
namespace {

using namespace Remote;

std::string Text(const CBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

// Decodes one call, runs it, encodes its result; a call that runs out of memory answers E_OUTOFMEMORY.
template <class Call, class Run>
bool Serve(const CFrame& frame, CFrameWriter& writer, Run run)
{
    Call call;
    if (!DecodeCall(frame, call))
        return false;
    typename Call::Result result;
    HRESULT hr;
    try {
        hr = run(call, result);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(EncodeResult(writer, frame.id, hr, result)))
        EncodeFailedResult(writer, frame.id, E_OUTOFMEMORY);
    return true;
}

}  // namespace

bool DispatchCall(CHostAgents& host, const CFrame& frame, CFrameWriter& writer)
{
    host.NoteBack("a call of its plug-in");
    uint32_t slot = 0;
    if (!PeekCallSlot(frame, slot))
        return false;
    switch (slot) {
    case kSlotAddSipDocument:
        return Serve<CAddSipDocumentCall>(frame, writer, [&](CAddSipDocumentCall& c, CHandleOutput& out) {
            CDocumentRecord record;
            record.text = Text(c.text);
            record.startLineLength = c.startLineLength;
            record.headerLength = c.headerLength;
            record.bodyLength = c.bodyLength;
            HRESULT hr = host.AddSipDocument(record);
            out.handle = record.handle;
            return hr;
        });
    case kSlotRemoveSipDocument:
        return Serve<CRemoveSipDocumentCall>(frame, writer, [&](CRemoveSipDocumentCall& c, CNoOutput&) {
            return host.RemoveSipDocument(c.hDocument);
        });
    case kSlotAddNetAgent:
        return Serve<CAddNetAgentCall>(frame, writer, [&](CAddNetAgentCall& c, CHandleOutput& out) {
            CAgentRecord record;
            record.arg0 = c.arg0;
            record.arg1 = c.arg1;
            record.arg2 = c.arg2;
            record.name = Text(c.name);
            HRESULT hr = host.AddNetAgent(record);
            out.handle = record.handle;
            return hr;
        });
    case kSlotStartAgent:
        return Serve<CStartAgentCall>(frame, writer, [&](CStartAgentCall& c, CNoOutput&) {
            return host.StartAgent(c.hAgent, c.mode);
        });
    case kSlotStopAgent:
        return Serve<CStopAgentCall>(frame, writer, [&](CStopAgentCall& c, CNoOutput&) {
            return host.StopAgent(c.hAgent);
        });
    case kSlotRemoveNetAgent:
        return Serve<CRemoveNetAgentCall>(frame, writer, [&](CRemoveNetAgentCall& c, CNoOutput&) {
            return host.RemoveNetAgent(c.hAgent);
        });
    case kSlotNetAgentRemoveGenerator:
        return Serve<CNetAgentRemoveGeneratorCall>(frame, writer, [&](CNetAgentRemoveGeneratorCall& c, CNoOutput&) {
            return host.RemoveGenerator(c.hAgent, c.hItem);
        });
    case kSlotSipAgentRemoveFilter:
        return Serve<CSipAgentRemoveFilterCall>(frame, writer, [&](CSipAgentRemoveFilterCall& c, CNoOutput&) {
            return host.RemoveFilter(c.hAgent, c.hItem);
        });
    case kSlotAgentGetStatus:
        return Serve<CAgentGetStatusCall>(frame, writer, [&](CAgentGetStatusCall& c, CAgentStatusOutput& out) {
            AgentStatus status{};
            HRESULT hr = host.GetStatus(c.hAgent, status);
            static_assert(sizeof(status) == sizeof(out.words), "AgentStatus is six words");
            std::memcpy(out.words, &status, sizeof(out.words));
            return hr;
        });
    case kSlotNetAgentGetGeneratorStatus:
        return Serve<CNetAgentGetGeneratorStatusCall>(
            frame, writer, [&](CNetAgentGetGeneratorStatusCall& c, CGeneratorStatusOutput& out) {
                GeneratorStatus status{};
                HRESULT hr = host.GetGeneratorStatus(c.hAgent, c.hItem, status);
                static_assert(sizeof(status) == sizeof(out.words), "GeneratorStatus is three words");
                std::memcpy(out.words, &status, sizeof(out.words));
                return hr;
            });
    case kSlotSipAgentAddCredential:
        return Serve<CSipAgentAddCredentialCall>(frame, writer, [&](CSipAgentAddCredentialCall& c, CHandleOutput& out) {
            CCredentialRecord record;
            record.credentialType = c.credentialType;
            record.partCount = c.partCount;
            record.userNameLength = c.userNameLength;
            record.passwordLength = c.passwordLength;
            record.totalLength = c.totalLength;
            if (!record.text.Assign(reinterpret_cast<const char*>(c.text.data), c.text.size))
                return E_OUTOFMEMORY;
            HRESULT hr = host.AddCredential(c.hAgent, record);
            out.handle = record.handle;
            return hr;
        });
    case kSlotSipAgentRemoveCredential:
        return Serve<CSipAgentRemoveCredentialCall>(frame, writer, [&](CSipAgentRemoveCredentialCall& c, CNoOutput&) {
            return host.RemoveCredential(c.hAgent, c.hItem);
        });
    case kSlotSipAgentAddFilter:
        return Serve<CSipAgentAddFilterCall>(frame, writer, [&](CSipAgentAddFilterCall& c, CHandleOutput& out) {
            CFilterRecord record;
            record.arg1 = c.arg1;
            record.arg2 = c.arg2;
            record.document = c.actionDocument;
            record.actionWord1 = c.actionWord1;
            record.arg4 = c.arg4;
            record.method = Text(c.method);
            HRESULT hr = host.AddFilter(c.hAgent, record);
            out.handle = record.handle;
            return hr;
        });
    case kSlotSipAgentAddRegisterGenerator:
        return Serve<CSipAgentAddRegisterGeneratorCall>(
            frame, writer, [&](CSipAgentAddRegisterGeneratorCall& c, CHandleOutput& out) {
                CGeneratorRecord record;
                record.address = Text(c.address);
                record.targetWord1 = c.targetWord1;
                record.transport = c.transport;
                record.port = c.port;
                record.text = Text(c.text);
                record.retransmitInterval = c.retransmitInterval;
                record.messageWord3 = c.messageWord3;
                record.messageByte16 = c.messageByte16;
                record.messageByte17 = c.messageByte17;
                record.arg3 = c.arg3;
                record.arg4 = c.arg4;
                record.natKeepaliveInterval = c.natKeepaliveInterval;
                record.arg6 = c.arg6;
                HRESULT hr = host.AddGenerator(c.hAgent, record);
                out.handle = record.handle;
                return hr;
            });
    default:
        EncodeFailedResult(writer, frame.id, E_NOTIMPL);
        return true;
    }
}

}  // namespace Agentd
