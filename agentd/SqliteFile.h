// The checks and syncs the store makes on its files itself, beside what SQLite does: the database holds
// credentials, so nothing is written into (or next to) a file that is not a store, and a copy is on disk before
// the store changes.
#pragma once

#include <string>

namespace Agentd {

// The advice for a store the caller may not read.
std::string PermissionDenied(const std::string& path);

// Looks at the file before SQLite does, so that nothing is written into (or next to) a file that is not a store.
bool CheckDatabaseFile(const std::string& path, std::string& error);

// Syncs the file and then its folder, so that both its bytes and its name survive a power cut.
bool SyncFile(const std::string& path, std::string& why);

}  // namespace Agentd
