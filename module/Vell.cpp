// The DLL's exports, its entry point and the module object: what a host meets before any plug-in object exists.
#include "module/VellModule.h"

#include "module/ClassTable.h"
#include "platform/Bstr.h"
#include "trace/Trace.h"

namespace {

// The descriptor the host reads to learn our service, class and interface. Hosts compare it as text, so every
// character counts: LF line ends, the blank before "?>", and the GUIDs' letter case.
constexpr OLECHAR kPluginConfig[] =
    OLESTR("<?xml version=\"1.0\" standalone=\"no\" ?>\n")
    OLESTR("<plugin version=\"1\">\n")
    OLESTR("<service>\n")
    OLESTR("<serviceid>E8BD7F9A-B361-445a-AAD4-536819EDCBE3</serviceid>\n")
    OLESTR("<clsid>A5F11693-F923-4fb7-AFF3-BDDDB60507AB</clsid>\n")
    OLESTR("<iids>\n")
    OLESTR("<iid>6A667045-3D0A-4aaa-B2ED-B4F3719E07A9</iid>\n")
    OLESTR("</iids>\n")
    OLESTR("<optinguids>\n")
    OLESTR("<optinguid>ADA54029-100F-4baf-B1F7-C0F278BFD250</optinguid>\n")
    OLESTR("</optinguids>\n")
    OLESTR("</service>\n")
    OLESTR("</plugin>\n");
constexpr UINT kPluginConfigLength = sizeof(kPluginConfig) / sizeof(kPluginConfig[0]) - 1;
static_assert(kPluginConfigLength == 353, "the descriptor is 353 UTF-16 code units");

// One translation unit fixes the order: the class table exists before the module object is built and outlives it,
// so that the cached class object it releases last still finds the module whose lock count it moves. The trace provider's holder, set up by the module's first trace,
// is torn down between the two.
CClassTable g_classTable;
CVellModule g_module;

}  // namespace

CVellModule::CVellModule()
{
    // Written whether or not the module lock could be created: it is the first sign of life of every load.
    TraceMessage(TRACE_LEVEL_INFORMATION, OLESTR("vell.dll %s "), VersionText());
}

CVellModule::~CVellModule() = default;

CVellModule& GetVellModule()
{
    return g_module;
}

STDAPI DllGetPluginConfig(BSTR* pConfig)
{
    TraceMessage(TRACE_LEVEL_VERBOSE, OLESTR("long __stdcall DllGetPluginConfig(wchar_t **)"));
    if (!pConfig) {
        TraceMessage(TRACE_LEVEL_ERROR, OLESTR("E_POINTER - null pointer provided for return data"));
        return E_POINTER;
    }
    try {
        // Two allocations on purpose: the descriptor is made, then handed out as a copy of itself, and the two
        // failures answer differently (E_FAIL without a descriptor, E_OUTOFMEMORY and its trace line without the
        // copy), which is the result hosts have been given all along.
        CBstr config(Platform::SysAllocStringLen(kPluginConfig, kPluginConfigLength));
        // Without even the descriptor there is nothing to hand out; the caller's slot stays as it was.
        if (!config)
            return E_FAIL;
        *pConfig = Platform::SysAllocStringByteLen(reinterpret_cast<const char*>(config.Get()),
                                                   ::SysStringByteLen(config.Get()));
        if (!*pConfig) {
            // The line number and source name are those the trace's readers know this failure by, not this file's.
            TraceHResult(E_OUTOFMEMORY, 148, OLESTR(".\\Vell"));
            return E_OUTOFMEMORY;
        }
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return g_pClassTable->GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow(void)
{
    return GetVellModule().GetLockCount() == 0 ? S_OK : S_FALSE;
}

// The DLL makes none of its registry entries: installing it is the host's business.
STDAPI DllRegisterServer(void)
{
    return E_FAIL;
}

STDAPI DllUnregisterServer(void)
{
    return E_FAIL;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH && Platform::g_bModuleInitFailed)
        return FALSE;
    return TRUE;
}
