// The TLS suites both ends of the control channel allow: only AEAD ciphers with forward secrecy, so that a key
// taken from the daemon later cannot open recorded sessions and no MAC-then-encrypt padding oracle is reachable.
#pragma once

#include <cstdint>

namespace Remote {

// TLS 1.2 in OpenSSL's names: ECDHE only (RSA key exchange has no forward secrecy) with AES-GCM or
// ChaCha20-Poly1305 only (no CBC). The daemon's own key is P-256, so it serves the ECDSA ones; the RSA ones are for
// a server given an RSA key.
constexpr const char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3: every suite of it is an AEAD over (EC)DHE; named so that a system-wide setting cannot add the CCM ones.
constexpr const char kTls13Suites[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// The same suites by their IANA numbers, for a TLS library that takes no list and must be checked afterwards.
constexpr uint16_t kAllowedSuites[] = {
    0x1301, 0x1302, 0x1303,  // TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256
    0xC02B, 0xC02C, 0xCCA9,  // ECDHE-ECDSA with AES128-GCM, AES256-GCM, ChaCha20-Poly1305
    0xC02F, 0xC030, 0xCCA8,  // ECDHE-RSA with the same
};

inline bool IsAllowedSuite(uint32_t suite)
{
    for (uint16_t allowed : kAllowedSuites) {
        if (suite == allowed)
            return true;
    }
    return false;
}

}  // namespace Remote
