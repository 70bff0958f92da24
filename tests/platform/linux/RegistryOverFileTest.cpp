// The Linux build's registry over a .reg file: RegOpenKeyEx and RegQueryValueEx read the file that
// VELL_REGISTRY_FILE names. Linux only: the win32 build reads the system registry.
#include "platform/RegFile.h"
#include "platform/RegKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// Ends right after the key's line, so the value lines a test appends belong to this key.
const std::string kHeader = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n";

// Every open reads the file afresh.
class RegistryOverFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/vell-registry-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = name;
        // Set once the file exists; the tests fill it later, as the content is read at the open.
        setenv(Platform::kRegistryFileVariable, m_path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(Platform::kRegistryFileVariable);
        std::remove(m_path.c_str());
    }
    // Replaces the whole content. Binary mode keeps the line ends just as the test wrote them.
    void Write(const std::string& content)
    {
        FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    std::string m_path;
};

// The path below the root key: the root is passed to Open separately, while the file's header line
// names it in full.
const WCHAR kVellPath[] = u"SOFTWARE\\Varno\\Corvane\\VELL";

TEST_F(RegistryOverFile, ReadsDwordValuesThroughTheKeyOwner)
{
    Write(kHeader + "\"Expire_Header_Value\"=dword:00000e10\n\"Name\"=\"text\"\n\"Four\"=hex:01,02,03,04\n");
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    DWORD value = 0;
    // 0x0e10 is 3600. The lower-case name finds "Expire_Header_Value", since value names are
    // compared without regard to case.
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(u"expire_header_value", value));
    EXPECT_EQ(3600u, value);
    // Anything but a DWORD fails and leaves the value alone, even four bytes of another type.
    value = 77;
    EXPECT_NE(ERROR_SUCCESS, key.QueryDWORDValue(u"Name", value));
    EXPECT_EQ(77u, value);
    // Four bytes of binary data have the size of a DWORD but not its type, so a check of the size
    // alone would let them through.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, key.QueryDWORDValue(u"Four", value));
    EXPECT_EQ(77u, value);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.QueryDWORDValue(u"Missing", value));
    EXPECT_EQ(77u, value);

    CRegKey other;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Varno\\Missing", KEY_READ));
    // A failed open leaves the owner empty.
    EXPECT_EQ(nullptr, other.Get());
    // The same path under another root is a different key.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, other.Open(HKEY_CURRENT_USER, kVellPath, KEY_READ));
}

TEST_F(RegistryOverFile, QueryReportsSizesAndCopiesStringsAsWideText)
{
    Write(kHeader + "\"Name\"=\"ab\"\n\"Blob\"=hex:01,02,03\n");
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    DWORD type = 0;
    DWORD size = 0;
    // A null buffer asks for the type and the size. "ab" and its terminator are 3 wide characters,
    // 6 bytes.
    EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.Get(), u"Name", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(6u, size);
    BYTE small[2] = {0xEE, 0xEE};
    size = sizeof(small);
    // A buffer that is too short gets nothing, not even a part, but the size says what is needed.
    // The 0xEE fill shows that it was left alone.
    EXPECT_EQ(ERROR_MORE_DATA, ::RegQueryValueExW(key.Get(), u"Name", nullptr, &type, small, &size));
    EXPECT_EQ(6u, size);
    EXPECT_EQ(0xEE, small[0]);
    // Filled with ones so that the terminating zero is known to come from the query.
    WCHAR text[3] = {1, 1, 1};
    size = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegQueryValueExW(key.Get(), u"Name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(u'a', text[0]);
    EXPECT_EQ(u'b', text[1]);
    EXPECT_EQ(0, text[2]);

    BYTE blob[8] = {};
    // The size is the buffer's room on the way in and the data's length on the way out, so it must
    // be set anew before each call.
    size = sizeof(blob);
    EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.Get(), u"blob", nullptr, &type, blob, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(3, blob[2]);
    // A predefined root is not a key opened from the file, so it cannot be queried itself.
    EXPECT_EQ(ERROR_INVALID_HANDLE, ::RegQueryValueExW(HKEY_LOCAL_MACHINE, u"Name", nullptr, &type, blob, &size));
}

TEST_F(RegistryOverFile, EveryOpenReadsTheFileAgain)
{
    // Fewer than eight digits are accepted for a dword.
    Write(kHeader + "\"A\"=dword:1\n");
    DWORD value = 0;
    {
        CRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
        EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(u"A", value));
        EXPECT_EQ(1u, value);
    }
    // The first key is closed by now, so the 2 read below can come only from a new reading of the
    // file.
    Write(kHeader + "\"A\"=dword:2\n");
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(u"A", value));
    EXPECT_EQ(2u, value);
    // Reopening through the owner closes the key it held first (a leak shows under the address sanitizer).
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
}

TEST_F(RegistryOverFile, MissingFileOrVariableMeansNoKey)
{
    // First the variable names a file that is gone, then the variable is gone too. Both give the
    // same answer as a key that is not in the file. TearDown repeats both removals, which does no
    // harm.
    std::remove(m_path.c_str());
    CRegKey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
    unsetenv(Platform::kRegistryFileVariable);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_LOCAL_MACHINE, kVellPath, KEY_READ));
}

}  // namespace
