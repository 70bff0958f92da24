// An outer unknown for aggregation tests: lives on the test's stack, counts its references and queries, answers
// IUnknown itself and hands every other interface to the inner object it holds.
#pragma once

#include "platform/Platform.h"

class CFakeOuter : public IUnknown {
public:
    IUnknown* inner = nullptr;
    LONG volatile refs = 1;
    unsigned queries = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        ++queries;
        if (IsEqualGUID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = this;
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs)); }
    // Never deletes: the test owns the object.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(::InterlockedDecrement(&refs)); }
};
