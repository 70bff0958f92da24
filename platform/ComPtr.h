// Owns one reference to a COM interface.
#pragma once

#include "platform/Platform.h"

template <class T>
class CComPtr {
public:
    CComPtr() = default;
    CComPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;
    // A move hands the reference over; the source is left empty.
    CComPtr(CComPtr&& other) noexcept : m_p(other.Detach()) {}
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        if (this != &other)
            Attach(other.Detach());
        return *this;
    }
    ~CComPtr() { Release(); }

    // The field is emptied before the reference goes, so that nothing reached from the object's Release (its
    // destructor, a callback into our owner) sees a reference that is going away.
    void Release()
    {
        T* p = m_p;
        m_p = nullptr;
        if (p)
            p->Release();
    }
    // Holds a reference of its own to p (AddRef first, so that p may be what is held now); null empties it.
    void Reset(T* p = nullptr)
    {
        if (p)
            p->AddRef();
        Attach(p);
    }
    // Takes a reference the caller already owns.
    void Attach(T* p)
    {
        T* old = m_p;
        m_p = p;
        if (old)
            old->Release();
    }
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // For out-parameters: frees any old reference first.
    T** Put()
    {
        Release();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};
