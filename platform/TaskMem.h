// Owns one block of the COM task allocator.
#pragma once

#include "platform/Seams.h"

template <class T>
class CTaskMem {
public:
    CTaskMem() = default;
    CTaskMem(const CTaskMem&) = delete;
    CTaskMem& operator=(const CTaskMem&) = delete;
    ~CTaskMem() { Free(); }

    // Allocates count elements through the seam; false when the allocator refuses.
    bool Allocate(size_t count)
    {
        Free();
        m_p = static_cast<T*>(Platform::CoTaskMemAlloc(count * sizeof(T)));
        return m_p != nullptr;
    }
    void Free()
    {
        if (m_p)
            ::CoTaskMemFree(m_p);
        m_p = nullptr;
    }
    // The verb every owner shares for "give it back now".
    void Reset() { Free(); }
    // Takes a block the caller already owns.
    void Attach(T* p)
    {
        Free();
        m_p = p;
    }
    // For out-parameters: frees any old block first.
    T** Put()
    {
        Free();
        return &m_p;
    }
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    T* Get() const { return m_p; }

private:
    T* m_p = nullptr;
};
