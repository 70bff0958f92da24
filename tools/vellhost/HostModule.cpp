#include "tools/vellhost/HostModule.h"

#include "agent/NetAgent.h"
#include "agent/soft/Options.h"
#include "plugin/ResultCodes.h"

#include "platform/TraceSession.h"
#include "tools/vellhost/HostOs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// F is deduced from the slot, so each export gets its own function type. Names not found are
// collected as "A, B", which lets one message list them all.
template <class F>
void Resolve(void* library, const char* name, F& slot, std::string& missing)
{
    void* address = HostOs::FindExport(library, name);
    slot = reinterpret_cast<F>(address);
    if (!address)
        missing += missing.empty() ? name : std::string(", ") + name;
}

}  // namespace

const std::vector<const char*>& CHostModule::ExportNames()
{
    static const std::vector<const char*> names = {"DllGetPluginConfig", "DllGetClassObject", "DllCanUnloadNow",
                                                   "DllRegisterServer", "DllUnregisterServer"};
    return names;
}

std::string CHostModule::DefaultPath()
{
    std::string beside = HostOs::JoinPath(HostOs::DirectoryOf(HostOs::ExecutablePath()), HostOs::PluginFileName());
    if (HostOs::FileExists(beside))
        return beside;
#ifdef VELL_BUILD_PLUGIN_PATH
    if (HostOs::FileExists(VELL_BUILD_PLUGIN_PATH))
        return VELL_BUILD_PLUGIN_PATH;
#endif
    // Nothing was found, yet the expected place is still returned, so that the failed load can
    // name it.
    return beside;
}

bool CHostModule::Load(const std::string& path, std::string& error)
{
    Unload();
    void* library = HostOs::OpenLibrary(path, error);
    if (!library)
        return false;

    CPluginExports exports;
    std::string missing;
    // Where the loader runs the entry point, exports.DllMain stays null, and that null later tells
    // Unload not to call it.
    if (!HostOs::LoaderCallsEntryPoint()) {
        Resolve(library, "DllMain", exports.DllMain, missing);
        if (!exports.DllMain) {
            HostOs::CloseLibrary(library);
            error = "the module has no DllMain";
            return false;
        }
        if (!exports.DllMain(static_cast<HINSTANCE>(library), DLL_PROCESS_ATTACH, nullptr)) {
            // As the system loader does after a refused attach: detach at once, then let the library go.
            exports.DllMain(static_cast<HINSTANCE>(library), DLL_PROCESS_DETACH, nullptr);
            HostOs::CloseLibrary(library);
            error = "the module refused to load (DllMain returned FALSE)";
            return false;
        }
    }
    // From here on the object owns the library, so a failure below can be undone with Unload
    // instead of by hand.
    m_library = library;
    m_bAttached = exports.DllMain != nullptr;
    m_path = path;

    Resolve(library, "DllGetPluginConfig", exports.DllGetPluginConfig, missing);
    Resolve(library, "DllGetClassObject", exports.DllGetClassObject, missing);
    Resolve(library, "DllCanUnloadNow", exports.DllCanUnloadNow, missing);
    Resolve(library, "DllRegisterServer", exports.DllRegisterServer, missing);
    Resolve(library, "DllUnregisterServer", exports.DllUnregisterServer, missing);
    // Stored before the check for missing names because Unload calls DllMain through m_exports;
    // otherwise an attached module would be closed without its detach.
    m_exports = exports;
    if (!missing.empty()) {
        Unload();
        error = "the module does not export " + missing;
        return false;
    }
    return true;
}

void CHostModule::Unload()
{
    if (!m_library)
        return;
    // The detach must come before CloseLibrary, since DllMain is code inside the library.
    if (m_bAttached && m_exports.DllMain)
        m_exports.DllMain(static_cast<HINSTANCE>(m_library), DLL_PROCESS_DETACH, nullptr);
    HostOs::CloseLibrary(m_library);
    m_library = nullptr;
    m_bAttached = false;
    // These pointers lead into the library just closed, so they are reset rather than left
    // dangling.
    m_exports = CPluginExports();
    m_path.clear();
}

CTraceCapture::~CTraceCapture()
{
    if (!m_path.empty())
        Finish();
}

bool CTraceCapture::Start(int level)
{
    // A capture still running is ended first, and its lines are dropped; otherwise its file would
    // be left behind.
    if (!m_path.empty())
        Finish();
    // A non-empty m_path is what marks a capture as running, for the destructor and for Finish.
    m_path = HostOs::MakeTempFile();
    if (m_path.empty())
        return false;
    std::string levelText = std::to_string(level);
    HostOs::SetEnvironment(Platform::kTraceLevelVariable, levelText.c_str());
    HostOs::SetEnvironment(Platform::kTraceFileVariable, m_path.c_str());
    return true;
}

std::vector<std::pair<int, std::string>> CTraceCapture::Finish()
{
    std::vector<std::pair<int, std::string>> lines;
    // Cleared before the test for a running capture, so both settings go even when Start was never
    // called or failed.
    HostOs::SetEnvironment(Platform::kTraceLevelVariable, nullptr);
    HostOs::SetEnvironment(Platform::kTraceFileVariable, nullptr);
    if (m_path.empty())
        return lines;
    {
        // The block closes the stream before RemoveFile, because Windows normally refuses to
        // delete a file that is open.
        std::ifstream file(m_path, std::ios::binary);
        std::string line;
        while (std::getline(file, line)) {
            size_t tab = line.find('\t');
            // A line without a tab has no level to split off and is skipped.
            if (tab == std::string::npos)
                continue;
            // Binary mode keeps the '\r' of a CRLF line end. With it removed, "4\tloaded\r" gives
            // level 4 and the text "loaded".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.emplace_back(std::atoi(line.substr(0, tab).c_str()), line.substr(tab + 1));
        }
    }
    HostOs::RemoveFile(m_path);
    m_path.clear();
    return lines;
}

std::string BstrToUtf8(BSTR text)
{
    return Platform::Utf8FromBstr(text);
}

std::string HResultText(HRESULT hr)
{
    struct Known {
        HRESULT hr;
        const char* name;
        const char* hint = nullptr;
    };
    static const Known known[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {E_NO_REALM_INTERFACE, "E_NO_REALM_INTERFACE"},
        {E_ALREADY_REGISTERED, "E_ALREADY_REGISTERED"},
        {E_AGENT_HANDLE_INVALID, "E_AGENT_HANDLE_INVALID"},
        {E_ADDRESS_RESOLUTION, "E_ADDRESS_RESOLUTION"},
        {E_INVALID_PARAMETERS, "E_INVALID_PARAMETERS"},
        {E_NO_REGISTERED_AGENT, "E_NO_REGISTERED_AGENT"},
        {E_AGENT_NOT_REGISTERED, "E_AGENT_NOT_REGISTERED"},
        {E_UNEXPECTED_REALM_ID, "E_UNEXPECTED_REALM_ID"},
        {E_MISSING_REALM_ID, "E_MISSING_REALM_ID"},
        {AGENT_E_BAD_HANDLE, "AGENT_E_BAD_HANDLE"},
        {SoftAgent::AGENT_E_BUSY, "AGENT_E_BUSY"},
        {SoftAgent::AGENT_E_EXISTS, "AGENT_E_EXISTS"},
        {SoftAgent::AGENT_E_NETWORK, "AGENT_E_NETWORK", "the agent's sockets could not be opened (is its port in use?)"},
        {SoftAgent::AGENT_E_CONTACT_IN_USE, "AGENT_E_CONTACT_IN_USE"},
    };
    char value[16];
    std::snprintf(value, sizeof(value), "0x%08X", static_cast<unsigned>(hr));
    for (const Known& k : known)
        if (k.hr == hr)
            return std::string(k.name) + " (" + value + ")" + (k.hint ? std::string(": ") + k.hint : "");
    return value;
}
