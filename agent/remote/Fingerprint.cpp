/*
 * Turns the text form of a fingerprint, a fixed prefix and two hex digits for each byte in either
 * case, into raw bytes.
 */
#include "agent/remote/Channel.h"

namespace Remote {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseFingerprint(const std::string& text, uint8_t (&fingerprint)[kFingerprintSize])
{
    static const char kPrefix[] = "sha256:";
    const size_t prefix = sizeof kPrefix - 1;
    if (text.size() != prefix + 2 * kFingerprintSize || text.compare(0, prefix, kPrefix) != 0)
        return false;
    // Parsed into a local array, so a bad digit leaves the caller's array untouched.
    uint8_t parsed[kFingerprintSize];
    for (size_t i = 0; i < kFingerprintSize; ++i) {
        int high = HexValue(text[prefix + 2 * i]);
        int low = HexValue(text[prefix + 2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The digits a7 give 10 << 4 | 7 = 0xA7.
        parsed[i] = static_cast<uint8_t>(high << 4 | low);
    }
    for (size_t i = 0; i < kFingerprintSize; ++i)
        fingerprint[i] = parsed[i];
    return true;
}

}  // namespace Remote
