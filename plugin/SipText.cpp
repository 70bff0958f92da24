#include "plugin/SipText.h"

#include "plugin/ResultCodes.h"

#include <cstdio>
#include <cstring>

const char AgentUserAgent[] = "Varno(R) Lumetra Vell Plugin Agent";

namespace {

const char kBusyStatusLine[] = "SIP/2.0 486 Busy Here\r\n";
const char kUserAgentHeader[] = "User-Agent: ";
const char kLineEnd[] = "\r\n";

// "%s" an 8-bit string, "%S" a UTF-16 string written in 8-bit characters, "%d" a signed decimal number.
const char kRegisterTemplate[] =
    "REGISTER sip:%S SIP/2.0\r\n"
    "Via: SIP/2.0/%s %s:%d;branch=z9hG4bK-d87543-024d48299b4f514a-1--d87543-;rport\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: <sip:%S@%s:%d;transport=%s;%S>\r\n"
    "To: <sip:%S@%S>\r\n"
    "From: <sip:%S@%S>;tag=3730af78\r\n"
    "Call-ID: e109046ca30a2a13YzYzM2ViYWZhNTY3YjBmYzRlYmY2NTZmODhjNDI5MTc.\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Expires: %d\r\n"
    "Allow: INVITE, NOTIFY\r\n"
    "User-Agent: %s\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// One argument of the template, in the order of its conversions.
struct CTemplateArg {
    const char* text;  // for %s and %S (the UTF-16 ones already converted)
    int number;        // for %d
};

// Appends into a fixed buffer and keeps counting once it is full, so that an overlong text is measured, never cut.
class CBoundedWriter {
public:
    CBoundedWriter(char* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

    void Append(const char* text, size_t length)
    {
        if (!m_bOverflow && m_length + length < m_capacity)
            std::memcpy(m_buffer + m_length, text, length);
        else
            m_bOverflow = true;
        m_length += length;
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }

    // True when everything with its NUL fits; the NUL is then written.
    bool Finish()
    {
        if (m_bOverflow || m_length >= m_capacity)
            return false;
        m_buffer[m_length] = '\0';
        return true;
    }
    size_t Length() const { return m_length; }

private:
    char* m_buffer;
    size_t m_capacity;
    size_t m_length = 0;
    bool m_bOverflow = false;
};

}  // namespace

HRESULT BuildBusyDocument(CBusyDocument& document)
{
    CAnsiText& text = document.text;
    HRESULT hr = text.Assign(kBusyStatusLine, sizeof(kBusyStatusLine) - 1);
    size_t startLine = text.Length();
    if (SUCCEEDED(hr))
        hr = text.Append(kUserAgentHeader, sizeof(kUserAgentHeader) - 1);
    if (SUCCEEDED(hr))
        hr = text.Append(AgentUserAgent, sizeof(AgentUserAgent) - 1);
    if (SUCCEEDED(hr))
        hr = text.Append(kLineEnd, sizeof(kLineEnd) - 1);
    if (FAILED(hr)) {
        text.Free();
        return hr;
    }
    // The lengths follow the parts as built, so that they stay right if a part changes.
    document.startLineLength = static_cast<ULONG>(startLine);
    document.headerLength = static_cast<ULONG>(text.Length() - startLine);
    document.bodyLength = 0;
    return S_OK;
}

HRESULT BuildRegisterText(const OLECHAR* serverAddress, const char* transport, const char* localAddress,
                          const OLECHAR* userName, const OLECHAR* uriParam, ULONG expires, const char* userAgent,
                          CRegisterText& out)
{
    out.text[0] = '\0';
    out.length = 0;
    out.neededLength = 0;

    // A character without a form in the system code page is written as '?' by the conversion, and a null text
    // (a NULL URI parameter) converts to empty text, so the Contact URI then ends in "transport=UDP;>".
    CAnsiText server;
    CAnsiText user;
    CAnsiText uri;
    HRESULT hr = server.FromWide(CP_ACP, serverAddress);
    if (SUCCEEDED(hr))
        hr = user.FromWide(CP_ACP, userName);
    if (SUCCEEDED(hr))
        hr = uri.FromWide(CP_ACP, uriParam);
    if (FAILED(hr))
        return hr;

    const char* local = localAddress ? localAddress : "";
    const char* agent = userAgent ? userAgent : "";
    const CTemplateArg args[] = {
        {server.Get(), 0},                          // request line
        {transport, 0},        {local, 0},        {nullptr, 0},  // Via
        {user.Get(), 0},       {local, 0},        {nullptr, 0},  // Contact
        {transport, 0},        {uri.Get(), 0},                   // Contact
        {user.Get(), 0},       {server.Get(), 0},                // To
        {user.Get(), 0},       {server.Get(), 0},                // From
        {nullptr, static_cast<int>(expires)},                    // Expires, printed signed
        {agent, 0},                                              // User-Agent
    };
    const size_t argCount = sizeof(args) / sizeof(args[0]);

    CBoundedWriter writer(out.text, sizeof(out.text));
    size_t next = 0;
    const char* p = kRegisterTemplate;
    while (*p) {
        const char* percent = std::strchr(p, '%');
        if (!percent) {
            writer.Append(p);
            break;
        }
        writer.Append(p, static_cast<size_t>(percent - p));
        char conversion = percent[1];
        const CTemplateArg& arg = args[next < argCount ? next : argCount - 1];
        ++next;
        if (conversion == 'd') {
            char number[16];
            int length = std::snprintf(number, sizeof(number), "%d", arg.number);
            writer.Append(number, static_cast<size_t>(length));
        } else {
            writer.Append(arg.text ? arg.text : "");
        }
        p = percent + 2;
    }

    if (!writer.Finish()) {
        out.text[0] = '\0';
        out.neededLength = writer.Length();
        return E_INVALID_PARAMETERS;
    }
    out.length = static_cast<ULONG>(writer.Length());
    out.neededLength = writer.Length();
    return S_OK;
}
