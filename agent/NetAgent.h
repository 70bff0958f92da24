// The network adapter's offload agent as the plug-in drives it: INetAgent, its handles and its records.
#pragma once

#include "platform/Platform.h"

// Agents, documents, generators, credentials and filters all share this plain integer type, so the
// compiler cannot catch a handle of the wrong kind or two handles passed in the wrong order.
typedef ULONG AgentHandle;

// The handle passed to the agent is no longer valid.
constexpr HRESULT AGENT_E_BAD_HANDLE = static_cast<HRESULT>(0x80042009u);

// Being inline, the constant is one object with one address in the whole program; CNetAgentBase
// passes that address as a template argument.
inline constexpr IID IID_INetAgent = {0x2F60C78A, 0x22CD, 0x4630, {0x8D, 0xE2, 0x8F, 0xE0, 0x17, 0x26, 0x54, 0x17}};

// Every record and text belongs to the call that passes it: the agent copies what it keeps. Where a field's comment
// says only "the plug-in sends N", that is the one value it ever sends and no agent gives it a meaning: they keep
// and forward it (the remote agent to the daemon, which stores it).

// The answer a filter sends: a final non-2xx response's status line, its header lines and its body, back to back
// in Text, each part's length in bytes (the plug-in's is "SIP/2.0 486 Busy Here" and a User-Agent line, no body).
struct SipDocument {
    const char* Text;
    ULONG StartLineLength;  // the status line with its CR LF
    ULONG HeaderLength;     // the header lines, each with its CR LF
    ULONG BodyLength;
};

// Where the register generator sends its REGISTER: the registrar's address, port and transport.
struct RegisterTarget {
    const char* Address;  // dotted IPv4 text, AddressLength bytes
    ULONG Reserved;       // the plug-in sends 0
    ULONG Transport;      // 0 UDP, 1 TCP
    ULONG AddressLength;
    USHORT Port;
    // Fills the two bytes after Port, so that the fields behind the pointer come to 16 bytes:
    // three ULONGs and two USHORTs.
    USHORT Unset;
};

// The REGISTER request the generator sends and refreshes, with the host's re-send interval from its settings (the
// software agent keeps that interval but times its re-sends by the RFC's timers and the granted expiry).
struct RegisterMessage {
    const char* Text;  // the whole request, Length bytes
    ULONG Length;
    ULONG RetransmitInterval;  // seconds
    ULONG Mode;                // the plug-in sends 1
    BYTE Flag1;                // the plug-in sends 1
    BYTE Flag2;                // the plug-in sends 1
    // Rounds the two flag bytes up to four, so the record has no hidden padding after them.
    BYTE Unset[2];
};

// The account the generator answers a registrar's Digest challenge with.
struct SipCredential {
    const char* Text;  // user name followed directly by the password
    ULONG CredentialType;  // 1: user name and password, the only kind
    ULONG PartCount;       // 2: the user name and the password
    ULONG UserNameLength;
    ULONG PasswordLength;
    ULONG Unset[6];
    ULONG TotalLength;  // UserNameLength + PasswordLength
};

// What a filter does with a request it matched.
struct FilterAction {
    AgentHandle Document;
    ULONG Action;  // 4: answer with the document, the only action
};

// An agent's state as the plug-in polls it after StopAgent, and why it asked to wake the host.
struct AgentStatus {
    ULONG State;  // 0 until a stop has completed, then non-zero
    ULONG Word1;  // no meaning to the plug-in; the remote agent passes on what the daemon sent
    ULONG Reason;  // a ZUN_AGENT_VELL_REQUEST value
    ULONG Words[3];
};

// Where the generator's registration stands: QueryVellStatus reports ErrorCode after a generator error.
struct GeneratorStatus {
    ULONG Word0;      // a GeneratorState below
    ULONG ErrorCode;  // the SIP status code of the failure since the last success; 0 when there was none
    ULONG Word2;      // the expiry in seconds that the registrar granted last; 0 before the first success
};

// GeneratorStatus.Word0.
enum GeneratorState : ULONG {
    kGeneratorIdle = 0,
    kGeneratorRegistering = 1,
    kGeneratorRegistered = 2,
    kGeneratorFailed = 3,
};

// The layouts in pointer-size terms: on the shipped 32-bit build the pointer is 4 bytes, so SipDocument is 16
// bytes with StartLineLength at 4, RegisterTarget and RegisterMessage 20, SipCredential 48 with TotalLength at 44.
constexpr size_t kPtr = sizeof(void*);
// The argument of PointerRecordSize is the number of bytes behind the pointer, here three ULONGs.
// With 8-byte pointers the 8 + 12 = 20 bytes are padded to 24, because the pointer's alignment
// rounds the size up.
static_assert(sizeof(SipDocument) == PointerRecordSize(12) && offsetof(SipDocument, StartLineLength) == kPtr &&
                  offsetof(SipDocument, HeaderLength) == kPtr + 4 && offsetof(SipDocument, BodyLength) == kPtr + 8,
              "SipDocument layout");
static_assert(sizeof(RegisterTarget) == PointerRecordSize(16) && offsetof(RegisterTarget, Reserved) == kPtr &&
                  offsetof(RegisterTarget, Transport) == kPtr + 4 &&
                  offsetof(RegisterTarget, AddressLength) == kPtr + 8 && offsetof(RegisterTarget, Port) == kPtr + 12,
              "RegisterTarget layout");
static_assert(sizeof(RegisterMessage) == PointerRecordSize(16) && offsetof(RegisterMessage, Length) == kPtr &&
                  offsetof(RegisterMessage, RetransmitInterval) == kPtr + 4 &&
                  offsetof(RegisterMessage, Mode) == kPtr + 8 && offsetof(RegisterMessage, Flag1) == kPtr + 12 &&
                  offsetof(RegisterMessage, Flag2) == kPtr + 13,
              "RegisterMessage layout");
// 44 is eleven ULONGs: the four before Unset, the six in it, and TotalLength.
static_assert(sizeof(SipCredential) == PointerRecordSize(44) && offsetof(SipCredential, CredentialType) == kPtr &&
                  offsetof(SipCredential, PartCount) == kPtr + 4 &&
                  offsetof(SipCredential, UserNameLength) == kPtr + 8 &&
                  offsetof(SipCredential, PasswordLength) == kPtr + 12 &&
                  offsetof(SipCredential, TotalLength) == kPtr + 40,
              "SipCredential layout");
// This record and the two below hold no pointer, so their sizes are the same on 32-bit and 64-bit
// builds.
static_assert(sizeof(FilterAction) == 8 && offsetof(FilterAction, Action) == 4, "FilterAction layout");
static_assert(sizeof(AgentStatus) == 24 && offsetof(AgentStatus, Reason) == 8, "AgentStatus layout");
static_assert(sizeof(GeneratorStatus) == 12 && offsetof(GeneratorStatus, ErrorCode) == 4, "GeneratorStatus layout");

// Slots 3, 4, 11, 15, 17, 18, 21, 23 and 24 are operations the plug-in never calls.
struct INetAgent : IUnknown {
    // Declaration order fixes the vtable. IUnknown takes slots 0 to 2, so this is slot 3, and the
    // number in each reserved name is its slot. Adding, dropping or moving a method shifts all
    // later slots, and a caller built against this layout would then reach the wrong operation.
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    // Takes no agent handle: a document is added and removed on its own, and a filter refers to it
    // through FilterAction::Document.
    virtual HRESULT STDMETHODCALLTYPE AddSipDocument(SipDocument* document, AgentHandle* phDocument) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveSipDocument(AgentHandle hDocument) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddNetAgent(ULONG arg0, ULONG arg1, ULONG arg2, BSTR name,
                                                  AgentHandle* phAgent) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartAgent(AgentHandle hAgent, ULONG mode) = 0;
    // Success means that the stop was accepted, not that it is over; the caller polls
    // AgentGetStatus until State is no longer 0.
    virtual HRESULT STDMETHODCALLTYPE StopAgent(AgentHandle hAgent) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveNetAgent(AgentHandle hAgent) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;
    virtual HRESULT STDMETHODCALLTYPE NetAgentRemoveGenerator(AgentHandle hAgent, AgentHandle hGenerator) = 0;
    virtual HRESULT STDMETHODCALLTYPE SipAgentRemoveFilter(AgentHandle hAgent, AgentHandle hFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE AgentGetStatus(AgentHandle hAgent, AgentStatus* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;
    virtual HRESULT STDMETHODCALLTYPE NetAgentGetGeneratorStatus(AgentHandle hAgent, AgentHandle hGenerator,
                                                                 GeneratorStatus* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved17() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved18() = 0;
    virtual HRESULT STDMETHODCALLTYPE SipAgentAddCredential(AgentHandle hAgent, SipCredential* credential,
                                                            AgentHandle* phCredential) = 0;
    virtual HRESULT STDMETHODCALLTYPE SipAgentRemoveCredential(AgentHandle hAgent, AgentHandle hCredential) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved21() = 0;
    // The method name is passed with its length, which comes before the pointer in the argument
    // list.
    virtual HRESULT STDMETHODCALLTYPE SipAgentAddFilter(AgentHandle hAgent, ULONG arg1, ULONG arg2,
                                                        FilterAction* action, ULONG arg4, ULONG methodLength,
                                                        const char* method, AgentHandle* phFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved23() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved24() = 0;
    virtual HRESULT STDMETHODCALLTYPE SipAgentAddRegisterGenerator(AgentHandle hAgent, RegisterTarget* target,
                                                                   RegisterMessage* message, ULONG arg3, ULONG arg4,
                                                                   ULONG natKeepaliveInterval, ULONG arg6,
                                                                   AgentHandle* phGenerator) = 0;
};
