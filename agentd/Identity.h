// The daemon's identity and its hosts' pairing tokens: the private key and self-signed certificate that clients
// pin by fingerprint, and the tokens that only ever exist as a hash on this side.
#pragma once

#include "platform/Secret.h"

#include <string>

namespace Agentd {

std::string KeyPath(const std::string& stateDir);
std::string CertificatePath(const std::string& stateDir);
std::string StorePath(const std::string& stateDir);

// Makes the state folder (0700) with a new P-256 key and a self-signed certificate for it (both 0600). Refuses
// to replace an identity already there: clients pinned it.
bool CreateIdentity(const std::string& stateDir, std::string& fingerprint, std::string& error);
// Checks an existing state before any command uses it, and creates nothing: the folder, the key, the certificate
// and the store (with its log files) must be there, belong to the user running this, and be that user's alone.
// The error names the file and what to do.
bool CheckState(const std::string& stateDir, std::string& error);
// What to do about a store that is gone or cannot be used while the key is there.
std::string LostStoreAdvice(const std::string& stateDir);

// "sha256:<64 lowercase hex>" of the certificate's DER bytes.
bool ReadFingerprint(const std::string& stateDir, std::string& fingerprint, std::string& error);

// A fresh token: 256 random bits, base64url without padding (43 characters).
bool MakeToken(CSecret& token);
// SHA-256 of the token text, 32 raw bytes.
std::string TokenHash(const char* token, size_t length);
// Compares in constant time, so the answer's timing tells nothing about how much of a guess was right.
bool TokenMatches(const std::string& storedHash, const char* token, size_t length);

}  // namespace Agentd
