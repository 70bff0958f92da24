/*
 * Checks a file's type, size and first bytes before SQLite opens it, and forces a file and its
 * folder to disk. The bool functions explain a failure in the string passed to them and leave it
 * untouched on success.
 */
#include "agentd/SqliteFile.h"

#include "platform/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Agentd {

std::string PermissionDenied(const std::string& path)
{
    return "permission denied reading " + path + ": run as the service's user, or fix the owner";
}

bool CheckDatabaseFile(const std::string& path, std::string& error)
{
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        // Copied at once, since building the message may change errno.
        int problem = errno;
        if (problem == ENOENT)
            error = path + " is missing";
        else if (problem == EACCES || problem == EPERM)
            error = PermissionDenied(path);
        else if (problem == ELOOP)
            error = path + " is a symbolic link, not the store itself";
        else
            error = "cannot open " + path + ": " + std::strerror(problem);
        return false;
    }
    struct stat info {};
    char header[16] = {};
    bool regular = ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode);
    // An SQLite database header takes 100 bytes. A shorter file is not read, so got stays 0 and
    // the comparison below rejects it.
    ssize_t got = regular && info.st_size >= 100 ? ::pread(fd.Get(), header, sizeof(header), 0) : 0;
    fd.Reset();
    if (!regular) {
        error = path + " is not a file";
        return false;
    }
    // Even a store that never had a host holds its header and tables: turning on the log writes the header.
    if (info.st_size == 0) {
        error = path + " is empty (0 bytes)";
        return false;
    }
    // The 16 bytes compared include the literal's closing zero, which belongs to the signature.
    if (got != static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, "SQLite format 3", 16) != 0) {
        error = path + " is not an SQLite database";
        return false;
    }
    return true;
}

bool SyncFile(const std::string& path, std::string& why)
{
    size_t slash = path.rfind('/');
    // "a/b.db" gives "a", "/b.db" gives "/" and "b.db" gives ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    for (const std::string& name : {path, folder}) {
        CFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
            why = "cannot sync " + name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace Agentd
