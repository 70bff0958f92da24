// The module's table of creatable classes: one entry, CLSID_VellImpl, with its cached class object.
#pragma once

#include "platform/CriticalSection.h"

#include <atomic>

typedef HRESULT (*InstanceCreatorFn)(IUnknown* outer, REFIID riid, void** ppv);
typedef HRESULT (*ClassCreatorFn)(InstanceCreatorFn creator, REFIID riid, void** ppv);

struct CClassEntry {
    const CLSID* clsid;
    ClassCreatorFn createClassObject;
    InstanceCreatorFn createInstance;
    std::atomic<IUnknown*> cachedClassObject;  // the table's one reference, from the first lookup until unload
};

// Built before the module object and torn down after it (both are defined, in that order, in Vell.cpp): its
// destructor releases the cached class object and then deletes the table's lock.
class CClassTable {
public:
    CClassTable();
    ~CClassTable();
    CClassTable(const CClassTable&) = delete;
    CClassTable& operator=(const CClassTable&) = delete;

    // DllGetClassObject's behaviour: E_POINTER, CLASS_E_CLASSNOTAVAILABLE, or the class object's QueryInterface.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

private:
    CCriticalSection m_csTable;
};

extern CClassTable* g_pClassTable;
