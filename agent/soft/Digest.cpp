#include "agent/soft/Digest.h"

#include "agent/soft/SipMessage.h"
#include "agent/soft/SipSyntax.h"

#include <nettle/md5.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstring>

namespace SoftAgent {
namespace {

// The reverse of Unquote: a"b becomes "a\"b", with quote and backslash the only characters
// escaped.
std::string Quote(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool ReadOne(osip_www_authenticate_t* header, bool proxy, CDigestChallenge& challenge)
{
    if (!header || !header->auth_type || LowerCase(header->auth_type) != "digest")
        return false;
    CDigestChallenge c;
    c.proxy = proxy;
    if (!header->realm || !Unquote(header->realm, c.realm) || !header->nonce || !Unquote(header->nonce, c.nonce))
        return false;
    if (header->opaque) {
        if (!Unquote(header->opaque, c.opaque))
            return false;
        c.hasOpaque = true;
    }
    if (header->algorithm) {
        std::string algorithm;
        if (!Unquote(header->algorithm, algorithm))
            return false;
        algorithm = LowerCase(algorithm);
        if (algorithm == "md5-sess")
            c.sess = true;
        else if (algorithm != "md5")
            return false;
    }
    if (header->qop_options) {
        std::string qop;
        if (!Unquote(header->qop_options, qop))
            return false;
        // A comma-separated list; only auth is answered, auth-int needs the body's hash and is not offered here.
        qop = LowerCase(qop);
        size_t pos = 0;
        while (pos <= qop.size()) {
            size_t comma = qop.find(',', pos);
            std::string item = qop.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
            if (b != std::string::npos && item.substr(b, e - b + 1) == "auth")
                c.qopAuth = true;
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        if (!c.qopAuth)
            return false;
    }
    if (header->stale) {
        std::string stale;
        if (Unquote(header->stale, stale))
            c.stale = LowerCase(stale) == "true";
    }
    challenge = c;
    return true;
}

}  // namespace

// On false, value may hold the part read so far and must not be used. A null text gives false, an
// empty one true with an empty value.
bool Unquote(const char* text, std::string& value)
{
    value.clear();
    if (!text)
        return false;
    size_t n = std::strlen(text);
    const char* p = text;
    const char* end = text + n;
    bool quoted = n >= 1 && *p == '"';
    if (quoted) {
        // A lone quote would otherwise count as both the opening and the closing one.
        if (n < 2 || end[-1] != '"')
            return false;
        ++p;
        --end;
    }
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            return false;
        // If the backslash is the last character before the closing quote, that quote was itself
        // escaped and the string has no end. In an unquoted token a backslash is an ordinary
        // character.
        if (quoted && c == '\\') {
            if (++p >= end)
                return false;
            c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7f)
                return false;
        } else if (quoted && c == '"') {
            // A bare quote inside means the string ended early and more text follows it.
            return false;
        }
        value += static_cast<char>(c);
    }
    return true;
}

std::string Md5Hex(const std::string& bytes)
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof(digest), digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string out(2 * MD5_DIGEST_SIZE, '0');
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
        // High nibble first: the byte 0xa7 is written as "a7".
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
}

namespace {

bool AppendText(CSecret& secret, const std::string& text)
{
    return secret.Append(text.data(), text.size());
}

// MD5 of a secret's bytes, as 32 hex digits into another secret: an HA1 is as good as the password.
bool Md5HexSecret(const CSecret& bytes, CSecret& out)
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, bytes.Length(), reinterpret_cast<const uint8_t*>(bytes.Data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof(digest), digest);
    // The context still buffers input bytes, which may include the password.
    Platform::SecureZero(&ctx, sizeof(ctx));
    static const char kDigits[] = "0123456789abcdef";
    char hex[2 * MD5_DIGEST_SIZE];
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    // The result is held until both buffers are wiped, so they are cleared even when Assign fails.
    bool ok = out.Assign(hex, sizeof(hex));
    Platform::SecureZero(digest, sizeof(digest));
    Platform::SecureZero(hex, sizeof(hex));
    return ok;
}

}  // namespace

std::string DigestResponse(const std::string& user, const std::string& realm, const CSecret& password,
                           const std::string& method, const std::string& uri, const std::string& nonce,
                           const std::string& qop, const std::string& nc, const std::string& cnonce, bool sess)
{
    // Here scratch holds the hash inputs in turn and at last the response; ha1 stays until the
    // final hash.
    CSecret scratch, ha1;
    if (!AppendText(scratch, user + ":" + realm + ":") || !scratch.Append(password) || !Md5HexSecret(scratch, ha1))
        return std::string();
    // The session form hashes the hex text of the first HA1 with nonce and cnonce, so cnonce
    // counts here even when qop is empty.
    if (sess) {
        if (!scratch.Assign(ha1.Data(), ha1.Length()) || !AppendText(scratch, ":" + nonce + ":" + cnonce) ||
            !Md5HexSecret(scratch, ha1))
            return std::string();
    }
    // No secret goes into this half, so ordinary strings will do. The uri must be the same text
    // that the header line carries.
    std::string ha2 = Md5Hex(method + ":" + uri);
    std::string tail = qop.empty() ? ":" + nonce + ":" + ha2
                                   : ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2;
    // The request-digest itself is sent in the clear and stands for nothing beyond this one request.
    CSecret input;
    if (!input.Assign(ha1.Data(), ha1.Length()) || !AppendText(input, tail) || !Md5HexSecret(input, scratch))
        return std::string();
    return std::string(scratch.Data(), scratch.Length());
}

std::string AuthorizationLine(const CDigestChallenge& challenge, const std::string& user,
                              const CSecret& password, const std::string& method, const std::string& uri,
                              uint32_t nonceCount, const std::string& cnonce)
{
    // Eight hex digits and the terminator: a count of 1 gives "00000001". The same text goes into
    // the hash and the header, as the server recomputes the hash from what it receives.
    char nc[9];
    std::snprintf(nc, sizeof(nc), "%08x", nonceCount);
    std::string qop = challenge.qopAuth ? "auth" : "";
    std::string response = DigestResponse(user, challenge.realm, password, method, uri, challenge.nonce, qop, nc,
                                          cnonce, challenge.sess);
    std::string line = challenge.proxy ? "Proxy-Authorization: " : "Authorization: ";
    line += "Digest username=" + Quote(user) + ", realm=" + Quote(challenge.realm) +
            ", nonce=" + Quote(challenge.nonce) + ", uri=" + Quote(uri) + ", response=\"" + response + "\"";
    line += challenge.sess ? ", algorithm=MD5-sess" : ", algorithm=MD5";
    if (challenge.hasOpaque)
        line += ", opaque=" + Quote(challenge.opaque);
    // With qop the server needs nc and cnonce to repeat the hash. Without it, MD5-sess still needs
    // cnonce, which went into its HA1.
    if (challenge.qopAuth)
        line += std::string(", qop=auth, nc=") + nc + ", cnonce=" + Quote(cnonce);
    else if (challenge.sess)
        line += ", cnonce=" + Quote(cnonce);
    line += "\r\n";
    return line;
}

// Any status but 407 reads the WWW-Authenticate list, so the caller checks the status first. When
// the result is false, challenge is unchanged.
bool ReadChallenge(const CSipMessage& response, CDigestChallenge& challenge)
{
    osip_message_t* m = response.Raw();
    if (!m)
        return false;
    bool proxy = response.Status() == 407;
    osip_list_t* list = proxy ? &m->proxy_authenticates : &m->www_authenticates;
    // The server's order decides: with a SHA-256 header before an MD5 one, the first is refused
    // and the second taken. Both lists hold the same osip structure, so one cast serves them.
    for (int i = 0; i < osip_list_size(list); ++i) {
        if (ReadOne(static_cast<osip_www_authenticate_t*>(osip_list_get(list, i)), proxy, challenge))
            return true;
    }
    return false;
}

}  // namespace SoftAgent
