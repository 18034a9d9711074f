#include "core/Common/Threads/ObjectPool.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <utility>
#include <vector>

namespace kavel {
namespace {

TEST(ObjectPoolTest, LeasesHeldAtOnceHaveObjectsOfTheirOwnAndAReturnedObjectIsReusedAsLeft) {
    ObjectPool<std::vector<int>> pool;
    std::vector<int>* first = nullptr;
    {
        auto a = pool.Acquire();
        auto b = pool.Acquire();
        EXPECT_NE(&*a, &*b);
        a->push_back(7);
        first = &*a;
        auto moved = std::move(a);  // the moved-from lease hands nothing back
        EXPECT_EQ(&*moved, first);
    }
    // Both came back, once each: two leases now get the two objects, a third a new one.
    auto c = pool.Acquire();
    auto d = pool.Acquire();
    auto e = pool.Acquire();
    EXPECT_TRUE(&*c == first || &*d == first);
    EXPECT_EQ((&*c == first ? *c : *d), std::vector<int>{7});
    EXPECT_NE(&*e, &*c);
    EXPECT_NE(&*e, &*d);
}

// Threads that take turns share the objects; threads that hold theirs at once never share one.
TEST(ObjectPoolTest, ThreadsHoldingLeasesAtOnceNeverShareAnObject) {
    ObjectPool<int> pool;
    constexpr int kThreads = 8;
    std::latch allHold(kThreads);
    std::vector<int*> held(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                auto lease = pool.Acquire();
                held[i] = &*lease;
                allHold.arrive_and_wait();
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        for (int j = i + 1; j < kThreads; ++j) EXPECT_NE(held[i], held[j]);
    }
}

} // namespace
} // namespace kavel
