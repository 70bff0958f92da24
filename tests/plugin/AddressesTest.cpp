// The server and local address lookups. Only loopback and names that fail before any query leaves the machine.
#include "platform/Bstr.h"
#include "platform/Seams.h"
#include "plugin/Addresses.h"
#include "plugin/ResultCodes.h"
#include "tests/support/AllocationSweep.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A label longer than 63 characters cannot be put into a query, so the lookup fails on the spot.
std::string UnresolvableName()
{
    // 64 characters, one more than a label may have. The .invalid ending is reserved and never
    // resolves, should the name be sent after all.
    return std::string(64, 'a') + ".invalid";
}

bool IsDotted(const std::string& text)
{
    unsigned a, b, c, d;
    char tail;
    return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
           c < 256 && d < 256;
}

struct ResolveCase {
    const char* name;
    const char* expected;
};

TEST(ResolveServerAddress, DottedAddressesComeBackAsThemselves)
{
    const ResolveCase cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"198.51.100.255", "198.51.100.255"},
        {"localhost", "127.0.0.1"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        CBstr name(MakeBstr(c.name));
        CBstr address;
        ASSERT_EQ(S_OK, ResolveServerAddress(name.Get(), address.Put()));
        EXPECT_EQ(c.expected, FromBstr(address.Get()));
        // A BSTR carries its own length, which a comparison of the text up to the first zero would
        // not check.
        EXPECT_EQ(std::strlen(c.expected), address.Length()) << "a BSTR of the text's own length";
    }
}

TEST(ResolveServerAddress, UnresolvedNameFailsWithNoAddress)
{
    CBstr name(MakeBstr(UnresolvableName()));
    // A recognizable non-null value, never dereferenced, so that the null below proves the
    // function wrote it on failure.
    BSTR address = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5A5A5A50));
    EXPECT_EQ(E_ADDRESS_RESOLUTION, ResolveServerAddress(name.Get(), &address));
    EXPECT_EQ(nullptr, address);
    EXPECT_EQ(E_POINTER, ResolveServerAddress(name.Get(), nullptr));
}

TEST(ResolveServerAddress, FailedAllocationGivesOutOfMemoryAndNoAddress)
{
    CBstr name(MakeBstr("192.0.2.7"));
    // Fails the first allocation, then the second and so on, until a run finishes with none
    // failed. That run must succeed, and its number is one more than the allocations made: at
    // least 3 for two allocations.
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        CBstr address;
        HRESULT hr;
        unsigned failed;
        {
            // Armed for this one call. The inner scope ends it before the checks, which allocate
            // strings of their own.
            CArmedAllocations armed(Platform::kAllocAll, nth);
            hr = ResolveServerAddress(name.Get(), address.Put());
            failed = armed.Failed();
        }
        if (!failed) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ("192.0.2.7", FromBstr(address.Get()));
            EXPECT_GE(nth, 3u) << "the name's conversion and the result are both allocated";
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_FALSE(address);
        // Stops the loop should a failure be reported for ever.
        ASSERT_LT(nth, 20u);
    }
}

TEST(GetLocalAddress, IsADottedAddressAndStable)
{
    Platform::CDottedAddress first = GetLocalAddress();
    EXPECT_TRUE(IsDotted(first.text)) << first.text;
    Platform::CDottedAddress second = GetLocalAddress();
    EXPECT_STREQ(first.text, second.text);
}

// Both lookups start and clean up the sockets layer on every call and share no state, so threads may run them at
// once; every thread must see the same answers as a lone caller.
TEST(AddressLookups, AgreeAcrossConcurrentThreads)
{
    // The answers of a lone caller, taken before any thread starts.
    const std::string local = GetLocalAddress().text;
    CBstr loopbackName(MakeBstr("localhost"));
    CBstr badName(MakeBstr(UnresolvableName()));
    // The threads just count mismatches, and the main thread checks the sum once they are done.
    std::atomic<unsigned> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it; the rest is by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                CBstr address;
                // One call in three uses the bad name, shifted by the thread number: thread 0 at i
                // = 0, 3, 6, thread 1 at i = 2, 5, 8. Failing and succeeding lookups thus overlap.
                BSTR name = (i + t) % 3 == 0 ? badName.Get() : loopbackName.Get();
                HRESULT hr = ResolveServerAddress(name, address.Put());
                // Compares pointers, not texts: name is one of the two strings above.
                bool good = name == badName.Get() ? hr == E_ADDRESS_RESOLUTION && !address
                                                  : hr == S_OK && FromBstr(address.Get()) == "127.0.0.1";
                if (!good || local != GetLocalAddress().text)
                    mismatches.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0u, mismatches.load());
}

}  // namespace
