#include "core/Common/Base/Cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Common/Threads/BoundedQueue.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Runs reset on a thread of its own once the callback runs, and tells whether reset waited for
// it: it must not return before the callback has ended. The callback is held until the resetting
// thread sleeps inside reset (or reset returned).
class ResetProbe {
public:
    explicit ResetProbe(std::function<void()> reset)
        : m_thread([this, reset = std::move(reset)] {
              m_callbackEntered.wait();
              m_tid = test::CurrentThreadId();
              reset();
              m_callbackEndedFirst = m_callbackEnded.load();
              m_returned = true;
          }) {}

    // The callback's part: blocks until the resetting thread sleeps inside reset (or returned).
    void HoldCallback() {
        m_callbackEntered.count_down();
        m_release.wait();
        m_callbackEnded = true;
    }

    // The test's part: lets the callback end as soon as reset sleeps. Returns false when reset
    // returned while the callback still ran.
    bool ResetWaited() {
        m_callbackEntered.wait();
        while (!m_returned && (m_tid == 0 || !test::ThreadSleeps(m_tid))) std::this_thread::yield();
        const bool returnedEarly = m_returned.load();
        m_release.count_down();
        m_thread.join();
        return !returnedEarly && m_callbackEndedFirst;
    }

private:
    std::latch m_callbackEntered{1};
    std::latch m_release{1};
    std::atomic<bool> m_callbackEnded{false};
    std::atomic<bool> m_callbackEndedFirst{false};
    std::atomic<bool> m_returned{false};
    std::atomic<int> m_tid{0};
    std::jthread m_thread;
};

TEST(CancellationTest, ResettingOrDestroyingARegistrationWaitsForItsRunningCallback) {
    for (const bool destroy : {false, true}) {
        CancellationSource source;
        std::optional<ResetProbe> probe;
        std::optional<CancellationRegistration> registration;
        std::latch probeReady{1};
        registration = source.Token().Register([&] {
            probeReady.wait();
            probe->HoldCallback();
        });
        std::jthread canceller([&] { source.Cancel(); });
        probe.emplace([&] {
            if (destroy) {
                registration.reset();
            } else {
                registration->Reset();
            }
        });
        probeReady.count_down();
        EXPECT_TRUE(probe->ResetWaited()) << (destroy ? "destroyed" : "reset");
    }
}

TEST(CancellationTest, ACallbackMayResetItsOwnRegistrationAndDestroyItsOwner) {
    CancellationSource source;
    std::optional<CancellationRegistration> registration;
    int runs = 0;
    registration = source.Token().Register([&] {
        ++runs;
        registration->Reset();
        registration.reset();
    });
    source.Cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(registration.has_value());

    // A linked source whose last holder is its parent's callback ends there, on the cancelling
    // thread: its link to the parent is reset from inside the link's own callback.
    CancellationSource parent;
    auto linked = CancellationSource::CreateLinked(parent.Token());
    std::weak_ptr<CancellationSource> weak = linked;
    bool linkedCancelled = false;
    auto onLinked = linked->Token().Register([&] {
        linkedCancelled = true;
        linked.reset();
    });
    parent.Cancel();
    EXPECT_TRUE(linkedCancelled);
    EXPECT_TRUE(weak.expired());
}

TEST(CancellationTest, ARegistrationResetBeforeItsTurnNeverRuns) {
    CancellationSource source;
    std::vector<int> ran;
    auto first = source.Token().Register([&] { ran.push_back(1); });
    auto early = source.Token().Register([&] { ran.push_back(2); });
    std::optional<CancellationRegistration> later;
    std::latch laterReset{1};
    auto resetsLater = source.Token().Register([&] {
        ran.push_back(3);
        // Another thread drops the next registration while this callback runs: that does not
        // wait (the callback is not running) and the callback is skipped.
        std::jthread owner([&] {
            later.reset();
            laterReset.count_down();
        });
        laterReset.wait();
    });
    later = source.Token().Register([&] { ran.push_back(4); });
    std::optional<CancellationRegistration> last;
    auto resetsLast = source.Token().Register([&] {
        ran.push_back(5);
        last->Reset();
    });
    last = source.Token().Register([&] { ran.push_back(6); });
    early.Reset();
    source.Cancel();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));

    // After the cancel a registration runs at once, on the registering thread; a second Cancel
    // runs nothing again.
    std::thread::id where;
    auto late = source.Token().Register([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
    source.Cancel();
    EXPECT_EQ(ran.size(), 3u);
}

TEST(CancellationTest, EveryCallbackRunsWhenOneThrowsAndTheFirstErrorComesOut) {
    CancellationSource source;
    int after = 0;
    auto failing = source.Token().Register([] { throw std::runtime_error("first"); });
    auto alsoFailing = source.Token().Register([] { throw std::logic_error("second"); });
    auto counting = source.Token().Register([&] { ++after; });
    EXPECT_THROW(source.Cancel(), std::runtime_error);
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(CancellationTest, LinkedSourcesFollowTheSameRules) {
    // A callback on a linked token runs on the thread that cancels the parent; resetting it on
    // another thread waits for it.
    {
        CancellationSource parent;
        auto linked = CancellationSource::CreateLinked(parent.Token());
        std::optional<ResetProbe> probe;
        std::latch probeReady{1};
        std::optional<CancellationRegistration> registration = linked->Token().Register([&] {
            probeReady.wait();
            probe->HoldCallback();
        });
        std::jthread canceller([&] { parent.Cancel(); });
        probe.emplace([&] { registration.reset(); });
        probeReady.count_down();
        EXPECT_TRUE(probe->ResetWaited());
        EXPECT_TRUE(linked->IsCancellationRequested());
    }
    // A link made on a cancelled token is cancelled at once; cancelling a linked source leaves
    // its parent alone; a link reset before the parent's cancel never forwards it.
    {
        CancellationSource parent;
        parent.Cancel();
        EXPECT_TRUE(CancellationSource::CreateLinked(parent.Token())->IsCancellationRequested());
        CancellationSource other;
        auto child = CancellationSource::CreateLinked(other.Token());
        child->Cancel();
        EXPECT_FALSE(other.IsCancellationRequested());
        auto dropped = CancellationSource::CreateLinked(other.Token());
        std::weak_ptr<CancellationSource> weak = dropped;
        dropped.reset();
        other.Cancel();
        EXPECT_TRUE(weak.expired());
    }
}

TEST(CancellationTest, TheSeamCancelsAtTheNthCheckAndRunsTheCallbacksOnAThreadOfItsOwn) {
    {
        CancellationSource source;
        const CancellationToken token = source.Token();
        std::latch callbackRan{1};
        std::thread::id callbackThread;
        auto registration = token.Register([&] {
            callbackThread = std::this_thread::get_id();
            callbackRan.count_down();
        });
        source.CancelAtCheck(3);
        EXPECT_FALSE(token.IsCancellationRequested());
        EXPECT_NO_THROW(token.ThrowIfCancellationRequested());
        // The third check sees the cancel it makes, and so does every later one.
        EXPECT_TRUE(token.IsCancellationRequested());
        EXPECT_THROW(token.ThrowIfCancellationRequested(), OperationCanceledError);
        EXPECT_TRUE(source.IsCancellationRequested());
        // The check may come while its caller holds a lock a callback takes: they run elsewhere.
        callbackRan.wait();
        EXPECT_NE(callbackThread, std::this_thread::get_id());
    }
    // A consumer asleep in a queue's wait is woken by the cancel's callbacks.
    {
        CancellationSource source;
        BoundedQueue<int> queue(1);
        std::atomic<int> consumerTid{0};
        std::atomic<bool> consumerCanceled{false};
        std::jthread consumer([&] {
            consumerTid = test::CurrentThreadId();
            try {
                queue.Pop(source.Token());
            } catch (const OperationCanceledError&) {
                consumerCanceled = true;
            }
        });
        while (consumerTid == 0 || !test::ThreadSleeps(consumerTid)) std::this_thread::yield();
        source.CancelAtCheck(1);
        EXPECT_TRUE(source.Token().IsCancellationRequested());
        consumer.join();
        EXPECT_TRUE(consumerCanceled);
    }
    // Off, or not reached yet: no cancel.
    CancellationSource off;
    off.CancelAtCheck(0);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(off.Token().IsCancellationRequested());
    CancellationSource late;
    late.CancelAtCheck(1000);
    for (int i = 0; i < 999; ++i) ASSERT_FALSE(late.Token().IsCancellationRequested());
    EXPECT_TRUE(late.Token().IsCancellationRequested());
}

// An interrupt (what a signal handler requests) cancels the target's tokens, and those of sources
// linked to it, at once, before any callback ran; the callbacks run once, on the first thread that
// waits in a run's wait, never on the requesting one. A source that is not the target is left alone.
TEST(CancellationTest, AnInterruptCancelsTheTargetAtOnceAndItsCallbacksRunOnAThreadThatWaits) {
    CancellationSource source;
    CancellationSource other;
    std::atomic<int> calls{0};
    std::thread::id callbackThread;
    std::latch callbackRan{1};
    const InterruptTarget target(source);
    auto linked = CancellationSource::CreateLinked(source.Token());
    auto registration = source.Token().Register([&] {
        callbackThread = std::this_thread::get_id();
        ++calls;
        callbackRan.count_down();
    });
    EXPECT_FALSE(source.Token().IsCancellationRequested());

    RequestInterrupt();
    EXPECT_TRUE(source.IsCancellationRequested());
    EXPECT_TRUE(source.Token().IsCancellationRequested());
    EXPECT_TRUE(linked->Token().IsCancellationRequested());
    EXPECT_THROW(linked->Token().ThrowIfCancellationRequested(), OperationCanceledError);
    EXPECT_FALSE(other.Token().IsCancellationRequested());
    EXPECT_EQ(calls, 0) << "a signal handler runs no callback";

    // A consumer of a queue that no token wakes: the wait itself runs the callbacks.
    std::mutex mutex;
    std::condition_variable condition;
    std::thread::id waiterThread;
    std::jthread waiter([&] {
        waiterThread = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        WaitWakingOnInterrupt(condition, lock, [&] { return calls.load() > 0; });
    });
    callbackRan.wait();
    waiter.join();
    EXPECT_EQ(callbackThread, waiterThread);
    InterruptTarget::Deliver();
    EXPECT_EQ(calls, 1) << "the callbacks run once";
}

// A waiter asleep in a queue with no token of the run, and a producer blocked on a full queue,
// are both let go by the callback that closes the queue, which one of their own waits runs.
TEST(CancellationTest, AnInterruptEndsQueueWaitsThroughTheCallbacksTheWaitsRun) {
    CancellationSource source;
    const InterruptTarget target(source);
    BoundedQueue<int> empty(1);
    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.Push(1));
    auto closeBoth = source.Token().Register([&] {
        empty.Close();
        full.Close();
    });
    std::atomic<int> consumerTid{0};
    std::atomic<int> producerTid{0};
    std::optional<int> popped = 7;
    bool pushed = true;
    std::jthread consumer([&] {
        consumerTid = test::CurrentThreadId();
        popped = empty.Pop();
    });
    std::jthread producer([&] {
        producerTid = test::CurrentThreadId();
        pushed = full.Push(2);
    });
    while (consumerTid == 0 || !test::ThreadSleeps(consumerTid)) std::this_thread::yield();
    while (producerTid == 0 || !test::ThreadSleeps(producerTid)) std::this_thread::yield();
    RequestInterrupt();
    consumer.join();
    producer.join();
    EXPECT_FALSE(popped.has_value());
    EXPECT_FALSE(pushed);
}

// The target's end forgets the interrupt: the next run's source starts uncancelled.
TEST(CancellationTest, AnInterruptEndsWithItsTarget) {
    {
        CancellationSource source;
        const InterruptTarget target(source);
        RequestInterrupt();
        EXPECT_TRUE(IsInterruptRequested());
    }
    EXPECT_FALSE(IsInterruptRequested());
    CancellationSource next;
    const InterruptTarget target(next);
    EXPECT_FALSE(next.Token().IsCancellationRequested());
}

} // namespace
} // namespace kavel
