// The two SIP texts the offload agent sends on the host's behalf: the REGISTER request its generator repeats and
// the "486 Busy Here" answer it gives every INVITE.
#pragma once

#include "platform/AnsiText.h"
#include "platform/Platform.h"

#include <cstddef>

// The agent's product text, the User-Agent of both texts.
extern const char AgentUserAgent[];

// The REGISTER text lives in a buffer of this size, its NUL included, so it holds at most 1023 characters.
constexpr size_t kRegisterTextBufferSize = 1024;

// The busy answer and the byte lengths of its two parts, as the agent's document record takes them.
struct CBusyDocument {
    CAnsiText text;
    ULONG startLineLength = 0;
    ULONG headerLength = 0;
    ULONG bodyLength = 0;
};

// E_OUTOFMEMORY when the text cannot be had.
HRESULT BuildBusyDocument(CBusyDocument& document);

// The REGISTER text as handed to the agent.
struct CRegisterText {
    char text[kRegisterTextBufferSize] = {};
    ULONG length = 0;  // bytes up to the NUL
    // When the text did not fit: the characters it would have needed.
    size_t neededLength = 0;
};

// Fills the REGISTER template. The UTF-16 arguments are written in the system code page, a character without an
// 8-bit form as '?', and a null one as empty text. Gives S_OK; E_OUTOFMEMORY when a conversion cannot get its
// buffer (any other conversion failure is passed on as it came); E_INVALID_PARAMETERS only when the filled text
// would not fit its buffer: out.text is then left empty and out.neededLength says how long the text would have
// been. A text is never cut short.
HRESULT BuildRegisterText(const OLECHAR* serverAddress, const char* transport, const char* localAddress,
                          const OLECHAR* userName, const OLECHAR* uriParam, ULONG expires, const char* userAgent,
                          CRegisterText& out);
