/*
 * Implements the same host services with Win32 calls, with secrets kept in Credential Manager. An
 * HMODULE travels as the untyped library handle from OpenLibrary through FindExport to
 * CloseLibrary. Paths go through the ANSI functions, while credential names are turned from UTF-8
 * into UTF-16 by Wide. StoreCredential writes the secret's bytes as they are, and ReadSecret
 * brings them back through BlobToUtf8, which also accepts UTF-16 blobs.
 */
#include "tools/vellhost/HostOs.h"

#include "platform/Secret.h"

#include <windows.h>
#include <wincred.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace HostOs {

const char* PluginFileName()
{
    return "vell.dll";
}

bool LoaderCallsEntryPoint()
{
    return true;
}

// LoadLibraryA runs the plug-in's entry point before it returns, so an attach that the plug-in
// refuses shows up here as a failed load.
void* OpenLibrary(const std::string& path, std::string& error)
{
    HMODULE library = ::LoadLibraryA(path.c_str());
    if (!library) {
        char text[64];
        std::snprintf(text, sizeof(text), "LoadLibrary failed, error %lu", ::GetLastError());
        error = text;
    }
    return library;
}

void* FindExport(void* library, const char* name)
{
    if (!library)
        return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library)
{
    if (library)
        ::FreeLibrary(static_cast<HMODULE>(library));
}

std::string ExecutablePath()
{
    char buffer[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path that does not fit is cut off and reported with the full buffer size, so n equal to
    // MAX_PATH is a failure, not a path.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    return std::string(buffer, n);
}

// Accepts both separators, since Windows paths may use either: "C:\vell/vellhost.exe" gives
// "C:\vell".
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name)
{
    return directory.empty() ? name : directory + "\\" + name;
}

bool FileExists(const std::string& path)
{
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool SetEnvironment(const char* name, const char* value)
{
    // The C runtime keeps its own copy, which is what the plug-in's getenv reads; the process block is for
    // anything the plug-in starts. The value may be a password handed to a command, so the assignment made here
    // is wiped.
    size_t nameLength = std::strlen(name);
    size_t valueLength = value ? std::strlen(value) : 0;
    CSecret assignment;
    // Builds "NAME=value" in one buffer whose whole length is reserved first: a name of 4 and a
    // value of 5 characters need 10.
    if (!assignment.Reserve(nameLength + 1 + valueLength) || !assignment.Append(name, nameLength) ||
        !assignment.Append("=", 1) || !assignment.Append(value, valueLength))
        return false;
    // With a null value the text is just "NAME=", which _putenv takes as a request to remove the
    // variable.
    bool ok = ::_putenv(assignment.Data()) == 0;
    // The system call stands before ok in the condition, so the process block is updated even when
    // _putenv failed.
    return ::SetEnvironmentVariableA(name, value) != FALSE && ok;
}

std::string MakeTempFile()
{
    char directory[MAX_PATH];
    char path[MAX_PATH];
    DWORD n = ::GetTempPathA(MAX_PATH, directory);
    // A result of MAX_PATH or more is the size the folder name would need, so the buffer holds no
    // usable path then.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    // The unique number 0 makes the system pick a free name and create the file, so the name is
    // already taken when it is returned.
    if (::GetTempFileNameA(directory, "vel", 0, path) == 0)
        return std::string();
    return path;
}

void RemoveFile(const std::string& path)
{
    if (!path.empty())
        ::DeleteFileA(path.c_str());
}

namespace {

// The first call measures and the second converts. The length is passed explicitly, so no
// terminating NUL is counted, and empty text gives an empty string.
std::wstring Wide(const std::string& text)
{
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// What a generic credential's blob holds as UTF-8. Credential Manager's own dialogs and cmdkey store UTF-16, ours
// stores UTF-8; a secret has no NUL, so a blob of even size with one in it is taken as UTF-16.
bool BlobToUtf8(const BYTE* blob, DWORD size, CSecret& secret)
{
    // For example "ab" in UTF-16 is 61 00 62 00: size 4 with a zero byte, so it is converted to 2
    // bytes. "abcd" in UTF-8 also has size 4 but no zero byte and is copied unchanged.
    bool wide = size % 2 == 0 && std::memchr(blob, 0, size) != nullptr;
    if (!wide)
        return secret.Assign(reinterpret_cast<const char*>(blob), size);
    const wchar_t* units = reinterpret_cast<const wchar_t*>(blob);
    // WideCharToMultiByte counts UTF-16 units, not bytes, hence the half.
    int count = static_cast<int>(size / 2);
    int n = ::WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    // This temporary copy is plain text on the heap, so it is wiped before the vector frees it.
    std::vector<char> bytes(static_cast<size_t>(n));
    bool ok = ::WideCharToMultiByte(CP_UTF8, 0, units, count, bytes.data(), n, nullptr, nullptr) == n &&
              secret.Assign(bytes.data(), bytes.size());
    ::SecureZeroMemory(bytes.data(), bytes.size());
    return ok;
}

}  // namespace

bool ReadSecret(const std::string& source, CSecret& secret, std::string& why)
{
    secret.Free();
    if (source.empty()) {
        why = "no secret named";
        return false;
    }
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(Wide(source).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        // The error code is fetched before the message is built, since later calls may overwrite
        // it.
        DWORD error = ::GetLastError();
        why = error == ERROR_NOT_FOUND
                  ? "Credential Manager has no generic credential " + source + ": store it with vellhost credential "
                                                                                "set " + source
                  : "cannot read the credential " + source + " (CredReadW error " + std::to_string(error) + ")";
        return false;
    }
    bool ok = BlobToUtf8(credential->CredentialBlob, credential->CredentialBlobSize, secret);
    // CredFree only releases the memory, so the secret is wiped from it first.
    if (credential->CredentialBlob)
        ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    if (!ok) {
        why = "the credential " + source + " could not be read as text";
        return false;
    }
    if (!secret.Length()) {
        why = "the credential " + source + " is empty";
        return false;
    }
    return true;
}

bool StoreCredential(const std::string& target, const CSecret& secret, std::string& why)
{
    std::wstring name = Wide(target);
    // UserName is a pointer to non-const text, so this is a writable array and not a literal.
    wchar_t user[] = L"vellhost";
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = &name[0];
    // The size is in bytes and takes in no terminating NUL, which BlobToUtf8 could otherwise
    // mistake for a sign of UTF-16.
    credential.CredentialBlobSize = static_cast<DWORD>(secret.Length());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.Data()));
    // Kept for this user on this machine, across logons, as a service or a logon task needs it.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = user;
    // CredWriteW replaces an existing generic credential of the same target name, so storing again
    // changes the secret.
    if (!::CredWriteW(&credential, 0)) {
        why = "cannot store the credential " + target + " (CredWriteW error " + std::to_string(::GetLastError()) +
              ")";
        return false;
    }
    return true;
}

}  // namespace HostOs
