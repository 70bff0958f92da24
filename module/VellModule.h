// The DLL's one module object, the exports a host calls, and the plug-in descriptor they hand out.
#pragma once

#include "com/ComModule.h"
#include "module/Version.h"

// OLESTR pastes its argument, so the version text's macro is expanded one level out.
#define VELL_OLESTR_OF(text) OLESTR(text)

// Built while the DLL loads and destroyed while it unloads; its lock count decides whether the DLL may go.
class CVellModule : public Platform::CComModule {
public:
    CVellModule();
    ~CVellModule();

    // The replacement for "%APPID%" in the AppID registration script; the DLL never applies the script itself.
    static const OLECHAR* AppId() { return OLESTR("{37008EC1-0608-4427-B6E6-AA6D16A41CBD}"); }
    // The version the module reports when it loads; the version resource carries the same.
    static const OLECHAR* VersionText() { return VELL_OLESTR_OF(VELL_VERSION_TEXT); }
};

// The process's module object (the same one Platform::g_pModule points at while the DLL is loaded).
CVellModule& GetVellModule();

// The exports, by name, in the system's calling convention. The declarations match the SDK's where it has them.
STDAPI DllGetPluginConfig(BSTR* pConfig);
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow(void);
STDAPI DllRegisterServer(void);
STDAPI DllUnregisterServer(void);
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved);
