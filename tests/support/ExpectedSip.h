// The SIP texts a registration must hand to the agent, written out by hand so that a changed byte anywhere shows.
#pragma once

#include "tests/support/BusyDocument.h"

#include <string>

inline std::string ExpectedRegisterText(const std::string& server, const std::string& transport,
                                        const std::string& local, const std::string& user, const std::string& uri,
                                        const std::string& expires)
{
    return "REGISTER sip:" + server + " SIP/2.0\r\n"
           "Via: SIP/2.0/" + transport + " " + local +
           ":0;branch=z9hG4bK-d87543-024d48299b4f514a-1--d87543-;rport\r\n"
           "Max-Forwards: 70\r\n"
           "Contact: <sip:" + user + "@" + local + ":0;transport=" + transport + ";" + uri + ">\r\n"
           "To: <sip:" + user + "@" + server + ">\r\n"
           "From: <sip:" + user + "@" + server + ">;tag=3730af78\r\n"
           "Call-ID: e109046ca30a2a13YzYzM2ViYWZhNTY3YjBmYzRlYmY2NTZmODhjNDI5MTc.\r\n"
           "CSeq: 2 REGISTER\r\n"
           "Expires: " + expires + "\r\n"
           "Allow: INVITE, NOTIFY\r\n"
           "User-Agent: " + std::string(BusyDocument::kUserAgent) + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

inline std::string ExpectedBusyText()
{
    return BusyDocument::kText;
}
