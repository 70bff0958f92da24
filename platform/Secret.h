// Owns a secret (a password, or anything that stands for one such as a Digest HA1) on the seam-guarded heap, so
// that tests that watch every freed block see it. The whole capacity is wiped before it is freed or reused, and
// the type cannot be copied by accident: a second copy is made only through Clone, which can fail like any
// allocation. Nothing here throws; a failed allocation leaves the secret as it was and returns false.
#pragma once

#include "platform/Seams.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Platform {

// Where a secret's blocks come from. The seam heap is the product's; the observed heap is the same heap without the
// failure injection, for the copies that tests' fakes and tools keep, whose allocations are not the product's to
// fail in an allocation sweep. The free observer sees both.
struct CSeamHeap {
    static void* Alloc(size_t size) { return HeapAlloc(size); }
};
struct CObservedHeap {
    static void* Alloc(size_t size) { return HeapAllocUncounted(size); }
};

}  // namespace Platform

template <class T, class Heap = Platform::CSeamHeap>
class CSecretBuffer {
public:
    CSecretBuffer() = default;
    CSecretBuffer(const CSecretBuffer&) = delete;
    CSecretBuffer& operator=(const CSecretBuffer&) = delete;
    CSecretBuffer(CSecretBuffer&& other) noexcept { Take(other); }
    CSecretBuffer& operator=(CSecretBuffer&& other) noexcept
    {
        if (this != &other) {
            Free();
            Take(other);
        }
        return *this;
    }
    ~CSecretBuffer() { Free(); }

    // Replaces the content with count units (and a terminating zero after them).
    bool Assign(const T* units, size_t count)
    {
        if (count > m_nCapacity || !m_p) {
            CSecretBuffer fresh;
            if (!fresh.Reserve(count) || !fresh.Append(units, count))
                return false;
            *this = std::move(fresh);
            return true;
        }
        // The source may lie inside this block; then wipe what a shorter new secret would leave behind.
        if (count)
            std::memmove(m_p, units, count * sizeof(T));
        Platform::SecureZero(m_p + count, (m_nCapacity + 1 - count) * sizeof(T));
        m_nLength = count;
        return true;
    }

    bool Append(const T* units, size_t count)
    {
        if (count > SIZE_MAX / sizeof(T) - 1 - m_nLength)
            return false;
        // Even an empty secret keeps a block, so that its terminating zero has a place.
        if ((m_nLength + count > m_nCapacity || !m_p) && !Reserve(Grown(m_nLength + count)))
            return false;
        if (count)
            std::memcpy(m_p + m_nLength, units, count * sizeof(T));
        m_nLength += count;
        m_p[m_nLength] = T();
        return true;
    }

    bool Append(const CSecretBuffer& other) { return Append(other.Data(), other.Length()); }

    // Makes room for capacity units without changing the content; a move keeps the old block wiped.
    bool Reserve(size_t capacity)
    {
        if (capacity <= m_nCapacity && m_p)
            return true;
        if (capacity > SIZE_MAX / sizeof(T) - 1)
            return false;
        T* fresh = static_cast<T*>(Heap::Alloc((capacity + 1) * sizeof(T)));
        if (!fresh)
            return false;
        std::memset(fresh, 0, (capacity + 1) * sizeof(T));
        if (m_p)
            std::memcpy(fresh, m_p, m_nLength * sizeof(T));
        size_t length = m_nLength;
        Free();
        m_p = fresh;
        m_nLength = length;
        m_nCapacity = capacity;
        return true;
    }

    // Sets the length after the units were written in place through Buffer (at most the capacity).
    void SetLength(size_t length)
    {
        if (!m_p)
            return;
        m_nLength = length <= m_nCapacity ? length : m_nCapacity;
        m_p[m_nLength] = T();
    }

    bool Clone(CSecretBuffer& copy) const { return copy.Assign(Data(), Length()); }

    // Wipes and frees the block.
    void Free()
    {
        if (m_p) {
            Platform::SecureZero(m_p, (m_nCapacity + 1) * sizeof(T));
            Platform::HeapFree(m_p);
        }
        m_p = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
    }

    // Always zero-terminated; an empty secret reads as an empty text.
    const T* Data() const
    {
        static const T kEmpty[1] = {};
        return m_p ? m_p : kEmpty;
    }
    T* Buffer() { return m_p; }
    size_t Length() const { return m_nLength; }
    size_t Capacity() const { return m_nCapacity; }
    bool Empty() const { return m_nLength == 0; }

    bool Equals(const T* units, size_t count) const
    {
        return count == m_nLength && (count == 0 || std::memcmp(m_p, units, count * sizeof(T)) == 0);
    }

private:
    static size_t Grown(size_t needed)
    {
        size_t doubled = needed <= SIZE_MAX / 2 / sizeof(T) ? needed * 2 : needed;
        return doubled < 32 ? 32 : doubled;
    }
    void Take(CSecretBuffer& other)
    {
        m_p = other.m_p;
        m_nLength = other.m_nLength;
        m_nCapacity = other.m_nCapacity;
        other.m_p = nullptr;
        other.m_nLength = 0;
        other.m_nCapacity = 0;
    }

    T* m_p = nullptr;
    size_t m_nLength = 0;
    size_t m_nCapacity = 0;  // units, not counting the terminating zero
};

// An 8-bit secret (UTF-8 or the code page) and a UTF-16 one.
using CSecret = CSecretBuffer<char>;
using CSecretWide = CSecretBuffer<char16_t>;
