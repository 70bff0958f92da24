// The reference-counting base of our small COM objects that live on the heap and never lock the module (ATL's
// CComObjectNoLock): an agent, a host context, a test's fake. The count starts at 1, the creator's reference;
// QueryInterface answers IUnknown and, when one is given, the interface's own IID. Objects that the module hands
// out (the plug-in object, the class object) use the lifetime forms of ComObject.h instead.
#pragma once

#include "platform/Platform.h"

template <class Interface, const IID* kInterfaceId = nullptr>
class CRefCounted : public Interface {
public:
    CRefCounted(const CRefCounted&) = delete;
    CRefCounted& operator=(const CRefCounted&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualGUID(riid, IID_IUnknown) && !(kInterfaceId && IsEqualGUID(riid, *kInterfaceId)))
            return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_nRef)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG count = ::InterlockedDecrement(&m_nRef);
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

    LONG RefCount() const { return m_nRef; }

protected:
    CRefCounted() = default;
    // Destroyed only by the last Release.
    virtual ~CRefCounted() = default;

private:
    LONG volatile m_nRef = 1;
};
