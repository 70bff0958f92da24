// Loads the plug-in the way a host does and hands its exports to vellhost's commands.
#pragma once

#include "platform/Platform.h"

#include <string>
#include <utility>
#include <vector>

// The plug-in's exports, in the system's calling convention.
struct CPluginExports {
    HRESULT(WINAPI* DllGetPluginConfig)(BSTR* pConfig) = nullptr;
    HRESULT(WINAPI* DllGetClassObject)(REFCLSID rclsid, REFIID riid, LPVOID* ppv) = nullptr;
    HRESULT(WINAPI* DllCanUnloadNow)() = nullptr;
    HRESULT(WINAPI* DllRegisterServer)() = nullptr;
    HRESULT(WINAPI* DllUnregisterServer)() = nullptr;
    // Found and called only where the loader does not run the entry point itself.
    BOOL(WINAPI* DllMain)(HINSTANCE hInstance, DWORD reason, LPVOID reserved) = nullptr;
};

// One loaded plug-in. Load runs the process attach (the loader's on Windows, ours elsewhere) and finds every
// export; Unload, or the destructor, runs the detach and lets the library go.
class CHostModule {
public:
    CHostModule() = default;
    ~CHostModule() { Unload(); }
    CHostModule(const CHostModule&) = delete;
    CHostModule& operator=(const CHostModule&) = delete;

    // false with a reason when the library cannot be loaded, refuses the attach, or lacks an export.
    bool Load(const std::string& path, std::string& error);
    void Unload();

    bool Loaded() const { return m_library != nullptr; }
    const std::string& Path() const { return m_path; }
    const CPluginExports& Exports() const { return m_exports; }
    void* Library() const { return m_library; }

    // The export names every plug-in of this kind has.
    static const std::vector<const char*>& ExportNames();
    // Where a command looks when given no module: beside the vellhost program, else the build tree's product.
    static std::string DefaultPath();

private:
    void* m_library = nullptr;
    bool m_bAttached = false;
    std::string m_path;
    CPluginExports m_exports;
};

// Captures what the plug-in traces: the platform layer inside the plug-in starts a trace session from the
// environment when it registers its provider, so Start must come before the load and Finish after the unload.
class CTraceCapture {
public:
    CTraceCapture() = default;
    ~CTraceCapture();
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;

    // level 1 to 5 (higher levels add detail). false when no temporary file could be made.
    bool Start(int level);
    // The lines written since Start, as (level, text), the text without its line end; removes the file and the
    // environment settings.
    std::vector<std::pair<int, std::string>> Finish();

private:
    std::string m_path;
};

// Text of a BSTR as UTF-8; an empty string for null.
std::string BstrToUtf8(BSTR text);
// "S_OK (0x00000000)", "E_FAIL (0x80004005)", ...: name and value for the codes a plug-in returns, else the value.
std::string HResultText(HRESULT hr);
