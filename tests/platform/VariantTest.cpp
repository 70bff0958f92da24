// VariantClear and the VARIANT owner: what a VARIANT holds is freed or released, and the owner hands its string
// over.
#include "platform/Variant.h"

#include "platform/Bstr.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

namespace {

// Release counts but never deletes, so the object can live on the stack and its count can be read
// after the VARIANT has let go of it.
class CCountedUnknown : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_nRefs; }
    ULONG m_nRefs = 1;
};

TEST(Variant, ClearFreesWhatItHoldsAndLeavesItEmpty)
{
    VARIANT v;
    ::VariantInit(&v);
    EXPECT_EQ(VT_EMPTY, v.vt);
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(OLESTR("held"));
    EXPECT_EQ(S_OK, ::VariantClear(&v));  // a leak here shows under the address sanitizer
    EXPECT_EQ(VT_EMPTY, v.vt);

    CCountedUnknown unknown;
    // The reference the VARIANT will own: the count goes from 1 to 2, and VariantClear must bring
    // it back to 1.
    unknown.AddRef();
    v.vt = VT_UNKNOWN;
    v.punkVal = &unknown;
    EXPECT_EQ(S_OK, ::VariantClear(&v));
    EXPECT_EQ(1u, unknown.m_nRefs);
    EXPECT_EQ(VT_EMPTY, v.vt);
}

TEST(VariantOwner, PutClearsAndDetachBstrEmpties)
{
    CVariant v;
    EXPECT_EQ(VT_EMPTY, v.Type());
    EXPECT_EQ(nullptr, v.Bstr());
    // Put() clears what is held and gives the inner VARIANT to be filled as an out parameter.
    VARIANT* out = v.Put();
    out->vt = VT_BSTR;
    out->bstrVal = ::SysAllocString(OLESTR("agent"));
    EXPECT_EQ("agent", FromBstr(v.Bstr()));
    out = v.Put();  // frees the string
    EXPECT_EQ(VT_EMPTY, out->vt);
    out->vt = VT_BSTR;
    out->bstrVal = ::SysAllocString(OLESTR("again"));
    // The string now belongs to taken, which frees it; the VARIANT must be empty, or both would
    // free it.
    CBstr taken(v.DetachBstr());
    EXPECT_EQ("again", FromBstr(taken.Get()));
    EXPECT_EQ(VT_EMPTY, v.Type());
    EXPECT_EQ(nullptr, v.DetachBstr());
    out = v.Put();
    out->vt = VT_I4;
    out->lVal = 7;
    // A VARIANT of another type gives null and keeps its content, so a wrong guess loses nothing.
    EXPECT_EQ(nullptr, v.DetachBstr());
    EXPECT_EQ(VT_I4, v.Type());
}

}  // namespace
