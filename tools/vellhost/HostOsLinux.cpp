/*
 * Meets the host's needs with POSIX calls: the dl functions for the plug-in, /proc for the
 * program's own path, libc for the environment and temporary files. Failures come back as null,
 * false or an empty string, and FindExport, CloseLibrary and RemoveFile accept such a null or
 * empty value and do nothing with it. Because the loader answer here is false, the host must call
 * DllMain itself once the library is open.
 */
#include "tools/vellhost/HostOs.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace HostOs {

const char* PluginFileName()
{
    return "libvell.so";
}

bool LoaderCallsEntryPoint()
{
    return false;
}

void* OpenLibrary(const std::string& path, std::string& error)
{
    // RTLD_LOCAL: the plug-in's symbols must not satisfy anyone else's, nor ours its.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror clears its message when read, so it is called once and kept. It can be null,
        // which a std::string must not be assigned from.
        const char* reason = ::dlerror();
        error = reason ? reason : "dlopen failed";
    }
    return library;
}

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
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned count.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name)
{
    return directory.empty() ? name : directory + "/" + name;
}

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
    // mkstemp replaces the six X characters inside pattern's own buffer and creates the file, so
    // pattern then holds the real name and the descriptor can be closed.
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

}  // namespace HostOs
