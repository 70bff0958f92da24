// Owns one NUL-terminated 8-bit text on the seam-guarded heap; a secret one is wiped before it is freed.
#pragma once

#include "platform/Seams.h"

#include <cstddef>

class CAnsiText {
public:
    enum Kind { kPlain, kSecret };
    explicit CAnsiText(Kind kind = kPlain) : m_kind(kind) {}
    CAnsiText(const CAnsiText&) = delete;
    CAnsiText& operator=(const CAnsiText&) = delete;
    ~CAnsiText() { Free(); }

    // Converts UTF-16 text (length code units, or up to its NUL when length is -1) in the given code page. A
    // character with no form in that code page is written as '?'. E_OUTOFMEMORY when the buffer cannot be had.
    HRESULT FromWide(UINT codePage, const OLECHAR* text, int length = -1);
    // Copies bytes; E_OUTOFMEMORY as above.
    HRESULT Assign(const char* bytes, size_t length);
    // Appends another text's bytes, growing the buffer; E_OUTOFMEMORY leaves this text as it was.
    HRESULT Append(const char* bytes, size_t length);
    void Free();

    const char* Get() const { return m_p ? m_p : ""; }
    size_t Length() const { return m_nLength; }

private:
    HRESULT Reserve(size_t capacity);
    char* m_p = nullptr;
    size_t m_nLength = 0;
    size_t m_nCapacity = 0;
    Kind m_kind;
};
