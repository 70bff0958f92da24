/*
 * Maps interlocked counts, critical sections, sleeping, the last error and text conversion onto
 * compiler atomics, pthreads and the C library. A critical section must be initialised with
 * success before it is entered, and its mutex pointer tells whether that happened. The two
 * converters share one scheme: a local put function either stores a unit or merely counts it, so
 * the same loop serves for measuring and for writing. The sockets start-up calls only report
 * success.
 */
#include "platform/Platform.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The mutex is built inside the section's opaque storage, so a platform with a larger mutex must
// fail here rather than overwrite the pointer after it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::storage), "mutex fits the section");

extern "C" {

LONG InterlockedIncrement(LONG volatile* addend)
{
    // Returns the new value, as the decrement does, so of several threads dropping references only
    // the one that gets zero sees the last release.
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    // Returns the value held before the exchange, unlike the two calls above.
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD)
{
    // A section whose creation failed must read as never created.
    cs->mutex = nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return FALSE;
    // The mutex lives in the section itself and cs->mutex points back into it, so an initialised
    // section must not be copied or moved.
    pthread_mutex_t* mutex = new (cs->storage) pthread_mutex_t;
    // Recursive, so that a thread already holding the section can enter it again; it must then
    // leave once for each entry.
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        return FALSE;
    // Set only once the mutex is usable; DeleteCriticalSection skips a section where this is still
    // null.
    cs->mutex = mutex;
    return TRUE;
}

void EnterCriticalSection(CRITICAL_SECTION* cs)
{
    pthread_mutex_lock(static_cast<pthread_mutex_t*>(cs->mutex));
}

void LeaveCriticalSection(CRITICAL_SECTION* cs)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(cs->mutex));
}

void DeleteCriticalSection(CRITICAL_SECTION* cs)
{
    if (cs->mutex)
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(cs->mutex));
    cs->mutex = nullptr;
}

void Sleep(DWORD milliseconds)
{
    // Split because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps on for
    // the rest and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One value per thread, so a failure in one thread does not overwrite the code another is about to
// read.
static thread_local DWORD t_lastError = 0;

DWORD GetLastError(void)
{
    return t_lastError;
}

void SetLastError(DWORD error)
{
    t_lastError = error;
}

// UTF-16 to UTF-8; an unpaired surrogate has no 8-bit form and becomes '?'.
int WideCharToMultiByte(UINT, DWORD, const WCHAR* wide, int wideCount, char* multi, int multiCount, const char*,
                        BOOL* usedDefaultChar)
{
    if (!wide)
        return 0;
    if (wideCount < 0) {
        wideCount = 0;
        while (wide[wideCount])
            ++wideCount;
        ++wideCount;  // the NUL is converted too, as on Windows
    }
    int out = 0;
    bool usedDefault = false;
    // With no buffer or a zero size this only counts, which gives the caller the size to allocate.
    // With a buffer it refuses the unit that would overflow, and the whole conversion then returns
    // 0.
    auto put = [&](char c) {
        if (multi && multiCount > 0) {
            if (out >= multiCount)
                return false;
            multi[out] = c;
        }
        ++out;
        return true;
    };
    for (int i = 0; i < wideCount; ++i) {
        uint32_t cp = wide[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wideCount && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            usedDefault = true;
            if (!put('?'))
                return 0;
            continue;
        }
        bool ok;
        if (cp < 0x80) {
            ok = put(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // Six bits go into each trailing byte and the rest into the lead: U+00E9 becomes C3
            // A9.
            ok = put(static_cast<char>(0xC0 | (cp >> 6))) && put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            ok = put(static_cast<char>(0xE0 | (cp >> 12))) && put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) &&
                 put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            ok = put(static_cast<char>(0xF0 | (cp >> 18))) && put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))) &&
                 put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) && put(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        if (!ok)
            return 0;
    }
    if (usedDefaultChar)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return out;
}

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD. An overlong form is malformed: read as its short form it
// would let a byte such as '/' or NUL slip past a check made on the 8-bit text.
int MultiByteToWideChar(UINT, DWORD, const char* multi, int multiCount, WCHAR* wide, int wideCount)
{
    if (!multi)
        return 0;
    if (multiCount < 0)
        multiCount = static_cast<int>(std::strlen(multi)) + 1;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(multi);
    int out = 0;
    auto put = [&](uint32_t u) {
        if (wide && wideCount > 0) {
            if (out >= wideCount)
                return false;
            wide[out] = static_cast<WCHAR>(u);
        }
        ++out;
        return true;
    };
    int i = 0;
    while (i < multiCount) {
        uint32_t c = s[i];
        // The lead byte's top bits give the number of bytes that follow: C3 gives 1, E2 gives 2,
        // F0 gives 3. A stray trailing byte such as 80, or F8 and above, gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut off by the end of the input is malformed, and this test also keeps the
        // loop below from reading past it.
        bool valid = extra >= 0 && i + extra < multiCount;
        for (int k = 1; valid && k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the number of following bytes, so valid must be tested first to
        // keep -1 out. C0 AF decodes to 0x2F, below 0x80, and is refused.
        if (valid && cp < kShortest[extra])
            valid = false;
        if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            if (!put(0xFFFD))
                return 0;
            // Only one byte is skipped, so what follows is tried again by itself: C0 AF yields two
            // U+FFFD.
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // The reverse of the pairing above: 0x1F600 less 0x10000 is 0xF600, which splits into
            // D83D and DE00.
            if (!put(0xD800 + (cp >> 10)) || !put(0xDC00 + (cp & 0x3FF)))
                return 0;
        } else if (!put(cp)) {
            return 0;
        }
    }
    return out;
}

HLOCAL LocalFree(HLOCAL mem)
{
    // Pairs with the malloc in FormatMessageW; the two must use the same allocator.
    std::free(mem);
    return nullptr;
}

int WSAStartup(WORD, LPWSADATA data)
{
    if (data) {
        std::memset(data, 0, sizeof(*data));
        // The major version is in the low byte, so this reads 2.0 whatever version was asked for.
        data->wVersion = 0x0002;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

int WSACleanup(void)
{
    return 0;
}

}  // extern "C"
