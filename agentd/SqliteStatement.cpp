/*
 * Opens a connection whose handle is owned, and so closed, even on failure.
 */
#include "agentd/SqliteStatement.h"

namespace Agentd {

CDatabase OpenDatabase(const std::string& path, int flags, int& rc)
{
    sqlite3* db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    return CDatabase(db);
}

}  // namespace Agentd
