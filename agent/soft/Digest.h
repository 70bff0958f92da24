// HTTP Digest authentication as SIP uses it (RFC 2617, RFC 3261 22.4): reading a challenge and answering it with
// MD5, with or without qop=auth.
#pragma once

#include "platform/Secret.h"

#include <cstdint>
#include <string>

namespace SoftAgent {

class CSipMessage;

// MD5 of the bytes, as 32 lower-case hex digits.
std::string Md5Hex(const std::string& bytes);

struct CDigestChallenge {
    bool proxy = false;  // Proxy-Authenticate (407), answered with Proxy-Authorization
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool hasOpaque = false;
    bool sess = false;     // algorithm MD5-sess
    bool qopAuth = false;  // the server offers qop=auth
    bool stale = false;
};

// Reads the first Digest challenge of a 401 or 407 that this client can answer. False when there is none: no
// such header, another scheme, another algorithm, only qop=auth-int, or a value that could break the request.
bool ReadChallenge(const CSipMessage& response, CDigestChallenge& challenge);

// The request-digest of RFC 2617 3.2.2.1; qop empty for the RFC 2069 form. HA1 stands for the password, so it and
// everything built from the password live in CSecret only. Empty if memory runs out.
std::string DigestResponse(const std::string& user, const std::string& realm, const CSecret& password,
                           const std::string& method, const std::string& uri, const std::string& nonce,
                           const std::string& qop, const std::string& nc, const std::string& cnonce, bool sess);

// The whole header line, CR LF included, answering the challenge for one request.
std::string AuthorizationLine(const CDigestChallenge& challenge, const std::string& user,
                              const CSecret& password, const std::string& method, const std::string& uri,
                              uint32_t nonceCount, const std::string& cnonce);

// Parses a quoted-string or token as it stands in a header parameter: the quotes removed, escapes resolved.
// False for an unterminated string or one that holds control characters.
bool Unquote(const char* text, std::string& value);

}  // namespace SoftAgent
