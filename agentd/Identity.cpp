/*
 * Creates and checks the state folder with the daemon's private key, self-signed certificate and
 * store, and makes and verifies the hosts' tokens. CreateIdentity writes the key and certificate,
 * CheckState later inspects the folder without changing it, and ReadFingerprint works the pin out
 * again from the certificate on disk. The store is not made here, so CheckState fails after
 * CreateIdentity until something else has created it. No state is kept between calls: the files
 * are what the steps share. MakeToken and TokenMatches meet through TokenHash, as a token is
 * compared by its digest alone.
 */
#include "agentd/Identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Agentd {
namespace {

// unique_ptr calls its deleter for non-null pointers only, so fclose is never given null. The
// result of fclose is dropped here, so writers must flush and sync before they let go of the file.
struct CFileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using CFilePtr = std::unique_ptr<FILE, CFileCloser>;

// Opens a new file readable by the owner only; fails if it exists.
CFilePtr CreatePrivateFile(const std::string& path, std::string& error)
{
    // O_EXCL makes the existence check and the creation one step: a file that appeared after
    // CreateIdentity looked makes this fail instead of being overwritten. Mode 0600 from the start
    // leaves no moment at which other users could open it; the umask can only take bits away, and
    // fchmod puts the owner's back.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::fchmod(fd, 0600);
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // is still ours and has to be closed by hand.
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        error = "cannot create " + path;
    }
    return CFilePtr(f);
}

// Makes one level only, so the parent must exist. A folder already there is tightened to 0700,
// where CheckPrivate would refuse it.
bool EnsurePrivateDir(const std::string& dir, std::string& error)
{
    // EEXIST only says that something has this name; the stat below decides whether it is a
    // folder. That stat follows links, so a link to a folder passes.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = dir + " is not a folder";
        return false;
    }
    // An existing folder with mode 0755 differs from 0700 and is changed; one that is 0700 already
    // needs no chmod.
    if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "cannot make " + dir + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Two digits a byte, high half first: 0xA7 gives index 10 and then 7, so "a7". The bytes must be
// unsigned, or the shift could give a negative index.
std::string Hex(const unsigned char* bytes, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// The digest covers the DER encoding, so a certificate just signed in memory and the same one read
// back from PEM give the same text. It has 71 characters: the prefix of 7 and two digits for each
// of 32 bytes. On failure fingerprint is left as it was.
bool Fingerprint(X509* certificate, std::string& fingerprint)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32)
        return false;
    fingerprint = "sha256:" + Hex(digest, length);
    return true;
}

std::string PermissionDenied(const std::string& path)
{
    return "permission denied reading " + path + ": run as the service's user, or fix the owner";
}

std::string InitFirst(const std::string& stateDir)
{
    return "run vell-agentd init --state " + stateDir + " first";
}

std::string ModeText(mode_t mode)
{
    // The mask drops the file type and keeps the permission and special bits: 0100644 becomes
    // "0644". Four digits and the terminator fit in the 8 bytes.
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Absence is kept apart from failure: No leaves error untouched, so the caller must word it, while
// Failed comes with error filled in.
enum class EFound { Yes, No, Failed };

// lstat, with the failure put in words; a missing file is for the caller to judge.
EFound Look(const std::string& path, struct stat& info, std::string& error)
{
    if (::lstat(path.c_str(), &info) == 0)
        return EFound::Yes;
    // Saved at once, because the calls that build the message may change errno.
    int problem = errno;
    if (problem == ENOENT)
        return EFound::No;
    error = problem == EACCES || problem == EPERM ? PermissionDenied(path)
                                                  : "cannot read " + path + ": " + std::strerror(problem);
    return EFound::Failed;
}

// Another user's file, or one that others may read or change, is refused rather than fixed: the administrator
// learns that something loosened it, and decides.
bool CheckPrivate(const std::string& path, const struct stat& info, bool folder, std::string& error)
{
    // For files, info comes from lstat, so a symbolic link is seen as a link and refused. For the
    // folder, CheckState has followed the link already.
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        error = path + (folder ? " is not a folder" : " is not a plain file (a link or a device is not taken)");
        return false;
    }
    // The effective user is the one the system checks file access against, which may differ from
    // the user who started the process.
    uid_t user = ::geteuid();
    if (info.st_uid != user) {
        error = path + " belongs to uid " + std::to_string(info.st_uid) + ", but vell-agentd runs as uid " +
                std::to_string(user) + ": run as the service's user, or fix the owner";
        return false;
    }
    // 077 covers the rights of group and others: 0640 leaves 040 and is refused, 0400 leaves 0 and
    // passes. The owner's own rights are not judged here; CheckState tests them at its end.
    if (info.st_mode & 077) {
        error = path + " has mode " + ModeText(info.st_mode) + ", open to other users: run chmod " +
                (folder ? "700 " : "600 ") + path;
        return false;
    }
    return true;
}

}  // namespace

std::string KeyPath(const std::string& stateDir) { return stateDir + "/key.pem"; }
std::string CertificatePath(const std::string& stateDir) { return stateDir + "/cert.pem"; }
std::string StorePath(const std::string& stateDir) { return stateDir + "/agentd.db"; }

// The key is generated and the certificate signed before either file is created, so a failure
// there leaves no more than the folder behind. fingerprint is set only once both files are
// written.
bool CreateIdentity(const std::string& stateDir, std::string& fingerprint, std::string& error)
{
    if (!EnsurePrivateDir(stateDir, error))
        return false;
    // Either file alone counts as an identity. This gives the early, clear answer; O_EXCL in
    // CreatePrivateFile still guards against a file that turns up later.
    if (::access(KeyPath(stateDir).c_str(), F_OK) == 0 || ::access(CertificatePath(stateDir).c_str(), F_OK) == 0) {
        error = stateDir + " holds an identity already; clients pinned its fingerprint, so it is kept";
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate) {
        error = "cannot make a key";
        return false;
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1) {
        error = "no random numbers";
        return false;
    }
    serial[0] &= 0x7F;  // a positive serial
    // The bytes are read as one big-endian number. With the top bit cleared, a first byte of 0xC5
    // has become 0x45, and the serial fits in 127 bits.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(BN_bin2bn(serial, sizeof(serial), nullptr), &BN_free);
    // The name belongs to the certificate and must not be freed. It is filled in first and then
    // copied as the issuer, since a self-signed certificate has the same subject and issuer. The
    // chain below stops at its first failure. Version 2 is how X.509 writes v3, the start lies an
    // hour back for clients whose clocks run behind, and signing must come last because the
    // signature covers the other fields.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // About 20 years: the pin, not the dates, is what clients check.
    bool ok = serialNumber && X509_set_version(certificate.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())) &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 20L * 365 * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("vell-agentd"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(certificate.get(), name) == 1 &&
              X509_set_pubkey(certificate.get(), key.get()) == 1 &&
              X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot make the certificate";
        return false;
    }
    CFilePtr keyFile = CreatePrivateFile(KeyPath(stateDir), error);
    if (!keyFile)
        return false;
    // With no cipher given the key is written unencrypted, so the file's mode is what keeps it
    // private. fflush must come before fsync: the first hands the stream's buffer to the system,
    // the second sends it to the disk.
    if (PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        std::fflush(keyFile.get()) != 0 || ::fsync(::fileno(keyFile.get())) != 0) {
        error = "cannot write " + KeyPath(stateDir);
        return false;
    }
    // The key is complete by now. A stop between the two files leaves a key without a certificate,
    // which CheckState reports as missing.
    CFilePtr certificateFile = CreatePrivateFile(CertificatePath(stateDir), error);
    if (!certificateFile)
        return false;
    if (PEM_write_X509(certificateFile.get(), certificate.get()) != 1 || std::fflush(certificateFile.get()) != 0 ||
        ::fsync(::fileno(certificateFile.get())) != 0) {
        error = "cannot write " + CertificatePath(stateDir);
        return false;
    }
    if (!Fingerprint(certificate.get(), fingerprint)) {
        error = "cannot hash the certificate";
        return false;
    }
    return true;
}

// The text starts in mid-sentence: callers put the store's name and what is wrong with it in
// front, as CheckState does.
std::string LostStoreAdvice(const std::string& stateDir)
{
    return "it holds the paired hosts, so nothing is made in its place: restore it from a backup, or move " +
           stateDir + " away and run vell-agentd init --state " + stateDir + " to start over (every host pairs again)";
}

// Stops at the first problem, going from the basic to the fine: what exists, who owns it and with
// what mode, and last whether this process can really open it. So error describes a single
// problem.
bool CheckState(const std::string& stateDir, std::string& error)
{
    struct stat folder {};
    switch (Look(stateDir, folder, error)) {
    case EFound::No:
        error = "no state in " + stateDir + ": " + InitFirst(stateDir);
        return false;
    case EFound::Failed:
        return false;
    case EFound::Yes:
        break;
    }
    // A link to the folder is an administrator's choice; what it leads to is checked.
    if (S_ISLNK(folder.st_mode) && ::stat(stateDir.c_str(), &folder) != 0) {
        // A link that leads nowhere ends here, because Look saw the link itself and stat found no
        // target.
        error = "cannot read " + stateDir + ": " + std::strerror(errno);
        return false;
    }
    const std::string key = KeyPath(stateDir), certificate = CertificatePath(stateDir), store = StorePath(stateDir);
    struct stat keyInfo {}, certificateInfo {}, storeInfo {};
    // All three are looked up before any absence is judged, because the advice depends on the
    // combination: with none there it is to run init, with some there it is to restore the rest.
    EFound hasKey = Look(key, keyInfo, error);
    if (hasKey == EFound::Failed)
        return false;
    EFound hasCertificate = Look(certificate, certificateInfo, error);
    if (hasCertificate == EFound::Failed)
        return false;
    EFound hasStore = Look(store, storeInfo, error);
    if (hasStore == EFound::Failed)
        return false;
    // An empty folder counts as no state. This comes before the ownership check, so the advice to
    // run init is given whatever the folder's owner or mode.
    if (hasKey == EFound::No && hasCertificate == EFound::No && hasStore == EFound::No) {
        error = "no state in " + stateDir + ": " + InitFirst(stateDir);
        return false;
    }
    if (!CheckPrivate(stateDir, folder, true, error))
        return false;
    for (const std::string* part : {&key, &certificate}) {
        // Comparing addresses tells which of the two strings this round is about, and so which
        // lookup result belongs to it.
        if ((part == &key ? hasKey : hasCertificate) == EFound::No) {
            error = *part + " is missing: the hosts pinned the certificate made with the key, so nothing is made " +
                    "in its place: restore it from a backup, or move " + stateDir + " away and run vell-agentd " +
                    "init --state " + stateDir + " to start over (every host pairs again)";
            return false;
        }
    }
    if (hasStore == EFound::No) {
        error = store + " is missing next to " + key + ": " + LostStoreAdvice(stateDir);
        return false;
    }
    if (!CheckPrivate(key, keyInfo, false, error) || !CheckPrivate(certificate, certificateInfo, false, error) ||
        !CheckPrivate(store, storeInfo, false, error))
        return false;
    // SQLite's log and index hold what the database does.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat info {};
        // SQLite makes and removes these files as it needs them, so a missing one is fine. One
        // that is there must pass the same check as the store.
        EFound found = Look(store + suffix, info, error);
        if (found == EFound::Failed || (found == EFound::Yes && !CheckPrivate(store + suffix, info, false, error)))
            return false;
    }
    // The owner may still have taken away its own rights; root is never stopped by modes.
    auto allowed = [](const std::string& path, int what) {
        // AT_EACCESS asks for the effective user, in line with CheckPrivate; without it the real
        // user's rights would be tested.
        return ::faccessat(AT_FDCWD, path.c_str(), what, AT_EACCESS) == 0;
    };
    if (!allowed(key, R_OK) || !allowed(certificate, R_OK)) {
        // The key is tested again to name the right file: if it can be read, the certificate was
        // the one that failed.
        error = PermissionDenied(allowed(key, R_OK) ? certificate : key);
        return false;
    }
    // The store is written as well as read, while read access is enough for the key and
    // certificate.
    if (!allowed(store, R_OK | W_OK)) {
        error = "permission denied writing " + store + ": run as the service's user, or fix the owner";
        return false;
    }
    return true;
}

// Looks at neither owner nor mode, which is CheckState's work. Failing to open the file for any
// reason but permissions brings the advice to run init.
bool ReadFingerprint(const std::string& stateDir, std::string& fingerprint, std::string& error)
{
    CFilePtr f(std::fopen(CertificatePath(stateDir).c_str(), "r"));
    if (!f) {
        error = errno == EACCES || errno == EPERM
                    ? PermissionDenied(CertificatePath(stateDir))
                    : "cannot read " + CertificatePath(stateDir) + " (" + InitFirst(stateDir) + ")";
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_X509(f.get(), nullptr, nullptr, nullptr),
                                                            &X509_free);
    // A file without a PEM certificate gives null, and the order of the test keeps that null from
    // Fingerprint.
    if (!certificate || !Fingerprint(certificate.get(), fingerprint)) {
        error = CertificatePath(stateDir) + " holds no certificate";
        return false;
    }
    return true;
}

bool MakeToken(CSecret& token)
{
    unsigned char random[32];
    if (RAND_bytes(random, sizeof(random)) != 1)
        return false;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 32 bytes are 256 bits: 42 groups of 6 use 252, and the last 4 take one more character, so 43
    // of the 44 places are filled. No terminator is written; the length goes along in n.
    char text[44];
    size_t n = 0;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char byte : random) {
        // Used bits stay in the upper part and are masked off later. Bytes 0xFF, 0x00: the first
        // gives 63, '_', and leaves 2 bits; with the second count is 10, so 4 remain after the
        // shift and the value is 48, 'w'.
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text[n++] = kAlphabet[(bits >> count) & 63];
        }
    }
    if (count > 0)
        text[n++] = kAlphabet[(bits << (6 - count)) & 63];
    // The result is kept rather than returned at once, so that both buffers are wiped whether or
    // not Assign worked. OPENSSL_cleanse is used because a compiler may drop a plain memset on
    // memory that is not read again.
    bool ok = token.Assign(text, n);
    OPENSSL_cleanse(random, sizeof(random));
    OPENSSL_cleanse(text, sizeof(text));
    return ok;
}

std::string TokenHash(const char* token, size_t length)
{
    unsigned char digest[32];
    unsigned int size = 0;
    if (EVP_Digest(token, length, digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
        return std::string();
    // The length is given because the raw digest may contain zero bytes. The empty string returned
    // above stands for failure.
    return std::string(reinterpret_cast<const char*>(digest), 32);
}

bool TokenMatches(const std::string& storedHash, const char* token, size_t length)
{
    // A failed hash comes back empty, and the size tests turn it into a refusal even if storedHash
    // is empty too. They must come first, as the comparison reads 32 bytes from both.
    std::string hash = TokenHash(token, length);
    return storedHash.size() == 32 && hash.size() == 32 && CRYPTO_memcmp(storedHash.data(), hash.data(), 32) == 0;
}

}  // namespace Agentd
