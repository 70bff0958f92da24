// What the Windows build of the product carries besides code: its export table, type library and resources, and
// the proof that refusing self-registration leaves the registry alone.
#include "tests/dll/DllTest.h"

#include "platform/Bstr.h"
#include "plugin/IVell.h"
#include "tests/support/TestText.h"

#include <windows.h>
#include <oleauto.h>
#include <winver.h>

#include <set>
#include <string>
#include <vector>

namespace {

// WidePath gives the wide-character Windows calls the same path PluginPath() hands to the loader,
// decoded with the ANSI code page. It converts in two passes, the first only to learn the size.
std::wstring WidePath()
{
    std::string path = PluginPath();
    // Passing -1 as the source length makes the count include the terminating null: for
    // "vell.dll", 8 characters, n is 9.
    int n = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n);
    // Drops the terminator the second pass wrote, 9 back to 8 in that example, so that size() is
    // the length of the text and appending to the result works.
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

// OLECHAR and wchar_t are both 16-bit units on Windows, so the cast changes only the type FromWide
// asks for. Narrow text lets a failed comparison print readably.
std::string Narrow(const wchar_t* text)
{
    return FromWide(reinterpret_cast<const OLECHAR*>(text));
}

// On Windows a module handle is also the address at which the image is mapped, which the export
// table test relies on.
HMODULE Module(const CHostModule& module)
{
    return static_cast<HMODULE>(module.Library());
}

TEST_F(LoadedPlugin, ExportTableHoldsExactlyTheFivePlainNames)
{
    // The headers are read from the loaded image, not the file. The loader has already placed the
    // sections, so a relative virtual address becomes a pointer by adding base, with no section
    // lookup.
    const BYTE* base = reinterpret_cast<const BYTE*>(Module(m_module));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    ASSERT_EQ(IMAGE_DOS_SIGNATURE, dos->e_magic);
    // The 32-bit header type is deliberate: the 64-bit optional header is longer and keeps
    // DataDirectory at another offset. The signature checks around this line stop the test before
    // it follows a wrong offset.
    const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    ASSERT_EQ(IMAGE_NT_SIGNATURE, nt->Signature);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A zero address means the image has no export directory, and base + 0 would read the DOS
    // header as one.
    ASSERT_NE(0u, dir.VirtualAddress);
    const IMAGE_EXPORT_DIRECTORY* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // AddressOfNames leads to an array of 32-bit relative addresses, one per exported name, so
    // each element needs base added again before it is a string.
    const DWORD* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::set<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        found.insert(reinterpret_cast<const char*>(base + names[i]));
    // Comparing whole sets makes both a missing and an additional name fail, whatever their order.
    // A decorated stdcall name such as _DllCanUnloadNow@0 would fail as well.
    EXPECT_EQ((std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllGetPluginConfig",
                                     "DllRegisterServer", "DllUnregisterServer"}),
              found);
    // This is the module name stored inside the export directory when the DLL was linked; renaming
    // the file would not change it.
    EXPECT_STREQ("vell.dll", reinterpret_cast<const char*>(base + exports->Name));
}

// Names of the subkeys under a key, with their default values, one level deep and then under each of ours.
std::set<std::wstring> Snapshot(HKEY root, const wchar_t* path)
{
    // A key that cannot be opened also gives an empty set, so a caller that needs a meaningful
    // comparison must first check that its snapshot holds something.
    std::set<std::wstring> entries;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return entries;
    // Subkeys are numbered from 0, and the first index past the end makes the call fail, which is
    // the normal way out of the loop.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // RegEnumKeyExW replaces length with the length of the name it returned, so it is set anew
        // on each pass; otherwise a short name would shrink the room for the next one. Key names
        // have at most 255 characters, so 256 leaves space for the null.
        DWORD length = 256;
        if (::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        wchar_t value[512] = {0};
        // The size is in bytes, not characters: 1024 - 2 = 1022, which keeps the last of the 512
        // zeroed characters as a terminator.
        LONG size = sizeof(value) - sizeof(wchar_t);
        ::RegQueryValueW(key, name, value, &size);
        // Joining name and default value in one entry makes a changed value show up as a
        // difference too, not only an added or removed subkey.
        entries.insert(std::wstring(name) + L"=" + value);
    }
    ::RegCloseKey(key);
    return entries;
}

// The answer is true only if the key can be opened for reading; every failure to open counts as
// absent.
bool KeyExists(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

TEST_F(LoadedPlugin, RefusedSelfRegistrationWritesNoKey)
{
    // The keys a registration of this product would be expected to create: application id, module
    // name, class, type library and interface. The second one, ours[1], is also the key planted
    // further down.
    const wchar_t* ours[] = {
        L"AppID\\{37008EC1-0608-4427-B6E6-AA6D16A41CBD}",
        L"AppID\\Vell.DLL",
        L"CLSID\\{A5F11693-F923-4FB7-AFF3-BDDDB60507AB}",
        L"TypeLib\\{B49983F7-B68F-4F09-8CF7-EB07067D8F8C}",
        L"Interface\\{6A667045-3D0A-4AAA-B2ED-B4F3719E07A9}",
    };
    std::set<std::wstring> appIdsBefore = Snapshot(HKEY_CLASSES_ROOT, L"AppID");
    std::set<std::wstring> typeLibsBefore = Snapshot(HKEY_CLASSES_ROOT, L"TypeLib");
    // Two empty snapshots would compare equal and prove nothing, so the test stops unless there is
    // something to compare.
    ASSERT_FALSE(appIdsBefore.empty()) << "the prefix's HKCR\\AppID should be readable";

    // The snapshots above must come before this call and the ones below after it. The named keys
    // are checked singly, and the set comparisons then catch a change under AppID or TypeLib that
    // the list does not name.
    EXPECT_EQ(E_FAIL, Exports().DllRegisterServer());
    for (const wchar_t* path : ours)
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, path)) << Narrow(path);
    EXPECT_EQ(appIdsBefore, Snapshot(HKEY_CLASSES_ROOT, L"AppID"));
    EXPECT_EQ(typeLibsBefore, Snapshot(HKEY_CLASSES_ROOT, L"TypeLib"));

    // Unregistering must not remove what someone else put there either.
    HKEY planted = nullptr;
    // A key with one of the product's own names is the hardest case for unregistration: code that
    // deleted its keys by name would remove it.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CLASSES_ROOT, ours[1], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                               &planted, nullptr));
    ::RegCloseKey(planted);
    // A new reference snapshot is needed here, because the set now also contains the planted
    // "Vell.DLL" entry.
    std::set<std::wstring> appIdsPlanted = Snapshot(HKEY_CLASSES_ROOT, L"AppID");
    // The checks from here on are EXPECT, not ASSERT, so that a failure still reaches the deletion
    // of the planted key and the registry is left as it was found.
    EXPECT_EQ(E_FAIL, Exports().DllUnregisterServer());
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ours[1]));
    EXPECT_EQ(appIdsPlanted, Snapshot(HKEY_CLASSES_ROOT, L"AppID"));
    ::RegDeleteKeyW(HKEY_CLASSES_ROOT, ours[1]);
    // Confirms that the test's own cleanup worked and that nothing else under AppID changed on the
    // way.
    EXPECT_EQ(appIdsBefore, Snapshot(HKEY_CLASSES_ROOT, L"AppID"));
}

// The resource's raw bytes, found under U.S. English only.
std::string ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name)
{
    HRSRC found = ::FindResourceExW(module, type, name, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (!found)
        return std::string();
    // A loaded resource is part of the mapped module and is not freed by the caller. The bytes are
    // copied into the returned string, so the result stays usable after the module is unloaded.
    HGLOBAL loaded = ::LoadResource(module, found);
    const char* data = static_cast<const char*>(::LockResource(loaded));
    // The length comes from SizeofResource and not from a terminator, so binary resources with
    // zero bytes inside, such as the type library or the version block, come back whole. A
    // resource that is not found gives an empty string.
    return data ? std::string(data, ::SizeofResource(module, found)) : std::string();
}

TEST_F(LoadedPlugin, RegistrationScriptIsTheExactAppIdScript)
{
    // Line ends are CR LF and the indentation is tabs, all of it significant here. The %APPID%
    // placeholders are expected as they stand, not replaced by a GUID.
    const std::string expected =
        "HKCR\r\n"
        "{\r\n"
        "\tNoRemove AppID\r\n"
        "\t{\r\n"
        "\t\t'%APPID%' = s 'Vell'\r\n"
        "\t\t'Vell.DLL'\r\n"
        "\t\t{\r\n"
        "\t\t\tval AppID = s '%APPID%'\r\n"
        "\t\t}\r\n"
        "\t}\r\n"
        "}\r\n";
    std::string script = ResourceBytes(Module(m_module), L"REGISTRY", MAKEINTRESOURCEW(101));
    // The expected text has 113 characters, so this also rules out a terminating null or a byte
    // order mark stored with the script.
    ASSERT_EQ(113u, script.size());
    // The cast to unsigned char keeps the test independent of whether char is signed; a byte from
    // 0x80 upwards would make the script depend on a code page.
    for (char c : script)
        EXPECT_EQ(0, static_cast<unsigned char>(c) & 0x80) << "only 7-bit text";
    EXPECT_EQ(expected, script);
}

TEST_F(LoadedPlugin, EveryResourceIsUsEnglish)
{
    HMODULE module = Module(m_module);
    EXPECT_FALSE(ResourceBytes(module, L"TYPELIB", MAKEINTRESOURCEW(1)).empty());
    EXPECT_FALSE(ResourceBytes(module, L"REGISTRY", MAKEINTRESOURCEW(101)).empty());
    // Type 6 is RT_STRING. String tables are stored in blocks of 16, and block k holds the ids (k
    // - 1) * 16 to k * 16 - 1. For string 100, 100 / 16 + 1 = 7, and block 7 covers 96 to 111.
    EXPECT_FALSE(ResourceBytes(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(100 / 16 + 1)).empty())
        << "the string table block that holds string 100";
    // Type 16 is RT_VERSION, and a module's version resource has the id 1.
    EXPECT_FALSE(ResourceBytes(module, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)).empty()) << "the version block";
}

TEST_F(LoadedPlugin, NameStringIsVell)
{
    wchar_t text[64] = {0};
    // LoadStringW returns the number of characters without the terminator and 0 if the string does
    // not exist, so 4 is the length of "Vell".
    int n = ::LoadStringW(Module(m_module), 100, text, 64);
    EXPECT_EQ(4, n);
    EXPECT_EQ("Vell", Narrow(text));
}

// The block must be the one filled by GetFileVersionInfoW. VerQueryValueW returns a pointer into
// it, and the text is copied out before returning.
std::string VersionString(const std::vector<BYTE>& block, const wchar_t* name)
{
    // The middle part is a language and code page in hexadecimal: 0409 is U.S. English and 04e4 is
    // 1252. It has to agree with the Translation pair checked in the version test, since readers
    // use that pair to build this path.
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
    void* value = nullptr;
    UINT length = 0;
    // A visible marker is returned so that a missing string fails its comparison with a clear
    // message and cannot be taken for a string that is present but empty.
    if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || !value)
        return "<missing>";
    return Narrow(static_cast<const wchar_t*>(value));
}

// This test needs no fixture, because the version functions read the file by its path and the
// product is never loaded as code.
TEST(PluginResources, VersionBlockDescribesVell100296)
{
    std::wstring path = WidePath();
    DWORD handle = 0;
    // The function sets the handle to zero and it has no further use. The size is needed to
    // allocate the block, and 0 means that no version resource could be read.
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_NE(0u, size) << "error " << ::GetLastError();
    std::vector<BYTE> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query "\" selects the fixed, language-independent part. The pointer refers into block,
    // so nothing is freed, and block must live as long as fixed is used.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(nullptr, fixed);
    // The constant is the signature that every VS_FIXEDFILEINFO begins with, so it shows that the
    // pointer really refers to one.
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ(MAKELONG(0, 1), fixed->dwFileVersionMS);
    EXPECT_EQ(MAKELONG(0, 296), fixed->dwFileVersionLS);
    EXPECT_EQ(MAKELONG(0, 1), fixed->dwProductVersionMS);
    EXPECT_EQ(MAKELONG(0, 296), fixed->dwProductVersionLS);
    // The mask says which flag bits are meaningful. With all six set, the zero in dwFileFlags is a
    // real statement: not a debug, prerelease, patched, private or special build.
    EXPECT_EQ(0x3Fu, fixed->dwFileFlagsMask);
    EXPECT_EQ(0u, fixed->dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
    EXPECT_EQ(0u, fixed->dwFileSubtype);

    EXPECT_EQ("Vell Plugin", VersionString(block, L"FileDescription"));
    EXPECT_EQ("1.0.296.0", VersionString(block, L"FileVersion"));
    EXPECT_EQ("1.0.296.0", VersionString(block, L"ProductVersion"));
    EXPECT_EQ("vell.dll", VersionString(block, L"InternalName"));
    EXPECT_EQ("vell.dll", VersionString(block, L"OriginalFilename"));

    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                 &length));
    // The length is in bytes. Four bytes are one language and code page pair, so a second
    // translation would fail here.
    ASSERT_EQ(4u, length);
    EXPECT_EQ(0x0409, translation[0]);
    EXPECT_EQ(0x04E4, translation[1]);
}

// The type library, read from the DLL as a client does, without registering it.
class TypeLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body but still run TearDown,
        // which is why m_lib is tested for null there.
        ASSERT_EQ(S_OK, ::LoadTypeLibEx(WidePath().c_str(), REGKIND_NONE, &m_lib));
    }
    void TearDown() override
    {
        // The order matters: a TYPEATTR must go back to the type info that issued it, so every
        // attribute is returned before the first type info is released, and the library goes last.
        // An index asked for twice has two entries and is released twice.
        for (auto& entry : m_attrs)
            entry.first->ReleaseTypeAttr(entry.second);
        for (auto& entry : m_attrs)
            entry.first->Release();
        if (m_lib)
            m_lib->Release();
    }

    // Index-ordered type info with its attributes; released by the fixture.
    std::pair<ITypeInfo*, TYPEATTR*> Entry(UINT index)
    {
        // ASSERT cannot be used in a function that returns a value, so failures are reported with
        // EXPECT and a pair of nulls is returned, which the caller must check for.
        ITypeInfo* info = nullptr;
        EXPECT_EQ(S_OK, m_lib->GetTypeInfo(index, &info));
        if (!info)
            return {nullptr, nullptr};
        TYPEATTR* attr = nullptr;
        EXPECT_EQ(S_OK, info->GetTypeAttr(&attr));
        if (!attr) {
            // The pair is not in m_attrs yet, so TearDown would not release this type info.
            info->Release();
            return {nullptr, nullptr};
        }
        // From here the fixture owns both pointers; a test must not release what Entry returned.
        m_attrs.emplace_back(info, attr);
        return {info, attr};
    }

    // Passing MEMBERID_NIL gives the name of the type itself, and a member's id gives that
    // member's name. The other outputs are not wanted and are passed as null.
    std::string Name(ITypeInfo* info, MEMBERID id)
    {
        CBstr name;
        info->GetDocumentation(id, name.Put(), nullptr, nullptr, nullptr);
        return FromBstr(name.Get());
    }

    std::string Help(ITypeInfo* info)
    {
        CBstr help;
        info->GetDocumentation(MEMBERID_NIL, nullptr, help.Put(), nullptr, nullptr);
        return FromBstr(help.Get());
    }

    ITypeLib* m_lib = nullptr;
    // One type info reference and one attribute block for each successful Entry call, kept until
    // TearDown.
    std::vector<std::pair<ITypeInfo*, TYPEATTR*>> m_attrs;
};

TEST_F(TypeLibrary, LibraryAttributes)
{
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, m_lib->GetLibAttr(&attr));
    // GUIDs are compared as text so that a failure shows two readable ids.
    EXPECT_EQ(GuidText(LIBID_vellLib), GuidText(attr->guid));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    EXPECT_EQ(0x409u, attr->lcid);
    EXPECT_EQ(SYS_WIN32, attr->syskind);
    // The loader adds "has a disk image" itself; the library declares no flag.
    EXPECT_EQ(0, attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
    m_lib->ReleaseTLibAttr(attr);

    CBstr name;
    CBstr help;
    CBstr helpFile;
    // Starts at 1 so that the 0 expected below proves the call wrote it.
    DWORD context = 1;
    // Index -1 asks for the documentation of the library itself, where 0 and up would select its
    // types.
    ASSERT_EQ(S_OK, m_lib->GetDocumentation(-1, name.Put(), help.Put(), &context, helpFile.Put()));
    EXPECT_EQ("vellLib", FromBstr(name.Get()));
    EXPECT_EQ("Vell 1.0 Type Library", FromBstr(help.Get()));
    EXPECT_EQ(0u, context);
    EXPECT_FALSE(helpFile);
}

struct EntryCase {
    const char* name;
    TYPEKIND kind;
    WORD flags;
    // The test reads through this pointer for every row, so a type without a GUID is given
    // kNoGuid.
    const GUID* guid;  // null: no GUID
};

const GUID kNoGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Other tests in the fixture pick types by these positions, for instance Entry(0) for IVell,
// Entry(4) for SERVICE_VELL and Entry(5) for VellImpl, so a change of order in the library has to
// be followed there too.
TEST_F(TypeLibrary, SixEntriesInOrder)
{
    const EntryCase cases[] = {
        {"IVell", TKIND_INTERFACE, 0, &IID_IVell},
        {"ZUN_TRANSPORT_TYPE", TKIND_ENUM, 0, &kNoGuid},
        {"ZUN_CREDENTIAL_TYPE", TKIND_ENUM, 0, &kNoGuid},
        {"ZUN_AGENT_VELL_REQUEST", TKIND_ENUM, 0, &kNoGuid},
        {"SERVICE_VELL", TKIND_ENUM, 0, &SERVICEID_Vell},
        {"VellImpl", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &CLSID_VellImpl},
    };
    // Stops before the loop would ask for an index the library does not have.
    ASSERT_EQ(6u, m_lib->GetTypeInfoCount());
    for (UINT i = 0; i < 6; ++i) {
        SCOPED_TRACE(cases[i].name);
        auto entry = Entry(i);
        ASSERT_NE(nullptr, entry.second);
        EXPECT_EQ(cases[i].name, Name(entry.first, MEMBERID_NIL));
        EXPECT_EQ(cases[i].kind, entry.second->typekind);
        // The flags are compared as a whole, so the coclass must be creatable and nothing more,
        // and the other types must carry no flag.
        EXPECT_EQ(cases[i].flags, entry.second->wTypeFlags);
        EXPECT_EQ(GuidText(*cases[i].guid), GuidText(entry.second->guid));
        EXPECT_EQ(0, entry.second->wMajorVerNum);
        EXPECT_EQ(0, entry.second->wMinorVerNum);
    }
}

TEST_F(TypeLibrary, DescriptorGuidsMatchTheLibrary)
{
    // The descriptor writes GUIDs in its own letter case; compare values.
    std::string descriptor = ExpectedDescriptor();
    // Returns the text between the first occurrence of each tag; both tags must be present. With
    // "<iid>" at position 10, start is 10 + 5 = 15, and with the closing tag at 51 the result has
    // 36 characters, a GUID without braces.
    auto between = [&](const char* open, const char* close) {
        size_t start = descriptor.find(open) + std::string(open).size();
        return descriptor.substr(start, descriptor.find(close) - start);
    };
    // Brings the descriptor's bare GUID to the braced upper-case form it is compared with. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    auto upper = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return "{" + s + "}";
    };
    // Declared outside the block because the text is read after the module object is gone. A BSTR
    // comes from the system's allocator and not from the DLL, so it stays valid.
    CBstr config;
    {
        CHostModule module;
        std::string error;
        ASSERT_TRUE(module.Load(PluginPath(), error)) << error;
        ASSERT_EQ(S_OK, module.Exports().DllGetPluginConfig(config.Put()));
    }
    // Once the product's text is known to equal the expected one, the GUIDs cut from the expected
    // text are also those the product reports.
    ASSERT_EQ(descriptor, FromBstr(config.Get()));
    EXPECT_EQ(upper(between("<serviceid>", "</serviceid>")), GuidText(Entry(4).second->guid));
    EXPECT_EQ(upper(between("<clsid>", "</clsid>")), GuidText(Entry(5).second->guid));
    EXPECT_EQ(upper(between("<iid>", "</iid>")), GuidText(Entry(0).second->guid));
}

TEST_F(TypeLibrary, IVellIsAPlainVtableInterfaceOfSevenSlots)
{
    auto entry = Entry(0);
    ASSERT_NE(nullptr, entry.second);
    // The size covers the three inherited methods of IUnknown and the four of IVell, 7 * 4 = 28,
    // while cFuncs counts only the interface's own four.
    EXPECT_EQ(28, entry.second->cbSizeVft) << "seven 4-byte slots";
    EXPECT_EQ(4, entry.second->cFuncs);
    EXPECT_EQ("IVell Interface", Help(entry.first));
    // For an interface, the one implemented type is its base. It is reached in two steps, first a
    // reference handle and then the type info behind it.
    ASSERT_EQ(1, entry.second->cImplTypes);
    HREFTYPE base = 0;
    ASSERT_EQ(S_OK, entry.first->GetRefTypeOfImplType(0, &base));
    ITypeInfo* unknown = nullptr;
    ASSERT_EQ(S_OK, entry.first->GetRefTypeInfo(base, &unknown));
    TYPEATTR* unknownAttr = nullptr;
    ASSERT_EQ(S_OK, unknown->GetTypeAttr(&unknownAttr));
    EXPECT_EQ(GuidText(IID_IUnknown), GuidText(unknownAttr->guid));
    // This type info did not come from Entry, so the fixture does not know it and the test returns
    // both the attributes and the reference itself.
    unknown->ReleaseTypeAttr(unknownAttr);
    unknown->Release();
}

struct ParamCase {
    const char* name;
    VARTYPE vt;       // the parameter's type, or for a pointer the type it points to
    bool pointer;
    USHORT flags;
};

struct FuncCase {
    const char* name;
    MEMBERID id;
    // Position in the vtable, where IUnknown takes 0 to 2; the byte offset is four times this, so
    // Register at slot 3 lies at offset 12.
    SHORT slot;
    std::vector<ParamCase> params;
};

TEST_F(TypeLibrary, MethodsInSlotOrderWithTheirParameters)
{
    const FuncCase cases[] = {
        {"Register", 1, 3,
         {{"SIPSvrAddress", VT_BSTR, false, PARAMFLAG_FIN},
          {"SIPSvrPort", VT_UI2, false, PARAMFLAG_FIN},
          {"SIPSvrTransportType", VT_USERDEFINED, false, PARAMFLAG_FIN},
          {"SIPCredType", VT_USERDEFINED, false, PARAMFLAG_FIN},
          {"URIParam", VT_BSTR, false, PARAMFLAG_FIN},
          {"SIPUserName", VT_BSTR, false, PARAMFLAG_FIN},
          {"SIPPassword", VT_BSTR, false, PARAMFLAG_FIN},
          {"ClientSpecificData", VT_BSTR, false, PARAMFLAG_FIN}}},
        {"ReRegister", 2, 4, {}},
        {"UnRegister", 3, 5, {}},
        {"QueryVellStatus", 4, 6,
         {{"VellReason", VT_USERDEFINED, true, PARAMFLAG_FOUT},
          {"GenErrorCode", VT_UI4, true, PARAMFLAG_FOUT},
          {"NotificationData", VT_BSTR, true, PARAMFLAG_FOUT}}},
    };
    auto entry = Entry(0);
    ASSERT_NE(nullptr, entry.second);
    ITypeInfo* info = entry.first;
    for (UINT f = 0; f < 4; ++f) {
        const FuncCase& c = cases[f];
        SCOPED_TRACE(c.name);
        FUNCDESC* desc = nullptr;
        ASSERT_EQ(S_OK, info->GetFuncDesc(f, &desc));
        EXPECT_EQ(c.id, desc->memid);
        // oVft is a byte offset, and a slot is one 4-byte pointer: slots 3 to 6 become 12, 16, 20
        // and 24.
        EXPECT_EQ(c.slot * 4, desc->oVft);
        EXPECT_EQ(FUNC_PUREVIRTUAL, desc->funckind);
        EXPECT_EQ(CC_STDCALL, desc->callconv);
        EXPECT_EQ(VT_HRESULT, desc->elemdescFunc.tdesc.vt);
        EXPECT_EQ(0, desc->cParamsOpt);
        EXPECT_EQ(0, desc->wFuncFlags);
        EXPECT_EQ(c.params.size(), static_cast<size_t>(desc->cParams));

        // Register needs the most room, its own name and 8 parameters, 9 in all, so 16 is enough.
        BSTR names[16] = {nullptr};
        UINT count = 0;
        // The method's name comes first and the parameter names follow, so parameter p is names[p
        // + 1], and a method without parameters gives a count of 1.
        ASSERT_EQ(S_OK, info->GetNames(desc->memid, names, 16, &count));
        EXPECT_EQ(c.name, FromBstr(names[0]));
        EXPECT_EQ(1 + c.params.size(), count);
        // The loop is bounded by both counts because a mismatch was only reported above, not
        // stopped, and reading past the shorter list would be invalid.
        for (size_t p = 0; p < c.params.size() && p < static_cast<size_t>(desc->cParams); ++p) {
            const ParamCase& want = c.params[p];
            SCOPED_TRACE(want.name);
            const ELEMDESC& got = desc->lprgelemdescParam[p];
            EXPECT_EQ(want.name, p + 1 < count ? FromBstr(names[p + 1]) : std::string());
            const TYPEDESC* type = &got.tdesc;
            // An output parameter is described as VT_PTR with the real type one level below.
            // NotificationData, for example, is VT_PTR leading to VT_BSTR.
            if (want.pointer) {
                ASSERT_EQ(VT_PTR, type->vt);
                type = type->lptdesc;
            }
            EXPECT_EQ(want.vt, type->vt);
            // No parameter is optional, has a default or is the return value.
            EXPECT_EQ(want.flags, got.paramdesc.wParamFlags);
            // hreftype shares its storage with other members of TYPEDESC and is meaningful only
            // for a user-defined type.
            if (type->vt == VT_USERDEFINED) {
                ITypeInfo* referenced = nullptr;
                ASSERT_EQ(S_OK, info->GetRefTypeInfo(type->hreftype, &referenced));
                // The position is enough to tell the types apart: Register has its two
                // enumerations at 2 and 3, and the only other one is VellReason, at 0 in
                // QueryVellStatus.
                const char* expected = p == 2 ? "ZUN_TRANSPORT_TYPE"
                                              : p == 3 ? "ZUN_CREDENTIAL_TYPE" : "ZUN_AGENT_VELL_REQUEST";
                EXPECT_EQ(expected, Name(referenced, MEMBERID_NIL));
                referenced->Release();
            }
        }
        // The strings filled in by GetNames belong to the caller.
        for (UINT n = 0; n < count; ++n)
            ::SysFreeString(names[n]);
        info->ReleaseFuncDesc(desc);
    }
}

struct EnumCase {
    UINT index;
    // In declaration order, since the test matches them by position and not only by name.
    std::vector<std::pair<std::string, LONG>> members;
};

TEST_F(TypeLibrary, EnumerationValues)
{
    const EnumCase cases[] = {
        {1, {{"ZUN_UDP", 0}, {"ZUN_TCP", 1}}},
        {2, {{"ZUN_REALM_USERNAME_MD5HASH", 0}, {"ZUN_USERNAME_PASSWORD", 1}}},
        {3,
         {{"ZUN_AGENT_NO_REQUEST", 0},
          {"ZUN_AGENT_REQUEST_VELL_ON_AGENT", 1},
          {"ZUN_AGENT_REQUEST_VELL_ON_GEN_ERROR", 2},
          {"ZUN_AGENT_REQUEST_VELL_ON_FILTER_ERROR", 3},
          {"ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH", 4}}},
        {4, {{"PLUGIN_VELL_VAL", 0}}},
    };
    for (const EnumCase& c : cases) {
        auto entry = Entry(c.index);
        ASSERT_NE(nullptr, entry.second);
        SCOPED_TRACE(Name(entry.first, MEMBERID_NIL));
        EXPECT_EQ(4, entry.second->cbSizeInstance) << "a 32-bit integer type";
        EXPECT_EQ("", Help(entry.first));
        // Must be fatal, because the loop uses the same index for the expected members and the
        // library's variables.
        ASSERT_EQ(c.members.size(), static_cast<size_t>(entry.second->cVars));
        for (UINT v = 0; v < c.members.size(); ++v) {
            VARDESC* var = nullptr;
            ASSERT_EQ(S_OK, entry.first->GetVarDesc(v, &var));
            // lpvarValue is part of a union and holds the value only for a constant.
            EXPECT_EQ(VAR_CONST, var->varkind);
            EXPECT_EQ(c.members[v].first, Name(entry.first, var->memid));
            ASSERT_NE(nullptr, var->lpvarValue);
            EXPECT_EQ(c.members[v].second, var->lpvarValue->lVal);
            entry.first->ReleaseVarDesc(var);
        }
    }
}

TEST_F(TypeLibrary, VellImplIsCreatableWithIVellAsDefault)
{
    auto entry = Entry(5);
    ASSERT_NE(nullptr, entry.second);
    EXPECT_EQ("ZunImpl Class", Help(entry.first));
    ASSERT_EQ(1, entry.second->cImplTypes);
    INT flags = 0;
    ASSERT_EQ(S_OK, entry.first->GetImplTypeFlags(0, &flags));
    // Equality with the single flag also excludes a source or restricted interface.
    EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, flags);
    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, entry.first->GetRefTypeOfImplType(0, &ref));
    ITypeInfo* implemented = nullptr;
    ASSERT_EQ(S_OK, entry.first->GetRefTypeInfo(ref, &implemented));
    EXPECT_EQ("IVell", Name(implemented, MEMBERID_NIL));
    implemented->Release();
}

}  // namespace
