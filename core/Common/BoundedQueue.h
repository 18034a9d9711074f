#pragma once
// A bounded multi-producer multi-consumer queue. Push blocks while full, Pop blocks while empty.
// Close() (optionally with an error) wakes every waiter: further pushes fail, pops drain what is
// left and then report the end. Cancellation of the given token wakes waiters and throws; a waiter
// also wakes for an interrupt that a signal requested (WaitWakingOnInterrupt).
// A waiting call's cancellation callback takes the queue's lock: each call declares its
// registration before its lock, so that it is reset (which waits for a running callback) only
// after the lock is let go.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Common/Cancellation.h"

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
        WaitWakingOnInterrupt(m_notEmpty, lock, [&] { return m_closed || !m_items.empty() || token.IsCancellationRequested(); });
        token.ThrowIfCancellationRequested();
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        lock.unlock();
        m_notFull.notify_one();
        return item;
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
    bool m_closed = false;
    std::exception_ptr m_error;
};

} // namespace kavel
