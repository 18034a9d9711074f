#pragma once
// A fixed set of threads running submitted tasks in order of submission. The threads start with the
// first task (a pool that is never used costs nothing) and live until the pool is destroyed, so
// per-thread state (compression contexts, buffers) is built once per thread instead of once per task.
//
// Callers bound their own number of tasks in flight and wait for their futures; the destructor runs
// whatever is still queued and then joins every thread.
//
// Where the system refuses a thread (WorkerThreads.h), the pool goes on with the threads it has and
// starts no more; Submit throws ThreadStartError only while the pool has no thread at all (the task
// is then not queued). Tasks must therefore never wait for a later task of the same pool: with one
// thread, that task would only run after them.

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

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

// Waits, when it goes out of scope, for every task whose future is in the list, also when the scope
// is left by an exception: the tasks refer to what the scope holds. Declare it after what the
// tasks use and after the list, fill the list after it.
template <typename R>
class WaitForAll {
public:
    explicit WaitForAll(std::vector<std::future<R>>& futures) noexcept : m_futures(futures) {}
    WaitForAll(const WaitForAll&) = delete;
    WaitForAll& operator=(const WaitForAll&) = delete;
    ~WaitForAll() {
        for (auto& future : m_futures) {
            if (future.valid()) future.wait();
        }
    }

private:
    std::vector<std::future<R>>& m_futures;
};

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
        for (auto& thread : m_threads) (void)thread.JoinAndTakeError();  // Work cannot throw
        // Tasks no thread took (every thread of the pool gone) still run, so no future waits forever.
        for (auto& task : m_tasks) task();
    }

    // Queues the task; its result or exception arrives through the future. Throws ThreadStartError
    // when the pool has no thread and none can be started; task is then left as it was.
    template <typename F>
    auto Submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using Result = std::invoke_result_t<std::decay_t<F>>;
        std::unique_lock lock(m_mutex);
        // A thread that was woken for a queued task still counts as idle until it takes it.
        if (!m_refused && m_threads.size() < m_threadCount && m_idle <= m_tasks.size()) StartThreadLocked();
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
        std::future<Result> future = packaged->get_future();
        m_tasks.emplace_back([packaged] { (*packaged)(); });
        lock.unlock();
        m_wake.notify_one();
        return future;
    }

    // As Submit, but where the pool has no thread and none can be started, the task runs on the
    // calling thread before this returns (its result or exception is in the future).
    template <typename F>
    auto SubmitOrRunHere(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using Result = std::invoke_result_t<std::decay_t<F>>;
        try {
            return Submit(std::forward<F>(task));
        } catch (const ThreadStartError&) {
            // Submit refuses before it takes the task: it is still here to run.
        }
        std::packaged_task<Result()> here(std::forward<F>(task));
        std::future<Result> future = here.get_future();
        here();
        return future;
    }

private:
    // Starts one more thread. A refusal is kept (no thread is asked for again) once one thread runs;
    // without any, it is thrown.
    void StartThreadLocked() {
        m_threads.reserve(m_threads.size() + 1);
        try {
            m_threads.push_back(StartThread([this] { Work(); }));
        } catch (const ThreadStartError&) {
            if (m_threads.empty()) throw;
            m_refused = true;
        }
    }

    void Work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            // An idle thread also runs the callbacks of a signal's interrupt (WaitWakingOnInterrupt).
            WaitWakingOnInterrupt(m_wake, lock, [&] { return m_stopping || !m_tasks.empty(); });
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
    std::mutex m_mutex;  // guards every member below
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<WorkerThread> m_threads;
    std::size_t m_idle = 0;  // threads waiting for a task
    bool m_stopping = false;
    bool m_refused = false;  // the system refused a thread: the pool goes on with those it has
};

} // namespace kavel
