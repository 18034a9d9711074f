#include "core/Common/Threads/TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <stdexcept>

namespace kavel {
namespace {

TEST(TaskPoolTest, RunsTasksOnAFewReusedThreadsAndPassesResultsAndErrors) {
    TaskPool pool(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 50; ++i) {
        results.push_back(pool.Submit([&, i] {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return i * i;
        }));
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i * i);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));

    auto failing = pool.Submit([]() -> int { throw std::runtime_error("store failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

// Tasks submitted one right after the other while a thread is idle each get a thread of their own
// (up to the pool's size): the idle thread, woken for the first, does not count for the others.
TEST(TaskPoolTest, TasksSubmittedTogetherRunTogetherWhileAThreadIsIdle) {
    TaskPool pool(3);
    pool.Submit([] {}).get();  // one thread, idle
    std::mutex mutex;
    std::condition_variable met;
    int arrived = 0;
    const auto meet = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        met.notify_all();
        return met.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; });
    };
    std::vector<std::future<bool>> meetings;
    for (int i = 0; i < 3; ++i) meetings.push_back(pool.Submit(meet));
    for (auto& meeting : meetings) EXPECT_TRUE(meeting.get());
}

TEST(TaskPoolTest, DestructionRunsQueuedTasksBeforeJoining) {
    std::atomic<int> ran{0};
    {
        TaskPool pool(1);
        for (int i = 0; i < 20; ++i) (void)pool.Submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 20);
}

} // namespace
} // namespace kavel
