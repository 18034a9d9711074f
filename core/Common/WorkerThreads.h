#pragma once
// The one way kavel starts a thread. The system may refuse a new thread (a process-count limit,
// such as the pids cgroup of a container, or no memory for its stack): the start then throws
// ThreadStartError instead of std::system_error, and the threads started before it are ended and
// joined before anything they use goes away.
//
//   - StartThread: one thread (a watcher, a writer, a pipeline's second stage).
//   - WorkerGroup: workers of one task. Where fewer workers do the same work, StartUpTo goes on
//     with those that started and fails only when none did. A group left by an exception first
//     calls its stop action (which wakes what the workers wait on) and then joins them.
//   - StartAsync: a result computed on a thread of its own (instead of std::async); where no
//     thread can start it may be computed on the caller's thread, or not at all (a read ahead).
//   - TaskPool (TaskPool.h) starts its threads here too.
//
// For tests, the Nth start of the process (counting from when the seam is set) can be made to
// fail as a refused start does: through the environment, read at the first start by a build made
// for the tests (KAVEL_TEST_SEAMS)
// (KAVEL_TEST_REFUSE_THREAD_START=N fails the Nth start, "N+" the Nth and every later one; when
// KAVEL_TEST_REFUSE_THREAD_START_MARK names a file, a refused start creates it, so that a test
// knows the Nth start was reached), or in-process with ScopedThreadStartRefusal.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Common/Errors.h"

namespace kavel {

namespace detail {
// Counts a start; throws ThreadStartError (EAGAIN) when the test seam refuses this one.
void CountThreadStart();
} // namespace detail

// Starts a thread running work (given a std::stop_token first when it takes one). Throws
// ThreadStartError when the system refuses the thread: nothing started, work not run.
template <typename F>
std::jthread StartThread(F&& work) {
    detail::CountThreadStart();
    try {
        return std::jthread(std::forward<F>(work));
    } catch (const std::system_error& error) {
        throw ThreadStartError(error.code().value());
    }
}

// The workers of one task, started by the coordinator and joined when it calls Join or when the
// group is destroyed. Declare it after everything its workers use, so that they end first. Used
// from the coordinator's thread only.
class WorkerGroup {
public:
    // stop: wakes the workers and makes them end soon (closes the queue they wait on, cancels
    // their token); it must not throw. It runs at most once: from Stop, and from the destructor
    // when the group is left by an exception (a failed start included), before the workers are
    // joined. Each worker's stop token is requested to stop at the same time.
    explicit WorkerGroup(std::function<void()> stop = {})
        : m_stop(std::move(stop)), m_uncaught(std::uncaught_exceptions()) {}
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup() {
        if (std::uncaught_exceptions() > m_uncaught) Stop();
        Join();
    }

    // Starts one worker. Throws ThreadStartError when the system refuses it; the workers started
    // before it run on until the group is stopped (leaving the group's scope by that exception
    // stops it).
    template <typename F>
    void Start(F&& work) {
        m_threads.reserve(m_threads.size() + 1);  // the push below cannot fail once the thread runs
        m_threads.push_back(StartThread(std::forward<F>(work)));
    }

    // Starts up to count workers, each running a copy of work, and returns how many started:
    // the system's first refusal ends the starting and the work goes on with fewer. Throws
    // ThreadStartError when not even one started (and count > 0).
    template <typename F>
    std::size_t StartUpTo(std::size_t count, const F& work) {
        std::size_t started = 0;
        for (; started < count; ++started) {
            try {
                Start(work);
            } catch (const ThreadStartError&) {
                if (started == 0) throw;
                break;
            }
        }
        return started;
    }

    // Runs the stop action (once) and requests every worker's stop token to stop.
    void Stop() noexcept {
        if (!m_stopped) {
            m_stopped = true;
            if (m_stop) m_stop();
        }
        for (auto& thread : m_threads) thread.request_stop();
    }

    // Waits for every worker to end.
    void Join() noexcept {
        for (auto& thread : m_threads) {
            if (thread.joinable()) thread.join();
        }
        m_threads.clear();
    }

    // The workers started and not yet joined.
    std::size_t Size() const noexcept { return m_threads.size(); }

private:
    std::function<void()> m_stop;
    int m_uncaught;
    bool m_stopped = false;
    std::vector<std::jthread> m_threads;
};

// What StartAsync does when the system refuses the thread.
enum class WhenRefused {
    Throw,    // throws ThreadStartError
    RunHere,  // runs the work on the calling thread before returning
    Skip,     // does not run it: the returned task is not Valid
};

// The result of work running on a thread of its own (see StartAsync). Move-only; the destructor
// waits for the work to end, so nothing it refers to goes away before it has.
template <typename R>
class AsyncTask {
public:
    AsyncTask() = default;
    AsyncTask(std::future<R> result, std::jthread thread) : m_result(std::move(result)), m_thread(std::move(thread)) {}
    AsyncTask(AsyncTask&&) noexcept = default;
    AsyncTask& operator=(AsyncTask&&) noexcept = default;
    ~AsyncTask() = default;  // m_thread, declared last, is joined first

    // False for a default task, one that was skipped and one whose result was taken or shared.
    bool Valid() const noexcept { return m_result.valid(); }
    // Waits for the work; returns its result or rethrows its exception.
    R Get() { return m_result.get(); }
    void Wait() const { m_result.wait(); }
    // Hands the result to waiters elsewhere; this task still waits for the thread when destroyed.
    std::shared_future<R> Share() { return m_result.share(); }

private:
    std::future<R> m_result;
    std::jthread m_thread;
};

// Runs work on a thread of its own (StartThread) and returns its result to come. When the system
// refuses the thread: see WhenRefused.
template <typename F>
auto StartAsync(F&& work, WhenRefused whenRefused = WhenRefused::Throw) -> AsyncTask<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
    std::future<Result> result = task->get_future();
    try {
        return AsyncTask<Result>(std::move(result), StartThread([task] { (*task)(); }));
    } catch (const ThreadStartError&) {
        if (whenRefused == WhenRefused::Throw) throw;
        if (whenRefused == WhenRefused::Skip) return AsyncTask<Result>();
        (*task)();
        return AsyncTask<Result>(std::move(result), std::jthread());
    }
}

// How ScopedThreadStartRefusal refuses.
enum class ThreadStartRefusal {
    Once,     // only the Nth start
    FromNth,  // the Nth and every later one, as a process-count limit does
};

// For tests: while it lives, the nth thread start from its creation on (1 is the next one) fails as
// a refused start does. One at a time, on the test's thread, while no other thread starts threads.
class ScopedThreadStartRefusal {
public:
    ScopedThreadStartRefusal(std::uint64_t nth, ThreadStartRefusal mode);
    ScopedThreadStartRefusal(const ScopedThreadStartRefusal&) = delete;
    ScopedThreadStartRefusal& operator=(const ScopedThreadStartRefusal&) = delete;
    ~ScopedThreadStartRefusal();
    // The starts refused so far.
    std::uint64_t Refused() const noexcept;
};

} // namespace kavel
