/*
 * Answers class lookups from a fixed list of entries, building an entry's class object on first
 * request and reusing it afterwards. The constructor publishes the table through g_pClassTable,
 * which DllGetClassObject calls into, and records a failed lock so that DllMain refuses the load.
 */
#include "module/ClassTable.h"

#include "com/ComModule.h"
#include "com/ComObject.h"
#include "plugin/VellPluginImpl.h"

CClassTable* g_pClassTable = nullptr;

namespace {

HRESULT CreateClassObject(InstanceCreatorFn creator, REFIID riid, void** ppv)
{
    return Platform::CComObjectCached<Platform::CComClassFactory>::CreateInstance(creator, riid, ppv);
}

CClassEntry g_entries[] = {
    {&CLSID_VellImpl, &CreateClassObject, &Platform::CreateInstanceOf<CVellPluginImpl>, {nullptr}},
};

}  // namespace

CClassTable::CClassTable()
{
    g_pClassTable = this;
    if (FAILED(m_csTable.Init()))
        Platform::g_bModuleInitFailed = true;
}

CClassTable::~CClassTable()
{
    for (CClassEntry& entry : g_entries) {
        // The slot is emptied before the release, and an entry nobody looked up holds null and is
        // skipped.
        if (IUnknown* classObject = entry.cachedClassObject.exchange(nullptr))
            classObject->Release();
    }
    if (g_pClassTable == this)
        g_pClassTable = nullptr;
}

HRESULT CClassTable::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    for (CClassEntry& entry : g_entries) {
        if (!IsEqualGUID(clsid, *entry.clsid))
            continue;
        // Pairs with the release store below: a thread that sees the pointer without the lock also
        // sees the finished object.
        IUnknown* classObject = entry.cachedClassObject.load(std::memory_order_acquire);
        if (!classObject) {
            // Concurrent first lookups must end with one class object, so its creation is serialised.
            CLockGuard lock(m_csTable);
            // Another thread may have filled the slot while this one waited for the lock.
            classObject = entry.cachedClassObject.load(std::memory_order_acquire);
            if (!classObject) {
                HRESULT hr = entry.createClassObject(entry.createInstance, IID_IUnknown,
                                                     reinterpret_cast<void**>(&classObject));
                // The slot stays null on failure, so the next lookup tries again.
                if (FAILED(hr))
                    return hr;
                entry.cachedClassObject.store(classObject, std::memory_order_release);
            }
        }
        // The caller's reference comes from this call; the table keeps its own.
        return classObject->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

