// What one registration costs the host's thread: a Register + UnRegister cycle against an agent that answers at
// once, beside the two address lookups that every Register makes, to show how much of the cycle they are.
#include "agent/NetAgentBase.h"
#include "com/ComObject.h"
#include "platform/Bstr.h"
#include "platform/RegFile.h"
#include "plugin/Addresses.h"
#include "plugin/VellPluginImpl.h"
#include "tests/support/FakeContext.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// An agent that does nothing but hand out handles and report a stop as complete: only the plug-in's own work and
// the lookups are measured.
class CInstantAgent final : public CNetAgentBase {
public:
    // All kinds of handle come from one counter, raised before use, so the first is 1 and no two
    // objects of an agent share a number.
    HRESULT STDMETHODCALLTYPE AddSipDocument(SipDocument* document, AgentHandle* phDocument) override
    {
        // Reading the text through DoNotOptimize keeps the compiler from dropping the work that
        // built it.
        benchmark::DoNotOptimize(document->Text[0]);
        *phDocument = ++m_next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveSipDocument(AgentHandle) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AddNetAgent(ULONG, ULONG, ULONG, BSTR, AgentHandle* phAgent) override
    {
        *phAgent = ++m_next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StartAgent(AgentHandle, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE StopAgent(AgentHandle) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveNetAgent(AgentHandle) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NetAgentRemoveGenerator(AgentHandle, AgentHandle) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SipAgentRemoveFilter(AgentHandle, AgentHandle) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AgentGetStatus(AgentHandle, AgentStatus* status) override
    {
        status->State = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NetAgentGetGeneratorStatus(AgentHandle, AgentHandle, GeneratorStatus*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SipAgentAddCredential(AgentHandle, SipCredential* credential,
                                                    AgentHandle* phCredential) override
    {
        benchmark::DoNotOptimize(credential->Text[0]);
        *phCredential = ++m_next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SipAgentRemoveCredential(AgentHandle, AgentHandle) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SipAgentAddFilter(AgentHandle, ULONG, ULONG, FilterAction*, ULONG, ULONG, const char*,
                                                AgentHandle* phFilter) override
    {
        *phFilter = ++m_next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SipAgentAddRegisterGenerator(AgentHandle, RegisterTarget*, RegisterMessage* message,
                                                           ULONG, ULONG, ULONG, ULONG, AgentHandle* phGenerator) override
    {
        // Touches the last byte of the message, so Length must be at least 1.
        benchmark::DoNotOptimize(message->Text[message->Length - 1]);
        *phGenerator = ++m_next;
        return S_OK;
    }

private:
    AgentHandle m_next = 0;
};

// Settings as a host machine would have them, for the variant that reads them from the .reg file.
class CSettingsFile {
public:
    // mkstemp fills in the X's of path and creates the file, which is then reopened by name for
    // writing. The stream closes when the constructor ends, so the text is on disk before a
    // benchmark can read it.
    CSettingsFile()
    {
        char path[] = "/tmp/vell-bench-XXXXXX";
        int fd = ::mkstemp(path);
        if (fd >= 0)
            ::close(fd);
        m_path = path;
        std::ofstream out(m_path);
        // The dword values are hexadecimal: 00000e10 is 3600 and 0000001e is 30.
        out << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varno\\Corvane\\VELL]\n"
               "\"Expire_Header_Value\"=dword:00000e10\n\"NAT_Keepalive_Interval\"=dword:0000001e\n"
               "\"Register_Retransmit_Interval\"=dword:0000001e\n";
        ::setenv(Platform::kRegistryFileVariable, m_path.c_str(), 1);
    }
    // Clears the variable as well as the file, so that a later benchmark in the same process is
    // not pointed at a file that is gone.
    ~CSettingsFile()
    {
        ::unsetenv(Platform::kRegistryFileVariable);
        std::remove(m_path.c_str());
    }

private:
    std::string m_path;
};

// Builds one plug-in with a fake context and the instant agent, then times the cycles on it. Setup
// and release stand outside the loop over state and so outside the measured time.
void RunCycles(benchmark::State& state)
{
    CInstantAgent* agent = new CInstantAgent;
    CFakeContext* context = new CFakeContext("bench-agent");
    IPlugin* plugin = nullptr;
    if (FAILED(Platform::CComObject<CVellPluginImpl>::CreateInstance(nullptr, IID_IPlugin,
                                                                     reinterpret_cast<void**>(&plugin)))) {
        state.SkipWithError("no plug-in object");
        return;
    }
    // A second interface on the same object, with a reference of its own; that is why both vell
    // and plugin are released at the end.
    IVell* vell = nullptr;
    plugin->QueryInterface(IID_IVell, reinterpret_cast<void**>(&vell));
    plugin->Initialize(context);
    // The cast picks the INetAgent part of the object, the interface this realm entry is announced
    // as.
    PluginRealm realm{REALM_NetAgent, static_cast<INetAgent*>(agent)};
    plugin->SetRealms(1, &realm);

    // The strings are made once and reused, so their allocation is not part of a cycle.
    CBstr server(::SysAllocString(u"192.0.2.7"));
    CBstr uri(::SysAllocString(u"rinstance=7f3a"));
    CBstr user(::SysAllocString(u"alice"));
    CBstr password(::SysAllocString(u"Hunter2-zq9!"));
    // Each pass undoes its own registration, so every Register starts from the same unregistered
    // state.
    for (auto _ : state) {
        HRESULT hr = vell->Register(server.Get(), 5060, ZUN_UDP, ZUN_USERNAME_PASSWORD, uri.Get(), user.Get(),
                                    password.Get(), nullptr);
        // Anything but S_OK ends the run, other success codes included, since a cycle that did
        // less work would spoil the figure. SkipWithError does not leave the loop by itself, hence
        // the break.
        if (hr != S_OK) {
            state.SkipWithError("Register failed");
            break;
        }
        if (vell->UnRegister() != S_OK) {
            state.SkipWithError("UnRegister failed");
            break;
        }
    }
    // The plug-in's references go first, then those of the agent and context it was given.
    vell->Release();
    plugin->Release();
    agent->Release();
    context->Release();
}

void BM_RegisterUnRegisterCycle(benchmark::State& state)
{
    ::unsetenv(Platform::kRegistryFileVariable);
    // The variable is cleared beforehand, so a value inherited from the shell cannot turn this
    // into the variant with a settings file.
    RunCycles(state);
}
BENCHMARK(BM_RegisterUnRegisterCycle)->Unit(benchmark::kMicrosecond);

void BM_RegisterUnRegisterCycleWithSettingsFile(benchmark::State& state)
{
    // Must outlive RunCycles: its destructor removes the file and the variable that the plug-in's
    // settings come from.
    CSettingsFile settings;
    RunCycles(state);
}
BENCHMARK(BM_RegisterUnRegisterCycleWithSettingsFile)->Unit(benchmark::kMicrosecond);

// The two lookups of one Register, alone: the server's dotted address and the local host's.
void BM_AddressLookups(benchmark::State& state)
{
    CBstr server(::SysAllocString(u"192.0.2.7"));
    for (auto _ : state) {
        // Made anew in each pass, so holding and freeing the resolved string is part of the
        // measured time.
        CBstr resolved;
        if (FAILED(ResolveServerAddress(server.Get(), resolved.Put()))) {
            state.SkipWithError("lookup failed");
            break;
        }
        Platform::CDottedAddress local = GetLocalAddress();
        // Uses the result, so that the compiler cannot drop the second lookup as unused.
        benchmark::DoNotOptimize(local.text[0]);
    }
}
BENCHMARK(BM_AddressLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
