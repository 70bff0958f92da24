/*
 * Implements the host's system services with the POSIX and dynamic loader calls of Linux. The
 * library functions wrap one dlopen handle, which goes from OpenLibrary through FindExport to
 * CloseLibrary. Failures come back as null, false or an empty string, with a readable reason where
 * the function takes one. ReadSecret sorts its source into an absolute path or a credential name,
 * and both end in ReadPrivateFile, which checks the opened file, reads it and trims one line end.
 */
#include "tools/vellhost/HostOs.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace HostOs {

const char* PluginFileName()
{
    return "libvell.so";
}

bool LoaderCallsEntryPoint()
{
    return false;
}

// RTLD_NOW resolves the plug-in's function symbols here, so one that is missing fails the load
// with a reason instead of failing at its first call.
void* OpenLibrary(const std::string& path, std::string& error)
{
    // RTLD_LOCAL: the plug-in's symbols must not satisfy anyone else's, nor ours its.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        error = reason ? reason : "dlopen failed";
    }
    return library;
}

// The null test matters: dlsym takes a null handle as RTLD_DEFAULT in glibc and would search the
// program's own libraries.
void* FindExport(void* library, const char* name)
{
    return library ? ::dlsym(library, name) : nullptr;
}

void CloseLibrary(void* library)
{
    if (library)
        ::dlclose(library);
}

std::string ExecutablePath()
{
    // readlink writes no terminating NUL, so the string is built from the returned length.
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

// For example "/opt/vell/vellhost" gives "/opt/vell", and a bare "vellhost" gives an empty string,
// which JoinPath then leaves out.
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name)
{
    return directory.empty() ? name : directory + "/" + name;
}

// stat follows symbolic links, so a link to a regular file counts and a directory does not.
bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool SetEnvironment(const char* name, const char* value)
{
    return value ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
}

std::string MakeTempFile()
{
    const char* dir = ::getenv("TMPDIR");
    std::string pattern = JoinPath(dir && *dir ? dir : "/tmp", "vellhost-trace.XXXXXX");
    // mkstemp creates the file and writes the chosen name over the X's, so pattern must be
    // writable and holds the real path afterwards.
    int fd = ::mkstemp(&pattern[0]);
    if (fd < 0)
        return std::string();
    ::close(fd);
    return pattern;
}

void RemoveFile(const std::string& path)
{
    if (!path.empty())
        std::remove(path.c_str());
}

namespace {

// Keeps the permission bits and drops the file type: 0100644 becomes "0644".
std::string OctalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The file's content, checked before a byte is read: a secret others could read or replace is no secret. A
// systemd credential is systemd's to protect (its folder is the service's alone, its owner systemd's choice), so
// only its kind is checked.
bool ReadPrivateFile(const std::string& path, CSecret& secret, std::string& why, bool credential = false)
{
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP. The checks
    // below use fstat on this descriptor, so they apply to the very file that is read, even if the
    // path is changed meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        why = path + ": " +
              (error == ELOOP ? std::string("a symbolic link, not the file itself") : std::strerror(error));
        return false;
    }
    struct stat info;
    bool ok = false;
    if (::fstat(fd, &info) != 0)
        why = path + ": " + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        why = path + ": not a regular file";
    else if (credential)
        ok = true;
    else if (info.st_uid != ::geteuid())
        why = path + ": owned by uid " + std::to_string(info.st_uid) + ", not by this user (uid " +
              std::to_string(::geteuid()) + ")";
    else if (info.st_mode & 077)
        why = path + ": mode " + OctalMode(info.st_mode) + " lets others read it; run chmod 600 " + path;
    else
        ok = true;
    secret.Free();
    char buffer[256];
    // A read may return less than the file holds, so the loop appends until it gets 0; a read
    // interrupted by a signal is repeated.
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (!secret.Append(buffer, static_cast<size_t>(n))) {
            why = "out of memory";
            ok = false;
        }
    }
    // The buffer still holds part of the secret, so it is wiped on success and failure alike.
    Platform::SecureZero(buffer, sizeof buffer);
    ::close(fd);
    if (!ok) {
        secret.Free();
        return false;
    }
    // Takes off one "\n" and then one "\r": "pw\r\n" goes from length 4 to 2, while "pw\n\n" keeps
    // its first line end. A file with nothing but a line end counts as empty.
    size_t length = secret.Length();
    if (length && secret.Data()[length - 1] == '\n')
        --length;
    if (length && secret.Data()[length - 1] == '\r')
        --length;
    secret.SetLength(length);
    if (!length) {
        why = path + ": empty";
        return false;
    }
    return true;
}

}  // namespace

bool ReadSecret(const std::string& source, CSecret& secret, std::string& why)
{
    if (source.empty()) {
        why = "no secret named";
        return false;
    }
    if (source[0] == '/')
        return ReadPrivateFile(source, secret, why);
    // A relative path is refused, and so are "." and "..", so the name joined to the credentials
    // folder below stays directly inside it.
    if (source.find('/') != std::string::npos || source == "." || source == "..") {
        why = "takes a systemd credential's name (no '/') or an absolute file path";
        return false;
    }
    const char* folder = ::getenv("CREDENTIALS_DIRECTORY");
    if (!folder || !*folder) {
        why = "the credential " + source + " needs $CREDENTIALS_DIRECTORY (LoadCredential= of the systemd unit); "
              "outside systemd, name an absolute path of a file of mode 0600";
        return false;
    }
    return ReadPrivateFile(JoinPath(folder, source), secret, why, true);
}

bool StoreCredential(const std::string& target, const CSecret& secret, std::string& why)
{
    (void)target;
    (void)secret;
    why = "on Linux the secrets are files of mode 0600 or systemd credentials (LoadCredential=); there is no "
          "credential store to write to";
    return false;
}

}  // namespace HostOs
