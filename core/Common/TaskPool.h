#pragma once
// A fixed set of threads running submitted tasks in order of submission. The threads start with the
// first task (a pool that is never used costs nothing) and live until the pool is destroyed, so
// per-thread state (compression contexts, buffers) is built once per thread instead of once per task.
//
// Callers bound their own number of tasks in flight and wait for their futures; the destructor runs
// whatever is still queued and then joins every thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavel {

class TaskPool {
public:
    explicit TaskPool(std::size_t threadCount) : m_threadCount(threadCount == 0 ? 1 : threadCount) {}

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    ~TaskPool() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads) thread.join();
    }

    // Queues the task; its result or exception arrives through the future.
    template <typename F>
    auto Submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using Result = std::invoke_result_t<std::decay_t<F>>;
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
        std::future<Result> future = packaged->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace_back([packaged] { (*packaged)(); });
            if (m_threads.size() < m_threadCount && m_idle == 0) m_threads.emplace_back([this] { Work(); });
        }
        m_wake.notify_one();
        return future;
    }

private:
    void Work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            --m_idle;
            if (m_tasks.empty()) return;  // stopping and drained
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();  // a packaged task: exceptions go to its future
            lock.lock();
        }
    }

    const std::size_t m_threadCount;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;  // threads waiting for a task
    bool m_stopping = false;
};

} // namespace kavel
