// The alphabet every SIP reader of the agent shares: the classes of each byte, case-insensitive compare and search,
// tokens and host bytes, the decimals SIP carries, and the one formula for the To tag of a stateless answer. The
// fast INVITE reader runs on it byte by byte, so it is all inline and table-driven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace SoftAgent {

// Every byte's classes, looked up once per byte on the hot path.
enum : uint8_t {
    kBytePrintable = 1,   // 0x20 to 0x7e
    kByteAlnum = 2,
    kByteDigit = 4,
    kByteToken = 8,       // RFC 3261 token: alnum and -.!%*_+`'~
    kBytePlain = 16,      // alnum and -._
    kByteLowerName = 32,  // a-z, 0-9 and -
    kByteHostName = 64,   // alnum . -: a host name or dotted IPv4 address
    kByteHost = 128,      // alnum . - : [ ]: any host a parser hands over, IPv6 references included
};

struct CByteClasses {
    uint8_t bits[256];
    uint8_t lower[256];
    constexpr CByteClasses() : bits(), lower()
    {
        for (int c = 0; c < 256; ++c)
            lower[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (int c = 0x20; c < 0x7f; ++c)
            bits[c] |= kBytePrintable;
        constexpr uint8_t kAlnumClasses = kByteAlnum | kByteToken | kBytePlain | kByteHostName | kByteHost;
        for (int c = '0'; c <= '9'; ++c)
            bits[c] |= kAlnumClasses | kByteDigit | kByteLowerName;
        for (int c = 'a'; c <= 'z'; ++c)
            bits[c] |= kAlnumClasses | kByteLowerName;
        for (int c = 'A'; c <= 'Z'; ++c)
            bits[c] |= kAlnumClasses;
        for (unsigned char c : {'-', '.', '!', '%', '*', '_', '+', '`', '\'', '~'})
            bits[c] |= kByteToken;
        for (unsigned char c : {'-', '.', '_'})
            bits[c] |= kBytePlain;
        for (unsigned char c : {'-', '.'})
            bits[c] |= kByteHostName | kByteHost;
        for (unsigned char c : {':', '[', ']'})
            bits[c] |= kByteHost;
        bits[static_cast<unsigned char>('-')] |= kByteLowerName;
    }
};
inline constexpr CByteClasses kByteClasses;

inline bool HasClass(unsigned char c, uint8_t mask)
{
    return (kByteClasses.bits[c] & mask) != 0;
}

inline bool IsAlnum(unsigned char c) { return HasClass(c, kByteAlnum); }
inline bool IsDigit(unsigned char c) { return HasClass(c, kByteDigit); }
inline bool IsPrintable(unsigned char c) { return HasClass(c, kBytePrintable); }
inline bool IsTokenByte(unsigned char c) { return HasClass(c, kByteToken); }
inline bool IsPlainByte(unsigned char c) { return HasClass(c, kBytePlain); }
inline bool IsLowerNameByte(unsigned char c) { return HasClass(c, kByteLowerName); }
inline bool IsHostNameByte(unsigned char c) { return HasClass(c, kByteHostName); }
inline bool IsHostByte(unsigned char c) { return HasClass(c, kByteHost); }

// ASCII only: SIP's case-insensitive parts are ASCII, and a locale must not change what a message means.
inline char LowerByte(char c)
{
    return static_cast<char>(kByteClasses.lower[static_cast<unsigned char>(c)]);
}

// A run of one or more bytes, all of the given classes.
inline bool IsAll(const char* text, size_t size, uint8_t mask)
{
    if (!text || size == 0)
        return false;
    for (size_t i = 0; i < size; ++i) {
        if (!HasClass(static_cast<unsigned char>(text[i]), mask))
            return false;
    }
    return true;
}

// An RFC 3261 token: a method, an option tag, a header or parameter name.
inline bool IsToken(const char* text, size_t size)
{
    return IsAll(text, size, kByteToken);
}

inline bool IsToken(const std::string& text)
{
    return IsToken(text.data(), text.size());
}

inline bool EqualNoCase(const char* a, size_t aSize, const char* b, size_t bSize)
{
    if (aSize != bSize)
        return false;
    for (size_t i = 0; i < aSize; ++i) {
        if (LowerByte(a[i]) != LowerByte(b[i]))
            return false;
    }
    return true;
}

inline bool EqualNoCase(const char* text, size_t size, const char* name)
{
    return name && EqualNoCase(text, size, name, std::strlen(name));
}

inline bool EqualNoCase(const std::string& text, const char* name)
{
    return EqualNoCase(text.data(), text.size(), name);
}

// Two C strings, either of which may be null (a part the parser did not find): null equals nothing.
inline bool EqualNoCase(const char* a, const char* b)
{
    return a && b && EqualNoCase(a, std::strlen(a), b, std::strlen(b));
}

// Where needle first occurs in text at or after from, ignoring case; npos when it does not.
inline size_t FindNoCase(const std::string& text, const char* needle, size_t from)
{
    size_t n = std::strlen(needle);
    for (size_t i = from; i + n <= text.size(); ++i) {
        if (EqualNoCase(text.data() + i, n, needle, n))
            return i;
    }
    return std::string::npos;
}

inline std::string LowerCase(const char* text, size_t size)
{
    std::string out(text ? text : "", text ? size : 0);
    for (char& c : out)
        c = LowerByte(c);
    return out;
}

// A null text (a part the parser did not find) is the empty string.
inline std::string LowerCase(const char* text)
{
    return text ? LowerCase(text, std::strlen(text)) : std::string();
}

inline std::string LowerCase(const std::string& text)
{
    return LowerCase(text.data(), text.size());
}

// A header line's name, white space around it trimmed; empty when the line has no colon.
inline std::string HeaderName(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return std::string();
    size_t begin = line.find_first_not_of(" \t");
    if (begin >= colon)
        return std::string();
    size_t end = line.find_last_not_of(" \t", colon - 1);
    return line.substr(begin, end - begin + 1);
}

// Whether a header line's name, before optional white space and its colon, is name.
inline bool HeaderNameIs(const char* line, size_t length, const char* name)
{
    size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || length < n || !EqualNoCase(line, n, name, n))
        return false;
    size_t p = n;
    while (p < length && (line[p] == ' ' || line[p] == '\t'))
        ++p;
    return p < length && line[p] == ':';
}

// A CSeq number, a Content-Length, a port, an expiry: one to ten decimal digits, at most 2^31 - 1, which is what
// the full parser reads as a number too. Nothing else is accepted, not even a sign or white space.
inline bool ParseNumber(const char* text, size_t size, uint32_t& value)
{
    if (!text || size == 0 || size > 10)
        return false;
    uint64_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!IsDigit(static_cast<unsigned char>(text[i])))
            return false;
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (n > 0x7FFFFFFFu)
        return false;
    value = static_cast<uint32_t>(n);
    return true;
}

// The same for a C string the parser made; false for null.
inline bool ParseNumber(const char* text, uint32_t& value)
{
    return text && ParseNumber(text, ::strnlen(text, 11), value);
}

// The hash both INVITE readers key a transaction with: FNV-1a over its fields, each closed by a separator, so that
// "ab"+"c" and "a"+"bc" differ.
constexpr uint64_t kFieldHashSeed = 0xcbf29ce484222325ull;

inline uint64_t HashField(uint64_t hash, const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    hash ^= 0xff;
    hash *= 0x100000001b3ull;
    return hash;
}

// The To tag of a stateless answer: the same for every retransmission of a request, and for nothing else, without
// keeping state. key is the request's transaction key, salt the agent's own, so that tags cannot be foretold.
inline uint64_t ResponseTag(uint64_t key, uint64_t salt)
{
    return (key ^ salt) * 0x9E3779B97F4A7C15ull;
}

constexpr size_t kResponseTagLength = 16;

// The tag as it is written: 16 lower-case hex digits, no NUL.
inline void WriteResponseTag(uint64_t tag, char (&out)[kResponseTagLength])
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kResponseTagLength; ++i)
        out[i] = kHex[(tag >> (60 - 4 * i)) & 15];
}

}  // namespace SoftAgent
