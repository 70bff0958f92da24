// The plug-in's "486 Busy Here" document as the tests, the fuzz harnesses and the benchmarks hand it to an agent:
// the text written out by hand, so that a changed byte in the plug-in's builder shows against it; the lengths of
// its parts as the document record takes them; and the parts as the software agent splits them.
#pragma once

#include "agent/NetAgent.h"
#ifndef _WIN32
#include "agent/soft/SipMessages.h"
#endif

#include <cstddef>

namespace BusyDocument {

constexpr char kUserAgent[] = "Varno(R) Lumetra Vell Plugin Agent";
constexpr char kText[] = "SIP/2.0 486 Busy Here\r\nUser-Agent: Varno(R) Lumetra Vell Plugin Agent\r\n";
// "SIP/2.0 486 Busy Here" and its CR LF.
constexpr ULONG kStartLineLength = 23;
// The User-Agent line and its CR LF; the document has no body.
constexpr ULONG kHeaderLength = 48;
constexpr ULONG kBodyLength = 0;
constexpr size_t kTextLength = sizeof(kText) - 1;
static_assert(kStartLineLength + kHeaderLength + kBodyLength == kTextLength, "the parts cover the whole text");

// The record as the plug-in fills it for AddSipDocument.
inline SipDocument Record()
{
    return SipDocument{kText, kStartLineLength, kHeaderLength, kBodyLength};
}

#ifndef _WIN32
// Only the native build has the software agent. Splits the text as that agent does; false if it refuses it.
inline bool Parse(SoftAgent::CResponseDocument& parts)
{
    return SoftAgent::ParseDocument(kText, kStartLineLength, kHeaderLength, kBodyLength, parts);
}

// The parts as the software agent keeps them, split once.
inline const SoftAgent::CResponseDocument& Parsed()
{
    static const SoftAgent::CResponseDocument document = [] {
        SoftAgent::CResponseDocument parts;
        Parse(parts);
        return parts;
    }();
    return document;
}
#endif

}  // namespace BusyDocument
