// What a host needs from the operating system to load a plug-in and to watch its trace: one implementation per
// system (HostOsLinux.cpp, HostOsWin32.cpp), chosen by the build.
#pragma once

#include "platform/Secret.h"

#include <string>

namespace HostOs {

// The plug-in's file name on this system: "vell.dll" or "libvell.so".
const char* PluginFileName();
// True where the system loader runs the entry point itself (Windows); elsewhere the host calls DllMain.
bool LoaderCallsEntryPoint();

// Null and a readable reason when the library cannot be loaded.
void* OpenLibrary(const std::string& path, std::string& error);
void* FindExport(void* library, const char* name);
void CloseLibrary(void* library);

// The running program's own path, empty if the system does not say.
std::string ExecutablePath();
// Folder part of a path, without the final separator; empty when there is none.
std::string DirectoryOf(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);
bool FileExists(const std::string& path);

// Sets (or, with null, removes) a variable in the environment that a library loaded later reads at start-up.
bool SetEnvironment(const char* name, const char* value);
// A new empty file for this process to write and read; empty on failure.
std::string MakeTempFile();
void RemoveFile(const std::string& path);

// A secret the standby configuration names. Linux: a systemd credential's name (read from $CREDENTIALS_DIRECTORY)
// or an absolute path of a file owned by this user and open to nobody else; its one final line end is not part of
// it. Windows: the target name of a generic credential in Credential Manager. False with why (never the secret).
bool ReadSecret(const std::string& source, CSecret& secret, std::string& why);
// Stores a generic credential under target (Windows); elsewhere false, saying where secrets go there.
bool StoreCredential(const std::string& target, const CSecret& secret, std::string& why);

}  // namespace HostOs
