// Generic COM object support: the multi-threaded object root, the plain, aggregated and contained wrappers, the
// cached class object and their creators. A class T derives from CComObjectRoot plus its interfaces and supplies
// _InternalQueryInterface (its interface table), FinalConstruct and FinalRelease; the wrappers supply IUnknown.
#pragma once

#include "com/ComModule.h"
#include "platform/CriticalSection.h"
#include "platform/Seams.h"

namespace Platform {

// While an object is destroyed its count is parked here, so that AddRef/Release during clean-up never reach 0.
constexpr LONG kDestructionRefCount = static_cast<LONG>(0xC0000001u);

class CComObjectRoot {
public:
    CComObjectRoot() : m_dwRef(0) {}

    LONG InternalAddRef() { return ::InterlockedIncrement(&m_dwRef); }
    LONG InternalRelease() { return ::InterlockedDecrement(&m_dwRef); }
    // The object's own lock; creation can fail for lack of memory.
    HRESULT InitLock() { return m_critsec.Init(); }
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

protected:
    // A contained object keeps its outer unknown where a standalone one keeps its count.
    union {
        LONG volatile m_dwRef;
        IUnknown* m_pOuterUnknown;
    };
    CCriticalSection m_critsec;
};

// Hands out an interface of T through the wrapper's AddRef, or E_NOINTERFACE; ppv already checked and nulled.
template <class T>
HRESULT QueryThrough(T* object, REFIID riid, void** ppv)
{
    IUnknown* unknown = object->_InternalQueryInterface(riid);
    if (!unknown)
        return E_NOINTERFACE;
    unknown->AddRef();
    *ppv = unknown;
    return S_OK;
}

// The plain form: the object is its own identity.
template <class T>
class CComObject final : public T {
public:
    CComObject() { ModuleLock(); }
    ~CComObject()
    {
        this->m_dwRef = kDestructionRefCount;
        this->FinalRelease();
        ModuleUnlock();
        // T's members go next (context, then agent) and the root's lock last.
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        return QueryThrough<T>(this, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(this->InternalAddRef()); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        CComObject* object = New<CComObject>();
        if (!object)
            return E_OUTOFMEMORY;
        // Held at 1 so that references taken and dropped inside FinalConstruct cannot destroy the object.
        object->InternalAddRef();
        HRESULT hr = object->InitLock();
        if (SUCCEEDED(hr))
            hr = object->FinalConstruct();
        object->InternalRelease();
        // A FinalConstruct may succeed with S_FALSE: any success goes on to the interface, any failure deletes.
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        if (FAILED(hr))
            delete object;
        return hr;
    }
};

// The object inside an aggregate: every IUnknown call goes to the outer unknown, which it never references.
template <class T>
class CComContainedObject final : public T {
public:
    explicit CComContainedObject(IUnknown* outer) { this->m_pOuterUnknown = outer; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return this->m_pOuterUnknown->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->m_pOuterUnknown->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->m_pOuterUnknown->Release(); }
};

// The aggregated form: a separate inner (non-delegating) unknown that owns the contained object.
template <class T>
class CComAggObject final : public IUnknown {
public:
    explicit CComAggObject(IUnknown* outer) : m_contained(outer) { ModuleLock(); }
    ~CComAggObject()
    {
        m_dwRef = kDestructionRefCount;
        m_contained.FinalRelease();
        ModuleUnlock();
    }
    CComAggObject(const CComAggObject&) = delete;
    CComAggObject& operator=(const CComAggObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualGUID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return QueryThrough<T>(&m_contained, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_dwRef)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG count = ::InterlockedDecrement(&m_dwRef);
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        CComAggObject* object = New<CComAggObject>(outer);
        if (!object)
            return E_OUTOFMEMORY;
        HRESULT hr = object->m_contained.InitLock();
        if (SUCCEEDED(hr))
            hr = object->m_contained.FinalConstruct();
        // A FinalConstruct may succeed with S_FALSE: any success goes on to the interface, any failure deletes.
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        if (FAILED(hr))
            delete object;
        return hr;
    }

    LONG RefCountForTest() const { return m_dwRef; }

private:
    LONG volatile m_dwRef = 0;
    CComContainedObject<T> m_contained;
};

// Chooses the form: no outer unknown, the plain one; an outer unknown, the aggregate.
template <class T>
HRESULT CreateInstanceOf(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer)
        return CComAggObject<T>::CreateInstance(outer, riid, ppv);
    return CComObject<T>::CreateInstance(outer, riid, ppv);
}

typedef HRESULT (*InstanceCreator)(IUnknown* outer, REFIID riid, void** ppv);

// IClassFactory over an instance creator.
class CComClassFactory : public CComObjectRoot, public IClassFactory {
public:
    explicit CComClassFactory(InstanceCreator creator) : m_pfnCreateInstance(creator) {}

    IUnknown* _InternalQueryInterface(REFIID riid)
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory))
            return static_cast<IClassFactory*>(this);
        return nullptr;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // An aggregate must hand its outer object the inner unknown, so nothing else may be asked for.
        if (outer && !IsEqualGUID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(outer, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            ModuleLock();
        else
            ModuleUnlock();
        return S_OK;
    }

private:
    InstanceCreator m_pfnCreateInstance;
};

// The class object as the class table caches it. The table's own reference must not pin the DLL, so the module is
// locked only while a host holds a reference too: on the step from 1 to 2, and unlocked on the step back.
template <class Base>
class CComObjectCached final : public Base {
public:
    explicit CComObjectCached(InstanceCreator creator) : Base(creator) {}
    ~CComObjectCached() { this->m_dwRef = kDestructionRefCount; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        return QueryThrough<Base>(this, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        LONG count = this->InternalAddRef();
        if (count == 2)
            ModuleLock();
        return static_cast<ULONG>(count);
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        else if (count == 1)
            ModuleUnlock();
        return static_cast<ULONG>(count);
    }

    // The class-object creator: E_POINTER, E_OUTOFMEMORY (allocation or lock), or the QueryInterface result.
    static HRESULT CreateInstance(InstanceCreator creator, REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        CComObjectCached* object = New<CComObjectCached>(creator);
        if (!object)
            return E_OUTOFMEMORY;
        HRESULT hr = object->InitLock();
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        if (FAILED(hr))
            delete object;
        return hr;
    }

    LONG RefCountForTest() const { return this->m_dwRef; }
};

}  // namespace Platform
