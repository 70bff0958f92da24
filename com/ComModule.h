// The generic DLL-module support: the lock count that decides unloading, the module lock, and the process-wide
// flag that records a failed module initialisation. Part of our small ATL (com/), between the platform layer and
// the plug-in.
//
// com/'s classes keep the namespace Platform that they had in platform/, where they began: the folder sets their
// layer (the layering check keeps platform/ from including them), while a namespace of their own would rename
// about 25 uses in the module, the plug-in, the tests and the benchmarks and separate nothing the layers do not.
#pragma once

#include "platform/CriticalSection.h"

namespace Platform {

// Set when any lock that the module sets up while loading could not be created; DllMain reads it. Never cleared.
extern bool g_bModuleInitFailed;

class CComModule {
public:
    CComModule();
    ~CComModule();
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    LONG Lock() { return ::InterlockedIncrement(&m_nLockCnt); }
    // No floor: an unmatched unlock takes the count below 0.
    LONG Unlock() { return ::InterlockedDecrement(&m_nLockCnt); }
    LONG GetLockCount() const { return m_nLockCnt; }
    bool Initialized() const { return m_bInitialized; }

private:
    LONG volatile m_nLockCnt = 0;
    bool m_bInitialized = false;
    // Nobody takes this lock: it is made so that, like every lock the module sets up while loading, a failure to
    // create it refuses the load (g_bModuleInitFailed).
    CCriticalSection m_csModule;
};

// The process's one module object, through which objects and class objects move the lock count.
extern CComModule* g_pModule;

// Objects move the lock count through these; a program without a module object (a unit test of one class) has
// nothing to count.
inline void ModuleLock()
{
    if (g_pModule)
        g_pModule->Lock();
}
inline void ModuleUnlock()
{
    if (g_pModule)
        g_pModule->Unlock();
}

}  // namespace Platform
