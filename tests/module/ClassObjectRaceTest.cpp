// The first lookups of the class object race on a fresh process: they must end with one class object.
#include "module/VellModule.h"
#include "plugin/IVell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

// Each thread adds itself to a counter and spins until all 16 have done so, which brings their
// DllGetClassObject calls as close together as possible; the pointers they receive are then
// compared and released.
TEST(ClassObjectRace, ConcurrentFirstLookupsShareOneClassObject)
{
    constexpr int kThreads = 16;
    std::vector<IClassFactory*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            DllGetClassObject(CLSID_VellImpl, IID_IClassFactory, reinterpret_cast<void**>(&seen[i]));
        });
    }
    for (std::thread& t : threads)
        t.join();
    // A failed lookup leaves its slot null, and null counts as a value of its own, so one distinct
    // non-null value means every thread succeeded.
    std::set<IClassFactory*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(1u, distinct.size());
    EXPECT_NE(nullptr, *distinct.begin());
    for (IClassFactory* factory : seen)
        if (factory)
            factory->Release();
    EXPECT_EQ(0, GetVellModule().GetLockCount());
}
