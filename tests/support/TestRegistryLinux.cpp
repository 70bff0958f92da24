/*
 * Keeps the settings in a temporary REGEDIT4 file, which an environment variable names to the
 * registry reader. The constructor saves the variable's earlier value and the destructor puts it
 * back after deleting the file. In between, WriteKey and RemoveKey each rewrite the whole file, so
 * no value survives from an earlier call.
 */
#include "tests/support/TestRegistry.h"

#include "platform/RegFile.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

const char kKeyLine[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]";

}  // namespace

CTestRegistry::CTestRegistry()
{
    if (const char* previous = std::getenv(Platform::kRegistryFileVariable)) {
        // A variable set to empty text still counts as set, so this flag decides between restoring
        // and unsetting.
        m_bHadPrevious = true;
        m_previous = previous;
    }
    char path[] = "/tmp/vell-registry-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) {
        ::close(fd);
        // Stays empty when mkstemp fails; WriteKey then reports an error and RemoveKey does
        // nothing.
        m_path = path;
    }
    RemoveKey();
}

CTestRegistry::~CTestRegistry()
{
    if (!m_path.empty())
        std::remove(m_path.c_str());
    if (m_bHadPrevious)
        ::setenv(Platform::kRegistryFileVariable, m_previous.c_str(), 1);
    else
        ::unsetenv(Platform::kRegistryFileVariable);
}

bool CTestRegistry::WriteKey(const std::vector<CTestRegistryValue>& values, std::string& error)
{
    if (m_path.empty()) {
        error = "no temporary file";
        return false;
    }
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out << "REGEDIT4\r\n\r\n" << kKeyLine << "\r\n";
    for (const CTestRegistryValue& v : values) {
        out << '"' << v.name << "\"=";
        if (v.isText) {
            out << '"' << v.text << '"';
        } else {
            char digits[16];
            // Zero padded to eight hex digits: 30 gives dword:0000001e.
            std::snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned>(v.dword));
            out << "dword:" << digits;
        }
        out << "\r\n";
    }
    // Closing flushes, so a late write failure still shows in the check below.
    out.close();
    if (!out) {
        error = "cannot write " + m_path;
        return false;
    }
    ::setenv(Platform::kRegistryFileVariable, m_path.c_str(), 1);
    return true;
}

void CTestRegistry::RemoveKey()
{
    // A file without the key: the open then fails as it does for a key that is not there.
    if (!m_path.empty()) {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << "REGEDIT4\r\n\r\n";
        ::setenv(Platform::kRegistryFileVariable, m_path.c_str(), 1);
    }
}
