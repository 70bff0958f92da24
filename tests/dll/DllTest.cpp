// The product as a host meets it: loaded from its file, reached only through its exports.
#include "tests/dll/DllTest.h"

#include "platform/Bstr.h"
#include "plugin/IVell.h"
#include "tests/support/TestText.h"
#include "tools/vellhost/HostOs.h"

#include <algorithm>

// Tests the built plug-in from its file, whose path comes from this one function. The LoadedPlugin
// fixture loads the module before each test and asks DllCanUnloadNow before unloading it, so a
// test must release every object it obtained. The PluginFile tests load the file themselves,
// because they look at the export table or at what is traced during loading. For the traces, a
// CTraceCapture starts before the load and is read after the module object has gone out of scope.
std::string PluginPath()
{
    return VELL_PLUGIN_PATH;
}

void LoadedPlugin::SetUp()
{
    std::string error;
    ASSERT_TRUE(m_module.Load(PluginPath(), error)) << PluginPath() << ": " << error;
}

void LoadedPlugin::TearDown()
{
    // GoogleTest runs TearDown even when SetUp failed fatally, so the exports may be called only
    // if the load succeeded.
    if (m_module.Loaded()) {
        EXPECT_EQ(S_OK, Exports().DllCanUnloadNow()) << "a test left the module locked";
    }
    m_module.Unload();
}

namespace {

TEST(PluginFile, ExportsEveryEntryByItsPlainName)
{
    std::string error;
    void* library = HostOs::OpenLibrary(PluginPath(), error);
    ASSERT_NE(nullptr, library) << error;
    // The checks are not fatal, so one run names all the missing exports.
    for (const char* name : CHostModule::ExportNames())
        EXPECT_NE(nullptr, HostOs::FindExport(library, name)) << name;
    // Decorated __stdcall names would be what a host that asks by plain name cannot find.
    EXPECT_EQ(nullptr, HostOs::FindExport(library, "DllGetPluginConfig@4"));
    // The suffix counts argument bytes: one pointer is 4 bytes in a 32-bit build.
    EXPECT_EQ(nullptr, HostOs::FindExport(library, "_DllGetPluginConfig@4"));
    // Where the loader does not call the entry point, DllMain must be findable by name for someone
    // else to call it.
    if (!HostOs::LoaderCallsEntryPoint()) {
        EXPECT_NE(nullptr, HostOs::FindExport(library, "DllMain"));
    }
    // The platform layer linked into the plug-in stays inside it.
    EXPECT_EQ(nullptr, HostOs::FindExport(library, "SysAllocStringLen"));
    EXPECT_EQ(nullptr, HostOs::FindExport(library, "TraceMessage"));
    HostOs::CloseLibrary(library);
}

TEST(PluginFile, EachLoadTracesTheVersionOnce)
{
    CTraceCapture capture;
    ASSERT_TRUE(capture.Start(5));
    {
        // The inner scope ends the module object before Finish, so anything traced up to that
        // point is captured too.
        CHostModule module;
        std::string error;
        ASSERT_TRUE(module.Load(PluginPath(), error)) << error;
    }
    std::vector<std::pair<int, std::string>> lines = capture.Finish();
    // The count catches a repeated version line; the check on front() below catches one that comes
    // late.
    size_t versionLines = std::count(lines.begin(), lines.end(), std::pair<int, std::string>{4, "vell.dll 1.0.296.0 "});
    EXPECT_EQ(1u, versionLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ((std::pair<int, std::string>{4, "vell.dll 1.0.296.0 "}), lines.front()) << "the load's first trace";
}

TEST(PluginFile, TracedCallsReachTheEnvironmentSession)
{
    CTraceCapture capture;
    ASSERT_TRUE(capture.Start(5));
    {
        CHostModule module;
        std::string error;
        ASSERT_TRUE(module.Load(PluginPath(), error)) << error;
        // The null argument makes one call produce two traces, the entry line and then the error.
        EXPECT_EQ(E_POINTER, module.Exports().DllGetPluginConfig(nullptr));
    }
    std::vector<std::pair<int, std::string>> lines = capture.Finish();
    std::vector<std::pair<int, std::string>> expected = {
        {4, "vell.dll 1.0.296.0 "},
        {5, "long __stdcall DllGetPluginConfig(wchar_t **)"},
        {2, "E_POINTER - null pointer provided for return data"},
    };
    // Comparing whole vectors makes an extra, missing or reordered line fail, including any traced
    // after the call.
    EXPECT_EQ(expected, lines);
}

TEST_F(LoadedPlugin, DescriptorIsTheThirteenLines)
{
    CBstr config;
    ASSERT_EQ(S_OK, Exports().DllGetPluginConfig(config.Put()));
    // The byte length leaves out the terminator: 706 bytes are 353 code units of two bytes.
    EXPECT_EQ(706u, ::SysStringByteLen(config.Get()));
    std::string expected = ExpectedDescriptor();
    // Fatal, because the loop indexes the BSTR by the expected length.
    ASSERT_EQ(expected.size(), config.Length());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(static_cast<OLECHAR>(expected[i]), config.Get()[i]) << "at code unit " << i;
}

TEST_F(LoadedPlugin, DescriptorStringsBelongToTheCaller)
{
    CBstr first;
    CBstr second;
    ASSERT_EQ(S_OK, Exports().DllGetPluginConfig(first.Put()));
    ASSERT_EQ(S_OK, Exports().DllGetPluginConfig(second.Put()));
    EXPECT_NE(first.Get(), second.Get());
    // Freed by the host's own BSTR allocator: the plug-in must have used the system's.
    first.Free();
    // The second string must still be intact after the first is freed, so the two calls cannot
    // share a buffer.
    EXPECT_EQ(ExpectedDescriptor(), FromBstr(second.Get()));
}

TEST_F(LoadedPlugin, FreshlyLoadedModuleMayBeUnloaded)
{
    EXPECT_EQ(S_OK, Exports().DllCanUnloadNow());
}

TEST_F(LoadedPlugin, SelfRegistrationIsRefused)
{
    EXPECT_EQ(E_FAIL, Exports().DllRegisterServer());
    EXPECT_EQ(E_FAIL, Exports().DllUnregisterServer());
}

TEST_F(LoadedPlugin, ClassObjectForAStrangerIsNotAvailable)
{
    const GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // IID_IVell is an identifier the plug-in knows, but it names an interface, not a class, so it
    // is refused like an arbitrary GUID.
    for (const GUID* clsid : {&kOther, &IID_IVell, &GUID_NULL}) {
        SCOPED_TRACE(GuidText(*clsid));
        // Starts non-null so that the null check below proves the failing call cleared it.
        void* out = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A50));
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, Exports().DllGetClassObject(*clsid, IID_IClassFactory, &out));
        EXPECT_EQ(nullptr, out);
    }
    // The class is unknown here as well, so E_POINTER shows that the null out pointer decides the
    // answer.
    EXPECT_EQ(E_POINTER, Exports().DllGetClassObject(kOther, IID_IClassFactory, nullptr));
}

TEST_F(LoadedPlugin, HeldClassObjectKeepsTheModuleLoaded)
{
    IClassFactory* first = nullptr;
    IClassFactory* second = nullptr;
    ASSERT_EQ(S_OK, Exports().DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&first)));
    ASSERT_EQ(S_OK, Exports().DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&second)));
    EXPECT_EQ(first, second) << "every caller gets the one cached class object";
    EXPECT_EQ(S_FALSE, Exports().DllCanUnloadNow());
    second->Release();
    // Both variables hold the same pointer, yet each DllGetClassObject call added a reference, so
    // one Release is not enough to free the module.
    EXPECT_EQ(S_FALSE, Exports().DllCanUnloadNow());
    first->Release();
    EXPECT_EQ(S_OK, Exports().DllCanUnloadNow()) << "the table's own reference does not pin the module";
}

}  // namespace
