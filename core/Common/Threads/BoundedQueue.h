#pragma once
// A bounded multi-producer multi-consumer queue. Push blocks while full, Pop blocks while empty.
// Close() (optionally with an error) wakes every waiter: further pushes fail, pops drain what is
// left and then report the end. Cancellation of the given token wakes waiters and throws; a waiter
// also wakes for an interrupt that a signal requested (WaitWakingOnInterrupt).
// A waiting call's cancellation callback takes the queue's lock: each call declares its
// registration before its lock, so that it is reset (which waits for a running callback) only
// after the lock is let go.
//
// A queue whose producer has no thread of its own (the system refused it) can be given a refill:
// a consumer that finds it empty and open then runs it on its own thread, and the refill adds
// items (at most the capacity, so that it never waits) or closes the queue. Producer and consumer
// so take turns on one thread instead of waiting for each other. The other way round, a queue whose
// consumer has no thread can be given a drain: a producer that finds it full runs it on its own
// thread, and the drain takes what is queued (without waiting for more: TryPopMany).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Adds an item, waiting while full. Returns false when the queue was closed (the item is dropped);
    // rethrows the close error when closed with one. Throws OperationCanceledError on cancellation.
    bool Push(T item, const CancellationToken& token = {}) {
        auto registration = token.Register([this] { WakeAll(); });
        std::unique_lock lock(m_mutex);
        DrainLocked(lock, token);
        WaitWakingOnInterrupt(m_notFull, lock, [&] {
            return m_closed || m_items.size() < m_capacity || token.IsCancellationRequested();
        });
        if (m_closed) {
            if (m_error) std::rethrow_exception(m_error);
            return false;
        }
        token.ThrowIfCancellationRequested();
        m_items.push_back(std::move(item));
        lock.unlock();
        m_notEmpty.notify_one();
        return true;
    }

    // Adds every item of items in order (moved out; items is cleared), waiting for room as often as
    // needed, waking one waiting consumer per stretch added (meant for consumers that take a stretch
    // at once with PopMany; the others find the rest when they come back). Returns false when the queue was
    // closed (the rest is dropped); rethrows the close error when closed with one. Throws
    // OperationCanceledError on cancellation.
    bool PushMany(std::vector<T>& items, const CancellationToken& token = {}) {
        auto registration = token.Register([this] { WakeAll(); });
        std::size_t next = 0;
        while (next < items.size()) {
            std::unique_lock lock(m_mutex);
            DrainLocked(lock, token);
            WaitWakingOnInterrupt(m_notFull, lock, [&] {
                return m_closed || m_items.size() < m_capacity || token.IsCancellationRequested();
            });
            if (m_closed) {
                items.clear();
                if (m_error) std::rethrow_exception(m_error);
                return false;
            }
            token.ThrowIfCancellationRequested();
            while (next < items.size() && m_items.size() < m_capacity) m_items.push_back(std::move(items[next++]));
            lock.unlock();
            m_notEmpty.notify_one();
        }
        items.clear();
        return true;
    }

    // Takes the next item, waiting while empty. Returns nothing once the queue is closed and drained.
    // Throws OperationCanceledError on cancellation.
    std::optional<T> Pop(const CancellationToken& token = {}) {
        auto registration = token.Register([this] { WakeAll(); });
        std::unique_lock lock(m_mutex);
        RefillLocked(lock, token);
        WaitWakingOnInterrupt(m_notEmpty, lock, [&] { return m_closed || !m_items.empty() || token.IsCancellationRequested(); });
        token.ThrowIfCancellationRequested();
        return TakeFront(lock);
    }

    // Takes the next item without waiting: nothing when the queue is empty (closed or not).
    std::optional<T> TryPop() {
        std::unique_lock lock(m_mutex);
        return TakeFront(lock);
    }

    // Takes up to maxItems items at once without waiting: 0 when the queue is empty (closed or not).
    std::size_t TryPopMany(std::deque<T>& out, std::size_t maxItems) {
        std::unique_lock lock(m_mutex);
        std::size_t n = 0;
        for (; !m_items.empty() && n < maxItems; ++n) {
            out.push_back(std::move(m_items.front()));
            m_items.pop_front();
        }
        lock.unlock();
        if (n > 0) m_notFull.notify_all();
        return n;
    }

    // Takes up to maxItems items at once, waiting for the first one.
    std::size_t PopMany(std::deque<T>& out, std::size_t maxItems, const CancellationToken& token = {}) {
        return PopBatch(out, maxItems, [](const T&) { return false; }, token);
    }

    // Like PopMany, but the batch also ends after the first item for which endsBatch returns true
    // (that item included), so that a few heavy items spread over several consumers.
    template <typename EndsBatch>
    std::size_t PopBatch(std::deque<T>& out, std::size_t maxItems, EndsBatch&& endsBatch,
                         const CancellationToken& token = {}) {
        auto registration = token.Register([this] { WakeAll(); });
        std::unique_lock lock(m_mutex);
        RefillLocked(lock, token);
        WaitWakingOnInterrupt(m_notEmpty, lock, [&] { return m_closed || !m_items.empty() || token.IsCancellationRequested(); });
        token.ThrowIfCancellationRequested();
        std::size_t n = 0;
        while (!m_items.empty() && n < maxItems) {
            out.push_back(std::move(m_items.front()));
            m_items.pop_front();
            ++n;
            if (endsBatch(out.back())) break;
        }
        lock.unlock();
        m_notFull.notify_all();
        return n;
    }

    // Ends the queue. Pushers see false (or the error); poppers drain and then see the end.
    void Close(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_closed = true;
            m_error = error;
        }
        WakeAll();
    }

    // Ends the queue and drops what it holds.
    void CloseAndClear(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(m_mutex);
            m_items.clear();
            if (!m_closed) {
                m_closed = true;
                m_error = error;
            }
        }
        WakeAll();
    }

    // See the top: refill runs on a consumer's thread whenever it finds the queue empty and open.
    // Set it before any consumer runs; it may throw (the consumer's call then throws).
    void SetRefill(std::function<void()> refill) { m_refill = std::move(refill); }
    // See the top: drain runs on a producer's thread whenever it finds the queue full and open. Set
    // it before any producer runs; it may throw (the producer's call then throws).
    void SetDrain(std::function<void()> drain) { m_drain = std::move(drain); }
    std::size_t Capacity() const noexcept { return m_capacity; }

    bool IsClosed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::exception_ptr Error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    std::size_t Size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    // The first item, if any; lets the lock go.
    std::optional<T> TakeFront(std::unique_lock<std::mutex>& lock) {
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        lock.unlock();
        m_notFull.notify_one();
        return item;
    }

    // With a refill: runs it (without the lock) until the queue holds an item or is closed.
    void RefillLocked(std::unique_lock<std::mutex>& lock, const CancellationToken& token) {
        if (!m_refill) return;
        while (m_items.empty() && !m_closed) {
            lock.unlock();
            token.ThrowIfCancellationRequested();
            m_refill();
            lock.lock();
        }
    }

    // With a drain: runs it (without the lock) until the queue has room or is closed.
    void DrainLocked(std::unique_lock<std::mutex>& lock, const CancellationToken& token) {
        if (!m_drain) return;
        while (m_items.size() >= m_capacity && !m_closed) {
            lock.unlock();
            token.ThrowIfCancellationRequested();
            m_drain();
            lock.lock();
        }
    }

    void WakeAll() {
        { std::lock_guard lock(m_mutex); }
        m_notEmpty.notify_all();
        m_notFull.notify_all();
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;  // guards m_items, m_closed, m_error
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<T> m_items;
    std::function<void()> m_refill;  // set before use, then only read
    std::function<void()> m_drain;   // set before use, then only read
    bool m_closed = false;
    std::exception_ptr m_error;
};

} // namespace kavel
