#pragma once
// The one way kavel starts a thread. The system may refuse a new thread (a process-count limit,
// such as the pids cgroup of a container, or no memory for its stack): the start then throws
// ThreadStartError instead of std::system_error, and the threads started before it are ended and
// joined before anything they use goes away. Under an address-space limit a start is refused the
// same way where the stack would leave the run less than it keeps for its work
// (KavelOsMemory::ThreadStackFits), so that a run that fits a limit fits every larger one.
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

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"

namespace kavel {

namespace detail {
// Counts a start; throws ThreadStartError when the test seam refuses this one (EAGAIN), or when
// the address-space limit leaves no room for the thread's stack beside what the run keeps for
// everything else (ENOMEM; KavelOsMemory::ThreadStackFits).
void AdmitThreadStart();

// Runs a thread's work, given the thread's stop token when it takes one.
template <typename F>
void RunWork(F& work, std::stop_token token) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        work(std::move(token));
    } else {
        (void)token;
        work();
    }
}
} // namespace detail

// The first error of several threads working at one task: the first that is not a cancellation
// wins (a cancellation is most often what the others see once one failed), else the first
// cancellation. Safe from any thread.
class FirstError {
public:
    // Keeps error unless one that wins over it is kept already. Never throws.
    void Record(std::exception_ptr error) noexcept;
    std::exception_ptr Get() const noexcept;
    bool Failed() const noexcept;
    // Rethrows the kept error, if any.
    void Rethrow() const {
        if (auto error = Get()) std::rethrow_exception(error);
    }

private:
    mutable std::mutex m_mutex;  // guards both
    std::exception_ptr m_first;
    std::exception_ptr m_firstReal;
};

namespace detail {
// How a thread's body ended, written by the body's handler before the thread ends.
struct BodyOutcome {
    std::mutex mutex;  // guards ended
    std::condition_variable endedChanged;
    bool ended = false;
    std::exception_ptr error;  // written before ended is set; read once the thread is joined
};
} // namespace detail

// A thread started by StartThread: what std::jthread offers (its destructor requests a stop and
// joins), and the body's exception. The body runs inside a handler that keeps any exception it
// throws instead of ending the process; join() hands it to the joiner. Every wait for the body's end
// (join, JoinAndTakeError, Wait, the destructor) wakes as the run's other blocking waits do
// (WaitWakingOnInterrupt), so a signal's cancel callbacks run while a thread is awaited, and a body
// that waits for them ends.
class WorkerThread {
public:
    WorkerThread() noexcept = default;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept {
        if (this != &other) {
            Reset();
            m_outcome = std::move(other.m_outcome);
            m_thread = std::move(other.m_thread);
        }
        return *this;
    }
    ~WorkerThread() { Reset(); }

    bool joinable() const noexcept { return m_thread.joinable(); }
    // Waits for the thread to end, then rethrows the exception its body ended with (once).
    void join() {
        if (auto error = JoinAndTakeError()) std::rethrow_exception(error);
    }
    // Waits for the thread to end and returns the exception its body ended with (null when none),
    // for joiners that cannot throw.
    std::exception_ptr JoinAndTakeError() noexcept {
        if (m_thread.joinable()) {
            Wait();
            m_thread.join();
        }
        return m_outcome ? std::exchange(m_outcome->error, nullptr) : nullptr;
    }
    // Waits for the body to end (at once for a thread that was never started or is joined already);
    // the thread is not joined.
    void Wait() const noexcept {
        if (!m_outcome || !m_thread.joinable()) return;
        std::unique_lock lock(m_outcome->mutex);
        WaitWakingOnInterrupt(m_outcome->endedChanged, lock, [this] { return m_outcome->ended; });
    }
    // The thread runs on alone; an exception its body ends with is dropped.
    void detach() { m_thread.detach(); }
    bool request_stop() noexcept { return m_thread.request_stop(); }
    std::stop_token get_stop_token() const noexcept { return m_thread.get_stop_token(); }
    std::thread::id get_id() const noexcept { return m_thread.get_id(); }

private:
    template <typename F>
    friend WorkerThread StartThread(F&& work);
    WorkerThread(std::shared_ptr<detail::BodyOutcome> outcome, std::jthread thread) noexcept
        : m_outcome(std::move(outcome)), m_thread(std::move(thread)) {}

    // A thread left to its destructor: its error, if any, was not asked for.
    void Reset() noexcept {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            Wait();
            m_thread.join();
        }
        m_outcome.reset();
    }

    std::shared_ptr<detail::BodyOutcome> m_outcome;  // shared with the body's handler
    std::jthread m_thread;
};

// Starts a thread running work (given a std::stop_token first when it takes one). Throws
// ThreadStartError when the system refuses the thread: nothing started, work not run. An exception
// that leaves work is kept for the joiner (WorkerThread::join); it never ends the process.
template <typename F>
WorkerThread StartThread(F&& work) {
    detail::AdmitThreadStart();
    auto outcome = std::make_shared<detail::BodyOutcome>();
    auto body = [outcome, work = std::forward<F>(work)](std::stop_token token) mutable noexcept {
        try {
            detail::RunWork(work, std::move(token));
        } catch (...) {
            outcome->error = std::current_exception();  // takes no memory: the exception object exists
        }
        {
            std::lock_guard lock(outcome->mutex);
            outcome->ended = true;
        }
        outcome->endedChanged.notify_all();
    };
    try {
        return WorkerThread(outcome, std::jthread(std::move(body)));
    } catch (const std::system_error& refusal) {
        throw ThreadStartError(refusal.code().value());
    }
}

// The workers of one task, started by the coordinator and joined when it calls Join or when the
// group is destroyed. Declare it after everything its workers use, so that they end first. Used
// from the coordinator's thread only.
//
// A worker whose body throws ends alone: the group keeps the error (FirstError: a real failure wins
// over the cancellations it causes in the others), runs its stop action so that the others and the
// coordinator do not wait for that worker, and Join rethrows the error on the coordinator's thread.
class WorkerGroup {
public:
    // stop: wakes the workers and makes them end soon (closes the queue they wait on, cancels
    // their token); it must not throw, and may run on a worker's thread. It runs at most once: from
    // Stop, when a worker's body throws, and from the destructor when the group is left by an
    // exception (a failed start included), before the workers are joined. Each worker's stop token
    // is requested to stop when the coordinator stops the group.
    explicit WorkerGroup(std::function<void()> stop = {})
        : m_state(std::make_shared<State>(std::move(stop))), m_uncaught(std::uncaught_exceptions()) {}
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup() {
        if (std::uncaught_exceptions() > m_uncaught) Stop();
        JoinAll();  // an error not asked for by Join is dropped: the exception in flight wins
    }

    // Starts one worker. Throws ThreadStartError when the system refuses it; the workers started
    // before it run on until the group is stopped (leaving the group's scope by that exception
    // stops it).
    template <typename F>
    void Start(F&& work) {
        m_threads.reserve(m_threads.size() + 1);  // the push below cannot fail once the thread runs
        auto body = [state = m_state, work = std::forward<F>(work)](std::stop_token token) mutable noexcept {
            try {
                detail::RunWork(work, std::move(token));
            } catch (...) {
                state->errors.Record(std::current_exception());
                state->RunStop();
            }
        };
        m_threads.push_back(StartThread(std::move(body)));
    }

    // Starts up to count workers, each running a copy of work, and returns how many started:
    // the system's first refusal ends the starting and the work goes on with fewer. Throws
    // ThreadStartError when not even one started (and count > 0).
    template <typename F>
    std::size_t StartUpTo(std::size_t count, const F& work) {
        const std::size_t started = TryStartUpTo(count, work);
        if (started == 0 && count > 0) throw ThreadStartError(m_refusal);
        return started;
    }

    // As StartUpTo, but returns 0 when no worker started: the coordinator then does the work
    // itself.
    template <typename F>
    std::size_t TryStartUpTo(std::size_t count, const F& work) {
        std::size_t started = 0;
        for (; started < count; ++started) {
            try {
                Start(work);
            } catch (const ThreadStartError& refusal) {
                m_refusal = refusal.ErrorNumber();
                break;
            }
        }
        return started;
    }

    // Runs the stop action (once) and requests every worker's stop token to stop.
    void Stop() noexcept {
        m_state->RunStop();
        for (auto& thread : m_threads) thread.request_stop();
    }

    // Waits for every worker to end; then rethrows the first error of a worker (see FirstError).
    void Join() {
        JoinAll();
        m_state->errors.Rethrow();
    }

    // Waits for every worker to end and returns the first error of a worker (null when none), for
    // coordinators that merge it with errors of their own.
    std::exception_ptr JoinAndTakeError() noexcept {
        JoinAll();
        return m_state->errors.Get();
    }

    // The first error of a worker so far (null when none).
    std::exception_ptr Error() const noexcept { return m_state->errors.Get(); }

    // The workers started and not yet joined.
    std::size_t Size() const noexcept { return m_threads.size(); }

private:
    struct State {
        explicit State(std::function<void()> stopAction) : stop(std::move(stopAction)) {}
        void RunStop() noexcept {
            // A stop action that throws all the same ends the process here, by the host's last
            // resort, and not inside the C library's once (which cannot unwind without memory).
            std::call_once(stopOnce, [this]() noexcept {
                if (stop) stop();
            });
        }
        std::function<void()> stop;
        std::once_flag stopOnce;
        FirstError errors;
    };

    void JoinAll() noexcept {
        for (auto& thread : m_threads) (void)thread.JoinAndTakeError();  // a body's error is in m_state
        m_threads.clear();
    }

    std::shared_ptr<State> m_state;
    int m_uncaught;
    int m_refusal = EAGAIN;
    std::vector<WorkerThread> m_threads;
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
    AsyncTask(std::future<R> result, WorkerThread thread) : m_result(std::move(result)), m_thread(std::move(thread)) {}
    AsyncTask(AsyncTask&&) noexcept = default;
    AsyncTask& operator=(AsyncTask&&) noexcept = default;
    ~AsyncTask() = default;  // m_thread, declared last, is joined first

    // False for a default task, one that was skipped and one whose result was taken or shared.
    bool Valid() const noexcept { return m_result.valid(); }
    // Waits for the work (waking as WorkerThread's waits do); returns its result or rethrows its
    // exception.
    R Get() {
        m_thread.Wait();
        return m_result.get();
    }
    void Wait() const {
        m_thread.Wait();
        m_result.wait();
    }
    // Hands the result to waiters elsewhere; this task still waits for the thread when destroyed.
    std::shared_future<R> Share() { return m_result.share(); }

private:
    std::future<R> m_result;
    WorkerThread m_thread;  // its body is a packaged task: the work's exception is in m_result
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
        return AsyncTask<Result>(std::move(result), WorkerThread());
    }
}

// Runs part(1) .. part(parts - 1) each on a thread of its own and part(0) on the calling thread; a
// part whose thread the system refuses runs on the calling thread too. Returns once every part has
// ended. part must not throw: each keeps its own failure for the caller.
void RunPartsOnThreads(std::size_t parts, const std::function<void(std::size_t)>& part);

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
