/*
 * Implements the BSTR, task-memory and VARIANT calls on top of malloc and free. The string
 * allocators all end in AllocBytes, which returns a pointer four bytes into its block, so
 * measuring or freeing a string has to step back over that prefix. VariantClear gives back what a
 * variant owns through SysFreeString or Release.
 */
#include "platform/Platform.h"
#include "platform/Seams.h"

#include <cstdlib>
#include <cstring>

namespace {

// The allocation holds the 4-byte byte length, then the text and a 16-bit NUL.
BSTR AllocBytes(const void* source, UINT byteLength)
{
    // The cap leaves room for the prefix and the NUL: 0x7FFFFFF0 plus 6 still fits in 32 bits, so
    // the malloc size cannot wrap.
    if (byteLength > 0x7FFFFFF0u)
        return nullptr;
    unsigned char* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + byteLength + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    uint32_t length = byteLength;
    std::memcpy(block, &length, sizeof(length));
    unsigned char* text = block + sizeof(uint32_t);
    // A null source is a request for zeroed text of that length, which the caller fills in
    // afterwards.
    if (source)
        std::memcpy(text, source, byteLength);
    else
        std::memset(text, 0, byteLength);
    // The NUL is written as two single bytes because a byte length may be odd, which would
    // misalign a 16-bit write.
    text[byteLength] = 0;
    text[byteLength + 1] = 0;
    return reinterpret_cast<BSTR>(text);
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz)
        return nullptr;
    UINT length = 0;
    while (psz[length])
        ++length;
    return SysAllocStringLen(psz, length);
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Checked before the doubling, which could otherwise wrap in 32 bits: 0x80000001 characters
    // would become a length of 2 bytes.
    if (ui > 0x3FFFFFF0u)
        return nullptr;
    return AllocBytes(strIn, ui * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len)
{
    return AllocBytes(psz, len);
}

void SysFreeString(BSTR bstrString)
{
    if (!bstrString)
        return;
    // Shown to the free observer like a heap block, so that a test watching for secrets sees unwiped BSTRs too.
    unsigned char* block = reinterpret_cast<unsigned char*>(bstrString) - sizeof(uint32_t);
    uint32_t length;
    std::memcpy(&length, block, sizeof(length));
    // Must come before the free, while the block can still be read. Five characters are shown as 4
    // + 10 + 2 = 16 bytes.
    Platform::ObserveFree(block, sizeof(uint32_t) + length + sizeof(OLECHAR));
    std::free(block);
}

UINT SysStringByteLen(BSTR bstr)
{
    if (!bstr)
        return 0;
    uint32_t length;
    std::memcpy(&length, reinterpret_cast<unsigned char*>(bstr) - sizeof(uint32_t), sizeof(length));
    return length;
}

UINT SysStringLen(BSTR bstr)
{
    // An odd byte length rounds down: 5 bytes count as 2 characters.
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}

void* CoTaskMemAlloc(size_t cb)
{
    // A request for zero bytes still gets a block, so null means only that memory ran out.
    return std::malloc(cb ? cb : 1);
}

void CoTaskMemFree(void* pv)
{
    std::free(pv);
}

void VariantInit(VARIANT* pvarg)
{
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg)
{
    if (!pvarg)
        return E_INVALIDARG;
    switch (pvarg->vt) {
    case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
    case VT_UNKNOWN:
        if (pvarg->punkVal)
            pvarg->punkVal->Release();
        break;
    default:
        break;
    }
    // Leaves no stale pointer behind, so clearing twice is harmless; CVariant relies on this when
    // Put is followed by its destructor.
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

}  // extern "C"
