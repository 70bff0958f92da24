// Owns one VARIANT: initialised empty, cleared at scope end.
#pragma once

#include "platform/Platform.h"

class CVariant {
public:
    CVariant() { ::VariantInit(&m_v); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
    ~CVariant() { ::VariantClear(&m_v); }

    // For out-parameters: clears any old value first.
    VARIANT* Put()
    {
        ::VariantClear(&m_v);
        return &m_v;
    }
    VARTYPE Type() const { return m_v.vt; }
    BSTR Bstr() const { return m_v.vt == VT_BSTR ? m_v.bstrVal : nullptr; }
    // Takes the string out; the variant is left empty.
    BSTR DetachBstr()
    {
        if (m_v.vt != VT_BSTR)
            return nullptr;
        BSTR s = m_v.bstrVal;
        m_v.bstrVal = nullptr;
        m_v.vt = VT_EMPTY;
        return s;
    }
    const VARIANT& Get() const { return m_v; }

private:
    VARIANT m_v;
};
