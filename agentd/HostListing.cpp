/*
 * Turns stored host records into text: single times and names for a plain listing, and the whole
 * set as one JSON document. HostsJson walks the hosts and their agents, sending names through a
 * UTF-16LE to UTF-8 conversion and strings through the escaper, so malformed input becomes
 * replacement characters and cannot break the JSON. The functions share no state and report no
 * errors.
 */
#include "agentd/HostListing.h"

#include "agentd/Log.h"

#include <cstdio>
#include <ctime>

namespace Agentd {

std::string TimeText(int64_t when)
{
    // Negative values count as unset too.
    if (when <= 0)
        return "never";
    std::time_t t = static_cast<std::time_t>(when);
    // gmtime_r fills a caller's struct, so no static buffer is shared between threads. As an
    // example, 86400 gives 1970-01-02T00:00:00Z.
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The agent's name as the host gave it (UTF-16LE), shown in printable ASCII.
std::string AgentName(const std::string& utf16)
{
    std::string out;
    // Takes two bytes at a time and drops an odd last byte. The result stops at 64 characters.
    for (size_t i = 0; i + 1 < utf16.size() && out.size() < 64; i += 2) {
        unsigned unit = static_cast<unsigned char>(utf16[i]) | (static_cast<unsigned char>(utf16[i + 1]) << 8);
        out += (unit >= 0x20 && unit < 0x7F && unit != '"') ? static_cast<char>(unit) : '?';
    }
    return out;
}

namespace {

// Appends one UTF-8 sequence of code point, which is a scalar value.
void AppendUtf8(std::string& out, uint32_t code)
{
    // The ranges choose one to four bytes; each byte after the first carries six bits. U+20AC
    // takes the three-byte branch and gives E2 82 AC.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at text[i] (no overlong form, surrogate or code point past
// U+10FFFF); 0 when there is none.
size_t Utf8Length(const std::string& text, size_t i)
{
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and from
    // 0xF5 up the code point would pass U+10FFFF.
    size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4.
    uint32_t code = lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, the least code point that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// text as a JSON string: quotes, backslashes and control characters escaped, whatever is not UTF-8 as U+FFFD.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // The loop has no step of its own because each branch advances i by what it consumed.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t length = Utf8Length(text, i);
            if (length) {
                out.append(text, i, length);
                i += length;
            } else {
                out += "\\ufffd";
                ++i;
            }
            continue;
        }
        ++i;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The agent's name as the host gave it (UTF-16LE) in UTF-8, an unpaired surrogate as U+FFFD.
std::string AgentNameUtf8(const std::string& utf16)
{
    std::string out;
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
        uint32_t unit = static_cast<unsigned char>(utf16[i]) | (static_cast<unsigned char>(utf16[i + 1]) << 8);
        // A high surrogate at the very end has no partner to read and falls through to the
        // replacement below.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < utf16.size()) {
            uint32_t low = static_cast<unsigned char>(utf16[i + 2]) | (static_cast<unsigned char>(utf16[i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For the units D83D DE00 this is 0x10000 + 0xF400 + 0x200, which is U+1F600.
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half; the loop's own step skips the high one.
                i += 2;
                continue;
            }
        }
        // Only the lone surrogate is replaced. The unit after it is read afresh in the next round.
        AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return out;
}

// An unset time is a bare null, so a reader of the JSON never meets the word "never" where a time
// belongs.
std::string JsonTime(int64_t when)
{
    return when <= 0 ? "null" : JsonString(TimeText(when));
}

}  // namespace

// The hosts and their agents as one JSON document: what the lines of `hosts` say, every string escaped.
std::string HostsJson(const std::vector<CHostState>& hosts, const std::vector<size_t>& missed)
{
    // missed runs parallel to hosts and is indexed without a check, so it must hold at least as
    // many entries.
    std::string out = "{\"hosts\": [";
    for (size_t i = 0; i < hosts.size(); ++i) {
        const CHostState& h = hosts[i];
        out += i ? ", " : "";
        out += "{\"name\": " + JsonString(h.host.name) + ", \"mac\": " + JsonString(h.host.mac) +
               ", \"wake\": " + JsonString(h.host.wake) + ", \"documents\": " + std::to_string(h.documents.size()) +
               ", \"last_wake\": " + JsonTime(h.host.lastWake) + ", \"missed_calls\": " +
               std::to_string(missed[i]) + ", \"agents\": [";
        for (size_t k = 0; k < h.agents.size(); ++k) {
            const CAgentRecord& a = h.agents[k];
            out += k ? ", " : "";
            out += "{\"handle\": " + JsonString(HandleText(a.handle)) + ", \"name\": " +
                   JsonString(AgentNameUtf8(a.name)) + ", \"state\": " + (a.started ? "\"started\"" : "\"stopped\"") +
                   ", \"registered_until\": " + JsonTime(a.activity.registeredUntil) +
                   ", \"last_invite\": " + JsonTime(a.activity.lastInvite) +
                   ", \"last_wake\": " + JsonTime(a.activity.lastWake) + "}";
        }
        out += "]}";
    }
    return out + "]}\n";
}

}  // namespace Agentd
