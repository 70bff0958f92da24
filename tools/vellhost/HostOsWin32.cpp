/*
 * Meets the host's needs with Win32 calls in their ANSI forms, so paths and names are byte strings
 * in the process code page. Failures come back as null, false or an empty string, and FindExport,
 * CloseLibrary and RemoveFile do nothing with such a null or empty value. The environment exists
 * twice in a process, in the C runtime and in the process block, and SetEnvironment keeps the two
 * in step.
 */
#include "tools/vellhost/HostOs.h"

#include "platform/Secret.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace HostOs {

const char* PluginFileName()
{
    return "vell.dll";
}

bool LoaderCallsEntryPoint()
{
    return true;
}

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
    // A path that does not fit is cut and reported as MAX_PATH characters, so that count is a
    // failure too.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    return std::string(buffer, n);
}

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
    // A null value leaves the assignment as "NAME=", which _putenv takes as a request to remove
    // the variable.
    size_t valueLength = value ? std::strlen(value) : 0;
    CSecret assignment;
    if (!assignment.Reserve(nameLength + 1 + valueLength) || !assignment.Append(name, nameLength) ||
        !assignment.Append("=", 1) || !assignment.Append(value, valueLength))
        return false;
    bool ok = ::_putenv(assignment.Data()) == 0;
    // The process block is updated even when _putenv failed; the result is true only if both took
    // the change. A null value removes the variable here as well.
    return ::SetEnvironmentVariableA(name, value) != FALSE && ok;
}

std::string MakeTempFile()
{
    char directory[MAX_PATH];
    char path[MAX_PATH];
    DWORD n = ::GetTempPathA(MAX_PATH, directory);
    // When the buffer is too small the call returns the size it needs, so a large count means
    // directory was not filled.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    // The zero asks the system to pick a unique number and to create the empty file; any other
    // number would only compose a name.
    if (::GetTempFileNameA(directory, "vel", 0, path) == 0)
        return std::string();
    return path;
}

void RemoveFile(const std::string& path)
{
    if (!path.empty())
        ::DeleteFileA(path.c_str());
}

}  // namespace HostOs
