#include "core/Common/Threads/BoundedQueue.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

TEST(BoundedQueueTest, CloseWakesBlockedProducerAndDrainsConsumers) {
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.Push(1));
    std::jthread producer([&] { EXPECT_FALSE(queue.Push(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Close();
    producer.join();
    EXPECT_EQ(queue.Pop(), 1);
    EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, CancellationWakesBlockedConsumer) {
    BoundedQueue<int> queue(4);
    CancellationSource source;
    std::jthread consumer([&] { EXPECT_THROW(queue.Pop(source.Token()), OperationCanceledError); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.Cancel();
}

TEST(BoundedQueueTest, CloseWithErrorRethrowsToProducers) {
    BoundedQueue<int> queue(1);
    queue.Close(std::make_exception_ptr(IoError("writer failed")));
    EXPECT_THROW(queue.Push(1), IoError);
}

TEST(BoundedQueueTest, PopBatchEndsAfterTheItemThatFillsIt) {
    BoundedQueue<int> queue(8);
    for (int item : {1, 2, 30, 4, 5}) ASSERT_TRUE(queue.Push(item));
    auto heavy = [](int item) { return item >= 10; };
    std::deque<int> batch;
    EXPECT_EQ(queue.PopBatch(batch, 100, heavy), 3u);
    EXPECT_EQ(batch, (std::deque<int>{1, 2, 30}));
    batch.clear();
    EXPECT_EQ(queue.PopBatch(batch, 1, heavy), 1u);  // the item limit still holds
    EXPECT_EQ(batch, (std::deque<int>{4}));
}

TEST(BoundedQueueTest, PushManyWaitsForRoomAsOftenAsNeededAndStopsAtClose) {
    BoundedQueue<int> queue(2);
    std::vector<int> taken;
    std::jthread consumer([&] {
        while (auto item = queue.Pop()) taken.push_back(*item);
    });
    std::vector<int> items{1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(queue.PushMany(items));
    EXPECT_TRUE(items.empty());
    queue.Close();
    consumer.join();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

    std::vector<int> late{8};
    EXPECT_FALSE(queue.PushMany(late));
    BoundedQueue<int> failed(1);
    failed.Close(std::make_exception_ptr(IoError("reader failed")));
    std::vector<int> more{9};
    EXPECT_THROW(failed.PushMany(more), IoError);
}

// A cancel that lands while a Pop or a Push waits: the waiter ends, and the queue may be destroyed
// as soon as it returned, although the cancelling thread has not reached the waiter's callback yet
// (it is then skipped) or still runs it (the waiter's return then waits for it).
TEST(BoundedQueueTest, ACancelWhileAWaiterWaitsLetsTheQueueGoAsSoonAsItReturns) {
    for (const bool push : {false, true}) {
        CancellationSource source;
        auto queue = std::make_unique<BoundedQueue<int>>(1);
        if (push) {
            ASSERT_TRUE(queue->Push(1));
        }
        std::latch closed{1}, queueGone{1};
        // Runs first: ends the wait, so that the waiter returns before its own callback's turn,
        // and holds the cancelling thread until the waiter has destroyed the queue.
        auto first = source.Token().Register([&] {
            queue->Close();
            closed.count_down();
            queueGone.wait();
        });
        std::atomic<int> tid{0};
        std::jthread waiter([&] {
            tid = test::CurrentThreadId();
            if (push) {
                EXPECT_FALSE(queue->Push(2, source.Token()));  // closed
            } else {
                EXPECT_THROW(queue->Pop(source.Token()), OperationCanceledError);
            }
            closed.wait();  // no call on the queue runs any more, but for the waiter's callback
            queue.reset();
            queueGone.count_down();
        });
        while (tid == 0 || !test::ThreadSleeps(tid)) std::this_thread::yield();
        source.Cancel();
    }
    // The waiter's own callback wakes it; it returns and drops the queue at once.
    for (const bool push : {false, true}) {
        CancellationSource source;
        auto queue = std::make_unique<BoundedQueue<int>>(1);
        if (push) {
            ASSERT_TRUE(queue->Push(1));
        }
        std::atomic<int> tid{0};
        std::jthread waiter([&] {
            tid = test::CurrentThreadId();
            if (push) {
                EXPECT_THROW(queue->Push(2, source.Token()), OperationCanceledError);
            } else {
                EXPECT_THROW(queue->Pop(source.Token()), OperationCanceledError);
            }
            queue.reset();
        });
        while (tid == 0 || !test::ThreadSleeps(tid)) std::this_thread::yield();
        source.Cancel();
    }
}

} // namespace
} // namespace kavel
