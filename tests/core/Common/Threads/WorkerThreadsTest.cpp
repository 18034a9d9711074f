#include "core/Common/Threads/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <new>
#include <vector>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/TaskPool.h"

namespace kavel {
namespace {

struct StartUpToCase {
    const char* name;
    std::uint64_t refusedNth;  // counted from the first start of the group
    ThreadStartRefusal mode;
    std::optional<std::size_t> started;  // nothing: StartUpTo throws
};

class WorkerGroupStartUpToTest : public testing::TestWithParam<StartUpToCase> {};

// Whatever number of workers starts, they do all the work; none started is an error.
TEST_P(WorkerGroupStartUpToTest, GoesOnWithTheWorkersThatStartedAndFailsOnlyWithoutAny) {
    const StartUpToCase& c = GetParam();
    constexpr int kItems = 200;
    BoundedQueue<int> items(8);
    std::atomic<int> sum{0};
    std::mutex idsMutex;  // guards ids
    std::set<std::thread::id> ids;
    auto work = [&] {
        {
            std::lock_guard lock(idsMutex);
            ids.insert(std::this_thread::get_id());
        }
        while (auto item = items.Pop()) sum += *item;
    };
    ScopedThreadStartRefusal refusal(c.refusedNth, c.mode);
    WorkerGroup group([&] { items.CloseAndClear(); });
    if (!c.started) {
        EXPECT_THROW(group.StartUpTo(4, work), ThreadStartError);
        EXPECT_EQ(group.Size(), 0u);
        return;
    }
    EXPECT_EQ(group.StartUpTo(4, work), *c.started);
    EXPECT_EQ(refusal.Refused(), *c.started < 4 ? 1u : 0u);
    for (int i = 1; i <= kItems; ++i) ASSERT_TRUE(items.Push(i));
    items.Close();
    group.Join();
    EXPECT_EQ(sum.load(), kItems * (kItems + 1) / 2);
    EXPECT_LE(ids.size(), *c.started);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WorkerGroupStartUpToTest,
    testing::Values(StartUpToCase{"FirstRefused", 1, ThreadStartRefusal::Once, std::nullopt},
                    StartUpToCase{"EveryOneRefused", 1, ThreadStartRefusal::FromNth, std::nullopt},
                    StartUpToCase{"SecondOnRefused", 2, ThreadStartRefusal::FromNth, 1},
                    StartUpToCase{"ThirdRefusedOnce", 3, ThreadStartRefusal::Once, 2},
                    StartUpToCase{"NoneRefused", 5, ThreadStartRefusal::FromNth, 4}),
    [](const testing::TestParamInfo<StartUpToCase>& info) { return std::string(info.param.name); });

// The workers that started wait for what only the stop action ends: a refused start that leaves
// the group's scope must run it before joining them, or the join would wait for ever.
TEST(WorkerGroupTest, ARefusedStartStopsAndJoinsTheWorkersStartedBeforeIt) {
    BoundedQueue<int> never(1);
    std::latch waiting(2);
    std::atomic<int> ended{0};
    std::atomic<int> stops{0};
    ScopedThreadStartRefusal refusal(3, ThreadStartRefusal::Once);
    try {
        WorkerGroup group([&] {
            ++stops;
            never.Close();
        });
        for (int i = 0; i < 3; ++i) {
            group.Start([&] {
                waiting.count_down();
                while (never.Pop()) {
                }
                ++ended;
            });
            if (i == 1) waiting.wait();  // both block in Pop before the third start is refused
        }
        FAIL() << "the third start was not refused";
    } catch (const ThreadStartError& error) {
        EXPECT_EQ(error.ErrorNumber(), EAGAIN);
        EXPECT_STREQ(error.what(), "Could not start a worker thread (Resource temporarily unavailable).");
    }
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(ended.load(), 2);
}

// A scope left normally joins without the stop action: the workers finish their work.
TEST(WorkerGroupTest, ANormalEndJoinsWithoutStopping) {
    std::latch release(1);
    std::atomic<bool> finished{false};
    std::atomic<int> stops{0};
    {
        WorkerGroup group([&] { ++stops; });
        group.Start([&] {
            release.wait();
            finished = true;
        });
        release.count_down();
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(stops.load(), 0);
}

TEST(WorkerGroupTest, StopRequestsEachWorkersStopToken) {
    WorkerGroup group;
    std::latch started(1);
    std::atomic<bool> sawStop{false};
    group.Start([&](std::stop_token stop) {
        started.count_down();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        sawStop = wake.wait(lock, stop, [] { return false; }) == false && stop.stop_requested();
    });
    started.wait();
    group.Stop();
    group.Join();
    EXPECT_TRUE(sawStop.load());
}

TEST(StartAsyncTest, RunsOnAThreadOfItsOwnAndItsEndIsAwaitedByTheDestructor) {
    std::latch release(1);
    std::atomic<bool> finished{false};
    std::thread::id ranOn;
    {
        auto task = StartAsync([&] {
            ranOn = std::this_thread::get_id();
            release.wait();
            finished = true;
            return 7;
        });
        EXPECT_TRUE(task.Valid());
        release.count_down();
        EXPECT_EQ(task.Get(), 7);
    }
    EXPECT_TRUE(finished.load());
    EXPECT_NE(ranOn, std::this_thread::get_id());

    std::atomic<bool> left{false};
    {
        std::latch go(1);
        auto unread = StartAsync([&] {
            go.wait();
            left = true;
        });
        go.count_down();
    }  // never read: still awaited
    EXPECT_TRUE(left.load());
}

// The waits for a thread's end, each on a worker that waits for what a cancel callback does (with
// a wait of its own that never looks at the interrupt): the awaiter, waking, runs the callbacks of
// a signal's interrupt, and the worker ends.
enum class Awaiter { GroupJoin, AsyncGet, ThreadJoin, ThreadDestructor };

class AwaitingAThreadTest : public testing::TestWithParam<Awaiter> {};

TEST_P(AwaitingAThreadTest, RunsTheCallbacksOfAnInterruptSoThatTheThreadEnds) {
    CancellationSource source;
    const InterruptTarget target(source);
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;  // guarded by mutex
    std::thread::id callbackThread;
    auto registration = source.Token().Register([&] {
        callbackThread = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        changed.notify_all();
    });
    std::latch waiting(1);
    std::atomic<bool> released{false};
    // A bound only, so that a failing awaiter fails the test instead of hanging it.
    auto waitForTheCallback = [&] {
        std::unique_lock lock(mutex);
        waiting.count_down();
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled; });
    };
    auto body = [&] { released = waitForTheCallback(); };

    // Once the worker waits, what a signal handler does: the flag alone.
    auto interruptOnceWaiting = [&] {
        waiting.wait();
        RequestInterrupt();
    };
    switch (GetParam()) {
    case Awaiter::GroupJoin: {
        WorkerGroup group;
        group.Start(body);
        interruptOnceWaiting();
        group.Join();
        break;
    }
    case Awaiter::AsyncGet: {
        auto task = StartAsync(waitForTheCallback);
        interruptOnceWaiting();
        released = task.Get();
        break;
    }
    case Awaiter::ThreadJoin: {
        auto thread = StartThread(body);
        interruptOnceWaiting();
        thread.join();
        break;
    }
    case Awaiter::ThreadDestructor: {
        auto thread = StartThread(body);
        interruptOnceWaiting();
        break;
    }
    }
    EXPECT_TRUE(released.load()) << "the worker ended without the callback";
    EXPECT_EQ(callbackThread, std::this_thread::get_id()) << "the awaiter runs the callbacks";
}

INSTANTIATE_TEST_SUITE_P(Waits, AwaitingAThreadTest,
                         testing::Values(Awaiter::GroupJoin, Awaiter::AsyncGet, Awaiter::ThreadJoin,
                                         Awaiter::ThreadDestructor),
                         [](const testing::TestParamInfo<Awaiter>& info) {
                             switch (info.param) {
                             case Awaiter::GroupJoin: return std::string("GroupJoin");
                             case Awaiter::AsyncGet: return std::string("AsyncGet");
                             case Awaiter::ThreadJoin: return std::string("ThreadJoin");
                             case Awaiter::ThreadDestructor: return std::string("ThreadDestructor");
                             }
                             return std::string();
                         });

struct RefusedAsyncCase {
    const char* name;
    WhenRefused whenRefused;
    bool throws;
    bool runsHere;
};

class StartAsyncRefusedTest : public testing::TestWithParam<RefusedAsyncCase> {};

TEST_P(StartAsyncRefusedTest, DoesWhatTheCallerAsksForWhenTheThreadIsRefused) {
    const RefusedAsyncCase& c = GetParam();
    ScopedThreadStartRefusal refusal(1, ThreadStartRefusal::Once);
    std::optional<std::thread::id> ranOn;
    auto work = [&] {
        ranOn = std::this_thread::get_id();
        return 3;
    };
    if (c.throws) {
        EXPECT_THROW(StartAsync(work, c.whenRefused), ThreadStartError);
        EXPECT_FALSE(ranOn);
        return;
    }
    auto task = StartAsync(work, c.whenRefused);
    EXPECT_EQ(task.Valid(), c.runsHere);
    if (c.runsHere) {
        ASSERT_TRUE(ranOn);
        EXPECT_EQ(*ranOn, std::this_thread::get_id());
        EXPECT_EQ(task.Get(), 3);
    } else {
        EXPECT_FALSE(ranOn);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StartAsyncRefusedTest,
                         testing::Values(RefusedAsyncCase{"Throw", WhenRefused::Throw, true, false},
                                         RefusedAsyncCase{"RunHere", WhenRefused::RunHere, false, true},
                                         RefusedAsyncCase{"Skip", WhenRefused::Skip, false, false}),
                         [](const testing::TestParamInfo<RefusedAsyncCase>& info) { return std::string(info.param.name); });

// The first task holds the only thread while the rest are submitted, so each Submit asks for one
// more thread, which is refused: the pool goes on with its one thread and runs every task.
TEST(TaskPoolThreadRefusalTest, GoesOnWithTheThreadsItHas) {
    ScopedThreadStartRefusal refusal(2, ThreadStartRefusal::FromNth);
    TaskPool pool(4);
    std::latch release(1);
    std::mutex idsMutex;  // guards ids
    std::set<std::thread::id> ids;
    std::vector<std::future<int>> results;
    results.push_back(pool.Submit([&] {
        release.wait();
        std::lock_guard lock(idsMutex);
        ids.insert(std::this_thread::get_id());
        return 0;
    }));
    for (int i = 1; i < 10; ++i) {
        results.push_back(pool.Submit([&, i] {
            std::lock_guard lock(idsMutex);
            ids.insert(std::this_thread::get_id());
            return i;
        }));
    }
    release.count_down();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(refusal.Refused(), 1u);  // once refused, the pool asks for no more threads
}

TEST(TaskPoolThreadRefusalTest, WithoutAnyThreadSubmitThrowsAndSubmitOrRunHereRunsTheTaskHere) {
    ScopedThreadStartRefusal refusal(1, ThreadStartRefusal::FromNth);
    TaskPool pool(2);
    std::atomic<bool> ran{false};
    EXPECT_THROW((void)pool.Submit([&] { ran = true; }), ThreadStartError);
    EXPECT_FALSE(ran.load());

    auto here = pool.SubmitOrRunHere([] { return std::this_thread::get_id(); });
    EXPECT_EQ(here.get(), std::this_thread::get_id());
    auto failing = pool.SubmitOrRunHere([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(TaskPoolThreadRefusalTest, ARefusalWithoutThreadsIsAskedAgainAtTheNextSubmit) {
    ScopedThreadStartRefusal refusal(1, ThreadStartRefusal::Once);
    TaskPool pool(2);
    EXPECT_THROW((void)pool.Submit([] {}), ThreadStartError);
    auto later = pool.Submit([] { return std::this_thread::get_id(); });
    EXPECT_NE(later.get(), std::this_thread::get_id());
}

// ---- A thread body's exception never ends the process: it reaches the joiner -------------------

TEST(WorkerThreadTest, ABodyThatRunsOutOfMemoryHandsTheErrorToItsJoiner) {
    WorkerThread thread = StartThread([] { throw std::bad_alloc(); });
    EXPECT_THROW(thread.join(), std::bad_alloc);
    EXPECT_FALSE(thread.joinable());

    WorkerThread quiet = StartThread([](std::stop_token) { throw std::bad_alloc(); });
    const std::exception_ptr error = quiet.JoinAndTakeError();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::bad_alloc);
    EXPECT_FALSE(quiet.JoinAndTakeError()) << "handed over once";

    // Left to its destructor (the owner fails on its own): the process goes on.
    { WorkerThread dropped = StartThread([] { throw std::bad_alloc(); }); }
}

struct GroupFailureCase {
    const char* name;
    bool cancelFirst;  // the worker that is cancelled fails before the one that runs out of memory
};

class WorkerGroupFailureTest : public testing::TestWithParam<GroupFailureCase> {};

// One worker runs out of memory, another sees the cancellation that follows: the group stops (the
// coordinator waiting on the queue is woken), and Join raises the memory failure on the
// coordinator's thread, whichever came first.
TEST_P(WorkerGroupFailureTest, TheRealFailureWinsOverTheCancellationItCauses) {
    BoundedQueue<int> queue(1);
    std::latch first(1);
    WorkerGroup workers([&] { queue.Close(); });
    workers.Start([&] {
        if (!GetParam().cancelFirst) first.wait();
        throw std::bad_alloc();
    });
    workers.Start([&] {
        if (GetParam().cancelFirst) {
            first.count_down();  // fails first, before the other worker throws
            throw OperationCanceledError();
        }
        first.count_down();
        throw OperationCanceledError();
    });
    // The stop action closes the queue: the coordinator is not left waiting on a full queue.
    while (queue.Push(1)) {
    }
    EXPECT_THROW(workers.Join(), std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(Orders, WorkerGroupFailureTest,
                         testing::Values(GroupFailureCase{"CancellationFirst", true}, GroupFailureCase{"MemoryFirst", false}),
                         [](const testing::TestParamInfo<GroupFailureCase>& info) { return std::string(info.param.name); });

TEST(WorkerGroupTest, OnlyCancellationsAreRaisedAsACancellation) {
    WorkerGroup workers;
    workers.Start([] { throw OperationCanceledError(); });
    EXPECT_THROW(workers.Join(), OperationCanceledError);
}

TEST(WorkerGroupTest, TryStartUpToLeavesTheWorkToTheCoordinatorWhenNoneStarts) {
    ScopedThreadStartRefusal refusal(1, ThreadStartRefusal::FromNth);
    WorkerGroup workers;
    EXPECT_EQ(workers.TryStartUpTo(3, [] {}), 0u);
    EXPECT_THROW(workers.StartUpTo(3, [] {}), ThreadStartError);
}

TEST(StartAsyncTest, AWorkThatRunsOutOfMemoryRaisesItInGet) {
    auto task = StartAsync([]() -> int { throw std::bad_alloc(); });
    EXPECT_THROW(task.Get(), std::bad_alloc);
}

TEST(TaskPoolTest, ATaskThatRunsOutOfMemoryRaisesItThroughItsFuture) {
    TaskPool pool(2);
    auto failed = pool.Submit([]() -> int { throw std::bad_alloc(); });
    auto next = pool.Submit([] { return 7; });
    EXPECT_THROW(failed.get(), std::bad_alloc);
    EXPECT_EQ(next.get(), 7) << "the pool's threads go on";
}

// Tasks refer to the scope that queued them: leaving it by an exception after the first task was
// queued still waits for every task queued.
TEST(WaitForAllTest, LeavingByAnExceptionWaitsForTheTasksQueued) {
    TaskPool pool(2);
    std::latch release(1);
    std::atomic<int> ended{0};
    try {
        std::vector<std::future<void>> done;
        const WaitForAll waitForQueued(done);
        for (int i = 0; i < 2; ++i) {
            done.push_back(pool.Submit([&] {
                release.wait();
                ended.fetch_add(1);
            }));
        }
        release.count_down();
        throw std::bad_alloc();  // as a failed push_back or submit would
    } catch (const std::bad_alloc&) {
        EXPECT_EQ(ended.load(), 2);
    }
}

// ---- A producer and a consumer on one thread take turns instead of blocking --------------------

TEST(BoundedQueueOnOneThreadTest, ADrainLetsTheProducerEmptyAFullQueueItself) {
    BoundedQueue<int> queue(2);
    std::vector<int> consumed;
    queue.SetDrain([&] {
        std::deque<int> taken;
        queue.TryPopMany(taken, 8);
        consumed.insert(consumed.end(), taken.begin(), taken.end());
    });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.Push(i));  // would block at the third without the drain
    std::vector<int> batch{100, 101, 102, 103, 104};
    ASSERT_TRUE(queue.PushMany(batch));
    queue.Close();
    while (auto rest = queue.Pop()) consumed.push_back(*rest);
    ASSERT_EQ(consumed.size(), 105u);
    for (int i = 0; i < 105; ++i) EXPECT_EQ(consumed[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueueOnOneThreadTest, ARefillLetsTheConsumerProduceIntoAnEmptyQueueItself) {
    BoundedQueue<int> queue(3);
    int next = 0;
    queue.SetRefill([&] {
        for (std::size_t i = 0; i < queue.Capacity() && next < 50; ++i) queue.Push(next++);
        if (next == 50) queue.Close();
    });
    int expected = 0;
    while (auto item = queue.Pop()) EXPECT_EQ(*item, expected++);  // would block at the first without the refill
    EXPECT_EQ(expected, 50);

    BoundedQueue<int> failing(3);
    failing.SetRefill([] { throw std::bad_alloc(); });
    std::deque<int> out;
    EXPECT_THROW(failing.PopMany(out, 4), std::bad_alloc) << "the refill's error reaches the consumer";
}

} // namespace
} // namespace kavel
